// Loading pktwatcher's capture probe (-w) and reading its records: the probe
// is opened, told what to watch, sized, loaded and attached for the
// directions asked for; every record read from its ring reaches the caller
// as a pcap_frame with its wall-clock time.
#ifndef CAPTURE_PROBE_H
#define CAPTURE_PROBE_H

#include <cstdint>
#include <string>

#include "filter_attach.h"
#include "filter_translate.h"
#include "pcap_file.h"

struct pktwatcher_capture_bpf;
struct ring_buffer;

struct capture_config {
	int ifindex = 0;           // the watched device (unless watch_any)
	bool watch_any = false;    // every device of netns_ino
	uint32_t netns_ino = 0;    // the watched network namespace
	bool in = true, out = false;
	uint32_t snaplen = PCAP_SNAPLEN_DEFAULT;
	uint32_t wakeup_every = 64;
	long long wall_offset_ns = 0;  // CLOCK_REALTIME - CLOCK_MONOTONIC
	// The translated filter expression; empty: every frame.
	std::vector<struct bpf_insn> filter;
};

// Called for every record; a non-zero return stops the current poll and is
// returned by capture_probe_poll.
using capture_fn = int (*)(void *ctx, const pcap_frame &frame);

struct capture_probe {
	pktwatcher_capture_bpf *obj = nullptr;
	ring_buffer *rb = nullptr;
	capture_fn fn = nullptr;
	void *ctx = nullptr;
	long long wall_offset_ns = 0;
	filter_links filter;
};

// The ring's size for a snapshot length: room for many records of the
// longest frame, a power of two of at least 8 MiB.
uint32_t capture_ring_bytes(uint32_t snaplen);

// Opens, configures, loads and attaches the probe. On failure: false, with
// the one line to print in err, and nothing left loaded.
bool capture_probe_start(capture_probe &p, const capture_config &c, capture_fn fn,
			 void *ctx, std::string &err);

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
