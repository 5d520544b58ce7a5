#include "probe_setup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <bpf/libbpf.h>

#include "pktwatcher.skel.h"
#include "pktwatcher_capture.skel.h"
#include "pktwatcher_count.skel.h"
#include "pktwatcher_drops.skel.h"
#include "pktwatcher_flows.skel.h"
#include "pktwatcher_lean.skel.h"
#include "filter_attach.h"
#include "filter_translate.h"
#include "tool_common.h"

// The part of the lean and capture probes' rings that may fill before the
// reader is woken: the reader collects less on its poll time-out. The three
// quarters above the mark hold a flood's records while the woken reader gets
// going.
#define WAKE_MARK_SHARE 4
// The drop probe wakes its reader once per this many records (or when the
// ring is half full); the reader's poll time-out collects the rest.
#define WAKEUP_EVERY 64

struct probe_options default_probe_options(void)
{
	struct probe_options o;

	memset(&o, 0, sizeof(o));
	o.proto = -1;
	o.wakeup_every = WAKEUP_EVERY;
	o.in = true;
	return o;
}

__u32 capture_ring_bytes(__u32 snaplen)
{
	__u64 want = 32ull * (snaplen + sizeof(capture_record) + 8);
	__u32 size = 8u << 20;

	while (size < want && size < (1u << 30))
		size <<= 1;
	return size;
}

// Opens a typed handle, with the message every probe gives.
template <class Obj>
static int open_probe(Obj *(*open)(void), Obj **obj)
{
	*obj = open();
	if (!*obj) {
		fprintf(stderr, "Failed to open BPF skeleton\n");
		return -1;
	}
	return 0;
}

// The globals every packet probe shares (packet_probe.bpf.h).
template <class Rodata>
static void write_packet_globals(Rodata *r, const struct probe_options *o)
{
	r->ifindex = o->ifindex;
	r->watch_any = o->any;
	r->netns_ino = o->netns;
	r->want_ipv6 = o->ipv6;
	r->proto_filter = o->proto;
	for (int i = 0; i < o->nports && i < MAX_PORTS; i++)
		r->ports[i] = o->ports[i];
	r->nports = o->nports;
	r->both_directions = o->in && o->out;
	r->filtering = o->filter != nullptr;
}

static int size_ring(struct bpf_map *ring, __u32 bytes)
{
	int err = bpf_map__set_max_entries(ring, bytes);

	if (err)
		fprintf(stderr, "can't set the ring size: %s\n", strerror(-err));
	return err;
}

// Attaches, for each loaded program of obj, the program with the filter
// expression in it instead.
static int attach_filtered(struct bpf_object *obj, const struct probe_options *o)
{
	struct bpf_program *prog;
	std::string err;

	bpf_object__for_each_program(prog, obj) {
		if (!bpf_program__autoload(prog))
			continue;
		if (!filter_attach(o->filter->insns, prog, *o->filter_links, err)) {
			fprintf(stderr, "%s\n", err.c_str());
			return -1;
		}
	}
	return 0;
}

// Load and attach, with the messages every probe gives. The skeleton's
// attach leaves out the programs that were not loaded.
template <class Obj>
static int load_and_attach(Obj *obj, int (*load)(Obj *), int (*attach)(Obj *),
			   void (*before_load)(void), const struct probe_options *o)
{
	int err;

	if (before_load)
		before_load();
	err = load(obj);
	if (err) {
		fprintf(stderr, "Failed to load and verify BPF skeleton\n");
		explain_permission_error(err);
		return err;
	}
	if (o->filter)
		return attach_filtered(obj->obj, o);
	err = attach(obj);
	if (err)
		fprintf(stderr, "Failed to attach BPF skeleton\n");
	return err;
}

int start_default_probe(const struct probe_options *o, void (*before_load)(void),
			struct pktwatcher_bpf **obj)
{
	if (open_probe(pktwatcher_bpf__open, obj))
		return -1;
	(*obj)->bss->ifindex = o->ifindex;
	(*obj)->bss->netns_ino = o->netns;
	return load_and_attach(*obj, pktwatcher_bpf__load, pktwatcher_bpf__attach, before_load, o);
}

int start_lean_probe(const struct probe_options *o, void (*before_load)(void),
		     struct pktwatcher_lean_bpf **obj)
{
	struct pktwatcher_lean_bpf *lean;

