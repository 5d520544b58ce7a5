// Both receive-path probes loaded straight from their typed handles, watching
// devices of a private network world: what they record, what the default
// probe adds to traffic and writes into the trace buffer, and what the lean
// probe filters, counts and stamps, for buffers the test itself makes the
// kernel receive. The tests of records both probes make run once per probe.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "frames.h"
#include "netns_pair.h"
#include "netutil.h"
#include "pktwatcher.h"
#include "pktwatcher.skel.h"
#include "pktwatcher_lean.skel.h"
#include "testutil.h"

using netutil::bytes;

namespace {

using clock_type = std::chrono::steady_clock;

enum class mode { standard, lean };

std::string mode_name(const ::testing::TestParamInfo<mode> &info)
{
	return info.param == mode::standard ? "Default" : "Lean";
}

// What a probe is asked to watch; the lean probe alone knows the options
// after netns.
struct watch_opts {
	int ifindex = 0;
	uint32_t netns = 0;
	bool any = false, ipv6 = false, ts = false;
	int proto = -1;
	std::vector<uint16_t> ports;
	uint32_t ring_size = 0; // 0: the probe's own size
	uint32_t wakeup_every = 64;
};

// One record of either probe in the terms both share; len, ifindex and ts
// only the lean record has.
struct seen {
	int family = 4;
	uint8_t src[16] = {}, dst[16] = {};
	uint8_t l4proto = 0;
	uint16_t sport = 0, dport = 0; // host order
	uint16_t len = 0;
	uint32_t ifindex = 0;
	uint64_t ts = 0;
	std::string oddity; // fields that must be fixed values but were not
};

// The record as one line, with the lean fields only in lean mode: records
// of a probe compare to what the test sent by their lines.
std::string text(const seen &r, mode m)
{
	char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
	int af = r.family == 6 ? AF_INET6 : AF_INET;
	inet_ntop(af, r.src, a, sizeof(a));
	inet_ntop(af, r.dst, b, sizeof(b));
	std::string s = "IPv" + std::to_string(r.family) + " " + a + ":" +
			std::to_string(r.sport) + " > " + b + ":" + std::to_string(r.dport) +
			" proto " + std::to_string(r.l4proto);
	if (m == mode::lean) {
		s += " len " + std::to_string(r.len) + " if " + std::to_string(r.ifindex);
		if (r.ts)
			s += " ts";
	}
	return s + r.oddity;
}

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

uint64_t per_cpu_sum(const bpf_map *map)
{
	int n = libbpf_num_possible_cpus();
	std::vector<uint64_t> v(n > 0 ? n : 1, 0);
	uint32_t key = 0;
	if (bpf_map_lookup_elem(bpf_map__fd(map), &key, v.data()) != 0)
		return ~0ull;
	uint64_t sum = 0;
	for (uint64_t x : v)
		sum += x;
	return sum;
}

// One loaded and attached instance of either probe, with the reader the
// driver uses for it (a perf buffer or the ring buffer), collecting records.
struct watcher {
	mode m;
	pktwatcher_bpf *def = nullptr;
	perf_buffer *pb = nullptr;
	pktwatcher_lean_bpf *lean = nullptr;
	ring_buffer *rb = nullptr;
	std::vector<packet> raw; // default probe: the records as sent
	std::vector<seen> records;

	explicit watcher(mode mode_) : m(mode_) {}
	watcher(const watcher &) = delete;
	watcher &operator=(const watcher &) = delete;

	static void on_sample(void *ctx, int, void *data, __u32 size)
	{
		auto *self = static_cast<watcher *>(ctx);
		packet p;
		memset(&p, 0xee, sizeof(p));
		memcpy(&p, data, std::min<size_t>(size, sizeof(p)));
		seen r;
		memcpy(r.src, &p.src, 4);
		memcpy(r.dst, &p.dst, 4);
		r.l4proto = p.l4proto;
		r.sport = ntohs(p.sport);
		r.dport = ntohs(p.dport);
		if (size < sizeof(packet))
			r.oddity += " size " + std::to_string(size);
		if (p.l3proto != 0x0800)
			r.oddity += " l3proto " + std::to_string(p.l3proto);
		if (((uint8_t *)&p)[11] != 0)
			r.oddity += " padding not zero";
		self->raw.push_back(p);
		self->records.push_back(r);
	}

	static int on_record(void *ctx, void *data, size_t size)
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
		if (p.family == 4 && (std::count(p.src + 4, p.src + 16, 0) != 12 ||
				      std::count(p.dst + 4, p.dst + 16, 0) != 12))
			r.oddity += " IPv4 address tails not zero";
		if (p.reserved)
			r.oddity += " reserved " + std::to_string(p.reserved);
		self->records.push_back(r);
		return 0;
	}

	bool start(const watch_opts &o, std::string &why)
	{
		int err;
		if (m == mode::standard) {
			def = pktwatcher_bpf__open();
			if (!def) {
				why = "open failed";
				return false;
			}
			def->bss->ifindex = o.ifindex;
			def->bss->netns_ino = o.netns;
			err = pktwatcher_bpf__load(def);
			if (!err)
				err = pktwatcher_bpf__attach(def);
		} else {
			lean = pktwatcher_lean_bpf__open();
			if (!lean) {
				why = "open failed";
				return false;
			}
			auto *g = lean->rodata;
			g->ifindex = o.ifindex;
			g->watch_any = o.any;
			g->netns_ino = o.netns;
			g->want_ipv6 = o.ipv6;
			g->want_ts = o.ts;
			g->proto_filter = o.proto;
			for (size_t i = 0; i < o.ports.size() && i < 8; i++)
				g->ports[i] = o.ports[i];
			g->nports = o.ports.size();
			g->wakeup_every = o.wakeup_every;
			err = o.ring_size ? bpf_map__set_max_entries(lean->maps.ring, o.ring_size) : 0;
			if (!err)
				err = pktwatcher_lean_bpf__load(lean);
			if (!err)
				err = pktwatcher_lean_bpf__attach(lean);
		}
		if (err) {
			why = std::string("load/attach: ") + strerror(-err);
			return false;
		}
		if (m == mode::standard)
			pb = perf_buffer__new(bpf_map__fd(def->maps.events), 8, on_sample, nullptr,
					      this, nullptr);
		else
			rb = ring_buffer__new(bpf_map__fd(lean->maps.ring), on_record, this, nullptr);
		if (!pb && !rb) {
			why = std::string("reader: ") + strerror(errno);
			return false;
		}
		return true;
	}

	// Waits up to ms for records, then, as the driver does, reads what
	// the lean probe left without a wake-up.
	void poll(int ms)
	{
		if (pb) {
			perf_buffer__poll(pb, ms);
		} else {
			ring_buffer__poll(rb, ms);
			ring_buffer__consume(rb);
		}
	}

