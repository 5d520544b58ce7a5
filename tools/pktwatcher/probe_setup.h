// How pktwatcher readies any of its probes before it reads a record: open the
// typed handle, write the globals from the options, size the maps, load and
// attach. The driver and the kernel tests both start probes through here, so
// a test watches with a probe set up exactly as the tool sets it up, and
// every probe fails with the same messages.
#ifndef PKTWATCHER_PROBE_SETUP_H
#define PKTWATCHER_PROBE_SETUP_H

#include <linux/types.h>

#include <cstddef>

#include "pktwatcher.h"

struct pktwatcher_bpf;
struct pktwatcher_lean_bpf;
struct pktwatcher_count_bpf;
struct pktwatcher_capture_bpf;
struct pktwatcher_drops_bpf;
struct pktwatcher_flows_bpf;
struct ring_buffer;
struct filter_code;
struct filter_links;

// What a probe is asked to watch; the default probe knows ifindex and netns
// only, the capture probe the interface and the directions.
struct probe_options {
	__u32 ifindex;        // 0 matches no interface
	__u32 netns;          // network namespace ifindex belongs to
	bool any;             // every interface of netns
	bool ipv6;            // IPv6 records too
	bool timestamp;       // stamp records with the time of reception
	int proto;            // -1: every protocol
	__u16 ports[MAX_PORTS];
	int nports;           // 0: every packet, ports or not
	long ring_size;       // 0: the probe's own size
	long wake_mark;       // bytes waiting in the ring that wake the lean or
	                      // capture probe's reader; 0: a quarter of the ring
	__u32 wakeup_every;   // the drop probe wakes its reader once per this
	                      // many records
	__u32 snaplen;        // capture probe: bytes kept of a frame, 0 for 1
	bool in, out;         // directions (lean and capture probes): received, sent
	bool ifaces_chosen;   // lean probe: only the interfaces of its
	                      // chosen_ifaces map, which the caller fills
	bool count_drops;     // drop probe: sums in drop_counts instead of records
	__u32 flow_slots;     // flow probe: flows its table holds; 0: its own size
	bool drop_frames;     // drop probe: each dropped frame (-w) instead of
	                      // its drop record
	// The translated filter expression (filter_translate.h); null: every
	// frame. The programs that carry it go into *filter_links, which the
	// caller closes with filter_detach.
	const struct filter_code *filter;
	struct filter_links *filter_links;
};

// The options of a run without filters: every protocol, the default ring
// and wake-up mark, received packets only.
struct probe_options default_probe_options(void);

// Each readies its probe and stores the handle in *obj, also when a later
// step fails (the caller destroys it). before_load, when given, runs between
// writing the globals and loading: the driver reports its PID namespace
// there. Every failure prints its one line on stderr; returns 0, -1 when the
// handle could not be opened, else the step's negative error number.
int start_default_probe(const struct probe_options *o, void (*before_load)(void),
			struct pktwatcher_bpf **obj);
int start_lean_probe(const struct probe_options *o, void (*before_load)(void),
		     struct pktwatcher_lean_bpf **obj);
// The counting probe: the lean probe's filters, no records (ring_size,
// timestamp and wake_mark are not used).
int start_count_probe(const struct probe_options *o, void (*before_load)(void),
		      struct pktwatcher_count_bpf **obj);
// The flow probe: the counting probe's filters and sums, per flow in a
// table of o->flow_slots flows (ring_size, timestamp, wake_mark and
// wakeup_every are not used).
int start_flows_probe(const struct probe_options *o, void (*before_load)(void),
		      struct pktwatcher_flows_bpf **obj);
// The capture probe: every frame of the interface in the directions asked
// for, its ring sized for the snapshot length (ring_size is not used).
int start_capture_probe(const struct probe_options *o, void (*before_load)(void),
			struct pktwatcher_capture_bpf **obj);

// The drop probe: the lean probe's filters and the filter expression on the
// packets the kernel drops (in and out are not used). With drop_frames its
// ring is sized for the snapshot length, as the capture probe's.
int start_drops_probe(const struct probe_options *o, void (*before_load)(void),
		      struct pktwatcher_drops_bpf **obj);

// The capture ring's size for a snapshot length: room for many records of
// the longest frame, a power of two of at least 8 MiB.
__u32 capture_ring_bytes(__u32 snaplen);

// A reader of a probe's ring map (its descriptor) that hands every record to
// fn; null after printing the one line that says why not.
struct ring_buffer *open_probe_ring(int map_fd, int (*fn)(void *ctx, void *data, size_t size),
				    void *ctx);

#endif
