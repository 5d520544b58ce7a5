// The lean receive-path probe's own behaviour: no trace lines, records
// without room counted, IPv6, every interface of a namespace, filters in the
// kernel, time stamps and batched wake-ups.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/syscall.h>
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

#include "bpf_objects.h"
#include "frames.h"
#include "netns_pair.h"
#include "netutil.h"
#include "pktwatcher_probe.h"
#include "testutil.h"

using netutil::bytes;
using namespace pwprobe;

namespace {

class pktwatcher_lean_probe : public netutil::world_test {
protected:
	watch_opts on_b() const { return at(w.index_b, w.ns_b); }
	bytes to_b(const bytes &ip, uint16_t type = 0x0800) const
	{
		return netutil::ether(w.mac_b, w.mac_a, type, ip);
	}
};

// How many calls of the trace-printk helpers the program has as the kernel
// runs it; -1 when its instructions or the helpers' addresses cannot be had.
int trace_helper_calls(const bpf_program *prog)
{
	std::map<std::string, int> calls;
	if (!bpf_objects::helper_calls(bpf_program__fd(prog), {"bpf_trace_printk", "bpf_trace_vprintk"},
				       calls))
		return -1;
	return calls["bpf_trace_printk"] + calls["bpf_trace_vprintk"];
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
		watcher lean(mode::lean_probe);
		ASSERT_TRUE(lean.start(on_b(), why)) << why;
		EXPECT_EQ(trace_helper_calls(lean.lean_probe->progs.netif_receive_skb), 0);
		netutil::pin_cpu pin;
		for (uint16_t i = 0; i < 3; i++)
			ASSERT_TRUE(w.send_frame(w.veth_a, to_b(netutil::ipv4(w.addr_a, w.addr_b,
					netutil::udp(46000 + i, 5000)))));
		ASSERT_TRUE(lean.wait_port(46002));
		// The records are read, so any line of the probe is in the
		// buffer before the marker.
		const std::string end = "pktwatcher-lean-probe-" + std::to_string(getpid());
		ASSERT_TRUE(trace.mark(end));
		bool line = false;
		EXPECT_TRUE(trace.scan([&](const std::string &l) {
			line = line || watching_b(l);
			return l.find(end) != std::string::npos;
		}, 5000)) << "the marker never came through";
		EXPECT_FALSE(line) << "a line ending in " << mark;
	}

	watcher default_one(mode::default_probe);
	ASSERT_TRUE(default_one.start(on_b(), why)) << why;
	EXPECT_EQ(trace_helper_calls(default_one.default_probe->progs.netif_receive_skb), 3);
	// One try: the instance's buffer keeps the line for the reading.
	ASSERT_TRUE(w.send_frame(w.veth_a, to_b(netutil::ipv4(w.addr_a, w.addr_b,
			netutil::udp(46100, 5000)))));
	ASSERT_TRUE(default_one.wait_port(46100));
	EXPECT_TRUE(trace.scan(watching_b, 2000)) << "the scan did not find the default probe's lines";
}

// A ring made as small as the kernel allows holds 64 records; the rest of a
// burst nobody reads in the meantime finds no room. Every packet is either
// read or counted as lost, none twice.
TEST_F(pktwatcher_lean_probe, RecordsWithoutRoomAreCountedExactly)
{
	watch_opts o = on_b();
	o.ring_size = 4096;
	o.wake_mark = 4096; // no wake-up: nobody reads during the burst anyway
	watcher p(mode::lean_probe);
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
		EXPECT_TRUE(r.sport >= 20000 && r.sport < 20000 + sent) << text(r, mode::lean_probe);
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
	watcher v6(mode::lean_probe), v4only(mode::lean_probe);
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
	EXPECT_TRUE(same_lines(lines(v6.records, mode::lean_probe), lines(want6, mode::lean_probe)));
	EXPECT_EQ(v6.unreadable(), 1u);
	EXPECT_TRUE(same_lines(lines(v4only.records, mode::lean_probe), {text(last_rec, mode::lean_probe)}));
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
	watcher p(mode::lean_probe);
	ASSERT_TRUE(p.start(o, why)) << why;
	// Without "any", index 0 is no interface, in any namespace.
	watch_opts none = o;
	none.any = false;
	watcher idle(mode::lean_probe);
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
	}, mode::lean_probe);
	EXPECT_TRUE(same_lines(lines(p.records, mode::lean_probe), want));
	idle.poll(10);
	EXPECT_TRUE(same_lines(lines(idle.records, mode::lean_probe), {}));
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
		probes.push_back(std::make_unique<watcher>(mode::lean_probe));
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
			want.push_back(text(mix[k].rec, mode::lean_probe));
		EXPECT_TRUE(same_lines(lines(probes[i]->records, mode::lean_probe), want)) << cases[i].what;
	}
}

// Stamps from the kernel's monotonic clock: rising from packet to packet
// and between the test's own readings of that clock before the first send
// and after the last record was read.
TEST_F(pktwatcher_lean_probe, TimestampsRiseAndLieBetweenSendAndRead)
{
	watch_opts o = on_b();
	o.ts = true;
	watcher p(mode::lean_probe);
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

// Ordinary records leave a sleeping reader asleep (it finds them when it
// looks after its time-out); the record that finds more than the mark's
// bytes waiting in the ring wakes it.
TEST_F(pktwatcher_lean_probe, OnlyARingPastItsMarkWakesTheReader)
{
	// A record takes its own size and the ring's 8-byte header, rounded up
	// to 8 bytes.
	const int record = (int)((sizeof(lean_packet) + 8 + 7) / 8 * 8);
	struct wake_case {
		const char *what;
		uint32_t wake_mark, ring_size;
		int asleep, waking; // records that wake nobody, then those that do
	} cases[] = {
		// The tool's own mark, a quarter of the ring: the first record
		// to find more than the mark waiting wakes the reader.
		{"a quarter of the ring", 0, 8192, 20, 8192 / 4 / record + 2},
		{"a mark of 10 records", (uint32_t)(10 * record), 65536, 10, 12},
	};
	std::vector<int> cpus = testutil::allowed_cpus();
	ASSERT_FALSE(cpus.empty());
	const int cpu = cpus[0];
	const pid_t reader = gettid();
	uint16_t port = 31000;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		watch_opts o = on_b();
		o.wake_mark = c.wake_mark;
		o.ring_size = c.ring_size;
		watcher p(mode::lean_probe);
		std::string why;
		ASSERT_TRUE(p.start(o, why)) << why;

		// Sends n datagrams from one CPU once the reader is asleep.
		auto send_later = [&](uint16_t first, int n) {
			return std::thread([&, first, n] {
				testutil::pin_to_cpu(cpu);
				EXPECT_TRUE(testutil::wait_blocked_in(reader, SYS_epoll_wait))
					<< "the reader never slept in epoll_wait";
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
		EXPECT_EQ(woken, 0) << "a record below the mark woke the reader";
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