	// Polls until a record satisfying pred has come in; false on time-out.
	template <class Pred> bool wait_record(Pred pred, int timeout_ms = 5000)
	{
		auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
		size_t seen_so_far = 0;
		for (;;) {
			for (; seen_so_far < records.size(); seen_so_far++)
				if (pred(records[seen_so_far]))
					return true;
			if (clock_type::now() >= deadline)
				return false;
			poll(50);
		}
	}

	bool wait_port(uint16_t sport, int timeout_ms = 5000)
	{
		return wait_record([&](const seen &r) { return r.sport == sport; }, timeout_ms);
	}

	uint64_t unreadable() const
	{
		if (def)
			return __atomic_load_n(&def->bss->unreadable, __ATOMIC_SEQ_CST);
		return per_cpu_sum(lean->maps.unreadable);
	}

	uint64_t lost() const { return per_cpu_sum(lean->maps.lost); }

	__u64 traffic() const { return __atomic_load_n(&def->bss->traffic, __ATOMIC_SEQ_CST); }

	~watcher()
	{
		perf_buffer__free(pb);
		ring_buffer__free(rb);
		pktwatcher_bpf__destroy(def);
		pktwatcher_lean_bpf__destroy(lean);
	}
};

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
	memset(&p, 0, sizeof(p));
	p.src = addr(src);
	p.dst = addr(dst);
	p.l3proto = 0x0800;
	p.l4proto = proto;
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

uint64_t monotonic_ns()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (uint64_t)t.tv_sec * 1000000000ull + t.tv_nsec;
}

// What the default probe is given by the driver: an index and the namespace
// it was looked up in.
watch_opts at(int ifindex, const std::string &ns)
{
	watch_opts o;
	o.ifindex = ifindex;
	o.netns = frames::netns_inode(ns);
	return o;
}

class pktwatcher_probe : public netutil::world_test {};

// A small packet written to the tun device stays linear; a large one is built
// with only the vnet header's hdr_len in the linear part and the rest in
// pages. The tun probe must add exactly the paged bytes of its buffers, IPv6
// included; a second probe on the veth proves that the large datagram there
// was non-linear, and the tun probe must not count it.
TEST_F(pktwatcher_probe, TrafficAddsPagedLengthOfWatchedBuffersOnly)
{
	watcher on_tun(mode::standard), on_veth(mode::standard);
	std::string why;
	ASSERT_TRUE(on_tun.start(at(w.index_tun, w.ns_b), why)) << why;
	ASSERT_TRUE(on_veth.start(at(w.index_b, w.ns_b), why)) << why;
	netutil::pin_cpu pin;
	ASSERT_TRUE(pin.ok);

	const char *src = "10.77.0.9";
	struct write_case {
		size_t payload;   // UDP payload bytes
		uint16_t hdr_len; // linear part the kernel is asked for
		bool v6;
		bool paged;       // above a page: all but hdr_len bytes in pages
	};
	const write_case writes[] = {
		{100, 28, false, false}, // under a page: linear whatever hdr_len says
		{8000, 28, false, true},
		{5000, 48, true, true},
		{12000, 60, false, true},
		{200, 0, false, false},
	};
	__u64 want_traffic = 0;
	std::vector<packet> want_records;
	uint16_t port = 41000;
	for (const auto &c : writes) {
		bytes pkt;
		if (c.v6) {
			pkt = netutil::ipv6_udp(port, 5000);
			pkt.resize(pkt.size() + c.payload, 'p');
		} else {
			pkt = netutil::ipv4(src, w.addr_b, netutil::udp(port, 5000, bytes(c.payload, 'p')));
			want_records.push_back(expected(src, w.addr_b, 17, port, 5000));
		}
		if (c.paged)
			want_traffic += pkt.size() - c.hdr_len;
		ASSERT_TRUE(w.write_tun(pkt, c.hdr_len)) << strerror(errno);
		port++;
	}
	EXPECT_EQ(on_veth.traffic(), 0u);

	// Linear frames on the veth, then one large datagram through A's stack
	// (the pair's MTU allows it in one buffer, scattered over pages).
	for (int i = 0; i < 3; i++)
		ASSERT_TRUE(w.send_frame(w.veth_a, netutil::ether(w.mac_b, w.mac_a, 0x0800,
				netutil::ipv4(w.addr_a, w.addr_b, netutil::udp(42000 + i, 5000)))));
	ASSERT_TRUE(on_veth.wait_port(42002));
	EXPECT_EQ(on_veth.traffic(), 0u) << "linear frames add nothing";
	ASSERT_TRUE(w.send_udp(42100, 5000, bytes(30000, 'd')));
	ASSERT_TRUE(on_veth.wait_port(42100));
	EXPECT_GT(on_veth.traffic(), 0u) << "the large datagram was expected to be non-linear";

	// A last linear packet: once its record is in, every earlier buffer of
	// this CPU has been through the probe.
	ASSERT_TRUE(w.write_tun(netutil::ipv4(src, w.addr_b, netutil::udp(41999, 5000))));
	want_records.push_back(expected(src, w.addr_b, 17, 41999, 5000));
	ASSERT_TRUE(on_tun.wait_port(41999));

	EXPECT_EQ(on_tun.traffic(), want_traffic);
	ASSERT_EQ(on_tun.raw.size(), want_records.size());
	for (size_t i = 0; i < want_records.size(); i++)
		EXPECT_TRUE(same_record(on_tun.raw[i], want_records[i])) << "record " << i;
}

// Buffers received on several CPUs at once: none of their additions to
// traffic may be lost.
TEST_F(pktwatcher_probe, TrafficIsExactUnderConcurrentReceives)
{
	watcher on_tun(mode::standard);
	std::string why;
	ASSERT_TRUE(on_tun.start(at(w.index_tun, w.ns_b), why)) << why;

	cpu_set_t allowed;
	ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
	std::vector<int> cpus;
	for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 4; cpu++)
		if (CPU_ISSET(cpu, &allowed))
			cpus.push_back(cpu);
	if (cpus.size() < 2)
		GTEST_SKIP() << "needs two CPUs";

	// IPv6, so that only traffic changes and no records pile up.
	bytes pkt = netutil::ipv6_udp(44000, 5000);
	pkt.resize(pkt.size() + 6000, 'c');
	const uint16_t hdr_len = 48;
	const int per_thread = 3000;
	std::atomic<int> failed{0};
	std::vector<std::thread> threads;
	for (int cpu : cpus)
		threads.emplace_back([&, cpu] {
			cpu_set_t one;
			CPU_ZERO(&one);
			CPU_SET(cpu, &one);
			sched_setaffinity(0, sizeof(one), &one);
			for (int i = 0; i < per_thread; i++)
				if (!w.write_tun(pkt, hdr_len))
					failed++;
		});
	for (auto &t : threads)
		t.join();
	ASSERT_EQ(failed.load(), 0);

	const __u64 want = (__u64)cpus.size() * per_thread * (pkt.size() - hdr_len);
	auto deadline = clock_type::now() + std::chrono::seconds(5);
	while (on_tun.traffic() < want && clock_type::now() < deadline)
		usleep(10000);
	EXPECT_EQ(on_tun.traffic(), want);
}

