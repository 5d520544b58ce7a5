// pktwatcher --drops against the kernel's own counters: real drops made in a
// namespace of the test's own (a port nobody listens on, a receive buffer
// that is full, a TCP segment for a closed port, datagrams and segments with
// a wrong checksum sent through a packet socket), each counted by the
// namespace's /proc/net/snmp, and the tool's lines, JSON objects, capture
// files (read back by tshark) and filter expressions, which must name
// exactly that many drops of that reason. The same drops made at the same
// time in a second namespace must never show. The reasons' names read from
// BTF are checked against the tracepoint's own format file.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drop_names.h"
#include "pktwatcher_format.h"
#include "netutil.h"
#include "pcap_read.h"
#include "prometheus_harness.h"
#include "pktwatcher_runner.h"
#include "testutil.h"

namespace {

// A counter of /proc/net/snmp ("Udp", "NoPorts") of the namespace ns; -1
// when it cannot be read.
long long snmp(const std::string &ns, const std::string &group, const std::string &field)
{
	netutil::in_netns in(ns);
	if (!in.ok)
		return -1;
	std::ifstream f("/proc/thread-self/net/snmp");
	std::string names, values;
	while (std::getline(f, names) && std::getline(f, values)) {
		std::istringstream n(names), v(values);
		std::string name, value;
		n >> name;
		v >> value;
		if (name != group + ":")
			continue;
		while (n >> name && v >> value)
			if (name == field)
				return std::stoll(value);
	}
	return -1;
}

sockaddr_in loopback(uint16_t port)
{
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

// Datagrams of size bytes to port of the loopback address.
void send_udp(uint16_t port, int count, size_t size = 16)
{
	int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_in to = loopback(port);
	std::string payload(size, 'd');
	for (int i = 0; i < count; i++)
		sendto(s, payload.data(), payload.size(), 0, (sockaddr *)&to, sizeof(to));
	close(s);
}

// Datagrams to a bound socket with the smallest receive buffer, never read.
void fill_rcvbuf(uint16_t port, int count)
{
	int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), small = 1;
	sockaddr_in at = loopback(port);
	setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	bind(s, (sockaddr *)&at, sizeof(at));
	send_udp(port, count, 1400);
	close(s);
}

// connect() to a closed port: a SYN the kernel answers with a reset.
void connect_closed(uint16_t port, int count)
{
	for (int i = 0; i < count; i++) {
		int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in to = loopback(port);
		connect(s, (sockaddr *)&to, sizeof(to));
		close(s);
	}
}

// A table of its own in the current namespace whose one rule drops UDP
// datagrams for port, counting them; then count datagrams to that port.
void nft_drop(uint16_t port, int count)
{
	const std::string nft = "/usr/sbin/nft", table = "pwdrop" + std::to_string(port);
	netutil::cmd({nft, "add", "table", "inet", table});
	netutil::cmd({nft, "add", "chain", "inet", table, "in", "{ type filter hook input priority 0; }"});
	netutil::cmd({nft, "add", "rule", "inet", table, "in", "udp", "dport", std::to_string(port),
		      "counter", "drop"});
	send_udp(port, count);
}

// The packets nft_drop's rule for port in ns has counted; 0 before it is
// made.
long long nft_dropped(const std::string &ns, uint16_t port)
{
	testutil::run_result r = testutil::run({"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/nft",
						"list", "table", "inet", "pwdrop" + std::to_string(port)});
	std::smatch m;
	static const std::regex counted(R"(counter packets (\d+) )");
	if (r.status != 0)
		return 0;
	return std::regex_search(r.out, m, counted) ? std::stoll(m[1]) : -1;
}

// The ones' complement sum of n bytes, folded to 16 bits.
uint32_t ones_sum(const uint8_t *p, size_t n, uint32_t sum = 0)
{
	for (size_t i = 0; i + 1 < n; i += 2)
		sum += (p[i] << 8) | p[i + 1];
	if (n & 1)
		sum += p[n - 1] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return sum;
}

// The addresses of the frames with a wrong checksum, sent through a packet
// socket: the kernel refuses a frame from 127.0.0.1 (or from any address
// of its own) that arrives from outside, so they come from a stranger to
// an address the namespace's loopback device is given.
const char *const STRANGER = "10.201.0.2", *const LOOPBACK_ADDRESS = "10.201.0.1";

// The loopback frame of an IPv4 packet from STRANGER to LOOPBACK_ADDRESS
// carrying the segment l4 of protocol proto, whose checksum (at csum_at in
// l4) is wrong: neither the right one nor 0, which says "none" for UDP.
netutil::bytes bad_checksum_frame(uint8_t proto, netutil::bytes l4, size_t csum_at)
{
	uint8_t pseudo[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, proto, uint8_t(l4.size() >> 8),
			      uint8_t(l4.size())};
	inet_pton(AF_INET, STRANGER, pseudo);
	inet_pton(AF_INET, LOOPBACK_ADDRESS, pseudo + 4);
	l4[csum_at] = l4[csum_at + 1] = 0;
	uint16_t right = ~ones_sum(l4.data(), l4.size(), ones_sum(pseudo, sizeof(pseudo))) & 0xffff;
	uint16_t wrong = right == 0x1234 ? 0x4321 : 0x1234;
	l4[csum_at] = wrong >> 8;
	l4[csum_at + 1] = wrong & 0xff;
	netutil::ipv4_opts o;
	o.proto = proto;
	const netutil::mac none = {};
	return netutil::ether(none, none, 0x0800, netutil::ipv4(STRANGER, LOOPBACK_ADDRESS, l4, o));
}

// count copies of frame sent through a packet socket of the current
// namespace out of its loopback device, which hands them to its own
// receive path.
void send_on_loopback(const netutil::bytes &frame, int count)
{
	int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
	sockaddr_ll to = {};
	to.sll_family = AF_PACKET;
	to.sll_ifindex = (int)if_nametoindex("lo");
	to.sll_halen = 6;
	for (int i = 0; i < count; i++)
		sendto(s, frame.data(), frame.size(), 0, (sockaddr *)&to, sizeof(to));
	close(s);
}

void bad_udp_checksums(uint16_t port, int count)
{
	send_on_loopback(bad_checksum_frame(17, netutil::udp(40000, port), 6), count);
}

void bad_tcp_checksums(uint16_t port, int count)
{
	send_on_loopback(bad_checksum_frame(6, netutil::tcp_syn(40000, port), 16), count);
}

struct drop_case {
	const char *name;
	const char *reason;     // the kernel's name
	const char *proto;      // as the line says it
	const char *group, *field; // the counter of /proc/net/snmp that counts the drops,
	                           // or with group null nft_dropped
	std::function<void(uint16_t port)> make; // the drops, in the current namespace
	bool counter_is_all;    // every rise of the counter is one drop of ours
};

void PrintTo(const drop_case &c, std::ostream *os)
{
	*os << c.name;
}

const drop_case cases[] = {
	{"UdpClosedPort", "NO_SOCKET", "UDP", "Udp", "NoPorts",
	 [](uint16_t p) { send_udp(p, 7); }, true},
	{"FullReceiveBuffer", "SOCKET_RCVBUFF", "UDP", "Udp", "RcvbufErrors",
	 [](uint16_t p) { fill_rcvbuf(p, 60); }, false},
	{"TcpClosedPort", "NO_SOCKET", "TCP", "Tcp", "OutRsts",
	 [](uint16_t p) { connect_closed(p, 5); }, true},
	{"FirewallRule", "NETFILTER_DROP", "UDP", nullptr, "nft",
	 [](uint16_t p) { nft_drop(p, 6); }, true},
	{"BadUdpChecksum", "UDP_CSUM", "UDP", "Udp", "InCsumErrors",
	 [](uint16_t p) { bad_udp_checksums(p, 4); }, true},
	{"BadTcpChecksum", "TCP_CSUM", "TCP", "Tcp", "InCsumErrors",
	 [](uint16_t p) { bad_tcp_checksums(p, 3); }, true},
};

// The watched namespace and another, each with its loopback up.
class DropNamespaces : public ::testing::Test {
protected:
	std::string ns, other;

