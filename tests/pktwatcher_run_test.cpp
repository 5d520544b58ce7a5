// The pktwatcher executable watching devices of a private network world, in
// each of its two ways to run (the default probe with trace lines and perf
// buffer, and the lean probe with its ring buffer): it runs inside the
// receiving namespace on a pseudo-terminal (so that each record line shows
// at once), the test makes the kernel receive frames it crafted, and then
// looks at every line the tool printed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "netutil.h"
#include "pktwatcher_runner.h"
#include "testutil.h"

using netutil::bytes;
using pwrun::with;

namespace {

struct run_mode {
	pwrun::mode m;
	bool writes_trace;         // the probe writes trace lines
	const char *libbpf_marker; // a debug-level message of its load
	bool summary;              // "N packets captured, M lost" at exit
	bool library_debug;        // libbpf's debug messages shown (without -v)
};

const run_mode MODES[] = {
	{pwrun::default_mode(), true, "libbpf: map 'events': setting size to", false, true},
	// An opt-in mode: the library's debug messages wait for -v.
	{pwrun::quiet_mode(), false, "libbpf: map 'ring': found max_entries", true, false},
};

void PrintTo(const run_mode &m, std::ostream *os)
{
	*os << m.m.name;
}

class pktwatcher_run : public pwrun::fixture, public ::testing::WithParamInterface<run_mode> {
protected:
	const run_mode &mode() const { return GetParam(); }

	// The tool in this mode with args.
	bool start_in_mode(testutil::pty_child &c, std::vector<std::string> args,
			   const std::string &ns = "")
	{
		args.insert(args.begin(), mode().m.args.begin(), mode().m.args.end());
		return start(c, args, mode().m.start, ns);
	}

	std::vector<std::string> records(const testutil::pty_child &c) const
	{
		return pwrun::records_of(c.out, mode().m.start);
	}
};

INSTANTIATE_TEST_SUITE_P(modes, pktwatcher_run, ::testing::ValuesIn(MODES),
			 [](const ::testing::TestParamInfo<run_mode> &p) { return p.param.m.name; });

std::string summary(long captured, long lost)
{
	return std::to_string(captured) + " packets captured, " + std::to_string(lost) + " lost";
}

// Every kind of frame in one run, in order from one CPU: each either prints
// its exact line or nothing; a last datagram marks the end.
TEST_P(pktwatcher_run, EachFramePrintsItsExactLineOrNothing)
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
	ASSERT_TRUE(start_in_mode(c, {"-i", w.veth_b})) << c.out << c.err();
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
	EXPECT_EQ(pwrun::interrupt(c), 0) << c.err();

	std::vector<std::string> want;
	for (const auto &fc : cases)
		if (!fc.want.empty())
			want.push_back(fc.want);
	EXPECT_EQ(records(c), want) << c.out;
	std::vector<std::string> head = testutil::split_lines(c.out);
	ASSERT_GE(head.size(), 2u);
	EXPECT_EQ(head[0], "IF: " + w.veth_b + "  Index: " + std::to_string(w.index_b));
	EXPECT_EQ(head[1].rfind("cur ns:", 0), 0u) << head[1];
	if (mode().summary)
		EXPECT_EQ(testutil::split_lines(c.err()).back(), summary(want.size(), 0)) << c.err();
}