// Interface indices start at 1: a probe left at index 0 sees nothing, yet
// still traces every buffer.
TEST_F(pktwatcher_probe, IndexZeroMatchesNothingButTracesEveryBuffer)
{
	netutil::trace_instance trace;
	ASSERT_FALSE(trace.dir.empty()) << "no tracing instance";
	watcher idle(mode::standard), watching(mode::standard);
	std::string why;
	ASSERT_TRUE(idle.start(at(0, w.ns_b), why)) << why;
	ASSERT_TRUE(watching.start(at(w.index_b, w.ns_b), why)) << why;
	netutil::pin_cpu pin;

	const std::string line = "bpf_trace_printk: get a packet and ifindex is " +
				 std::to_string(w.index_b) + ",target if is :0";
	bool traced = false;
	for (int attempt = 0; attempt < 3 && !traced; attempt++) {
		uint16_t sport = 43000 + attempt;
		ASSERT_TRUE(w.write_tun(netutil::ipv4("10.77.0.9", w.addr_b, netutil::udp(sport, 5000))));
		ASSERT_TRUE(w.send_frame(w.veth_a, netutil::ether(w.mac_b, w.mac_a, 0x0800,
				netutil::ipv4(w.addr_a, w.addr_b, netutil::udp(sport, 5000, bytes(3000, 'z'))))));
		ASSERT_TRUE(watching.wait_port(sport));
		traced = trace.scan([&](const std::string &l) {
			return l.size() >= line.size() &&
			       l.compare(l.size() - line.size(), line.size(), line) == 0;
		}, 2000);
	}
	EXPECT_TRUE(traced) << "no line ending in: " << line;
	idle.poll(100);
	EXPECT_TRUE(idle.records.empty());
	EXPECT_EQ(idle.traffic(), 0u);
}

// For a watched IPv4 buffer three lines in this order on one CPU: the
// protocol in upper-case hex and a blank, the two ports as stored (network
// order read as host numbers), the per-buffer line; a buffer on another
// interface only the per-buffer line.
TEST_F(pktwatcher_probe, TraceLinesHaveTheirTextsAndOrder)
{
	netutil::trace_instance trace;
	ASSERT_FALSE(trace.dir.empty()) << "no tracing instance";
	watcher p(mode::standard);
	std::string why;
	ASSERT_TRUE(p.start(at(w.index_b, w.ns_b), why)) << why;
	netutil::pin_cpu pin;

	const std::string tag = "bpf_trace_printk: ";
	const std::string per_buffer = "get a packet and ifindex is " + std::to_string(w.index_b) +
				       ",target if is :" + std::to_string(w.index_b);
	const std::string other_buffer = "get a packet and ifindex is " +
					 std::to_string(w.index_other_b) +
					 ",target if is :" + std::to_string(w.index_b);
	struct trace_case {
		uint8_t proto;
		uint16_t sport, dport;
		std::string proto_line;
	};
	const trace_case cases[] = {
		{17, 0x1234, 0x0102, "11 "},
		{6, 40002, 80, "6 "},
		{1, 0, 0, "1 "},
	};

	std::map<std::string, bool> found;
	for (int attempt = 0; attempt < 3 && found.size() < 4; attempt++) {
		for (const auto &c : cases) {
			bytes l4 = c.proto == 17 ? netutil::udp(c.sport, c.dport)
				 : c.proto == 6 ? netutil::tcp_syn(c.sport, c.dport)
						: netutil::icmp_echo(7, 7);
			netutil::ipv4_opts o;
			o.proto = c.proto;
			ASSERT_TRUE(w.send_frame(w.veth_a, netutil::ether(w.mac_b, w.mac_a, 0x0800,
					netutil::ipv4(w.addr_a, w.addr_b, l4, o))));
		}
		ASSERT_TRUE(w.send_frame(w.other_a, netutil::ether(w.mac_other_b, w.mac_other_a, 0x0800,
				netutil::ipv4(w.addr_a, w.addr_b, netutil::udp(1, 2)))));

		// The last two messages of every CPU, to see what preceded
		// a per-buffer line.
		std::map<std::string, std::vector<std::string>> last;
		trace.scan([&](const std::string &l) {
			size_t at = l.find(tag), lb = l.find(" ["), rb = l.find("] ");
			if (at == std::string::npos || lb == std::string::npos || rb == std::string::npos)
				return false;
			std::string cpu = l.substr(lb, rb - lb), msg = l.substr(at + tag.size());
			auto &h = last[cpu];
			if (msg == per_buffer && h.size() >= 2) {
				for (const auto &c : cases) {
					std::string ports = std::to_string(htons(c.sport)) + " " +
							    std::to_string(htons(c.dport));
					if (h[h.size() - 2] == c.proto_line && h.back() == ports)
						found[c.proto_line] = true;
				}
			}
			if (msg == other_buffer)
				found["other"] = true;
			h.push_back(msg);
			return found.size() == 4;
		}, 2000);
	}
	for (const auto &c : cases)
		EXPECT_TRUE(found[c.proto_line]) << "no sequence \"" << c.proto_line << "\", \""
						 << htons(c.sport) << " " << htons(c.dport)
						 << "\", \"" << per_buffer << "\"";
	EXPECT_TRUE(found["other"]) << "no line \"" << other_buffer << "\"";
}

// ---- Records of both probes, each test once per probe ----

class probe_modes : public netutil::world_test, public ::testing::WithParamInterface<mode> {
protected:
	watch_opts on_b() const
	{
		watch_opts o = at(w.index_b, w.ns_b);
		return o;
	}
	bytes to_b(const bytes &ip, uint16_t type = 0x0800) const
	{
		return netutil::ether(w.mac_b, w.mac_a, type, ip);
	}
};

// A frame the test sends and the record it must give (none when want is
// empty), each with its own source address so that a record built from an
// earlier frame's bytes shows.
struct frame_case {
	const char *what;
	bytes frame;
	std::vector<seen> want;
};

