// The tools against programs this project did not write. tallier's counts of
// dd's reads and writes must equal what strace -c -f counts for the same
// command line; pktwatcher's lines for a mixed capture must say what
// tcpdump -n says of the same packets on the same interface, packet for
// packet. Both outside programs are installed by the bootstrap: outside CI a
// missing one skips, in CI it fails.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netutil.h"
#include "testutil.h"

namespace {

using netutil::bytes;

const char DD[] = "/usr/bin/dd";
const char STRACE[] = "/usr/bin/strace";
const char TCPDUMP[] = "/usr/bin/tcpdump";

// "read" -> calls, from tallier's report rows ("%-22s %8llu").
std::map<std::string, unsigned long long> tallier_rows(const std::string &out)
{
	std::map<std::string, unsigned long long> rows;
	const std::regex row(R"((\S+) +(\d+))");
	for (const auto &l : testutil::split_lines(out)) {
		std::smatch m;
		if (std::regex_match(l, m, row))
			rows[m[1].str()] = std::stoull(m[2].str());
	}
	return rows;
}

// "read" -> calls, from strace -c's table (the calls column is the fourth;
// the errors column may be empty).
std::map<std::string, unsigned long long> strace_rows(const std::string &table)
{
	std::map<std::string, unsigned long long> rows;
	for (const auto &l : testutil::split_lines(table)) {
		std::istringstream in(l);
		std::vector<std::string> f;
		for (std::string w; in >> w;)
			f.push_back(w);
		if (f.size() >= 5 && isdigit((unsigned char)f[3][0]) && f.back() != "total")
			rows[f.back()] = std::stoull(f[3]);
	}
	return rows;
}

// dd copying N single bytes: both tallier (-p on the process, attached
// before dd starts) and strace (from the exec on) see exactly N reads and N
// writes of the copy plus dd's own few.
TEST(oracle, tallier_agrees_with_strace_on_dd)
{
	REQUIRE_KERNEL();
	REQUIRE_PROGRAM(DD);
	REQUIRE_PROGRAM(STRACE);
	const int N = 5000;
	const std::vector<std::string> dd = {DD, "if=/dev/zero", "of=/dev/null", "bs=1",
					     "count=" + std::to_string(N)};
	const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};

	// strace's view, from the exec.
	testutil::temp_dir dir;
	std::string table = dir.path + "/strace.out";
	std::vector<std::string> traced = {STRACE, "-c", "-f", "-o", table};
	traced.insert(traced.end(), dd.begin(), dd.end());
	testutil::run_opts opts;
	opts.env = env;
	testutil::run_result s = testutil::run(traced, opts);
	ASSERT_EQ(s.status, 0) << s.err;
	auto by_strace = strace_rows(testutil::read_file(table));

	// tallier's: the child waits for a signal (a wait that is neither a
	// read nor a write) until tallier has attached, then execs dd.
	sigset_t usr1;
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	sigprocmask(SIG_BLOCK, &usr1, nullptr);
	std::vector<char *> a, e;
	for (const auto &x : dd)
		a.push_back(const_cast<char *>(x.c_str()));
	a.push_back(nullptr);
	for (const auto &x : env)
		e.push_back(const_cast<char *>(x.c_str()));
	e.push_back(nullptr);
	pid_t child = fork();
	if (child == 0) {
		int sig;
		sigwait(&usr1, &sig);
		sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		dup2(null, 2);
		execve(a[0], a.data(), e.data());
		_exit(127);
	}
	sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
	ASSERT_GT(child, 0);
	testutil::pty_child tool;
	bool started = testutil::start_pty(tool, {testutil::tool_path("tallier"), "-p",
						  std::to_string(child)}) &&
		       tool.wait_for(support::tally_banner(), 20000);
	kill(child, started ? SIGUSR1 : SIGKILL);
	int status = -1;
	waitpid(child, &status, 0);
	ASSERT_TRUE(started) << tool.err();
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "dd failed";
	kill(tool.pid, SIGINT);
	ASSERT_EQ(tool.finish(20000), 0) << tool.err();
	auto by_tallier = tallier_rows(tool.out);

