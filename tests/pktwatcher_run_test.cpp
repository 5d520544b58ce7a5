// The pktwatcher executable watching devices of a private network world: it
// runs inside the receiving namespace on a pseudo-terminal (so that each
// record line shows at once), the test makes the kernel receive frames it
// crafted, and then looks at every line the tool printed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "netutil.h"
#include "testutil.h"

using netutil::bytes;

namespace {

const char START[] = "Successfully started! Please run `sudo cat /sys/kernel/debug/tracing/"
		     "trace_pipe` to see output of the BPF programs .";

class pktwatcher_run : public netutil::world_test {
protected:

	// pktwatcher with args, run in B.
	bool start(testutil::pty_child &c, const std::vector<std::string> &args)
	{
		std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", w.ns_b,
						 testutil::tool_path("pktwatcher")};
		argv.insert(argv.end(), args.begin(), args.end());
		return testutil::start_pty(c, argv) && c.wait_for(START, 30000);
	}

	bytes eth_ipv4(const bytes &l4, const netutil::ipv4_opts &o = {}) const
	{
		return netutil::ether(w.mac_b, w.mac_a, 0x0800,
				      netutil::ipv4(w.addr_a, w.addr_b, l4, o));
	}

	std::string line(uint16_t sport, uint16_t dport, const std::string &proto) const
	{
		return std::string(w.addr_a) + ":" + std::to_string(sport) + " > " + w.addr_b +
		       ":" + std::to_string(dport) + " > IP " + proto;
	}
};

// The lines after the start line.
std::vector<std::string> records_of(const std::string &out)
{
	std::vector<std::string> all = testutil::split_lines(out), after;
	bool started = false;
	for (const auto &l : all) {
		if (started)
			after.push_back(l);
		started = started || l == START;
	}
	return after;
}

int interrupt(testutil::pty_child &c)
{
	kill(c.pid, SIGINT);
	return c.finish(10000);
}

netutil::ipv4_opts with(uint8_t proto, uint16_t frag = 0, bytes options = {})
{
	netutil::ipv4_opts o;
	o.proto = proto;
	o.frag = frag;
	o.options = std::move(options);
	return o;
}