	void SetUp() override
	{
		REQUIRE_KERNEL();
		REQUIRE_PROGRAM("/usr/sbin/nft");
		std::string why;
		ns = "pwdrop" + std::to_string(getpid()) + "a";
		other = "pwdrop" + std::to_string(getpid()) + "b";
		for (const auto &n : {ns, other})
			ASSERT_TRUE(netutil::fresh_netns(n, why) &&
				    netutil::cmd({"/usr/sbin/ip", "-n", n, "link", "set", "lo", "up"},
						 &why) &&
				    netutil::cmd({"/usr/sbin/ip", "-n", n, "address", "add",
						  std::string(LOOPBACK_ADDRESS) + "/32", "dev", "lo"},
						 &why))
				<< why;
	}
	void TearDown() override
	{
		netutil::del_netns(ns);
		netutil::del_netns(other);
	}
};

// The kernel's own count of the drops of c for port in ns.
long long oracle(const std::string &ns, const drop_case &c, uint16_t port)
{
	return c.group ? snmp(ns, c.group, c.field) : nft_dropped(ns, port);
}

class DropsTest : public DropNamespaces,
		  public ::testing::WithParamInterface<std::tuple<drop_case, bool>> {};

// The drops one output shows: reason, protocol and destination port of each.
struct shown {
	std::string reason, proto, location, ifname;
	unsigned dport = 0;
};

std::vector<shown> parse(const std::string &out, bool json)
{
	std::vector<shown> all;
	if (json) {
		std::istringstream in(out);
		std::string line;
		while (std::getline(in, line)) {
			if (line.empty())
				continue;
			auto j = nlohmann::json::parse(line);
			shown s;
			s.reason = j.at("reason");
			s.proto = j.at("proto") == "udp" ? "UDP" : j.at("proto") == "tcp" ? "TCP" : "?";
			s.location = j.at("location");
			s.ifname = j.at("if");
			s.dport = j.at("dport");
			all.push_back(s);
		}
		return all;
	}
	static const std::regex shape(
		R"(^(\S+) (\S+) [\d.]+:\d+ > [\d.]+:(\d+) > IP (\S+)$)");
	for (const auto &line : pwrun::records_of(out, pwrun::LEAN_START)) {
		std::smatch m;
		shown s;
		if (!std::regex_match(line, m, shape)) {
			ADD_FAILURE() << "line of no known shape: " << line;
			continue;
		}
		s.reason = m[1];
		s.ifname = m[2];
		s.dport = std::stoul(m[3]);
		s.proto = m[4];
		all.push_back(s);
	}
	return all;
}

// Whether name is a function of the kernel (or of a module), read once.
bool kernel_text_symbol(const std::string &name)
{
	static const std::set<std::string> names = [] {
		std::set<std::string> all;
		std::ifstream f("/proc/kallsyms");
		std::string line, addr, type, sym;
		while (std::getline(f, line)) {
			std::istringstream in(line);
			if (in >> addr >> type >> sym && (type == "t" || type == "T"))
				all.insert(sym);
		}
		return all;
	}();
	return names.count(name) != 0;
}

TEST_P(DropsTest, CountsEqualTheNamespacesCounters)
{
	const drop_case &c = std::get<0>(GetParam());
	bool json = std::get<1>(GetParam());
	// Ports of this process: another run of the test uses others.
	uint16_t port = (uint16_t)(20000 + getpid() % 20000);
	testutil::pty_child tool;
	std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns,
					 testutil::tool_path("pktwatcher"), "--drops", "-i", "lo"};
	if (json)
		argv.push_back("-j");
	ASSERT_TRUE(testutil::start_pty(tool, argv));
	ASSERT_TRUE(pwrun::wait_ready(tool.pid, 30000)) << tool.err();

