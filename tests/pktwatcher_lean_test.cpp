// pktwatcher's lean mode through the real executable and the real kernel:
// records lost in a ring made small on purpose, the exit summary, a lone
// record that arrives without more traffic, times of reception, IPv6, every
// interface at once, the in-kernel filters, the line count, JSON Lines,
// headers that cannot be read, write errors, the stop signals and what is
// left in the kernel after each way to end. Each test sends frames of its
// own into the receiving namespace of its own world.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bpf_objects.h"
#include "frames.h"
#include "netutil.h"
#include "packet_line.h"
#include "pktwatcher_format.h"
#include "pktwatcher_runner.h"
#include "testutil.h"

using netutil::bytes;
using pwrun::with;

namespace {

const char V6_A[] = "fd00:77::1";
const char V6_B[] = "fd00:77::2";

class pktwatcher_lean : public pwrun::fixture {
protected:
	bool start_lean(testutil::pty_child &c, const std::vector<std::string> &args,
			const std::vector<std::string> &env = {})
	{
		return start(c, args, pwrun::LEAN_START, "", env);
	}

	std::string line6(uint16_t sport, uint16_t dport, const std::string &proto) const
	{
		return std::string("[") + V6_A + "]:" + std::to_string(sport) + " > [" + V6_B +
		       "]:" + std::to_string(dport) + " > IP6 " + proto;
	}
};

std::vector<std::string> records(const testutil::pty_child &c)
{
	return pwrun::records_of(c.out, pwrun::LEAN_START);
}

// The numbers of the exit summary, the last line of stderr.
bool summary_of(const std::string &err, long *captured, long *lost)
{
	std::vector<std::string> lines = testutil::split_lines(err);
	if (lines.empty())
		return false;
	char tail;
	return sscanf(lines.back().c_str(), "%ld packets captured, %ld lost%c", captured, lost,
		      &tail) == 2;
}

long long realtime_us()
{
	return testutil::realtime_ns() / 1000;
}

// A ring of 4096 bytes holds 64 records. With the tool stopped, the rest is
// lost and counted per CPU: every record is printed or reported lost, the
// reports name the sending CPU and the summary's numbers are the exact sums.
TEST_F(pktwatcher_lean, RecordsThatFindNoRoomAreCountedExactly)
{
	testutil::pty_child c;
	ASSERT_TRUE(start_lean(c, {"-q", "--ring-size", "4096", "-i", w.veth_b})) << c.err();
	const int sent = 500;
	const bytes frame = eth_ipv4(netutil::udp(45000, 5045));
	int cpu = pwrun::send_while_stopped(c.pid, w, frame, sent);
	ASSERT_GE(cpu, 0);
	EXPECT_TRUE(c.wait_for(line(45000, 5045, "UDP") + "\n", 5000));
	EXPECT_EQ(pwrun::interrupt(c), 0) << c.err();

	long printed = 0;
	for (const auto &l : records(c)) {
		EXPECT_EQ(l, line(45000, 5045, "UDP"));
		printed++;
	}
	long reported = (long)pwrun::lost_reported(c.err(), cpu);
	long captured = -1, lost = -1;
	ASSERT_TRUE(summary_of(c.err(), &captured, &lost)) << c.err();
	EXPECT_EQ(captured, printed);
	EXPECT_EQ(lost, reported);
	EXPECT_GT(lost, 0);
	EXPECT_LE(printed, 64);
	EXPECT_EQ(printed + lost, sent) << c.err();
}

// A flood while the tool runs, its lines into a file: the reader is woken
// by the batches, the output buffer fills and is written many times, and
// at exit every record is in the file or counted lost.
TEST_F(pktwatcher_lean, FloodIntoAFileAddsUp)
{
	testutil::temp_dir dir;
	std::string out = dir.path + "/out";
	testutil::pty_child c;
	ASSERT_TRUE(start_to_file(c, {"-q", "-i", w.veth_b}, out)) << c.err();
	const int sent = 50000;
	ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv4(netutil::udp(45100, 5145)), sent));
	EXPECT_EQ(pwrun::interrupt(c), 0) << c.err();

	std::string text = testutil::read_file(out);
	ASSERT_FALSE(text.empty());
	EXPECT_EQ(text.back(), '\n');
	long printed = 0;
	for (const auto &l : pwrun::records_of(text, pwrun::LEAN_START)) {
		ASSERT_EQ(l, line(45100, 5145, "UDP"));
		printed++;
	}
	long captured = -1, lost = -1;
	ASSERT_TRUE(summary_of(c.err(), &captured, &lost)) << c.err();
	EXPECT_EQ(captured, printed);
	EXPECT_EQ(captured + lost, sent) << c.err();
}