	for (const char *call : {"read", "write"}) {
		printf("%s: tallier %llu, strace %llu\n", call, by_tallier[call], by_strace[call]);
		EXPECT_GE(by_strace[call], (unsigned long long)N) << call;
		EXPECT_LE(by_strace[call], (unsigned long long)N + 20) << call << ": dd's own few";
		EXPECT_EQ(by_tallier[call], by_strace[call]) << call << "\n" << tool.out;
	}
}

// One packet as tcpdump -n -x shows it: its summary line and the bytes of
// its IPv4 packet.
struct dumped {
	std::string summary;
	bytes ip;
};

std::vector<dumped> parse_tcpdump(const std::string &out)
{
	std::vector<dumped> packets;
	for (const auto &l : testutil::split_lines(out)) {
		if (l.rfind("IP ", 0) == 0) {
			packets.push_back({l, {}});
			continue;
		}
		size_t colon = l.find(":  ");
		if (packets.empty() || l.find("0x") == std::string::npos || colon == std::string::npos)
			continue;
		std::istringstream in(l.substr(colon + 3));
		for (std::string group; in >> group;)
			for (size_t i = 0; i + 1 < group.size(); i += 2)
				packets.back().ip.push_back(
					(uint8_t)std::stoul(group.substr(i, 2), nullptr, 16));
	}
	return packets;
}

// The line pktwatcher must print for a packet tcpdump decoded: addresses and
// ports from tcpdump's summary, the protocol number from the packet's bytes.
// A later fragment carries no transport header: tcpdump shows no ports for
// it, and neither has the record (0 and 0), as for ICMP.
std::string expected_line(const dumped &d, std::string &why)
{
	static const std::regex summary(
		R"(IP (\d+\.\d+\.\d+\.\d+)(\.(\d+))? > (\d+\.\d+\.\d+\.\d+)(\.(\d+))?: (.*))");
	std::smatch m;
	if (!std::regex_match(d.summary, m, summary) || d.ip.size() < 20) {
		why = "cannot read: " + d.summary;
		return "";
	}
	const uint8_t proto = d.ip[9];
	const bool later_fragment = ((d.ip[6] & 0x1f) | d.ip[7]) != 0;
	std::string sport = "0", dport = "0", name;
	if (proto == 6 || proto == 17) {
		name = proto == 6 ? "TCP" : "UDP";
		if (m[3].matched != !later_fragment || m[6].matched != !later_fragment)
			why = "ports shown where there are none, or none shown: " + d.summary;
		if (m[3].matched)
			sport = m[3].str();
		if (m[6].matched)
			dport = m[6].str();
	} else {
		name = "PROTO:" + std::to_string(proto);
	}
	if (proto == 1 && m[7].str().rfind("ICMP", 0) != 0)
		why = "tcpdump does not call it ICMP: " + d.summary;
	return m[1].str() + ":" + sport + " > " + m[4].str() + ":" + dport + " > IP " + name;
}

class oracle_net : public netutil::world_test {};

