// The two ways pktwatcher runs, as main hands them over: the default path
// (watch_default.cpp: the probe of trace lines, a perf buffer) and the lean
// path (watch_lean.cpp: the lean probe, the ring buffer), and the capture
// path of -w (watch_capture.cpp: the capture probe, a pcap file). Each reads
// records until a stop signal and gives every one to the output main chose
// (the capture path to its file).
#ifndef PKTWATCHER_RUN_H
#define PKTWATCHER_RUN_H

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "metrics_export.h"
#include "privileges.h"
#include "packet_output.h"
#include "probe_setup.h"

#define POLL_TIMEOUT_MS 100

struct run_options {
	struct probe_options probe;
	long count;               // lean, capture: stop after this many records; 0: no limit
	const char *ifname;       // the -i name, or null
	FILE *info;               // where the start-up lines go
	void (*report_curns)(void); // prints the PID namespace, before load
	const char *write_path;   // capture: the file, "-" for stdout
	bool pcapng;              // capture: the file is pcapng
	// Rotation (-C, -G, -W): a new file after this many bytes (0: none),
	// every this many seconds (0: none); at most file_count files (0: no
	// limit): a ring with -C, the end of the run with -G alone.
	long long rotate_bytes;
	long rotate_seconds;
	long file_count;
	const struct unprivileged_user *user; // -Z: whom the files belong to, or null
	export_options exports;   // --metrics, --textfile: the counting run
	bool containers = false;  // lean: name the interfaces of containers
	// lean: --container and --pod, the containers whose interfaces are
	// watched (none: every interface)
	std::vector<std::string> chosen_containers, chosen_pods;
	bool drops;               // lean: the packets the kernel dropped instead
	// live: a frame every live_interval seconds, only one with live_once
	bool live_once = false;
	int live_interval = 1;
};

// Set by the stop signals' handler; the wait loops end when they see it.
extern volatile sig_atomic_t exiting;

// Each returns the run's error: 0, or a negative number (-1 when the probe
// could not be opened or a stop handler installed).
int watch_default(const struct run_options *o, const struct packet_output *out);
int watch_lean(const struct run_options *o, const struct packet_output *out);
// Writes frames to o->write_path; out is not used.
int watch_capture(const struct run_options *o, const struct packet_output *out);
typedef int (*run_fn)(const struct run_options *o, const struct packet_output *out);

// The counting run (watch_count.cpp): the counting probe's sums served and/or
// written as Prometheus families until a stop signal or o->count packets;
// out is not used.
int watch_count(const struct run_options *o, const struct packet_output *out);

// SIGINT, SIGTERM and SIGHUP end the wait; 0, or 1 after saying why not.
int catch_stop_signals(void);

// Packets of the watched interface that gave no record, when there were any.
void report_unreadable(__u64 n);

// The live run (watch_live.cpp): the flow probe's sums as rates and totals
// by flow, interface or container, on the screen or as JSON frames, until a
// stop signal, q, o->count packets or, with live_once, one frame; out is
// not used.
int watch_live(const struct run_options *o, const struct packet_output *out);

struct link_names;
// Applies the link notifications that have arrived; true when the watched
// interface (-i IF) has gone with them.
bool watched_interface_gone(struct link_names *links, const struct run_options *o);

#endif