// The probe wakes the reader only every so many records; one packet alone
// still shows, on a terminal and (through the large output buffer) in a
// file, with no packet after it.
TEST_F(pktwatcher_lean, LoneRecordArrivesWithoutMoreTraffic)
{
	const std::string want = line(40040, 5040, "UDP");
	{
		testutil::pty_child c;
		ASSERT_TRUE(start_lean(c, {"-q", "-i", w.veth_b})) << c.err();
		ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv4(netutil::udp(40040, 5040))));
		EXPECT_TRUE(c.wait_for(want + "\n", 5000)) << "on a terminal: " << c.out;
		EXPECT_EQ(pwrun::interrupt(c), 0);
	}
	testutil::temp_dir dir;
	std::string out = dir.path + "/out";
	testutil::pty_child c;
	ASSERT_TRUE(start_to_file(c, {"-q", "-i", w.veth_b}, out)) << c.err();
	ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv4(netutil::udp(40040, 5040))));
	bool seen = false;
	for (int i = 0; i < 100 && !seen; i++) {
		seen = testutil::read_file(out).find(want + "\n") != std::string::npos;
		if (!seen)
			usleep(50 * 1000);
	}
	EXPECT_TRUE(seen) << "in a file: " << testutil::read_file(out);
	EXPECT_EQ(pwrun::interrupt(c), 0);
}

// -t: each line's time of reception (UTC here) lies between the moment the
// test sent the packet and the moment it read the line, and the times rise.
TEST_F(pktwatcher_lean, TimesOfReceptionLieBetweenSendAndRead)
{
	testutil::pty_child c;
	ASSERT_TRUE(start_lean(c, {"-t", "-i", w.veth_b}, {"TZ=UTC0", "PATH=/usr/sbin:/usr/bin"}))
		<< c.err();
	const long long day_us = 86400LL * 1000000;
	long long last = -1;
	for (uint16_t i = 0; i < 5; i++) {
		size_t seen = c.out.size();
		long long before = realtime_us();
		ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv4(netutil::udp(40050 + i, 5050))));
		std::string want = " " + line(40050 + i, 5050, "UDP") + "\n";
		ASSERT_TRUE(c.wait_for(want, 5000)) << c.out;
		long long after = realtime_us();

		std::string l = c.out.substr(seen);
		l = l.substr(0, l.find('\n'));
		print_packet f;
		std::string tod;
		ASSERT_TRUE(parse_packet_line(l, true, false, &f, &tod)) << l;
		int h, m, s;
		long us;
		ASSERT_EQ(sscanf(tod.c_str(), "%d:%d:%d.%ld", &h, &m, &s, &us), 4) << tod;
		long long at = ((h * 60LL + m) * 60 + s) * 1000000 + us;
		if (before / day_us != after / day_us)
			continue; // midnight between: the times of day do not compare
		EXPECT_LE(before % day_us, at) << l;
		EXPECT_LE(at, after % day_us) << l;
		EXPECT_GT(at, last) << l;
		last = at;
	}
	EXPECT_EQ(pwrun::interrupt(c), 0);
}

