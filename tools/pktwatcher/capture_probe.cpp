/*
 * Turns ring records into pcap_frame values for one callback, from either of two probes: drop
 * names select the drop probe, a null pointer the plain one. The capture_probe is itself the ring
 * callback's context, so it must stay at one address from start to stop. To lose nothing at the
 * end, detach first, consume what is left and read the loss count, then stop, which frees the ring
 * and the maps.
 */
#include "capture_probe.h"

#include "filter_attach.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "drop_names.h"
#include "map_reads.h"
#include "pktwatcher_capture.skel.h"
#include "pktwatcher_drops.skel.h"

// The frame of a capture record of hdr bytes at data, or false when the
// record is short.
static bool frame_of(const capture_probe &p, const void *data, size_t size, size_t hdr,
		     pcap_frame &f)
{
	const auto *rec = static_cast<const capture_record *>(data);

	// The order matters: caplen lies inside the header, and the unsigned subtraction would wrap
	// for a size below hdr. With hdr 64 and caplen 100, a size of 163 is refused.
	if (size < hdr || size - hdr < rec->caplen)
		return false;
	f = {};
	f.ts_ns = (long long)rec->ts_ns + p.wall_offset_ns;
	f.len = rec->len;
	f.caplen = rec->caplen;
	// Points into the ring, not at a copy, so the callback must copy bytes it wants to keep.
	f.data = static_cast<const uint8_t *>(data) + hdr;
	f.protocol = ntohs(rec->protocol);
	f.hatype = rec->hatype;
	f.ifindex = rec->ifindex;
	f.pkttype = rec->pkttype;
	f.mac_len = rec->mac_len;
	f.cgroup = rec->cgroup;
	f.pid = rec->pid;
	f.tid = rec->tid;
	memcpy(f.comm, rec->comm, sizeof(f.comm));
	return true;
}

static int on_record(void *ctx, void *data, size_t size)
{
	auto *p = static_cast<capture_probe *>(ctx);
	pcap_frame f;

	if (!frame_of(*p, data, size, sizeof(capture_record), f))
		return 0;
	return p->fn(p->ctx, f);
}

static int on_drop(void *ctx, void *data, size_t size)
{
	auto *p = static_cast<capture_probe *>(ctx);
	const auto *rec = static_cast<const drop_capture_record *>(data);
	pcap_frame f;

	if (!frame_of(*p, data, size, sizeof(*rec), f))
		return 0;
	// Kept in p because the frame carries only a pointer to the text; the next drop overwrites it.
	p->comment = drop_comment(p->names, rec->reason, rec->location);
	f.comment = p->comment.c_str();
	return p->fn(p->ctx, f);
}

int capture_probe_start(capture_probe &p, const probe_options &o, long long wall_offset_ns,
			capture_fn fn, void *ctx, const drop_names *names)
{
	int err;

	p.fn = fn;
	p.ctx = ctx;
	p.wall_offset_ns = wall_offset_ns;
	// Set before the probe starts, so that capture_probe_stop can also detach the filter of a
	// start that failed halfway.
	p.filter = o.filter_links;
	p.names = names;
	if (names) {
		probe_options frames = o;

		frames.drop_frames = true;
		err = start_drops_probe(&frames, nullptr, &p.drops);
		if (!err)
			p.rb = open_probe_ring(bpf_map__fd(p.drops->maps.ring), on_drop, &p);
	} else {
		err = start_capture_probe(&o, nullptr, &p.obj);
		if (!err)
			p.rb = open_probe_ring(bpf_map__fd(p.obj->maps.ring), on_record, &p);
	}
	if (!err && !p.rb)
		err = -1;
	if (err)
		capture_probe_stop(p);
	return err;
}

int capture_probe_poll(capture_probe &p, int timeout_ms)
{
	return ring_buffer__poll(p.rb, timeout_ms);
}

int capture_probe_consume(capture_probe &p)
{
	return ring_buffer__consume(p.rb);
}

uint64_t capture_probe_lost(const capture_probe &p)
{
	__u64 sum = 0;

	if (p.obj)
		per_cpu_sum(bpf_map__fd(p.obj->maps.lost), &sum);
	if (p.drops)
		per_cpu_sum(bpf_map__fd(p.drops->maps.lost), &sum);
	return sum;
}

void capture_probe_detach(capture_probe &p)
{
	if (p.obj)
		pktwatcher_capture_bpf__detach(p.obj);
	if (p.drops)
		pktwatcher_drops_bpf__detach(p.drops);
	// The filtering programs are attached outside the skeletons, whose detach does not reach them.
	if (p.filter)
		filter_unlink(*p.filter);
}

void capture_probe_stop(capture_probe &p)
{
	ring_buffer__free(p.rb);
	p.rb = nullptr;
	if (p.filter)
		filter_detach(*p.filter);
	pktwatcher_capture_bpf__destroy(p.obj);
	p.obj = nullptr;
	pktwatcher_drops_bpf__destroy(p.drops);
	p.drops = nullptr;
}
