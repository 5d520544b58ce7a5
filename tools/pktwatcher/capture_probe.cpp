#include "capture_probe.h"

#include "filter_attach.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "map_reads.h"
#include "pktwatcher_capture.skel.h"

static int on_record(void *ctx, void *data, size_t size)
{
	auto *p = static_cast<capture_probe *>(ctx);
	const auto *rec = static_cast<const capture_record *>(data);

	if (size < sizeof(*rec) || size - sizeof(*rec) < rec->caplen)
		return 0;
	pcap_frame f = {};
	f.ts_ns = (long long)rec->ts_ns + p->wall_offset_ns;
	f.len = rec->len;
	f.caplen = rec->caplen;
	f.data = static_cast<const uint8_t *>(data) + sizeof(*rec);
	f.protocol = ntohs(rec->protocol);
	f.hatype = rec->hatype;
	f.ifindex = rec->ifindex;
	f.pkttype = rec->pkttype;
	f.mac_len = rec->mac_len;
	f.cgroup = rec->cgroup;
	f.pid = rec->pid;
	f.tid = rec->tid;
	memcpy(f.comm, rec->comm, sizeof(f.comm));
	return p->fn(p->ctx, f);
}

int capture_probe_start(capture_probe &p, const probe_options &o, long long wall_offset_ns,
			capture_fn fn, void *ctx)
{
	int err;

	p.fn = fn;
	p.ctx = ctx;
	p.wall_offset_ns = wall_offset_ns;
	p.filter = o.filter_links;
	err = start_capture_probe(&o, nullptr, &p.obj);
	if (!err) {
		p.rb = open_probe_ring(bpf_map__fd(p.obj->maps.ring), on_record, &p);
		if (!p.rb)
			err = -1;
	}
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
	return sum;
}

void capture_probe_detach(capture_probe &p)
{
	if (p.obj)
		pktwatcher_capture_bpf__detach(p.obj);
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
}