// IPv6 with -6: exact lines for UDP, TCP, ICMPv6, a hop-by-hop header, a
// first fragment (ports) and a later one (ports 0). Without -6 the same
// frames print nothing, and IPv4 is printed either way.
TEST_F(pktwatcher_lean, IPv6LinesOnlyWithTheOption)
{
	const bytes syn = netutil::tcp_syn(40061, 443);
	const bytes frame_cases[] = {
		eth_ipv6(frames::ipv6(V6_A, V6_B, 17, netutil::udp(40060, 5060))),
		eth_ipv6(frames::ipv6(V6_A, V6_B, 6, syn)),
		eth_ipv6(frames::ipv6(V6_A, V6_B, 58, netutil::icmp_echo(1, 1))),
		eth_ipv6(frames::ipv6(V6_A, V6_B, 17, netutil::udp(40062, 5062), {{0}})),
		eth_ipv6(frames::ipv6(V6_A, V6_B, 17, netutil::udp(40063, 5063), {{44, 0, true}})),
		eth_ipv6(frames::ipv6(V6_A, V6_B, 6, bytes(16, 'u'), {{44, 3, false}})),
		eth_ipv4(netutil::udp(40099, 5099)),
	};
	const std::vector<std::string> with_v6 = {
		line6(40060, 5060, "UDP"),    line6(40061, 443, "TCP"),  line6(0, 0, "PROTO:58"),
		line6(40062, 5062, "UDP"),    line6(40063, 5063, "UDP"), line6(0, 0, "TCP"),
		line(40099, 5099, "UDP"),
	};
	struct v6_case {
		std::vector<std::string> args;
		std::vector<std::string> want;
	};
	const v6_case cases[] = {
		{{"-6", "-i", w.veth_b}, with_v6},
		{{"-q", "-i", w.veth_b}, {line(40099, 5099, "UDP")}},
	};
	for (const auto &vc : cases) {
		SCOPED_TRACE(vc.args[0]);
		testutil::pty_child c;
		ASSERT_TRUE(start_lean(c, vc.args)) << c.err();
		{
			netutil::pin_cpu pin;
			ASSERT_TRUE(pin.ok);
			for (const auto &f : frame_cases)
				ASSERT_TRUE(w.send_frame(w.veth_a, f));
		}
		EXPECT_TRUE(c.wait_for(line(40099, 5099, "UDP") + "\n", 5000)) << c.out;
		EXPECT_EQ(pwrun::interrupt(c), 0);
		EXPECT_EQ(records(c), vc.want) << c.out;
	}
}

// -i any: every interface of the namespace, each line naming its receiver.
TEST_F(pktwatcher_lean, AnyInterfaceNamesEachReceiver)
{
	testutil::pty_child c;
	ASSERT_TRUE(start_lean(c, {"-i", "any"})) << c.err();
	ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv4(netutil::udp(40070, 5070))));
	ASSERT_TRUE(w.send_frame(w.other_a,
				 netutil::ether(w.mac_other_b, w.mac_other_a, 0x0800,
						netutil::ipv4(w.addr_a, w.addr_b,
							      netutil::udp(40071, 5071)))));
	ASSERT_TRUE(w.write_tun(netutil::ipv4("10.77.0.9", w.addr_b, netutil::udp(40072, 5072))));
	const std::string tun_line = std::string("10.77.0.9:40072 > ") + w.addr_b + ":5072 > IP UDP";
	std::set<std::string> want = {
		pwrun::with_if(w.veth_b, line(40070, 5070, "UDP")),
		pwrun::with_if(w.other_b, line(40071, 5071, "UDP")),
		pwrun::with_if(w.tun, tun_line),
	};
	for (const auto &l : want)
		EXPECT_TRUE(c.wait_for(l + "\n", 5000)) << l << "\n" << c.out;
	EXPECT_EQ(pwrun::interrupt(c), 0);
	std::vector<std::string> got = records(c);
	EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want) << c.out;
	EXPECT_EQ(got.size(), want.size()) << c.out;
	EXPECT_EQ(testutil::split_lines(c.out)[0], "IF: any  Index: 0");
}

