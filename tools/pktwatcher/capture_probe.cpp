#include "capture_probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <vector>

#include "capture.h"
#include "pktwatcher_capture.skel.h"

uint32_t capture_ring_bytes(uint32_t snaplen)
{
	uint64_t want = 32ull * (snaplen + sizeof(capture_record) + 8);
	uint32_t size = 8u << 20;

	while (size < want && size < (1u << 30))
		size <<= 1;
	return size;
}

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
	return p->fn(p->ctx, f);
}

static std::string failure(const char *what, int e)
{
	return std::string(what) + ": " + strerror(e < 0 ? -e : e);
}

bool capture_probe_start(capture_probe &p, const capture_config &c, capture_fn fn,
			 void *ctx, std::string &err)
{
	int e;

	p.fn = fn;
	p.ctx = ctx;
	p.wall_offset_ns = c.wall_offset_ns;
	p.obj = pktwatcher_capture_bpf__open();
	if (!p.obj) {
		err = failure("can't open BPF object", errno);
		return false;
	}
	p.obj->rodata->ifindex = c.ifindex;
	p.obj->rodata->watch_any = c.watch_any;
	p.obj->rodata->netns_ino = c.netns_ino;
	p.obj->rodata->snaplen = c.snaplen ? c.snaplen : 1;
	p.obj->rodata->wakeup_every = c.wakeup_every;
	p.obj->rodata->filtering = !c.filter.empty();
	bpf_program__set_autoload(p.obj->progs.capture_in, c.in);
	bpf_program__set_autoload(p.obj->progs.capture_out, c.out);
	if ((e = bpf_map__set_max_entries(p.obj->maps.ring, capture_ring_bytes(c.snaplen)))) {
		err = failure("can't size the ring buffer", e);
		goto fail;
	}
	if ((e = pktwatcher_capture_bpf__load(p.obj))) {
		err = failure("can't load BPF object", e);
		goto fail;
	}
	// With a filter, the programs that run are the probe's with the
	// expression in them, attached in their stead.
	if (!c.filter.empty()) {
		if ((c.in && !filter_attach(c.filter, p.obj->progs.capture_in, p.filter, err)) ||
		    (c.out && !filter_attach(c.filter, p.obj->progs.capture_out, p.filter, err)))
			goto fail;
	} else if ((c.in && !(p.obj->links.capture_in = bpf_program__attach(p.obj->progs.capture_in))) ||
		   (c.out && !(p.obj->links.capture_out =
				       bpf_program__attach(p.obj->progs.capture_out)))) {
		err = failure("can't attach BPF program", errno);
		goto fail;
	}
	p.rb = ring_buffer__new(bpf_map__fd(p.obj->maps.ring), on_record, &p, nullptr);
	if (!p.rb) {
		err = failure("can't open the ring buffer", errno);
		goto fail;
	}
	return true;
fail:
	capture_probe_stop(p);
	return false;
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
	int ncpu = libbpf_num_possible_cpus();
	if (!p.obj || ncpu <= 0)
		return 0;
	std::vector<uint64_t> per_cpu(ncpu);
	uint32_t zero = 0;
	if (bpf_map__lookup_elem(p.obj->maps.lost, &zero, sizeof(zero), per_cpu.data(),
				 per_cpu.size() * sizeof(uint64_t), 0))
		return 0;
	uint64_t sum = 0;
	for (uint64_t n : per_cpu)
		sum += n;
	return sum;
}

void capture_probe_detach(capture_probe &p)
{
	if (p.obj)
		pktwatcher_capture_bpf__detach(p.obj);
	filter_unlink(p.filter);
}

void capture_probe_stop(capture_probe &p)
{
	ring_buffer__free(p.rb);
	p.rb = nullptr;
	filter_detach(p.filter);
	pktwatcher_capture_bpf__destroy(p.obj);
	p.obj = nullptr;
}