// Sends every case's frame from one CPU (so that the probe sees them in
// order), then a last UDP datagram from port 65000 whose record ends the
// wait; the records must be exactly those wanted, in order.
void send_and_compare(const netutil::world &w, watcher &p, const std::vector<frame_case> &cases)
{
	netutil::pin_cpu pin;
	ASSERT_TRUE(pin.ok);
	std::vector<seen> want;
	for (const auto &c : cases) {
		ASSERT_TRUE(w.send_frame(w.veth_a, c.frame)) << c.what << ": " << strerror(errno);
		want.insert(want.end(), c.want.begin(), c.want.end());
	}
	bytes last = netutil::ipv4("10.77.9.9", w.addr_b, netutil::udp(65000, 9));
	ASSERT_TRUE(w.send_frame(w.veth_a, netutil::ether(w.mac_b, w.mac_a, 0x0800, last)));
	want.push_back(expect("10.77.9.9", w.addr_b, 17, 65000, 9, last.size(), w.index_b));
	ASSERT_TRUE(p.wait_port(65000)) << "no record of the last datagram";
	p.poll(10);
	EXPECT_TRUE(same_lines(lines(p.records, p.m), lines(want, p.m)));
}

TEST_P(probe_modes, RecordsGiveTheHeadersOfEachIpv4Frame)
{
	watcher p(GetParam());
	std::string why;
	ASSERT_TRUE(p.start(on_b(), why)) << why;
	const std::string b = w.addr_b;
	const int ib = w.index_b;

	netutil::ipv4_opts tcp, icmp, opts, later, first, gre;
	tcp.proto = 6;
	icmp.proto = 1;
	opts.options = {1, 1, 1, 1, 1, 1, 1, 0}; // no-ops, end of options
	later.frag = 100;                        // offset 800 bytes
	first.frag = 0x2000;                     // more fragments, offset 0
	gre.proto = 47;
	bytes udp = netutil::udp(5000, 53);
	bytes bad_ihl = netutil::ipv4("10.77.1.8", b, netutil::udp(8000, 8001));
	bad_ihl[0] = 0x4f; // claims 60 bytes of header in a 36-byte packet
	bytes padded = netutil::ipv4("10.77.1.9", b, {});
	padded.insert(padded.end(), udp.begin(), udp.end()); // past the total length

	std::vector<frame_case> cases = {
		{"UDP", to_b(netutil::ipv4("10.77.1.1", b, udp)),
		 {expect("10.77.1.1", b, 17, 5000, 53, 36, ib)}},
		{"TCP", to_b(netutil::ipv4("10.77.1.2", b, netutil::tcp_syn(40002, 80), tcp)),
		 {expect("10.77.1.2", b, 6, 40002, 80, 40, ib)}},
		{"ICMP", to_b(netutil::ipv4("10.77.1.3", b, netutil::icmp_echo(7, 7), icmp)),
		 {expect("10.77.1.3", b, 1, 0, 0, 36, ib)}},
		{"options", to_b(netutil::ipv4("10.77.1.4", b, netutil::udp(4000, 4001), opts)),
		 {expect("10.77.1.4", b, 17, 4000, 4001, 44, ib)}},
		{"later fragment", to_b(netutil::ipv4("10.77.1.5", b, netutil::udp(5005, 5006), later)),
		 {expect("10.77.1.5", b, 17, 0, 0, 36, ib)}},
		{"first fragment", to_b(netutil::ipv4("10.77.1.6", b, netutil::udp(6006, 6007), first)),
		 {expect("10.77.1.6", b, 17, 6006, 6007, 36, ib)}},
		{"ports cut off", to_b(netutil::ipv4("10.77.1.7", b, bytes{0x1f, 0x40})),
		 {expect("10.77.1.7", b, 17, 0, 0, 22, ib)}},
		{"header length past the end", to_b(bad_ihl), {expect("10.77.1.8", b, 17, 0, 0, 36, ib)}},
		{"ports in trailing padding", to_b(padded), {expect("10.77.1.9", b, 17, 0, 0, 20, ib)}},
		{"other protocol", to_b(netutil::ipv4("10.77.1.10", b, bytes(8, 'g'), gre)),
		 {expect("10.77.1.10", b, 47, 0, 0, 28, ib)}},
		{"ARP", to_b(netutil::arp_request(w.mac_a, w.addr_a, b), 0x0806), {}},
		{"IPv6", to_b(netutil::ipv6_udp(6000, 6001), 0x86DD), {}},
	};
	send_and_compare(w, p, cases);
	EXPECT_EQ(p.unreadable(), 0u);
}

// Indices are per namespace: a second pair of namespaces whose devices have
// the same indices as those of the world receives other datagrams; a probe
// sees only those of the namespace it was given.
TEST_P(probe_modes, OnlyTheWatchedNamespacesDeviceIsWatched)
{
	netutil::ns_pair twin;
	std::string why;
	ASSERT_TRUE(twin.build("C", w.index_a, w.index_b, why)) << why;
	watcher here(GetParam()), there(GetParam());
	ASSERT_TRUE(here.start(on_b(), why)) << why;
	ASSERT_TRUE(there.start(at(twin.index_b, twin.ns_b), why)) << why;
	netutil::pin_cpu pin;
	ASSERT_TRUE(pin.ok);

	std::vector<seen> want_here, want_there;
	for (uint16_t i = 0; i < 4; i++) {
		bytes ours = netutil::ipv4("10.77.3.1", w.addr_b, netutil::udp(6100 + i, 53));
		bytes theirs = netutil::ipv4("10.77.4.1", w.addr_b, netutil::udp(7100 + i, 53));
		ASSERT_TRUE(w.send_frame(w.veth_a, to_b(ours)));
		ASSERT_TRUE(twin.send_frame(netutil::ether(twin.mac_b, twin.mac_a, 0x0800, theirs)));
		want_here.push_back(expect("10.77.3.1", w.addr_b, 17, 6100 + i, 53, ours.size(), w.index_b));
		want_there.push_back(expect("10.77.4.1", w.addr_b, 17, 7100 + i, 53, theirs.size(),
					    twin.index_b));
	}
	// One frame larger than a page on each side: the default probe adds
	// its paged part (all but the 14 bytes of Ethernet header the kernel
	// has pulled) to its own namespace's traffic only.
	const size_t big_here = 8000, big_there = 7000;
	if (GetParam() == mode::standard) {
		for (const auto &dev : {std::pair<std::string, std::string>{twin.ns_a, twin.dev_a},
					{twin.ns_b, twin.dev_b}})
			ASSERT_TRUE(netutil::cmd({"/usr/sbin/ip", "-n", dev.first, "link", "set",
						  dev.second, "mtu", "9000"}, &why)) << why;
		bytes ours = netutil::ipv4("10.77.3.1", w.addr_b,
					   netutil::udp(6104, 53, bytes(big_here - 42, 'h')));
		bytes theirs = netutil::ipv4("10.77.4.1", w.addr_b,
					     netutil::udp(7104, 53, bytes(big_there - 42, 't')));
		ASSERT_TRUE(w.send_frame(w.veth_a, to_b(ours)));
		ASSERT_TRUE(twin.send_frame(netutil::ether(twin.mac_b, twin.mac_a, 0x0800, theirs)));
		want_here.push_back(expect("10.77.3.1", w.addr_b, 17, 6104, 53, ours.size(), w.index_b));
		want_there.push_back(expect("10.77.4.1", w.addr_b, 17, 7104, 53, theirs.size(),
					    twin.index_b));
	}
	const uint16_t last = GetParam() == mode::standard ? 4 : 3;
	ASSERT_TRUE(here.wait_port(6100 + last));
	ASSERT_TRUE(there.wait_port(7100 + last));
	here.poll(10);
	there.poll(10);
	EXPECT_TRUE(same_lines(lines(here.records, here.m), lines(want_here, here.m)));
	EXPECT_TRUE(same_lines(lines(there.records, there.m), lines(want_there, there.m)));
	if (GetParam() == mode::standard) {
		EXPECT_EQ(here.traffic(), big_here - 14);
		EXPECT_EQ(there.traffic(), big_there - 14);
	}
}