// The filters: of one mix of packets each run prints exactly those that
// match, and the summary counts only them.
TEST_F(pktwatcher_lean, FiltersPrintExactlyTheMatchingPackets)
{
	const uint16_t MF = 0x2000;
	struct mixed {
		bytes frame;
		std::string line;
	};
	const std::vector<mixed> mix = {
		{eth_ipv4(netutil::udp(40080, 5353)), line(40080, 5353, "UDP")},           // 0
		{eth_ipv4(netutil::udp(5353, 40081)), line(5353, 40081, "UDP")},           // 1
		{eth_ipv4(netutil::udp(40082, 5354)), line(40082, 5354, "UDP")},           // 2
		{eth_ipv4(netutil::tcp_syn(40083, 5353), with(6)), line(40083, 5353, "TCP")}, // 3
		{eth_ipv4(netutil::tcp_syn(40084, 80), with(6)), line(40084, 80, "TCP")},  // 4
		{eth_ipv4(netutil::icmp_echo(5, 5), with(1)), line(0, 0, "PROTO:1")},      // 5
		{eth_ipv4(bytes(8, 0), with(47)), line(0, 0, "PROTO:47")},                 // 6
		// Ports unknown: no --port matches a later fragment.
		{eth_ipv4(bytes(16, 'u'), with(17, MF | 185)), line(0, 0, "UDP")},         // 7
		{eth_ipv4(netutil::udp(5353, 5353)), line(5353, 5353, "UDP")},             // 8
	};
	struct filter_case {
		std::vector<std::string> args;
		std::vector<int> want;
	};
	const filter_case cases[] = {
		{{"--proto", "udp", "--port", "5353"}, {0, 1, 8}},
		{{"--proto", "tcp"}, {3, 4}},
		{{"--proto", "icmp"}, {5}},
		{{"--proto", "47"}, {6}},
		{{"--port", "5353", "--port", "80"}, {0, 1, 3, 4, 8}},
		{{"--proto", "17"}, {0, 1, 2, 7, 8}},
		{{"--proto", "udp", "--port", "9"}, {}},
	};
	for (const auto &fc : cases) {
		std::string what;
		for (const auto &a : fc.args)
			what += a + " ";
		SCOPED_TRACE(what);
		std::vector<std::string> args = fc.args;
		args.insert(args.end(), {"-i", w.veth_b});
		testutil::pty_child c;
		ASSERT_TRUE(start_lean(c, args)) << c.err();
		{
			netutil::pin_cpu pin;
			ASSERT_TRUE(pin.ok);
			for (const auto &m : mix)
				ASSERT_TRUE(w.send_frame(w.veth_a, m.frame));
		}
		std::vector<std::string> want;
		for (int i : fc.want)
			want.push_back(mix[i].line);
		if (!want.empty())
			EXPECT_TRUE(c.wait_for(want.back() + "\n", 5000)) << c.out;
		// Whatever else matched is printed at the latest when the tool
		// stops: it empties its ring after detaching the probe.
		EXPECT_EQ(pwrun::interrupt(c), 0);
		EXPECT_EQ(records(c), want) << c.out;
		long captured = -1, lost = -1;
		ASSERT_TRUE(summary_of(c.err(), &captured, &lost)) << c.err();
		EXPECT_EQ(captured, (long)want.size());
		EXPECT_EQ(lost, 0);
	}
}

// -c 3 ends the run by itself, with status 0, after exactly three lines,
// while packets keep coming.
TEST_F(pktwatcher_lean, CountEndsTheRunAfterExactlyThatManyLines)
{
	testutil::pty_child c;
	ASSERT_TRUE(start_lean(c, {"-c", "3", "-i", w.veth_b})) << c.err();
	// Ten at once: the reader finds them in one batch and must stop
	// in its middle; then more while the tool ends.
	ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv4(netutil::udp(40090, 5090)), 10));
	std::atomic<bool> stop{false};
	std::atomic<int> sent{0}; // by the sender, which goes on for 3 s
	std::thread sender([&] {
		for (int i = 0; i < 300 && !stop; i++) {
			if (w.send_frame(w.veth_a, eth_ipv4(netutil::udp(40090, 5090))))
				sent++;
			usleep(10 * 1000);
		}
	});
	int status = c.finish(10000);
	stop = true;
	sender.join();
	EXPECT_EQ(status, 0) << c.err();
	// The run ended while the sender still went on: a tool that ends
	// only once the packets stop would have let it send all 300.
	EXPECT_LT(sent.load(), 300);
	EXPECT_EQ(records(c), std::vector<std::string>(3, line(40090, 5090, "UDP"))) << c.out;
	long captured = -1, lost = -1;
	ASSERT_TRUE(summary_of(c.err(), &captured, &lost)) << c.err();
	EXPECT_EQ(captured, 3);
}