// The default probe writes a trace line for every buffer; the lean one none.
TEST_P(pktwatcher_run, TraceLinesOnlyFromTheDefaultProbe)
{
	netutil::trace_instance trace;
	ASSERT_FALSE(trace.dir.empty());
	testutil::pty_child c;
	ASSERT_TRUE(start_in_mode(c, {"-i", w.veth_b})) << c.out << c.err();
	// Three datagrams, each with ports of its own: the default probe's
	// ports line (network order read as host numbers) names each one.
	const uint16_t first = 40008, dport = 5008;
	const int n = 3;
	std::map<std::string, int> ports_lines;
	for (int i = 0; i < n; i++)
		ports_lines[std::to_string(htons(first + i)) + " " + std::to_string(htons(dport))] = 0;
	for (int i = 0; i < n; i++)
		ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv4(netutil::udp(first + i, dport))));
	// The probe writes its lines before it hands the record on: once the
	// last line is printed, a marker lands behind every line it wrote.
	EXPECT_TRUE(c.wait_for(line(first + n - 1, dport, "UDP") + "\n", 10000)) << c.out;
	const std::string marker = "pktwatcher-run-trace-" + std::to_string(getpid());
	ASSERT_TRUE(trace.mark(marker));
	const std::string tag = "bpf_trace_printk: ";
	bool marked = trace.scan([&](const std::string &l) {
		size_t at = l.find(tag);
		if (at != std::string::npos) {
			auto it = ports_lines.find(l.substr(at + tag.size()));
			if (it != ports_lines.end())
				it->second++;
		}
		return l.find(marker) != std::string::npos;
	}, 5000);
	EXPECT_TRUE(marked) << "the marker never came through the instance's pipe";
	for (const auto &[ports, seen] : ports_lines)
		EXPECT_EQ(seen, mode().writes_trace ? 1 : 0) << "ports line \"" << ports << "\"";
	EXPECT_EQ(pwrun::interrupt(c), 0) << c.err();
}

// On a raw-IP device there is no Ethernet header before the network header;
// IPv4 packets are still reported, IPv6 ones are not.
TEST_P(pktwatcher_run, TunDeviceReportsIPv4)
{
	testutil::pty_child c;
	ASSERT_TRUE(start_in_mode(c, {"--net interface", w.tun})) << c.out << c.err();
	const char *src = "10.77.0.9";
	{
		netutil::pin_cpu pin;
		ASSERT_TRUE(w.write_tun(netutil::ipv6_udp(40011, 5011)));
		ASSERT_TRUE(w.write_tun(netutil::ipv4(src, w.addr_b, netutil::udp(40010, 5010))));
	}
	std::string want = std::string(src) + ":40010 > " + w.addr_b + ":5010 > IP UDP";
	EXPECT_TRUE(c.wait_for(want + "\n", 10000));
	EXPECT_EQ(pwrun::interrupt(c), 0) << c.err();
	EXPECT_EQ(records(c), std::vector<std::string>{want}) << c.out;
}

// Without -i nothing matches. A second instance watching the same device
// shows that the frames did arrive while both ran.
TEST_P(pktwatcher_run, WithoutInterfaceNothingIsPrinted)
{
	testutil::pty_child idle, watcher;
	ASSERT_TRUE(start_in_mode(idle, {})) << idle.out << idle.err();
	ASSERT_TRUE(start_in_mode(watcher, {"-i", w.veth_b})) << watcher.out << watcher.err();
	for (uint16_t port = 40020; port < 40025; port++)
		ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv4(netutil::udp(port, 5020))));
	EXPECT_TRUE(watcher.wait_for(line(40024, 5020, "UDP") + "\n", 10000));
	// The frames have passed both probes. Once the idle tool has slept
	// twice more in its poll, it has read whatever record it had (the lean
	// one also empties its ring after detaching the probe).
	EXPECT_TRUE(testutil::wait_slept(idle.pid, 2)) << "the idle tool never slept";
	EXPECT_EQ(pwrun::interrupt(idle), 0) << idle.err();
	EXPECT_EQ(pwrun::interrupt(watcher), 0) << watcher.err();
	std::vector<std::string> lines = testutil::split_lines(idle.out);
	ASSERT_EQ(lines.size(), 2u) << idle.out;
	EXPECT_EQ(lines[0].rfind("cur ns:", 0), 0u) << lines[0];
	EXPECT_EQ(lines[1], mode().m.start);
	EXPECT_EQ(records(watcher).size(), 5u) << watcher.out;
	if (mode().summary)
		EXPECT_EQ(testutil::split_lines(idle.err()).back(), summary(0, 0)) << idle.err();
}

