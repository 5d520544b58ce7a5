/*
 * Turns what the default and the lean probe deliver into one common record form, so that a test
 * can compare either against what it sent. start() sets up the probe chosen by the mode and opens
 * its reader; poll() then runs on_sample or on_record, which append to records in the calling
 * thread, so no lock is needed. A wrong fixed field becomes text in oddity rather than an error.
 * The text() line carries it, so same_lines() fails on it. The counters can be read only once
 * start() has succeeded.
 */
#include "pktwatcher_probe.h"

#include "bpf_objects.h"

#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <bpf/bpf.h>

#include "frames.h"
#include "probe_setup.h"

namespace pwprobe {

std::string mode_name(const ::testing::TestParamInfo<mode> &info)
{
	return info.param == mode::default_probe ? "Default" : "Lean";
}

watch_opts at(int ifindex, const std::string &ns)
{
	watch_opts o;
	o.ifindex = ifindex;
	o.netns = frames::netns_inode(ns);
	return o;
}

// The record as one line, with the lean fields only in lean mode: records
// of a probe compare to what the test sent by their lines.
std::string text(const seen &r, mode m)
{
	// Both buffers have the IPv6 size, which also holds a dotted IPv4 address. With AF_INET,
	// inet_ntop reads just the first 4 of the 16 address bytes.
	char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
	int af = r.family == 6 ? AF_INET6 : AF_INET;
	inet_ntop(af, r.src, a, sizeof(a));
	inet_ntop(af, r.dst, b, sizeof(b));
	std::string s = "IPv" + std::to_string(r.family) + " " + a + ":" +
			std::to_string(r.sport) + " > " + b + ":" + std::to_string(r.dport) +
			" proto " + std::to_string(r.l4proto);
	if (m == mode::lean_probe) {
		s += " len " + std::to_string(r.len) + " if " + std::to_string(r.ifindex);
		// Only the presence of a timestamp is shown, as a test cannot predict its value.
		if (r.ts)
			s += " ts";
	}
	return s + r.oddity;
}

// Builds the wanted side of a comparison. A colon in src decides the family for both addresses, so
// src and dst must be of the same one. Since ts stays 0 and oddity empty, a record with a
// timestamp matches only if the test sets ts in the result.
seen expect(const std::string &src, const std::string &dst, uint8_t proto, uint16_t sport,
	    uint16_t dport, uint16_t len, uint32_t ifindex)
{
	seen r;
	r.family = src.find(':') == std::string::npos ? 4 : 6;
	inet_pton(r.family == 6 ? AF_INET6 : AF_INET, src.c_str(), r.src);
	inet_pton(r.family == 6 ? AF_INET6 : AF_INET, dst.c_str(), r.dst);
	r.l4proto = proto;
	r.sport = sport;
	r.dport = dport;
	r.len = len;
	r.ifindex = ifindex;
	return r;
}

std::vector<std::string> lines(const std::vector<seen> &rs, mode m)
{
	std::vector<std::string> out;
	for (const auto &r : rs)
		out.push_back(text(r, m));
	return out;
}

::testing::AssertionResult same_lines(const std::vector<std::string> &got,
				      const std::vector<std::string> &want)
{
	// Order and number count too: a swapped, doubled or lacking record fails.
	if (got == want)
		return ::testing::AssertionSuccess();
	auto all = [](const std::vector<std::string> &v) {
		std::string s;
		for (const auto &l : v)
			s += "  " + l + "\n";
		return s;
	};
	return ::testing::AssertionFailure() << "got\n" << all(got) << "want\n" << all(want);
}

// The result is in network byte order, as the record holds it; text must be a valid dotted IPv4
// address.
__u32 addr(const char *text)
{
	in_addr a;
	inet_pton(AF_INET, text, &a);
	return a.s_addr;
}

packet expected(const char *src, const char *dst, uint8_t proto, uint16_t sport,
		uint16_t dport)
{
	packet p;
	// Clears the alignment byte as well, which same_record compares.
	memset(&p, 0, sizeof(p));
	p.src = addr(src);
	p.dst = addr(dst);
	p.l3proto = 0x0800;
	p.l4proto = proto;
	// Ports are kept in network order, so 53 is stored as the bytes 00 35, while l3proto above is
	// in host order.
	p.sport = htons(sport);
	p.dport = htons(dport);
	return p;
}

// Byte for byte, so that the alignment byte must be zero too.
::testing::AssertionResult same_record(const packet &got, const packet &want)
{
	if (memcmp(&got, &want, sizeof(packet)) == 0)
		return ::testing::AssertionSuccess();
	auto hex = [](const packet &p) {
		std::string s;
		char b[4];
		for (size_t i = 0; i < sizeof(p); i++) {
			snprintf(b, sizeof(b), "%02x ", ((const uint8_t *)&p)[i]);
			s += b;
		}
		return s;
	};
	return ::testing::AssertionFailure() << "got  " << hex(got) << "\nwant " << hex(want);
}

// The sum over CPUs of a per-CPU counter of one slot.
static uint64_t per_cpu_sum(const bpf_map *map)
{
	return bpf_objects::per_cpu_sum(bpf_map__fd(map));
}

void watcher::on_sample(void *ctx, int, void *data, __u32 size)
{
	auto *self = static_cast<watcher *>(ctx);
	packet p;
	// Bytes that a short record does not fill stay 0xee, so they show up as wrong values instead
	// of passing for zeros.
	memset(&p, 0xee, sizeof(p));
	memcpy(&p, data, std::min<size_t>(size, sizeof(p)));
	seen r;
	memcpy(r.src, &p.src, 4);
	memcpy(r.dst, &p.dst, 4);
	r.l4proto = p.l4proto;
	r.sport = ntohs(p.sport);
	r.dport = ntohs(p.dport);
	// Only a shorter sample is odd: perf pads raw samples to its own alignment, so size may exceed
	// the record.
	if (size < sizeof(packet))
		r.oddity += " size " + std::to_string(size);
	if (p.l3proto != 0x0800)
		r.oddity += " l3proto " + std::to_string(p.l3proto);
	if (((uint8_t *)&p)[11] != 0)
		r.oddity += " padding not zero";
	self->raw.push_back(p);
	self->records.push_back(r);
}

int watcher::on_record(void *ctx, void *data, size_t size)
{
	auto *self = static_cast<watcher *>(ctx);
	lean_packet p;
	memset(&p, 0xee, sizeof(p));
	memcpy(&p, data, std::min(size, sizeof(p)));
	seen r;
	r.family = p.family;
	memcpy(r.src, p.src, 16);
	memcpy(r.dst, p.dst, 16);
	r.l4proto = p.l4proto;
	r.sport = ntohs(p.sport);
	r.dport = ntohs(p.dport);
	r.len = p.len;
	r.ifindex = p.ifindex;
	r.ts = p.ts_ns;
	if (size != sizeof(lean_packet))
		r.oddity += " size " + std::to_string(size);
	if (p.family != 4 && p.family != 6)
		r.oddity += " family " + std::to_string(p.family);
	// text() prints only the first 4 bytes of an IPv4 address, so the other 12 are checked here or
	// a stray byte would go unnoticed.
	if (p.family == 4 && (std::count(p.src + 4, p.src + 16, 0) != 12 ||
			      std::count(p.dst + 4, p.dst + 16, 0) != 12))
		r.oddity += " IPv4 address tails not zero";
	// Only the receive program is loaded here.
	if (p.dir != PKT_DIR_IN)
		r.oddity += " dir " + std::to_string(p.dir);
	// None of these test frames carries a VLAN tag.
	if (p.vlan || p.vlan_tci)
		r.oddity += " vlan " + std::to_string(p.vlan_tci);
	self->records.push_back(r);
	// A negative return would make libbpf stop consuming the ring.
	return 0;
}

bool watcher::start(const watch_opts &o, std::string &why)
{
	probe_options po = default_probe_options();
	int err;

	// Must come before the copy below, which has no bound of its own; exactly MAX_PORTS ports
	// still pass.
	if (o.ports.size() > MAX_PORTS) {
		why = "more ports than the probe holds";
		return false;
	}
	po.ifindex = o.ifindex;
	po.netns = o.netns;
	po.any = o.any;
	po.ipv6 = o.ipv6;
	po.timestamp = o.ts;
	po.proto = o.proto;
	std::copy(o.ports.begin(), o.ports.end(), po.ports);
	po.nports = (int)o.ports.size();
	po.ring_size = o.ring_size;
	po.wake_mark = o.wake_mark;
	if (m == mode::default_probe)
		err = start_default_probe(&po, nullptr, &default_probe);
	else
		err = start_lean_probe(&po, nullptr, &lean_probe);
	if (err) {
		// An err of -1 takes its reason from errno; other values are read as negated error
		// numbers, so -22 gives the text of EINVAL.
		why = std::string("open/load/attach: ") + strerror(err == -1 ? errno : -err);
		return false;
	}
	// The reader keeps this as the context for its callbacks, so the watcher must stay at its
	// address while the reader lives; the deleted copy operations ensure that.
	if (m == mode::default_probe)
		pb = perf_buffer__new(bpf_map__fd(default_probe->maps.events), 8, on_sample,
				      nullptr, this, nullptr);
	else
		rb = ring_buffer__new(bpf_map__fd(lean_probe->maps.ring), on_record, this, nullptr);
	if (!pb && !rb) {
		why = std::string("reader: ") + strerror(errno);
		return false;
	}
	return true;
}

void watcher::poll(int ms)
{
	if (pb) {
		perf_buffer__poll(pb, ms);
	} else {
		ring_buffer__poll(rb, ms);
		ring_buffer__consume(rb);
	}
}

bool watcher::wait_port(uint16_t sport, int timeout_ms)
{
	return wait_record([&](const seen &r) { return r.sport == sport; }, timeout_ms);
}

uint64_t watcher::unreadable() const
{
	if (default_probe)
		return __atomic_load_n(&default_probe->bss->unreadable, __ATOMIC_SEQ_CST);
	return per_cpu_sum(lean_probe->maps.unreadable);
}

// For the lean probe only, as lean_probe is null in the other mode.
uint64_t watcher::lost() const
{
	return per_cpu_sum(lean_probe->maps.lost);
}

// For the default probe only; the counter is a global of the probe, read atomically because the
// kernel side may be adding to it.
__u64 watcher::traffic() const
{
	return __atomic_load_n(&default_probe->bss->traffic, __ATOMIC_SEQ_CST);
}

watcher::~watcher()
{
	// Readers go first, as they use maps that the skeletons own. The pointers of the mode not in
	// use are null, which these calls accept.
	perf_buffer__free(pb);
	ring_buffer__free(rb);
	pktwatcher_bpf__destroy(default_probe);
	pktwatcher_lean_bpf__destroy(lean_probe);
}

} // namespace pwprobe