// -j: stdout is JSON Lines only (the start-up lines are on stderr), and each
// object carries the values of the text line another instance printed for
// the same packet, the IP length of the packet and a time of reception
// between the first send and the last read.
TEST_F(pktwatcher_lean, JsonLinesCarryTheValuesOfTheTextLines)
{
	testutil::pty_child text, json;
	ASSERT_TRUE(start_lean(text, {"-6", "-i", "any"})) << text.err();
	std::vector<std::string> env = {"TZ=UTC0", "PATH=/usr/sbin:/usr/bin"};
	std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", w.ns_b,
					 testutil::tool_path("pktwatcher"), "-j", "-t", "-6", "-i",
					 "any"};
	ASSERT_TRUE(testutil::start_pty(json, argv, env));
	for (int i = 0; i < 300 && json.err().find(pwrun::LEAN_START) == std::string::npos; i++)
		usleep(10 * 1000);
	ASSERT_NE(json.err().find(pwrun::LEAN_START), std::string::npos) << json.err();

	const bytes udp4 = netutil::ipv4(w.addr_a, w.addr_b, netutil::udp(40100, 5100));
	const bytes tcp4 = netutil::ipv4(w.addr_a, w.addr_b, netutil::tcp_syn(40101, 22), with(6));
	const bytes icmp6 = frames::ipv6(V6_A, V6_B, 58, netutil::icmp_echo(2, 2));
	const bytes udp6 = frames::ipv6(V6_A, V6_B, 17, netutil::udp(40102, 5102));
	const std::vector<bytes> packets = {udp4, tcp4, icmp6, udp6};
	long long first = realtime_us();
	{
		netutil::pin_cpu pin;
		ASSERT_TRUE(pin.ok);
		for (const auto &p : packets)
			ASSERT_TRUE(w.send_frame(w.veth_a, netutil::ether(w.mac_b, w.mac_a,
									  p[0] == 0x60 ? 0x86dd : 0x0800, p)));
	}
	EXPECT_TRUE(text.wait_for("5102 > IP6 UDP\n", 5000)) << text.out;
	EXPECT_TRUE(json.wait_for("\"dport\":5102", 5000)) << json.out;
	long long last = realtime_us();
	EXPECT_EQ(pwrun::interrupt(text), 0);
	EXPECT_EQ(pwrun::interrupt(json), 0);

	std::vector<std::string> text_lines = records(text);
	std::vector<std::string> json_lines = testutil::split_lines(json.out);
	ASSERT_EQ(text_lines.size(), packets.size()) << text.out;
	ASSERT_EQ(json_lines.size(), packets.size()) << json.out;
	std::vector<std::string> err = testutil::split_lines(json.err());
	EXPECT_NE(std::find(err.begin(), err.end(), "IF: any  Index: 0"), err.end());

	const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)");
	for (size_t i = 0; i < packets.size(); i++) {
		SCOPED_TRACE(json_lines[i]);
		nlohmann::json j = nlohmann::json::parse(json_lines[i]);
		bool v6 = packets[i][0] == 0x60;
		std::string as_text = j["if"].get<std::string>() + " " + (v6 ? "[" : "") +
				      j["src"].get<std::string>() + (v6 ? "]" : "") + ":" +
				      std::to_string(j["sport"].get<int>()) + " > " + (v6 ? "[" : "") +
				      j["dst"].get<std::string>() + (v6 ? "]" : "") + ":" +
				      std::to_string(j["dport"].get<int>()) + (v6 ? " > IP6 " : " > IP ") +
				      proto_reference(j["proto_num"].get<unsigned>());
		EXPECT_EQ(as_text, text_lines[i]);
		// And each value against the packet the test built: addresses
		// by inet_pton, ports and protocol from its headers.
		const bytes &p = packets[i];
		const size_t l4 = v6 ? 40 : (p[0] & 0x0f) * 4;
		const unsigned proto = v6 ? p[6] : p[9];
		const bool ports = proto == IPPROTO_TCP || proto == IPPROTO_UDP;
		EXPECT_TRUE(address_is(j["src"].get<std::string>().c_str(), &p[v6 ? 8 : 12], v6));
		EXPECT_TRUE(address_is(j["dst"].get<std::string>().c_str(), &p[v6 ? 24 : 16], v6));
		EXPECT_EQ(j["sport"].get<int>(), ports ? p[l4] << 8 | p[l4 + 1] : 0);
		EXPECT_EQ(j["dport"].get<int>(), ports ? p[l4 + 2] << 8 | p[l4 + 3] : 0);
		EXPECT_EQ(j["proto"], label_reference(proto));
		EXPECT_EQ(j["proto_num"], proto);
		EXPECT_EQ(j["family"], v6 ? "ipv6" : "ipv4");
		EXPECT_EQ(j["if"], w.veth_b);
		EXPECT_EQ(j["len"].get<size_t>(), packets[i].size());
		std::string ts = j["ts"].get<std::string>();
		ASSERT_TRUE(std::regex_match(ts, iso)) << ts;
		struct tm tm = {};
		ASSERT_NE(strptime(ts.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
		long long at = (long long)timegm(&tm) * 1000000 + std::stol(ts.substr(20, 6));
		EXPECT_LE(first, at);
		EXPECT_LE(at, last);
		EXPECT_EQ(j.size(), 10u);
	}
}

// A frame that ends before the addresses of its IPv4 header: no line, and
// the count at exit, in both ways to run.
TEST_F(pktwatcher_lean, TruncatedFramesAreCountedAsUnreadable)
{
	const pwrun::mode cases[] = {
		pwrun::default_mode(), pwrun::quiet_mode(), {"ipv6", {"-6"}, pwrun::LEAN_START},
	};
	for (const auto &uc : cases) {
		SCOPED_TRACE(uc.name);
		std::vector<std::string> args = uc.args;
		args.insert(args.end(), {"-i", w.veth_b});
		testutil::pty_child c;
		ASSERT_TRUE(start(c, args, uc.start)) << c.err();
		bytes cut = netutil::ipv4(w.addr_a, w.addr_b, netutil::udp(40110, 5110));
		cut.resize(12); // up to the checksum: no addresses
		ASSERT_TRUE(w.send_frame(w.veth_a, netutil::ether(w.mac_b, w.mac_a, 0x0800, cut), 2));
		ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv4(netutil::udp(40099, 5099))));
		EXPECT_TRUE(c.wait_for(line(40099, 5099, "UDP") + "\n", 5000)) << c.out;
		EXPECT_EQ(pwrun::interrupt(c), 0);
		EXPECT_EQ(pwrun::records_of(c.out, uc.start),
			  std::vector<std::string>{line(40099, 5099, "UDP")});
		std::vector<std::string> err = testutil::split_lines(c.err());
		ASSERT_FALSE(err.empty());
		EXPECT_EQ(err.back(), "2 packets with unreadable headers") << c.err();
	}
}