TEST_F(oracle_net, pktwatcher_lines_match_tcpdump)
{
	REQUIRE_PROGRAM(TCPDUMP);
	const char *const START = support::PKTWATCHER_START;
	testutil::pty_child watcher, dump;
	ASSERT_TRUE(testutil::start_pty(watcher, {"/usr/sbin/ip", "netns", "exec", w.ns_b,
						  testutil::tool_path("pktwatcher"), "-i", w.veth_b}));
	ASSERT_TRUE(watcher.wait_for(START, 30000)) << watcher.err();
	// Received IPv4 packets only, each with its bytes, as they come.
	ASSERT_TRUE(testutil::start_pty(dump, {"/usr/sbin/ip", "netns", "exec", w.ns_b, TCPDUMP,
					       "-n", "-t", "-x", "-l", "--immediate-mode", "-Q",
					       "in", "-i", w.veth_b, "ip"}));
	for (int i = 0; i < 100 && dump.err().find("listening on") == std::string::npos; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	ASSERT_NE(dump.err().find("listening on"), std::string::npos) << dump.err();

	auto frame = [&](const bytes &l4, uint8_t proto, uint16_t frag = 0, bytes options = {},
			 uint16_t id = 1) {
		netutil::ipv4_opts o;
		o.proto = proto;
		o.frag = frag;
		o.options = std::move(options);
		o.id = id;
		return netutil::ether(w.mac_b, w.mac_a, 0x0800,
				      netutil::ipv4(w.addr_a, w.addr_b, l4, o));
	};
	{
		// One CPU: the packets arrive, and are reported, in the order sent.
		netutil::pin_cpu pin;
		ASSERT_TRUE(pin.ok);
		for (uint16_t port : {5001, 5002, 53})
			ASSERT_TRUE(w.send_udp(40000 + port % 1000, port, bytes(8, 'u')));

		// A real connection: SYN, the ACK of the handshake and a reset.
		int listener;
		{
			netutil::in_netns in_b(w.ns_b);
			listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		}
		ASSERT_GE(listener, 0);
		sockaddr_in b = {};
		b.sin_family = AF_INET;
		b.sin_port = htons(5080);
		inet_pton(AF_INET, w.addr_b, &b.sin_addr);
		ASSERT_EQ(bind(listener, (sockaddr *)&b, sizeof(b)), 0);
		ASSERT_EQ(listen(listener, 4), 0);
		int client;
		{
			netutil::in_netns in_a(w.ns_a);
			client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		}
		ASSERT_GE(client, 0);
		EXPECT_EQ(connect(client, (sockaddr *)&b, sizeof(b)), 0) << strerror(errno);
		int accepted = accept(listener, nullptr, nullptr);
		struct linger reset = {1, 0};
		setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
		close(client);
		if (accepted >= 0)
			close(accepted);
		close(listener);

		ASSERT_TRUE(w.send_frame(w.veth_a, frame(netutil::icmp_echo(7, 1), 1)));
		// Router alert and padding: the header is 24 bytes long.
		ASSERT_TRUE(w.send_frame(w.veth_a, frame(netutil::udp(40020, 5020), 17, 0,
							 {0x94, 0x04, 0x00, 0x00})));
		// A datagram in two fragments: the first with the UDP header, the
		// second 16 bytes further on.
		bytes whole = netutil::udp(40030, 5030, bytes(24, 'f'));
		ASSERT_TRUE(w.send_frame(w.veth_a, frame(bytes(whole.begin(), whole.begin() + 16), 17,
							 0x2000, {}, 77)));
		ASSERT_TRUE(w.send_frame(w.veth_a, frame(bytes(whole.begin() + 16, whole.end()), 17,
							 0x0002, {}, 77)));
		// The end.
		ASSERT_TRUE(w.send_udp(40099, 5099, bytes(8, 'e')));
	}
	const std::string last = std::string(w.addr_a) + ":40099 > " + w.addr_b + ":5099 > IP UDP\n";
	EXPECT_TRUE(watcher.wait_for(last, 10000)) << watcher.out;
	for (int i = 0; i < 100 && dump.out.find(".40099 > ") == std::string::npos; i++)
		dump.wait_for(".40099 > ", 100);
	kill(watcher.pid, SIGINT);
	EXPECT_EQ(watcher.finish(10000), 0);
	kill(dump.pid, SIGINT);
	dump.finish(10000);

	std::vector<std::string> lines, want;
	bool after_start = false;
	for (const auto &l : testutil::split_lines(watcher.out)) {
		if (after_start && !l.empty())
			lines.push_back(l);
		after_start = after_start || l == START;
	}
	for (const dumped &d : parse_tcpdump(dump.out)) {
		std::string why;
		want.push_back(expected_line(d, why));
		EXPECT_EQ(why, "");
	}
	// 3 UDP, the connection's SYN, ACK and reset, ICMP, options, 2 fragments, the end.
	EXPECT_EQ(want.size(), 11u) << dump.out;
	EXPECT_EQ(lines, want) << "tcpdump:\n" << dump.out;
	for (size_t i = 0; i < lines.size(); i++)
		printf("%-45s | %s\n", lines[i].c_str(), i < want.size() ? want[i].c_str() : "-");
}

} // namespace