// Sends one UDP datagram over the loopback device of namespace ns, to a
// socket bound there (so that no port-unreachable error follows it).
void loopback_udp(const std::string &ns, uint16_t sport, uint16_t dport)
{
	netutil::in_netns in(ns);
	ASSERT_TRUE(in.ok) << ns;
	int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(rx, 0);
	ASSERT_GE(tx, 0);
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
	a.sin_port = htons(dport);
	EXPECT_EQ(bind(rx, (sockaddr *)&a, sizeof(a)), 0);
	sockaddr_in from = a;
	from.sin_port = htons(sport);
	EXPECT_EQ(bind(tx, (sockaddr *)&from, sizeof(from)), 0);
	EXPECT_EQ(sendto(tx, "x", 1, 0, (sockaddr *)&a, sizeof(a)), 1);
	close(tx);
	close(rx);
}

// Loopback by name, in the tool's own namespace only: every namespace's lo
// has index 1, and A's loopback traffic must not show. Library messages all
// on stderr and all before the start line; Ctrl+C while waiting ends with 0
// and no message of the tool's own beyond the lean mode's summary.
TEST_P(pktwatcher_run, LoopbackOfItsOwnNamespaceOnly)
{
	ASSERT_TRUE(netutil::cmd({"/usr/sbin/ip", "-n", w.ns_a, "link", "set", "lo", "up"}));
	testutil::pty_child c;
	ASSERT_TRUE(start_in_mode(c, {"-i", "lo"})) << c.out << c.err();
	std::string err_at_start = c.err();
	{
		// B's second datagram is the end mark: A's datagram before it,
		// had it been reported, would be printed before it (one CPU).
		netutil::pin_cpu pin;
		ASSERT_TRUE(pin.ok);
		loopback_udp(w.ns_a, 40031, 5031);
		loopback_udp(w.ns_b, 40030, 5030);
		loopback_udp(w.ns_a, 40032, 5032);
		loopback_udp(w.ns_b, 40033, 5033);
	}
	const std::string mine = "127.0.0.1:40030 > 127.0.0.1:5030 > IP UDP";
	const std::string mark = "127.0.0.1:40033 > 127.0.0.1:5033 > IP UDP";
	EXPECT_TRUE(c.wait_for(mark + "\n", 10000));
	EXPECT_EQ(pwrun::interrupt(c), 0);

	EXPECT_EQ(records(c), (std::vector<std::string>{mine, mark})) << c.out;
	std::vector<std::string> out = testutil::split_lines(c.out);
	ASSERT_GE(out.size(), 3u);
	EXPECT_EQ(out[0], "IF: lo  Index: 1");
	EXPECT_EQ(out[1].rfind("cur ns:", 0), 0u) << out[1];
	EXPECT_GT(std::stoull(out[1].substr(7)), 0u);
	EXPECT_EQ(out[2], mode().m.start);
	EXPECT_EQ(c.out.find("libbpf"), std::string::npos) << c.out;

	std::string err = c.err();
	std::string after_start = mode().summary ? summary(2, 0) + "\n" : "";
	EXPECT_EQ(err, err_at_start + after_start) << "stderr written after the start line";
	// Debug-level messages too, e.g. the sizing of a map, where they are
	// shown.
	EXPECT_EQ(err_at_start.find(mode().libbpf_marker) != std::string::npos,
		  mode().library_debug) << err;
	for (const auto &l : testutil::split_lines(err_at_start))
		EXPECT_EQ(l.rfind("libbpf: ", 0), 0u) << "not a library message: " << l;
}