// Frames larger than a page sent through a packet socket arrive with every
// header byte in a page fragment; a 22-byte frame carries only 8 bytes of an
// IPv4 header. Each is preceded by a frame with other addresses and ports,
// so a probe reading the wrong bytes reports those or garbage.
TEST_P(probe_modes, PagedFramesGiveTheirTrueHeadersAndTruncatedOnesAreCounted)
{
	std::string why;
	ASSERT_TRUE(netutil::cmd({"/usr/sbin/ip", "-n", w.ns_a, "link", "set", w.veth_a, "mtu", "9000"}, &why)) << why;
	ASSERT_TRUE(netutil::cmd({"/usr/sbin/ip", "-n", w.ns_b, "link", "set", w.veth_b, "mtu", "9000"}, &why)) << why;
	watcher p(GetParam());
	ASSERT_TRUE(p.start(on_b(), why)) << why;
	const std::string b = w.addr_b;
	const int ib = w.index_b;

	// An Ethernet frame of size bytes in all: UDP (or TCP) padded out.
	auto big = [&](const char *src, size_t size, uint16_t sport, uint16_t dport, bool tcp) {
		netutil::ipv4_opts o;
		bytes l4;
		if (tcp) {
			o.proto = 6;
			l4 = netutil::tcp_syn(sport, dport);
			l4.resize(size - 14 - 20, 't');
		} else {
			l4 = netutil::udp(sport, dport, bytes(size - 14 - 20 - 8, 'p'));
		}
		return to_b(netutil::ipv4(src, b, l4, o));
	};
	bytes truncated = to_b(netutil::ipv4("10.77.5.9", b, netutil::udp(9999, 9999)));
	truncated.resize(22);
	bytes short_udp = to_b(netutil::ipv4("10.77.5.6", b, bytes{0x1f, 0x40, 0x1f}));

	std::vector<frame_case> cases = {
		{"small", to_b(netutil::ipv4("10.77.5.1", b, netutil::udp(5101, 5102))),
		 {expect("10.77.5.1", b, 17, 5101, 5102, 36, ib)}},
		{"6000 bytes", big("10.77.5.2", 6000, 6001, 6002, false),
		 {expect("10.77.5.2", b, 17, 6001, 6002, 6000 - 14, ib)}},
		{"8000 bytes", big("10.77.5.3", 8000, 8001, 8002, false),
		 {expect("10.77.5.3", b, 17, 8001, 8002, 8000 - 14, ib)}},
		{"22 bytes", truncated, {}},
		{"8000 bytes TCP", big("10.77.5.4", 8000, 8003, 8004, true),
		 {expect("10.77.5.4", b, 6, 8003, 8004, 8000 - 14, ib)}},
		{"22 bytes again", truncated, {}},
		{"ports cut off", short_udp, {expect("10.77.5.6", b, 17, 0, 0, 23, ib)}},
	};
	send_and_compare(w, p, cases);
	EXPECT_EQ(p.unreadable(), 2u);
	// All but the pulled Ethernet header of each large frame was paged.
	if (p.m == mode::standard) {
		EXPECT_EQ(p.traffic(), (6000u - 14) + (8000 - 14) + (8000 - 14));
	}
}

// Packets written to the tun device with a given linear length: the
// headers may end in the linear part, begin in the pages, or straddle the
// two (the IPv4 header, or the ports, split between them).
TEST_P(probe_modes, HeadersSplitBetweenLinearAndPagedPartsAreWhole)
{
	watcher p(GetParam());
	std::string why;
	ASSERT_TRUE(p.start(at(w.index_tun, w.ns_b), why)) << why;
	netutil::pin_cpu pin;
	ASSERT_TRUE(pin.ok);
	const uint16_t linear[] = {1, 10, 19, 20, 21, 22, 23, 28, 60};
	std::vector<seen> want;
	__u64 want_traffic = 0;
	for (size_t i = 0; i < sizeof(linear) / sizeof(linear[0]); i++) {
		std::string src = "10.77.6." + std::to_string(i + 1);
		uint16_t sport = 9100 + i;
		bytes pkt = netutil::ipv4(src, w.addr_b, netutil::udp(sport, 9200 + i, bytes(7000, 's')));
		ASSERT_TRUE(w.write_tun(pkt, linear[i])) << "linear " << linear[i] << ": " << strerror(errno);
		want.push_back(expect(src, w.addr_b, 17, sport, 9200 + i, pkt.size(), w.index_tun));
		want_traffic += pkt.size() - linear[i];
	}
	bytes last = netutil::ipv4("10.77.9.9", w.addr_b, netutil::udp(65000, 9));
	ASSERT_TRUE(w.write_tun(last));
	want.push_back(expect("10.77.9.9", w.addr_b, 17, 65000, 9, last.size(), w.index_tun));
	ASSERT_TRUE(p.wait_port(65000));
	p.poll(10);
	EXPECT_TRUE(same_lines(lines(p.records, p.m), lines(want, p.m)));
	EXPECT_EQ(p.unreadable(), 0u);
	// The linear lengths asked for are the ones the kernel made.
	if (p.m == mode::standard) {
		EXPECT_EQ(p.traffic(), want_traffic);
	}
}

INSTANTIATE_TEST_SUITE_P(pktwatcher_probe, probe_modes,
			 ::testing::Values(mode::standard, mode::lean), mode_name);

// ---- The lean probe's own behaviour ----

class pktwatcher_lean_probe : public netutil::world_test {
protected:
	watch_opts on_b() const { return at(w.index_b, w.ns_b); }
	bytes to_b(const bytes &ip, uint16_t type = 0x0800) const
	{
		return netutil::ether(w.mac_b, w.mac_a, type, ip);
	}
};

