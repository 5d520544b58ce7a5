// Loading pktwatcher's capture probe (-w) and reading its records: the probe
// is opened, told what to watch, sized, loaded and attached for the
// directions asked for; every record read from its ring reaches the caller
// as a pcap_frame with its wall-clock time. With drop names given the drop
// probe copies the frames the kernel drops instead, each with its reason
// and location as its comment.
#ifndef CAPTURE_PROBE_H
#define CAPTURE_PROBE_H

#include <cstdint>
#include <string>
#include "pcap_file.h"
#include "probe_setup.h"

struct pktwatcher_capture_bpf;
struct pktwatcher_drops_bpf;
struct drop_names;
struct ring_buffer;

// Called for every record; a non-zero return stops the current poll and is
// returned by capture_probe_poll.
using capture_fn = int (*)(void *ctx, const pcap_frame &frame);

struct capture_probe {
	pktwatcher_capture_bpf *obj = nullptr;
	pktwatcher_drops_bpf *drops = nullptr;
	const drop_names *names = nullptr;     // the drop probe's, when set
	std::string comment;                   // of the frame being handed over
	ring_buffer *rb = nullptr;
	capture_fn fn = nullptr;
	void *ctx = nullptr;
	long long wall_offset_ns = 0;
	struct filter_links *filter = nullptr; // o.filter_links: closed with the probe
};

// Starts the probe as o says (probe_setup.h) and opens its ring; frames
// carry wall-clock times, CLOCK_REALTIME - CLOCK_MONOTONIC being
// wall_offset_ns. On failure: the one line printed on stderr, nothing left
// loaded, and the step's negative error number (-1 when the probe could not
// be opened). With names the drop probe is started, and stays theirs.
int capture_probe_start(capture_probe &p, const probe_options &o, long long wall_offset_ns,
			capture_fn fn, void *ctx, const drop_names *names = nullptr);

// Waits up to timeout_ms for records and hands over every one that is
// there. Returns what ring_buffer__poll returns (records, or a negative
// errno, or the callback's non-zero value).
int capture_probe_poll(capture_probe &p, int timeout_ms);
// Hands over what is in the ring without waiting.
int capture_probe_consume(capture_probe &p);

// Frames that found no room in the ring, summed over the CPUs.
uint64_t capture_probe_lost(const capture_probe &p);

// Detaches the programs: what is in the ring then is all there will be.
void capture_probe_detach(capture_probe &p);

// Detaches and unloads; safe on a probe never started or already stopped.
void capture_probe_stop(capture_probe &p);

#endif
