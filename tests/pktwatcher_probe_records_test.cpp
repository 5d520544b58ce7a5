// The records both receive-path probes make, each test once per probe: the
// headers of every IPv4 frame, the watched namespace only, paged and
// truncated frames, headers split between the linear and paged parts.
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
	if (GetParam() == mode::default_probe) {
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
	const uint16_t last = GetParam() == mode::default_probe ? 4 : 3;
	ASSERT_TRUE(here.wait_port(6100 + last));
	ASSERT_TRUE(there.wait_port(7100 + last));
	here.poll(10);
	there.poll(10);
	EXPECT_TRUE(same_lines(lines(here.records, here.m), lines(want_here, here.m)));
	EXPECT_TRUE(same_lines(lines(there.records, there.m), lines(want_there, there.m)));
	if (GetParam() == mode::default_probe) {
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
	ASSERT_TRUE(frames::jumbo_mtu(w, why)) << why;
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
	if (p.m == mode::default_probe) {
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
	if (p.m == mode::default_probe) {
		EXPECT_EQ(p.traffic(), want_traffic);
	}
}

INSTANTIATE_TEST_SUITE_P(pktwatcher_probe, probe_modes,
			 ::testing::Values(mode::default_probe, mode::lean_probe), mode_name);

} // namespace