// The write calls of pid that reached a file (syscw of /proc/PID/io).
long long write_calls(pid_t pid)
{
	std::istringstream in(testutil::read_file("/proc/" + std::to_string(pid) + "/io"));
	std::string key;
	long long n;
	while (in >> key >> n)
		if (key == "syscw:")
			return n;
	return -1;
}

// The tool's modes, for what all of them must do.
const std::vector<pwrun::mode> &out_modes()
{
	static const std::vector<pwrun::mode> modes = {pwrun::default_mode(), pwrun::quiet_mode(),
						       pwrun::json_mode()};
	return modes;
}

// A full disk, in every mode: the first failed write ends the run by
// itself, with the reason, status 1 and (lean modes) a summary that counts
// only the lines written -- none. Started without a stdout, the first
// descriptor the tool opens would take its place and the lines would go into
// a BPF object: the writes must fail and say so instead.
TEST_F(pktwatcher_lean, WriteErrorEndsTheRunAtOnce)
{
	const struct {
		const char *out; // where stdout goes; "&-": closed
		const char *reason;
	} outputs[] = {
		{"/dev/full", "No space left on device"},
		{"&-", "Bad file descriptor"},
	};
	for (const auto &o : outputs) {
		for (const auto &m : out_modes()) {
			SCOPED_TRACE(std::string(m.name) + " > " + o.out);
			const bool lean = !m.args.empty();
			std::vector<std::string> args = m.args;
			args.insert(args.end(), {"-i", w.veth_b});
			testutil::pty_child c;
			// The text modes fail on their start-up lines already,
			// and may be gone before the test sees them ready.
			start_to_file(c, args, o.out);
			ASSERT_GT(c.pid, 0);
			// More lines than a block of 4 KiB: -j fails on them.
			w.send_frame(w.veth_a, eth_ipv4(netutil::udp(40120, 5120)), 400);
			ASSERT_TRUE(c.wait_exit(5000)) << "still running after a failed write";
			EXPECT_EQ(c.status, 1) << c.err();
			std::vector<std::string> err = testutil::split_lines(c.err());
			std::string error = std::string("write error: ") + o.reason;
			if (!lean) {
				ASSERT_FALSE(err.empty());
				EXPECT_EQ(err.back(), error) << c.err();
				continue;
			}
			ASSERT_GE(err.size(), 2u) << c.err();
			EXPECT_EQ(err[err.size() - 2], error) << c.err();
			EXPECT_EQ(err.back(), "0 packets captured, 0 lost") << c.err();
		}
	}
}