	long long before = oracle(ns, c, port);
	ASSERT_GE(before, 0);
	{
		// The same drops in the other namespace, on the next port.
		std::thread elsewhere([&] {
			netutil::in_netns in(other);
			if (in.ok)
				c.make(port + 1);
		});
		netutil::in_netns in(ns);
		ASSERT_TRUE(in.ok);
		c.make(port);
		elsewhere.join();
	}
	long long rise = oracle(ns, c, port) - before;
	ASSERT_GT(rise, 0) << c.field << " did not rise: no drops were made";
	// Past the reader's poll time-out, then the stop reads what is left.
	usleep(300 * 1000);
	ASSERT_EQ(pwrun::interrupt(tool), 0) << tool.err();

	std::vector<shown> drops = parse(tool.out, json);
	long long of_reason = 0;
	for (const auto &d : drops) {
		EXPECT_EQ(d.dport, port) << "a drop not made here, or in the other namespace";
		EXPECT_EQ(d.ifname, "lo");
		if (d.reason == c.reason && d.proto == c.proto)
			of_reason++;
		if (json)
			EXPECT_TRUE(kernel_text_symbol(d.location)) << d.location;
	}
	EXPECT_EQ(of_reason, rise) << tool.out;
	if (c.counter_is_all)
		EXPECT_EQ((long long)drops.size(), rise) << tool.out;
}