// Every kind of frame in one run, in order from one CPU: each either prints
// its exact line or nothing; a last datagram marks the end.
TEST_F(pktwatcher_run, EachFramePrintsItsExactLineOrNothing)
{
	const uint16_t MF = 0x2000;
	struct frame_case {
		const char *what;
		bool via_stack; // sent by A's UDP socket instead of as a raw frame
		std::string dev;
		bytes frame;
		std::string want; // "" for no line
	};
	// Options of 8 NOP bytes: a fixed 20-byte offset would read 257 > 257.
	const bytes nops(8, 0x01);
	// Fragment payload that would read as ports 30069 if taken as a header.
	const bytes filler(16, 'u');
	const std::vector<frame_case> cases = {
		{"UDP", false, w.veth_a, eth_ipv4(netutil::udp(40001, 53)), line(40001, 53, "UDP")},
		{"TCP to port 80", false, w.veth_a, eth_ipv4(netutil::tcp_syn(40002, 80), with(6)),
		 line(40002, 80, "TCP")},
		{"ICMP echo", false, w.veth_a, eth_ipv4(netutil::icmp_echo(9, 1), with(1)),
		 line(0, 0, "PROTO:1")},
		{"GRE", false, w.veth_a, eth_ipv4(bytes(8, 0), with(47)), line(0, 0, "PROTO:47")},
		{"header with options", false, w.veth_a,
		 eth_ipv4(netutil::udp(40003, 5001), with(17, 0, nops)), line(40003, 5001, "UDP")},
		{"first fragment", false, w.veth_a, eth_ipv4(netutil::udp(40004, 5002), with(17, MF)),
		 line(40004, 5002, "UDP")},
		{"non-first UDP fragment", false, w.veth_a, eth_ipv4(filler, with(17, MF | 185)),
		 line(0, 0, "UDP")},
		{"last TCP fragment", false, w.veth_a, eth_ipv4(filler, with(6, 3)), line(0, 0, "TCP")},
		{"IPv6", false, w.veth_a,
		 netutil::ether(w.mac_b, w.mac_a, 0x86dd, netutil::ipv6_udp(40005, 5003)), ""},
		{"ARP", false, w.veth_a,
		 netutil::ether({{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}, w.mac_a, 0x0806,
				netutil::arp_request(w.mac_a, w.addr_a, w.addr_b)), ""},
		{"UDP on the other pair", false, w.other_a,
		 netutil::ether(w.mac_other_b, w.mac_other_a, 0x0800,
				netutil::ipv4(w.addr_a, w.addr_b, netutil::udp(40006, 5004))), ""},
		{"UDP through the stack", true, "", {}, line(40007, 5005, "UDP")},
		{"end mark", false, w.veth_a, eth_ipv4(netutil::udp(40099, 5099)), line(40099, 5099, "UDP")},
	};

	testutil::pty_child c;
	ASSERT_TRUE(start(c, {"-i", w.veth_b})) << c.out << c.err();
	{
		netutil::pin_cpu pin;
		ASSERT_TRUE(pin.ok);
		for (const auto &fc : cases) {
			bool sent = fc.via_stack ? w.send_udp(40007, 5005, bytes(20, 's'))
						 : w.send_frame(fc.dev, fc.frame);
			ASSERT_TRUE(sent) << fc.what;
		}
	}
	EXPECT_TRUE(c.wait_for(line(40099, 5099, "UDP") + "\n", 10000));
	EXPECT_EQ(interrupt(c), 0) << c.err();

	std::vector<std::string> want;
	for (const auto &fc : cases)
		if (!fc.want.empty())
			want.push_back(fc.want);
	EXPECT_EQ(records_of(c.out), want) << c.out;
	std::vector<std::string> head = testutil::split_lines(c.out);
	ASSERT_GE(head.size(), 2u);
	EXPECT_EQ(head[0], "IF: " + w.veth_b + "  Index: " + std::to_string(w.index_b));
	EXPECT_EQ(head[1].rfind("cur ns:", 0), 0u) << head[1];
}

// On a raw-IP device there is no Ethernet header before the network header;
// IPv4 packets are still reported, IPv6 ones are not.
TEST_F(pktwatcher_run, TunDeviceReportsIPv4)
{
	testutil::pty_child c;
	ASSERT_TRUE(start(c, {"--net interface", w.tun})) << c.out << c.err();
	const char *src = "10.77.0.9";
	{
		netutil::pin_cpu pin;
		ASSERT_TRUE(w.write_tun(netutil::ipv6_udp(40011, 5011)));
		ASSERT_TRUE(w.write_tun(netutil::ipv4(src, w.addr_b, netutil::udp(40010, 5010))));
	}
	std::string want = std::string(src) + ":40010 > " + w.addr_b + ":5010 > IP UDP";
	EXPECT_TRUE(c.wait_for(want + "\n", 10000));
	EXPECT_EQ(interrupt(c), 0) << c.err();
	EXPECT_EQ(records_of(c.out), std::vector<std::string>{want}) << c.out;
}

// Without -i nothing matches. A second instance watching the same device
// shows that the frames did arrive while both ran.
TEST_F(pktwatcher_run, WithoutInterfaceNothingIsPrinted)
{
	testutil::pty_child idle, watcher;
	ASSERT_TRUE(start(idle, {})) << idle.out << idle.err();
	ASSERT_TRUE(start(watcher, {"-i", w.veth_b})) << watcher.out << watcher.err();
	for (uint16_t port = 40020; port < 40025; port++)
		ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv4(netutil::udp(port, 5020))));
	EXPECT_TRUE(watcher.wait_for(line(40024, 5020, "UDP") + "\n", 10000));
	// Time for a record to travel through the idle tool too, if it made one.
	idle.wait_for(" > IP ", 500);
	EXPECT_EQ(interrupt(idle), 0) << idle.err();
	EXPECT_EQ(interrupt(watcher), 0) << watcher.err();
	std::vector<std::string> lines = testutil::split_lines(idle.out);
	ASSERT_EQ(lines.size(), 2u) << idle.out;
	EXPECT_EQ(lines[0].rfind("cur ns:", 0), 0u) << lines[0];
	EXPECT_EQ(lines[1], START);
	EXPECT_EQ(records_of(watcher.out).size(), 5u) << watcher.out;
}