// Both ways to run report the same PID namespace, whether from ps or from
// the namespace file; a new PID namespace (with its own /proc, as in a
// container) shows its own number, which the test reads from outside.
TEST_P(pktwatcher_run, NamespaceNumberIsTheProcessOwn)
{
	struct stat own;
	ASSERT_EQ(stat("/proc/self/ns/pid", &own), 0);
	for (bool new_ns : {false, true}) {
		SCOPED_TRACE(new_ns ? "new PID namespace" : "the test's PID namespace");
		std::vector<std::string> argv;
		if (new_ns)
			argv = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
		argv.insert(argv.end(), {"/usr/sbin/ip", "netns", "exec", w.ns_b,
					 testutil::tool_path("pktwatcher")});
		argv.insert(argv.end(), mode().m.args.begin(), mode().m.args.end());
		testutil::pty_child c;
		ASSERT_TRUE(testutil::start_pty(c, argv)) << c.err();
		ASSERT_TRUE(c.wait_for(std::string(mode().m.start) + "\n", 30000)) << c.out << c.err();
		// ip netns exec leaves the PID namespace as it is; unshare
		// --fork runs it as its only child.
		pid_t tool = c.pid;
		if (new_ns) {
			std::string children = testutil::read_file("/proc/" + std::to_string(c.pid) +
								   "/task/" + std::to_string(c.pid) +
								   "/children");
			ASSERT_FALSE(children.empty()) << "unshare has no child";
			tool = std::stoi(children);
		}
		struct stat st;
		ASSERT_EQ(stat(("/proc/" + std::to_string(tool) + "/ns/pid").c_str(), &st), 0);
		EXPECT_EQ(st.st_ino != own.st_ino, new_ns);
		// unshare ignores SIGINT while it waits: the tool gets it.
		ASSERT_EQ(kill(tool, SIGINT), 0);
		EXPECT_EQ(c.finish(10000), 0) << c.err();
		std::vector<std::string> out = testutil::split_lines(c.out);
		ASSERT_GE(out.size(), 1u);
		EXPECT_EQ(out[0], "cur ns:" + std::to_string(st.st_ino));
	}
}

// Default mode only: its rings are sized in pages per CPU. With the tool
// stopped, more records than its rings hold: every record is either printed
// or counted in a lost-records report for the sending CPU.
class pktwatcher_run_default : public pwrun::fixture {};

TEST_F(pktwatcher_run_default, RecordsThatFindNoRoomAreReportedLost)
{
	testutil::pty_child c;
	ASSERT_TRUE(start(c, {"-i", w.veth_b}, pwrun::START)) << c.out << c.err();
	// 64 pages per ring hold 8192 samples of 32 bytes.
	const int sent = 12000;
	const bytes frame = eth_ipv4(netutil::udp(45000, 5045));
	const std::string mark = line(40099, 5099, "UDP");
	int cpu, marks = 0;
	{
		// The marks leave from the flooded CPU too.
		netutil::pin_cpu pin;
		ASSERT_TRUE(pin.ok);
		cpu = pwrun::send_while_stopped(c.pid, w, frame, sent);
		ASSERT_EQ(cpu, sched_getcpu());
		// Until the tool has made room, marks are lost too; the first
		// one that fits brings the lost-records report along.
		for (; marks < 100 && !c.wait_for(mark + "\n", 100); marks++)
			ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv4(netutil::udp(40099, 5099))));
	}
	EXPECT_TRUE(c.wait_for(mark + "\n", 5000));
	EXPECT_EQ(pwrun::interrupt(c), 0);

	long printed = 0, marks_printed = 0;
	for (const auto &l : pwrun::records_of(c.out, pwrun::START)) {
		printed += l == line(45000, 5045, "UDP");
		marks_printed += l == mark;
	}
	unsigned long long lost = pwrun::lost_reported(c.err(), cpu);
	EXPECT_GT(lost, 0u) << c.err();
	EXPECT_EQ(printed + marks_printed + lost, (unsigned long long)(sent + marks))
		<< printed << " printed, " << marks << " marks";
}

} // namespace