INSTANTIATE_TEST_SUITE_P(Reasons, DropsTest,
			 ::testing::Combine(::testing::ValuesIn(cases), ::testing::Bool()),
			 [](const auto &info) {
				 return std::string(std::get<0>(info.param).name) +
					(std::get<1>(info.param) ? "Json" : "Lines");
			 });

// The tool in ns with the arguments after --drops -i lo, started and ready.
bool start_drops(testutil::pty_child &tool, const std::string &ns,
		 const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns,
					 testutil::tool_path("pktwatcher"), "--drops", "-i", "lo"};
	argv.insert(argv.end(), args.begin(), args.end());
	return testutil::start_pty(tool, argv) && pwrun::wait_ready(tool.pid, 30000);
}

// Datagrams of size bytes of payload to port, 'd' but for mark at byte at.
void send_marked(uint16_t port, int count, size_t size, size_t at, char mark)
{
	int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_in to = loopback(port);
	std::string payload(size, 'd');
	payload[at] = mark;
	for (int i = 0; i < count; i++)
		sendto(s, payload.data(), payload.size(), 0, (sockaddr *)&to, sizeof(to));
	close(s);
}

// A filter expression on dropped frames, which the kernel drops with their
// data past the transport header: the drops it must keep, counted by a
// counter of /proc/net/snmp, and drops of the same port it must leave out.
struct filter_case {
	const char *name;
	std::function<std::vector<std::string>(uint16_t port)> expr;
	std::function<void(uint16_t port)> kept, left;
	const char *group, *field; // counts the kept drops
};

void PrintTo(const filter_case &c, std::ostream *os)
{
	*os << c.name;
}