// Address of a kernel function from /proc/kallsyms, 0 when not found.
uint64_t kernel_symbol(const std::string &name)
{
	std::istringstream in(testutil::read_file("/proc/kallsyms"));
	std::string addr, type, sym;
	while (in >> addr >> type >> sym) {
		if (sym == name)
			return std::stoull(addr, nullptr, 16);
		in.ignore(1 << 20, '\n');
	}
	return 0;
}

// How many calls of the trace-printk helpers the program has as the kernel
// runs it (after verification, a helper call holds its function's distance
// from __bpf_call_base); -1 when the program's instructions cannot be had.
int trace_helper_calls(const bpf_program *prog)
{
	uint64_t base = kernel_symbol("__bpf_call_base");
	uint64_t printk = kernel_symbol("bpf_trace_printk");
	uint64_t vprintk = kernel_symbol("bpf_trace_vprintk");
	if (!base || !printk || !vprintk)
		return -1;
	bpf_prog_info info;
	__u32 len = sizeof(info);
	memset(&info, 0, sizeof(info));
	int fd = bpf_program__fd(prog);
	if (bpf_obj_get_info_by_fd(fd, &info, &len) != 0 || !info.xlated_prog_len)
		return -1;
	std::vector<bpf_insn> insns(info.xlated_prog_len / sizeof(bpf_insn));
	__u32 xlated_len = info.xlated_prog_len;
	memset(&info, 0, sizeof(info));
	info.xlated_prog_len = xlated_len;
	info.xlated_prog_insns = (__u64)(uintptr_t)insns.data();
	len = sizeof(info);
	if (bpf_obj_get_info_by_fd(fd, &info, &len) != 0)
		return -1;
	int calls = 0;
	for (const auto &insn : insns) {
		if (insn.code != (BPF_JMP | BPF_CALL) || insn.src_reg != 0)
			continue;
		uint64_t target = base + (int64_t)insn.imm;
		calls += target == printk || target == vprintk;
	}
	return calls;
}

// The lean probe has no trace lines: its program as loaded calls no
// trace-printk helper (the default one does, so the count is real), and the
// trace buffer never shows a line of a probe watching the world's device,
// while it shows the default probe's at once. Other probes on the machine
// write lines too, so only lines ending in the watched index count.
TEST_F(pktwatcher_lean_probe, WritesNoTraceLines)
{
	netutil::trace_instance trace;
	ASSERT_FALSE(trace.dir.empty()) << "no tracing instance";
	std::string why;
	const std::string mark = "target if is :" + std::to_string(w.index_b);
	auto watching_b = [&](const std::string &l) {
		return l.size() >= mark.size() &&
		       l.compare(l.size() - mark.size(), mark.size(), mark) == 0;
	};
	{
		watcher lean(mode::lean);
		ASSERT_TRUE(lean.start(on_b(), why)) << why;
		EXPECT_EQ(trace_helper_calls(lean.lean->progs.netif_receive_skb), 0);
		netutil::pin_cpu pin;
		for (uint16_t i = 0; i < 3; i++)
			ASSERT_TRUE(w.send_frame(w.veth_a, to_b(netutil::ipv4(w.addr_a, w.addr_b,
					netutil::udp(46000 + i, 5000)))));
		ASSERT_TRUE(lean.wait_port(46002));
		EXPECT_FALSE(trace.scan(watching_b, 1000)) << "a line ending in " << mark;
	}

	watcher standard(mode::standard);
	ASSERT_TRUE(standard.start(on_b(), why)) << why;
	EXPECT_EQ(trace_helper_calls(standard.def->progs.netif_receive_skb), 3);
	bool traced = false;
	for (uint16_t attempt = 0; attempt < 3 && !traced; attempt++) {
		ASSERT_TRUE(w.send_frame(w.veth_a, to_b(netutil::ipv4(w.addr_a, w.addr_b,
				netutil::udp(46100 + attempt, 5000)))));
		ASSERT_TRUE(standard.wait_port(46100 + attempt));
		traced = trace.scan(watching_b, 2000);
	}
	EXPECT_TRUE(traced) << "the scan did not find the default probe's lines";
}

// A ring made as small as the kernel allows holds 64 records; the rest of a
// burst nobody reads in the meantime finds no room. Every packet is either
// read or counted as lost, none twice.
TEST_F(pktwatcher_lean_probe, RecordsWithoutRoomAreCountedExactly)
{
	watch_opts o = on_b();
	o.ring_size = 4096;
	o.wakeup_every = 1000000;
	watcher p(mode::lean);
	std::string why;
	ASSERT_TRUE(p.start(o, why)) << why;
	const int sent = 300;
	for (int i = 0; i < sent; i++)
		ASSERT_TRUE(w.send_frame(w.veth_a, to_b(netutil::ipv4(w.addr_a, w.addr_b,
				netutil::udp(20000 + i, 5000)))));

	auto deadline = clock_type::now() + std::chrono::seconds(5);
	while ((uint64_t)p.records.size() + p.lost() < sent && clock_type::now() < deadline)
		p.poll(50);
	p.poll(10);
	EXPECT_EQ((uint64_t)p.records.size() + p.lost(), (uint64_t)sent);
	EXPECT_GT(p.lost(), 0u) << "the burst was expected to overflow the ring";
	EXPECT_GT(p.records.size(), 0u);
	std::set<uint16_t> ports;
	for (const auto &r : p.records) {
		EXPECT_TRUE(r.sport >= 20000 && r.sport < 20000 + sent) << text(r, mode::lean);
		ports.insert(r.sport);
	}
	EXPECT_EQ(ports.size(), p.records.size()) << "a packet was recorded twice";
}