	if (open_probe(pktwatcher_lean_bpf__open, obj))
		return -1;
	lean = *obj;
	write_packet_globals(lean->rodata, o);
	lean->rodata->want_ts = o->timestamp;
	lean->rodata->ifaces_chosen = o->ifaces_chosen;
	// A direction not asked for is not even loaded: the transmit hook
	// costs every sent packet of the machine something once attached.
	bpf_program__set_autoload(lean->progs.netif_receive_skb, o->in);
	bpf_program__set_autoload(lean->progs.net_dev_start_xmit, o->out);
	if (o->ring_size) {
		int err = size_ring(lean->maps.ring, (__u32)o->ring_size);

		if (err)
			return err;
	}
	lean->rodata->wake_mark = o->wake_mark ? (__u64)o->wake_mark
		: bpf_map__max_entries(lean->maps.ring) / WAKE_MARK_SHARE;
	return load_and_attach(lean, pktwatcher_lean_bpf__load, pktwatcher_lean_bpf__attach,
			       before_load, o);
}

int start_count_probe(const struct probe_options *o, void (*before_load)(void),
		      struct pktwatcher_count_bpf **obj)
{
	if (open_probe(pktwatcher_count_bpf__open, obj))
		return -1;
	write_packet_globals((*obj)->rodata, o);
	// As in the lean probe: the transmit hook only when asked for.
	bpf_program__set_autoload((*obj)->progs.netif_receive_skb, o->in);
	bpf_program__set_autoload((*obj)->progs.net_dev_start_xmit, o->out);
	return load_and_attach(*obj, pktwatcher_count_bpf__load, pktwatcher_count_bpf__attach,
			       before_load, o);
}

int start_flows_probe(const struct probe_options *o, void (*before_load)(void),
		      struct pktwatcher_flows_bpf **obj)
{
	if (open_probe(pktwatcher_flows_bpf__open, obj))
		return -1;
	write_packet_globals((*obj)->rodata, o);
	bpf_program__set_autoload((*obj)->progs.netif_receive_skb, o->in);
	bpf_program__set_autoload((*obj)->progs.net_dev_start_xmit, o->out);
	if (o->flow_slots) {
		int err = bpf_map__set_max_entries((*obj)->maps.flows, o->flow_slots);

		if (err) {
			fprintf(stderr, "can't set the flow table's size: %s\n", strerror(-err));
			return err;
		}
	}
	return load_and_attach(*obj, pktwatcher_flows_bpf__load, pktwatcher_flows_bpf__attach,
			       before_load, o);
}

int start_capture_probe(const struct probe_options *o, void (*before_load)(void),
			struct pktwatcher_capture_bpf **obj)
{
	struct pktwatcher_capture_bpf *cap;
	int err;

	if (open_probe(pktwatcher_capture_bpf__open, obj))
		return -1;
	cap = *obj;
	write_packet_globals(cap->rodata, o);
	cap->rodata->snaplen = o->snaplen ? o->snaplen : 1;
	bpf_program__set_autoload(cap->progs.capture_in, o->in);
	bpf_program__set_autoload(cap->progs.capture_out, o->out);
	err = size_ring(cap->maps.ring, capture_ring_bytes(o->snaplen));
	if (err)
		return err;
	cap->rodata->wake_mark = o->wake_mark ? (__u64)o->wake_mark
		: bpf_map__max_entries(cap->maps.ring) / WAKE_MARK_SHARE;
	return load_and_attach(cap, pktwatcher_capture_bpf__load, pktwatcher_capture_bpf__attach,
			       before_load, o);
}

int start_drops_probe(const struct probe_options *o, void (*before_load)(void),
		      struct pktwatcher_drops_bpf **obj)
{
	struct pktwatcher_drops_bpf *drops;
	long ring_size = o->drop_frames ? capture_ring_bytes(o->snaplen) : o->ring_size;

	if (open_probe(pktwatcher_drops_bpf__open, obj))
		return -1;
	drops = *obj;
	write_packet_globals(drops->rodata, o);
	drops->rodata->want_ts = o->timestamp;
	drops->rodata->counting = o->count_drops;
	drops->rodata->capturing = o->drop_frames;
	drops->rodata->snaplen = o->snaplen ? o->snaplen : 1;
	drops->rodata->wakeup_every = o->wakeup_every;
	if (ring_size) {
		int err = size_ring(drops->maps.ring, (__u32)ring_size);

		if (err)
			return err;
	}
	return load_and_attach(drops, pktwatcher_drops_bpf__load, pktwatcher_drops_bpf__attach,
			       before_load, o);
}

struct ring_buffer *open_probe_ring(int map_fd, int (*fn)(void *ctx, void *data, size_t size),
				    void *ctx)
{
	struct ring_buffer *rb = ring_buffer__new(map_fd, fn, ctx, nullptr);

	if (!rb)
		fprintf(stderr, "can't open the ring buffer: %s\n", strerror(errno));
	return rb;
}
