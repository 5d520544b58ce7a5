// The default receive-path probe loaded straight through the tool's set-up,
// watching devices of a private network world: what it adds to traffic and
// what it writes into the trace buffer, for buffers the test itself makes the
// kernel receive.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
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
#include "pktwatcher_probe.h"
#include "testutil.h"

using netutil::bytes;
using namespace pwprobe;

namespace {

class pktwatcher_probe : public netutil::world_test {};

// A small packet written to the tun device stays linear; a large one is built
// with only the vnet header's hdr_len in the linear part and the rest in
// pages. The tun probe must add exactly the paged bytes of its buffers, IPv6
// included; a second probe on the veth proves that the large datagram there
// was non-linear, and the tun probe must not count it.
TEST_F(pktwatcher_probe, TrafficAddsPagedLengthOfWatchedBuffersOnly)
{
	watcher on_tun(mode::default_probe), on_veth(mode::default_probe);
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
	watcher on_tun(mode::default_probe);
	std::string why;
	ASSERT_TRUE(on_tun.start(at(w.index_tun, w.ns_b), why)) << why;

	std::vector<int> cpus = testutil::allowed_cpus();
	SKIP_OR_FAIL_UNLESS(cpus.size() < 2 ? "needs two CPUs to receive on" : "");
	cpus.resize(std::min<size_t>(cpus.size(), 4));

	// IPv6, so that only traffic changes and no records pile up.
	bytes pkt = netutil::ipv6_udp(44000, 5000);
	pkt.resize(pkt.size() + 6000, 'c');
	const uint16_t hdr_len = 48;
	const int per_thread = 3000;
	std::atomic<int> failed{0};
	std::vector<std::thread> threads;
	for (int cpu : cpus)
		threads.emplace_back([&, cpu] {
			if (!testutil::pin_to_cpu(cpu))
				failed++;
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
	watcher idle(mode::default_probe), watching(mode::default_probe);
	std::string why;
	ASSERT_TRUE(idle.start(at(0, w.ns_b), why)) << why;
	ASSERT_TRUE(watching.start(at(w.index_b, w.ns_b), why)) << why;
	netutil::pin_cpu pin;

	const std::string line = "bpf_trace_printk: get a packet and ifindex is " +
				 std::to_string(w.index_b) + ",target if is :0";
	// One try: the instance's buffer keeps the line for the reading.
	const uint16_t sport = 43000;
	ASSERT_TRUE(w.write_tun(netutil::ipv4("10.77.0.9", w.addr_b, netutil::udp(sport, 5000))));
	ASSERT_TRUE(w.send_frame(w.veth_a, netutil::ether(w.mac_b, w.mac_a, 0x0800,
			netutil::ipv4(w.addr_a, w.addr_b, netutil::udp(sport, 5000, bytes(3000, 'z'))))));
	ASSERT_TRUE(watching.wait_port(sport));
	bool traced = trace.scan([&](const std::string &l) {
		return l.size() >= line.size() &&
		       l.compare(l.size() - line.size(), line.size(), line) == 0;
	}, 2000);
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
	watcher p(mode::default_probe);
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

	// One try: a probe that writes its lines only some of the time fails.
	std::map<std::string, bool> found;
	{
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

} // namespace