// IPv6 records: the upper-layer protocol and its ports after extension
// headers, no ports in a fragment other than the first, and no IPv6 record at
// all for a probe not asked for them.
TEST_F(pktwatcher_lean_probe, Ipv6RecordsFollowTheExtensionHeaders)
{
	watch_opts o = on_b();
	o.ipv6 = true;
	watcher v6(mode::lean), v4only(mode::lean);
	std::string why;
	ASSERT_TRUE(v6.start(o, why)) << why;
	ASSERT_TRUE(v4only.start(on_b(), why)) << why;
	netutil::pin_cpu pin;
	ASSERT_TRUE(pin.ok);
	const int ib = w.index_b;
	const std::string dst = "fd00:77::2";
	const bytes udp = netutil::udp(6001, 53), tcp = netutil::tcp_syn(40001, 443);
	const bytes echo = netutil::icmp_echo(1, 1);
	const size_t u = udp.size(), t = tcp.size();
	bytes cut = frames::ipv6("fd00:77::9", dst, 17, udp);
	cut.resize(30);
	bytes cut_hop = frames::ipv6("fd00:77::a", dst, 17, bytes{0x17, 0x71}, {{0}});

	struct v6_case {
		const char *what;
		bytes packet;
		std::vector<seen> want;
	} cases[] = {
		{"UDP", frames::ipv6("fd00:77::1", dst, 17, udp),
		 {expect("fd00:77::1", dst, 17, 6001, 53, 40 + u, ib)}},
		{"TCP", frames::ipv6("fd00:77::2", dst, 6, tcp),
		 {expect("fd00:77::2", dst, 6, 40001, 443, 40 + t, ib)}},
		{"ICMPv6", frames::ipv6("fd00:77::3", dst, 58, echo),
		 {expect("fd00:77::3", dst, 58, 0, 0, 40 + echo.size(), ib)}},
		{"hop-by-hop", frames::ipv6("fd00:77::4", dst, 17, udp, {{0}}),
		 {expect("fd00:77::4", dst, 17, 6001, 53, 48 + u, ib)}},
		{"hop-by-hop, routing, destination options",
		 frames::ipv6("fd00:77::5", dst, 6, tcp, {{0}, {43}, {60}}),
		 {expect("fd00:77::5", dst, 6, 40001, 443, 64 + t, ib)}},
		{"first fragment", frames::ipv6("fd00:77::6", dst, 17, udp, {{44, 0, true}}),
		 {expect("fd00:77::6", dst, 17, 6001, 53, 48 + u, ib)}},
		{"later fragment", frames::ipv6("fd00:77::7", dst, 17, udp, {{0}, {44, 185, false}}),
		 {expect("fd00:77::7", dst, 17, 0, 0, 56 + u, ib)}},
		{"ports cut off after hop-by-hop", cut_hop,
		 {expect("fd00:77::a", dst, 17, 0, 0, 50, ib)}},
		{"header cut off", cut, {}},
	};
	std::vector<seen> want6;
	for (const auto &c : cases) {
		ASSERT_TRUE(w.send_frame(w.veth_a, to_b(c.packet, 0x86DD))) << c.what;
		want6.insert(want6.end(), c.want.begin(), c.want.end());
	}
	bytes last = netutil::ipv4(w.addr_a, w.addr_b, netutil::udp(65000, 9));
	ASSERT_TRUE(w.send_frame(w.veth_a, to_b(last)));
	seen last_rec = expect(w.addr_a, w.addr_b, 17, 65000, 9, last.size(), ib);
	want6.push_back(last_rec);
	ASSERT_TRUE(v6.wait_port(65000));
	ASSERT_TRUE(v4only.wait_port(65000));
	v6.poll(10);
	v4only.poll(10);
	EXPECT_TRUE(same_lines(lines(v6.records, mode::lean), lines(want6, mode::lean)));
	EXPECT_EQ(v6.unreadable(), 1u);
	EXPECT_TRUE(same_lines(lines(v4only.records, mode::lean), {text(last_rec, mode::lean)}));
	EXPECT_EQ(v4only.unreadable(), 0u);
}

// -i any: every interface of the given namespace (B's ends of both veth
// pairs and B's tun device), none of another namespace with the same
// indices; the same probe without it watches nothing.
TEST_F(pktwatcher_lean_probe, AnyInterfaceOfTheNamespaceOnly)
{
	netutil::ns_pair twin;
	std::string why;
	ASSERT_TRUE(twin.build("D", w.index_a, w.index_b, why)) << why;
	watch_opts o;
	o.any = true;
	o.netns = frames::netns_inode(w.ns_b);
	watcher p(mode::lean);
	ASSERT_TRUE(p.start(o, why)) << why;
	// Without "any", index 0 is no interface, in any namespace.
	watch_opts none = o;
	none.any = false;
	watcher idle(mode::lean);
	ASSERT_TRUE(idle.start(none, why)) << why;
	netutil::pin_cpu pin;
	ASSERT_TRUE(pin.ok);

	bytes first = netutil::ipv4(w.addr_a, w.addr_b, netutil::udp(8001, 53));
	bytes second = netutil::ipv4(w.addr_a, w.addr_b, netutil::udp(8002, 53));
	bytes tun = netutil::ipv4("10.77.0.9", w.addr_b, netutil::udp(8003, 53));
	bytes elsewhere = netutil::ipv4(w.addr_a, w.addr_b, netutil::udp(8004, 53));
	ASSERT_TRUE(twin.send_frame(netutil::ether(twin.mac_b, twin.mac_a, 0x0800, elsewhere)));
	ASSERT_TRUE(w.send_frame(w.veth_a, to_b(first)));
	ASSERT_TRUE(twin.send_frame(netutil::ether(twin.mac_b, twin.mac_a, 0x0800, elsewhere)));
	ASSERT_TRUE(w.send_frame(w.other_a, netutil::ether(w.mac_other_b, w.mac_other_a, 0x0800, second)));
	ASSERT_TRUE(w.write_tun(tun));
	ASSERT_TRUE(twin.send_frame(netutil::ether(twin.mac_b, twin.mac_a, 0x0800, elsewhere)));
	ASSERT_TRUE(w.send_frame(w.veth_a, to_b(netutil::ipv4(w.addr_a, w.addr_b,
			netutil::udp(65000, 9)))));
	ASSERT_TRUE(p.wait_port(65000));
	p.poll(10);

	std::vector<std::string> want = lines({
		expect(w.addr_a, w.addr_b, 17, 8001, 53, first.size(), w.index_b),
		expect(w.addr_a, w.addr_b, 17, 8002, 53, second.size(), w.index_other_b),
		expect("10.77.0.9", w.addr_b, 17, 8003, 53, tun.size(), w.index_tun),
		expect(w.addr_a, w.addr_b, 17, 65000, 9, 36, w.index_b),
	}, mode::lean);
	EXPECT_TRUE(same_lines(lines(p.records, mode::lean), want));
	idle.poll(10);
	EXPECT_TRUE(same_lines(lines(idle.records, mode::lean), {}));
}