// With the tool stopped, more records than its rings hold: every record is
// either printed or counted in a lost-records report for the sending CPU.
TEST_F(pktwatcher_run, RecordsThatFindNoRoomAreReportedLost)
{
	testutil::pty_child c;
	ASSERT_TRUE(start(c, {"-i", w.veth_b})) << c.out << c.err();
	// 64 pages per ring hold 8192 samples of 32 bytes.
	const int sent = 12000;
	const bytes frame = eth_ipv4(netutil::udp(45000, 5045));
	const std::string mark = line(40099, 5099, "UDP");
	int cpu, marks = 0;
	ASSERT_EQ(kill(c.pid, SIGSTOP), 0);
	{
		netutil::pin_cpu pin;
		ASSERT_TRUE(pin.ok);
		cpu = sched_getcpu();
		ASSERT_TRUE(w.send_frame(w.veth_a, frame, sent));
		ASSERT_EQ(kill(c.pid, SIGCONT), 0);
		// Until the tool has made room, marks are lost too; the first
		// one that fits brings the lost-records report along.
		for (; marks < 100 && !c.wait_for(mark + "\n", 100); marks++)
			ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv4(netutil::udp(40099, 5099))));
	}
	EXPECT_TRUE(c.wait_for(mark + "\n", 5000));
	EXPECT_EQ(interrupt(c), 0);

	long printed = 0, marks_printed = 0;
	for (const auto &l : records_of(c.out)) {
		printed += l == line(45000, 5045, "UDP");
		marks_printed += l == mark;
	}
	unsigned long long lost = 0;
	for (const auto &l : testutil::split_lines(c.err())) {
		unsigned long long n;
		int on_cpu;
		char bang;
		if (sscanf(l.c_str(), "Lost %llu events on CPU #%d%c", &n, &on_cpu, &bang) == 3) {
			EXPECT_EQ(l, "Lost " + std::to_string(n) + " events on CPU #" +
					     std::to_string(cpu) + "!");
			lost += n;
		}
	}
	EXPECT_GT(lost, 0u) << c.err();
	EXPECT_EQ(printed + marks_printed + lost, (unsigned long long)(sent + marks))
		<< printed << " printed, " << marks << " marks";
}

// Loopback by name; library messages all on stderr and all before the start
// line; Ctrl+C while waiting ends with 0 and no message of the tool's own.
TEST_F(pktwatcher_run, LoopbackThenInterrupt)
{
	testutil::pty_child c;
	ASSERT_TRUE(start(c, {"-i", "lo"})) << c.out << c.err();
	std::string err_at_start = c.err();
	{
		netutil::in_netns in_b(w.ns_b);
		ASSERT_TRUE(in_b.ok);
		int sk = socket(AF_INET, SOCK_DGRAM, 0);
		ASSERT_GE(sk, 0);
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_port = htons(40030);
		inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
		ASSERT_EQ(bind(sk, (sockaddr *)&a, sizeof(a)), 0);
		a.sin_port = htons(5030);
		EXPECT_EQ(sendto(sk, "x", 1, 0, (sockaddr *)&a, sizeof(a)), 1);
		close(sk);
	}
	// Every namespace's loopback has index 1, so other lines may come too.
	EXPECT_TRUE(c.wait_for("127.0.0.1:40030 > 127.0.0.1:5030 > IP UDP\n", 10000));
	EXPECT_EQ(interrupt(c), 0);

	std::vector<std::string> out = testutil::split_lines(c.out);
	ASSERT_GE(out.size(), 3u);
	EXPECT_EQ(out[0], "IF: lo  Index: 1");
	EXPECT_EQ(out[1].rfind("cur ns:", 0), 0u) << out[1];
	EXPECT_GT(std::stoull(out[1].substr(7)), 0u);
	EXPECT_EQ(out[2], START);
	EXPECT_EQ(c.out.find("libbpf"), std::string::npos) << c.out;

	std::string err = c.err();
	EXPECT_EQ(err, err_at_start) << "stderr written after the start line";
	// Debug-level messages too, e.g. the sizing of the perf event array.
	EXPECT_NE(err.find("libbpf: map 'events': setting size to"), std::string::npos) << err;
	for (const auto &l : testutil::split_lines(err))
		EXPECT_EQ(l.rfind("libbpf: ", 0), 0u) << "not a library message: " << l;
}

} // namespace