const filter_case filter_cases[] = {
	// The port, in the transport header before the data.
	{"DestinationPort",
	 [](uint16_t p) { return std::vector<std::string>{"udp", "dst", "port", std::to_string(p)}; },
	 [](uint16_t p) { send_udp(p, 5); }, [](uint16_t p) { send_udp(p + 2, 3); }, "Udp", "NoPorts"},
	// The link-layer header, and a byte of the payload far past the
	// bytes the probe copies for the expression: read from the buffer.
	{"LinkTypeAndDeepPayload",
	 [](uint16_t) {
		 return std::vector<std::string>{"ether", "proto", "0x0800", "and", "udp[300]", "=",
						 "0x41"};
	 },
	 [](uint16_t p) { send_marked(p, 4, 400, 292, 'A'); },
	 [](uint16_t p) { send_marked(p, 3, 400, 292, 'B'); }, "Udp", "NoPorts"},
	{"TcpAmongUdp",
	 [](uint16_t p) { return std::vector<std::string>{"tcp", "dst", "port", std::to_string(p)}; },
	 [](uint16_t p) { connect_closed(p, 3); }, [](uint16_t p) { send_udp(p, 4); }, "Tcp",
	 "OutRsts"},
};

class DropFilterTest : public DropNamespaces, public ::testing::WithParamInterface<filter_case> {};

TEST_P(DropFilterTest, KeepsExactlyTheDropsItMatches)
{
	const filter_case &c = GetParam();
	uint16_t port = (uint16_t)(20000 + getpid() % 20000);
	testutil::pty_child tool;
	ASSERT_TRUE(start_drops(tool, ns, c.expr(port))) << tool.err();

	long long before = snmp(ns, c.group, c.field), rise;
	{
		std::thread elsewhere([&] {
			netutil::in_netns in(other);
			if (in.ok)
				c.kept(port + 1);
		});
		netutil::in_netns in(ns);
		ASSERT_TRUE(in.ok);
		c.kept(port);
		elsewhere.join();
		rise = snmp(ns, c.group, c.field) - before;
		c.left(port);
	}
	ASSERT_GT(rise, 0) << c.field << " did not rise: no drops were made";
	usleep(300 * 1000);
	ASSERT_EQ(pwrun::interrupt(tool), 0) << tool.err();

	std::vector<shown> drops = parse(tool.out, false);
	for (const auto &d : drops) {
		EXPECT_EQ(d.dport, port) << "a drop not made here, or in the other namespace";
		EXPECT_EQ(d.reason, "NO_SOCKET");
	}
	EXPECT_EQ((long long)drops.size(), rise) << tool.out;
}