// SIGTERM and SIGHUP stop every mode as Ctrl+C does, and what was buffered
// for a file is in the file.
TEST_F(pktwatcher_lean, StopSignalsLeaveEveryLineInTheFile)
{
	for (int sig : {SIGTERM, SIGHUP}) {
		for (const auto &m : out_modes()) {
			SCOPED_TRACE(std::string(m.name) + " " + strsignal(sig));
			const bool json = m.args == pwrun::json_mode().args;
			testutil::temp_dir dir;
			std::string out = dir.path + "/out";
			std::vector<std::string> args = m.args;
			args.insert(args.end(), {"-i", w.veth_b});
			testutil::pty_child c;
			ASSERT_TRUE(start_to_file(c, args, out)) << c.err();
			for (uint16_t p = 40130; p < 40135; p++)
				ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv4(netutil::udp(p, 5130))));
			// The default mode prints only what it has read before the
			// signal (once it has slept twice more it has read all
			// there was); the lean ones empty their ring at exit.
			EXPECT_TRUE(testutil::wait_slept(c.pid, 2));
			ASSERT_EQ(kill(c.pid, sig), 0);
			EXPECT_EQ(c.finish(10000), 0) << c.err();
			std::vector<std::string> lines = testutil::split_lines(testutil::read_file(out));
			std::vector<std::string> got, want;
			for (const auto &l : lines) {
				if (l.find("5130") == std::string::npos)
					continue;
				if (json) {
					nlohmann::json j = nlohmann::json::parse(l);
					got.push_back(std::to_string(j["sport"].get<int>()));
				} else {
					got.push_back(l);
				}
			}
			for (uint16_t p = 40130; p < 40135; p++)
				want.push_back(json ? std::to_string(p) : line(p, 5130, "UDP"));
			EXPECT_EQ(got, want) << testutil::read_file(out);
			if (json)
				EXPECT_EQ(lines.size(), want.size()) << "stdout is JSON Lines only";
		}
	}
}

// However a run ends -- a stop signal, the count of -c, a failed write --
// the tool leaves no program, map or link of its own in the kernel.
TEST_F(pktwatcher_lean, EveryEndReleasesTheProbe)
{
	struct end_case {
		std::string name;
		std::vector<std::string> args;
		bool full;   // stdout on /dev/full
		int sig;     // 0: the run ends by itself
		int status;
	};
	std::vector<end_case> cases;
	for (const auto &m : out_modes())
		for (int sig : {SIGINT, SIGTERM, SIGHUP})
			cases.push_back({std::string(m.name) + " " + strsignal(sig), m.args, false,
					 sig, 0});
	cases.push_back({"count", {"-c", "1"}, false, 0, 0});
	// The first failed write ends the run by itself. The text modes meet
	// it on their start-up lines, before they hold a probe; -j writes
	// those to stderr and fails on its first block of packet lines.
	cases.push_back({"json, full disk", {"-j"}, true, 0, 1});

	for (const auto &ec : cases) {
		SCOPED_TRACE(ec.name);
		testutil::temp_dir dir;
		std::vector<std::string> args = ec.args;
		args.insert(args.end(), {"-i", w.veth_b});
		testutil::pty_child c;
		ASSERT_TRUE(start_to_file(c, args, ec.full ? "/dev/full" : dir.path + "/out"))
			<< c.err();
		std::vector<std::string> held = bpf_objects::held_by(c.pid);
		std::set<std::string> kinds;
		for (const auto &o : held)
			kinds.insert(o.substr(0, o.find(' ')));
		EXPECT_EQ(kinds, (std::set<std::string>{"link", "map", "prog"}));
		// More than a block of lines, so that a full disk is met while
		// the tool runs.
		ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv4(netutil::udp(40140, 5140)), 200));
		if (ec.sig) {
			// Past a poll time-out the lines have met the disk.
			EXPECT_TRUE(testutil::wait_slept(c.pid, 3));
			ASSERT_EQ(kill(c.pid, ec.sig), 0);
		}
		EXPECT_EQ(c.finish(10000), ec.status) << c.err();
		for (const auto &o : bpf_objects::still_there(held))
			ADD_FAILURE() << o << " still loaded";
	}
}

} // namespace