// Probes with different filters watch the same mix at once; each records
// exactly the packets of the mix its filter lets through.
TEST_F(pktwatcher_lean_probe, ProtocolAndPortFiltersLetExactlyTheirPacketsThrough)
{
	netutil::ipv4_opts tcp, icmp, later, gre;
	tcp.proto = 6;
	icmp.proto = 1;
	later.frag = 50;
	gre.proto = 47;
	const std::string a = w.addr_a, b = w.addr_b;
	const int ib = w.index_b;
	const struct {
		bytes packet;
		seen rec;
	} mix[] = {
		/* 0 */ {netutil::ipv4(a, b, netutil::udp(7000, 53)), expect(a, b, 17, 7000, 53, 36, ib)},
		/* 1 */ {netutil::ipv4(a, b, netutil::tcp_syn(40001, 80), tcp),
			 expect(a, b, 6, 40001, 80, 40, ib)},
		/* 2 */ {netutil::ipv4(a, b, netutil::icmp_echo(3, 3), icmp), expect(a, b, 1, 0, 0, 36, ib)},
		/* 3 */ {netutil::ipv4(a, b, netutil::udp(5353, 5353)), expect(a, b, 17, 5353, 5353, 36, ib)},
		/* 4 */ {netutil::ipv4(a, b, netutil::tcp_syn(53, 40002), tcp),
			 expect(a, b, 6, 53, 40002, 40, ib)},
		// A later fragment has no ports, whatever its bytes say.
		/* 5 */ {netutil::ipv4(a, b, netutil::udp(80, 53), later), expect(a, b, 17, 0, 0, 36, ib)},
		/* 6 */ {netutil::ipv4(a, b, bytes(8, 'g'), gre), expect(a, b, 47, 0, 0, 28, ib)},
		/* 7 */ {netutil::ipv4(a, b, netutil::udp(65000, 65001)),
			 expect(a, b, 17, 65000, 65001, 36, ib)},
	};
	struct filter_case {
		const char *what;
		int proto;
		std::vector<uint16_t> ports;
		std::vector<int> want; // indices into mix
	} cases[] = {
		{"none", -1, {}, {0, 1, 2, 3, 4, 5, 6, 7}},
		{"UDP", 17, {}, {0, 3, 5, 7}},
		{"TCP", 6, {}, {1, 4}},
		{"ICMP", 1, {}, {2}},
		{"protocol 47", 47, {}, {6}},
		{"port 53", -1, {53}, {0, 4}},
		{"ports 80 and 5353", -1, {80, 5353}, {1, 3}},
		{"eight ports, the last 65001", -1, {1, 2, 3, 4, 5, 6, 7, 65001}, {7}},
		{"TCP port 53", 6, {53}, {4}},
		{"UDP port 80", 17, {80}, {}},
	};
	std::vector<std::unique_ptr<watcher>> probes;
	std::string why;
	for (const auto &c : cases) {
		watch_opts o = on_b();
		o.proto = c.proto;
		o.ports = c.ports;
		probes.push_back(std::make_unique<watcher>(mode::lean));
		ASSERT_TRUE(probes.back()->start(o, why)) << c.what << ": " << why;
	}
	{
		netutil::pin_cpu pin;
		ASSERT_TRUE(pin.ok);
		for (const auto &m : mix)
			ASSERT_TRUE(w.send_frame(w.veth_a, to_b(m.packet)));
		// The unfiltered probe's last record: every probe has seen the
		// whole mix, each on the same CPU in turn.
		ASSERT_TRUE(probes[0]->wait_port(65000));
	}
	for (size_t i = 0; i < probes.size(); i++) {
		probes[i]->poll(10);
		std::vector<std::string> want;
		for (int k : cases[i].want)
			want.push_back(text(mix[k].rec, mode::lean));
		EXPECT_TRUE(same_lines(lines(probes[i]->records, mode::lean), want)) << cases[i].what;
	}
}

// Stamps from the kernel's monotonic clock: rising from packet to packet
// and between the test's own readings of that clock before the first send
// and after the last record was read.
TEST_F(pktwatcher_lean_probe, TimestampsRiseAndLieBetweenSendAndRead)
{
	watch_opts o = on_b();
	o.ts = true;
	watcher p(mode::lean);
	std::string why;
	ASSERT_TRUE(p.start(o, why)) << why;
	netutil::pin_cpu pin;
	ASSERT_TRUE(pin.ok);
	const int count = 20;
	uint64_t before = monotonic_ns();
	for (int i = 0; i < count; i++)
		ASSERT_TRUE(w.send_frame(w.veth_a, to_b(netutil::ipv4(w.addr_a, w.addr_b,
				netutil::udp(30000 + i, 5000)))));
	ASSERT_TRUE(p.wait_port(30000 + count - 1));
	uint64_t after = monotonic_ns();
	ASSERT_EQ(p.records.size(), (size_t)count);
	for (int i = 0; i < count; i++) {
		EXPECT_EQ(p.records[i].sport, 30000 + i);
		EXPECT_GE(p.records[i].ts, before) << "record " << i;
		EXPECT_LE(p.records[i].ts, after) << "record " << i;
		if (i > 0) {
			EXPECT_GT(p.records[i].ts, p.records[i - 1].ts) << "record " << i;
		}
	}
}

// Wake-ups are batched: records below the batch leave a sleeping reader
// asleep (it finds them when it looks after its time-out); the record that
// completes the batch, or one that leaves the ring over half full, wakes it.
TEST_F(pktwatcher_lean_probe, OnlyEveryNthRecordOrAHalfFullRingWakesTheReader)
{
	struct wake_case {
		const char *what;
		uint32_t wakeup_every, ring_size;
		int asleep, waking; // records that wake nobody, then those that do
	} cases[] = {
		{"every 4th record", 4, 0, 3, 1},
		// 8192 bytes hold 128 records of 64 bytes; the 65th unread one
		// leaves the ring past half full.
		{"half full", 1000000, 8192, 20, 66},
	};
	cpu_set_t allowed;
	ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
	int cpu = 0;
	while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed))
		cpu++;
	uint16_t port = 31000;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		watch_opts o = on_b();
		o.wakeup_every = c.wakeup_every;
		o.ring_size = c.ring_size;
		watcher p(mode::lean);
		std::string why;
		ASSERT_TRUE(p.start(o, why)) << why;

		// Sends n datagrams from one CPU (the batch is counted per CPU)
		// once the reader is asleep.
		auto send_later = [&](uint16_t first, int n) {
			return std::thread([&, first, n] {
				cpu_set_t one;
				CPU_ZERO(&one);
				CPU_SET(cpu, &one);
				sched_setaffinity(0, sizeof(one), &one);
				usleep(200000);
				for (int i = 0; i < n; i++)
					w.send_frame(w.veth_a, to_b(netutil::ipv4(w.addr_a, w.addr_b,
							netutil::udp(first + i, 5000))));
			});
		};
		const uint16_t first = port;
		std::thread t = send_later(port, c.asleep);
		int woken = ring_buffer__poll(p.rb, 1500);
		t.join();
		port += c.asleep;
		EXPECT_EQ(woken, 0) << "a record below the batch woke the reader";
		EXPECT_EQ(ring_buffer__consume(p.rb), c.asleep);

		t = send_later(port, c.waking);
		woken = ring_buffer__poll(p.rb, 5000);
		t.join();
		port += c.waking;
		EXPECT_GT(woken, 0) << "the reader was not woken";
		p.poll(10);
		ASSERT_EQ(p.records.size(), (size_t)(c.asleep + c.waking));
		for (size_t i = 0; i < p.records.size(); i++)
			EXPECT_EQ(p.records[i].sport, first + i);
	}
}

} // namespace