INSTANTIATE_TEST_SUITE_P(Expressions, DropFilterTest, ::testing::ValuesIn(filter_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// -w: every dropped frame whole in a pcapng file, its reason and location
// as its comment, as tshark reads them; the counts per reason those of the
// namespace's counters.
TEST_F(DropNamespaces, CaptureHoldsEachDroppedFrameWithItsReason)
{
	REQUIRE_PROGRAM("/usr/bin/tshark");
	uint16_t port = (uint16_t)(20000 + getpid() % 20000);
	testutil::temp_dir dir;
	const std::string file = dir.path + "/drops.pcapng";
	const std::string payload(300, 'd');
	struct made {
		const char *reason, *proto, *group, *field;
		std::function<void(uint16_t)> make;
		long long before = 0, rise = 0;
	} kinds[] = {
		{"NO_SOCKET", "udp", "Udp", "NoPorts", [](uint16_t p) { send_udp(p, 5, 300); }},
		{"NO_SOCKET", "tcp", "Tcp", "OutRsts", [](uint16_t p) { connect_closed(p, 3); }},
		{"UDP_CSUM", "udp", "Udp", "InCsumErrors", [](uint16_t p) { bad_udp_checksums(p, 2); }},
	};
	testutil::pty_child tool;
	ASSERT_TRUE(start_drops(tool, ns, {"-w", file})) << tool.err();
	for (auto &k : kinds)
		k.before = snmp(ns, k.group, k.field);
	{
		std::thread elsewhere([&] {
			netutil::in_netns in(other);
			for (auto &k : kinds)
				if (in.ok)
					k.make(port + 1);
		});
		netutil::in_netns in(ns);
		ASSERT_TRUE(in.ok);
		for (auto &k : kinds)
			k.make(port);
		elsewhere.join();
	}
	for (auto &k : kinds) {
		k.rise = snmp(ns, k.group, k.field) - k.before;
		ASSERT_GT(k.rise, 0) << k.field << " did not rise: no drops were made";
	}
	usleep(300 * 1000);
	ASSERT_EQ(pwrun::interrupt(tool), 0) << tool.err();

	std::vector<std::vector<std::string>> rows;
	std::string err;
	ASSERT_EQ(pcapread::tshark_fields(file, {"frame.comment", "frame.interface_name", "ip.proto",
						 "udp.dstport", "tcp.dstport", "udp.payload"},
					  rows, err), 0) << err;
	std::string payload_hex;
	for (unsigned char ch : payload) {
		char h[3];
		snprintf(h, sizeof(h), "%02x", ch);
		payload_hex += h;
	}
	std::map<std::string, long long> seen;
	static const std::regex comment(R"(^(\S+) at (\S+)$)");
	for (const auto &r : rows) {
		ASSERT_EQ(r.size(), 6u);
		std::smatch m;
		ASSERT_TRUE(std::regex_match(r[0], m, comment)) << r[0];
		EXPECT_TRUE(kernel_text_symbol(m[2])) << r[0];
		EXPECT_EQ(r[1], "lo");
		std::string proto = r[2] == "17" ? "udp" : r[2] == "6" ? "tcp" : r[2];
		EXPECT_EQ(proto == "udp" ? r[3] : r[4], std::to_string(port))
			<< "a drop not made here, or in the other namespace";
		if (m[1] == "NO_SOCKET" && proto == "udp")
			EXPECT_EQ(r[5], payload_hex) << "the datagram is not whole";
		seen[m[1].str() + " " + proto]++;
	}
	std::map<std::string, long long> expected;
	for (const auto &k : kinds)
		expected[std::string(k.reason) + " " + k.proto] += k.rise;
	EXPECT_EQ(seen, expected);
}

// A datagram the rule of an output chain drops has not reached a device:
// with -i any it is captured from its network header on, under the
// interface "-", and the expression judges it as raw IP.
TEST_F(DropNamespaces, SentFrameDroppedBeforeAnyDeviceIsRawIp)
{
	REQUIRE_PROGRAM("/usr/bin/tshark");
	uint16_t port = (uint16_t)(20000 + getpid() % 20000);
	const std::string nft = "/usr/sbin/nft", table = "pwdrop" + std::to_string(port);
	testutil::temp_dir dir;
	const std::string file = dir.path + "/sent.pcapng";
	testutil::pty_child tool;
	std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns,
					 testutil::tool_path("pktwatcher"), "--drops", "-i", "any",
					 "-w", file, "udp[8] = 0x68"};
	ASSERT_TRUE(testutil::start_pty(tool, argv) && pwrun::wait_ready(tool.pid, 30000))
		<< tool.err();
	long long kept;
	{
		netutil::in_netns in(ns);
		ASSERT_TRUE(in.ok);
		std::string why;
		ASSERT_TRUE(netutil::cmd({nft, "add", "table", "inet", table}, &why) &&
			    netutil::cmd({nft, "add", "chain", "inet", table, "out",
					  "{ type filter hook output priority 0; }"}, &why) &&
			    netutil::cmd({nft, "add", "rule", "inet", table, "out", "udp", "dport",
					  std::to_string(port), "counter", "drop"}, &why))
			<< why;
		send_marked(port, 4, 20, 0, 'h');
		kept = nft_dropped(ns, port);
		send_marked(port, 3, 20, 0, 'x');
	}
	ASSERT_GT(kept, 0) << "the rule dropped nothing";
	usleep(300 * 1000);
	ASSERT_EQ(pwrun::interrupt(tool), 0) << tool.err();

	std::vector<std::vector<std::string>> rows;
	std::string err;
	ASSERT_EQ(pcapread::tshark_fields(file, {"frame.interface_name", "frame.comment",
						 "udp.dstport", "udp.payload"},
					  rows, err), 0) << err;
	EXPECT_EQ((long long)rows.size(), kept);
	for (const auto &r : rows) {
		ASSERT_EQ(r.size(), 4u);
		EXPECT_EQ(r[0], "-");
		EXPECT_EQ(r[1].rfind("NETFILTER_DROP at ", 0), 0u) << r[1];
		EXPECT_EQ(r[2], std::to_string(port));
		EXPECT_EQ(r[3].substr(0, 2), "68") << r[3];
	}
}

// The same drops counted in the kernel and scraped by a real Prometheus:
// one series per reason and protocol, each equal to its counter's rise.
TEST_F(DropNamespaces, PrometheusScrapesTheCountsOfEachReason)
{
	uint16_t port = (uint16_t)(20000 + getpid() % 20000);
	// The tool and Prometheus live in the watched namespace: this thread
	// goes there, and what it starts goes with it.
	netutil::in_netns in(ns);
	ASSERT_TRUE(in.ok);
	const int metrics_port = prometheus_harness::free_port();
	testutil::pty_child tool;
	ASSERT_TRUE(testutil::start_pty(tool, {testutil::tool_path("pktwatcher"), "--drops", "-i",
					       "lo", "--metrics", std::to_string(metrics_port)},
					{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
	ASSERT_TRUE(tool.wait_for("Successfully started! Press Ctrl+C to stop.\n", 30000))
		<< tool.out << tool.err();
	// From here on: Prometheus's start knocks at its own port before it
	// listens, drops of this namespace as well.
	std::vector<long long> before;
	for (size_t i = 0; i < std::size(cases); i++)
		before.push_back(oracle(ns, cases[i], port + 2 * i));
	prometheus_harness::server prometheus;
	std::string why;
	ASSERT_TRUE(prometheus.start("127.0.0.1:" + std::to_string(metrics_port), &why)) << why;
	std::thread elsewhere([&] {
		netutil::in_netns there(other);
		for (size_t i = 0; i < std::size(cases); i++)
			if (there.ok)
				cases[i].make(port + 2 * i + 1);
	});
	// A port of each case's own: the rule drops what would find no socket.
	for (size_t i = 0; i < std::size(cases); i++)
		cases[i].make(port + 2 * i);
	elsewhere.join();

	std::vector<std::string> expected;
	for (size_t i = 0; i < std::size(cases); i++) {
		long long rise = oracle(ns, cases[i], port + 2 * i) - before[i];
		ASSERT_GT(rise, 0) << cases[i].field;
		std::string proto = cases[i].proto;
		for (auto &ch : proto)
			ch = (char)tolower(ch);
		expected.push_back("interface=lo protocol=" + proto + " reason=" + cases[i].reason +
				   " -> " + std::to_string(rise));
	}
	std::sort(expected.begin(), expected.end());
	std::vector<prometheus_harness::series> result;
	EXPECT_TRUE(prometheus.wait_for("pktwatcher_drops_total",
					[&](const std::vector<prometheus_harness::series> &r) {
						return prometheus_harness::by_labels(r) == expected;
					}, 30000, &result))
		<< testing::PrintToString(prometheus_harness::by_labels(result)) << " not "
		<< testing::PrintToString(expected);
	tool.sigint();
	EXPECT_EQ(tool.finish(20000), 0) << tool.err();
}

// A reason without a name and addresses around the symbols; then the line
// and the JSON object of a drop, with and without its time.
TEST(DropNames, ReasonsAndLocationsAsShown)
{
	drop_names n;
	n.reasons = {{2, "NOT_SPECIFIED"}, {3, "NO_SOCKET"}};
	n.symbols = {{0x1000, "ip_rcv"}, {0x1400, "__udp4_lib_rcv"}, {0x2000, "tcp_v4_rcv"}};
	const std::pair<__u32, const char *> reasons[] = {
		{3, "NO_SOCKET"}, {2, "NOT_SPECIFIED"}, {4, "reason 4"}, {0x30001, "reason 196609"}};
	for (const auto &r : reasons)
		EXPECT_EQ(drop_reason_text(&n, r.first), r.second) << r.first;
	const std::pair<__u64, const char *> places[] = {
		{0xfff, "0xfff"}, {0x1000, "ip_rcv"}, {0x13ff, "ip_rcv"}, {0x1400, "__udp4_lib_rcv"},
		{0x1fff, "__udp4_lib_rcv"}, {0x2000, "tcp_v4_rcv"}, {~0ull, "tcp_v4_rcv"}};
	for (const auto &p : places)
		EXPECT_EQ(drop_location_text(&n, p.first), p.second) << p.first;

	lean_packet rec = {};
	rec.family = PKT_FAMILY_IPV4;
	inet_pton(AF_INET, "10.0.0.5", rec.src);
	inet_pton(AF_INET, "10.0.0.2", rec.dst);
	rec.l4proto = 17;
	rec.sport = htons(4000);
	rec.dport = htons(53);
	rec.len = 30;
	const line_opts plain = {false, false, 0, false};
	print_packet f;
	fill_print_packet(&rec, "eth0", &plain, &f);
	f.has_drop = true;
	snprintf(f.reason, sizeof(f.reason), "NO_SOCKET");
	snprintf(f.location, sizeof(f.location), "__udp4_lib_rcv");
	char line[PACKET_LINE_MAX];
	int len = format_packet_line(&f, line, sizeof(line));
	EXPECT_EQ(std::string(line, len), "NO_SOCKET eth0 10.0.0.5:4000 > 10.0.0.2:53 > IP UDP\n");
	EXPECT_EQ(packet_json(&f),
		  R"({"if":"eth0","reason":"NO_SOCKET","location":"__udp4_lib_rcv","src":"10.0.0.5",)"
		  R"("sport":4000,"dst":"10.0.0.2","dport":53,"family":"ipv4","proto":"udp",)"
		  R"("proto_num":17,"len":30})");
	// The time first, then the reason, as -t puts it before the rest.
	const line_opts timed = {true, false, 0, false};
	rec.ts_ns = 1;
	fill_print_packet(&rec, "-", &timed, &f);
	f.has_drop = true;
	snprintf(f.reason, sizeof(f.reason), "reason 4");
	len = format_packet_line(&f, line, sizeof(line));
	std::string text(line, len);
	EXPECT_TRUE(std::regex_match(text, std::regex(
		R"(\d\d:\d\d:\d\d\.\d{6} reason 4 - 10\.0\.0\.5:4000 > 10\.0\.0\.2:53 > IP UDP\n)")))
		<< text;
}

// The names read from BTF are the tracepoint's own: its format file prints
// each reason by name.
TEST(DropReasonNames, MatchTheTracepointsFormat)
{
	REQUIRE_KERNEL();
	std::string format = testutil::read_file(testutil::tracing_dir() +
						 "/events/skb/kfree_skb/format");
	ASSERT_FALSE(format.empty());
	std::map<__u32, std::string> reasons;
	std::string why;
	ASSERT_TRUE(drop_reasons_read(reasons, why)) << why;

	static const std::regex pair(R"(\{ (\d+), \"([A-Z0-9_]+)\" \})");
	int compared = 0;
	for (auto it = std::sregex_iterator(format.begin(), format.end(), pair);
	     it != std::sregex_iterator(); ++it, ++compared) {
		__u32 n = std::stoul((*it)[1]);
		ASSERT_TRUE(reasons.count(n)) << n;
		EXPECT_EQ(reasons[n], (*it)[2].str()) << n;
	}
	EXPECT_GT(compared, 20);
}

} // namespace
