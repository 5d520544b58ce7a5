// pktwatcher with filter expressions, tcpdump as the oracle: one set of mixed
// traffic through the test's veth pair is captured once unfiltered and, at
// the same time, once per expression of a table; for each expression the
// filtered capture holds byte for byte the frames `tcpdump -r` keeps of the
// unfiltered one. -d prints what tcpdump -d prints; refused expressions and
// files end the run with status 64 and one line, nothing loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "bpf_objects.h"
#include "frames.h"
#include "mixed_frames.h"
#include "pcap_read.h"
#include "pktwatcher_runner.h"

using netutil::bytes;

namespace {

const std::string TOOL = std::string(TOOLS_DIR) + "/pktwatcher";

using pktwatcher_filter = pwrun::fixture;

// The records of path, or a failure.
std::vector<bytes> frames_of(const std::string &path)
{
	pcapread::file f;
	std::string why;
	std::vector<bytes> out;
	EXPECT_TRUE(pcapread::read(path, f, why)) << why;
	for (const auto &r : f.records)
		out.push_back(r.data);
	return out;
}

TEST_F(pktwatcher_filter, CaptureKeepsWhatTcpdumpKeeps)
{
	std::string why;
	ASSERT_TRUE(frames::jumbo_mtu(w, why)) << why;
	const std::vector<std::string> table = {
		"host 10.77.0.1",
		"src host 10.77.0.7",
		"dst host 10.77.0.5",
		"net 192.168.0.0/16",
		"src net 10.77.0.0/24 and dst net 10.77.0.0/24",
		"port 53",
		"tcp port 443",
		"udp dst port 2001",
		"portrange 1000-2000",
		"tcp",
		"udp",
		"icmp",
		"icmp6",
		"ip6",
		"ip",
		"arp",
		"tcp[tcpflags] & tcp-syn != 0",
		"tcp[tcpflags] & (tcp-fin|tcp-rst) != 0",
		"tcp[tcpflags] == tcp-syn|tcp-ack",
		"len > 1000",
		"less 64",
		"ip[8] < 64",
		"ip[6:2] & 0x1fff != 0",
		"ip[6:2] & 0x2000 != 0",
		"vlan",
		"vlan and udp port 53",
		"ether host 02:70:78:00:0a:01",
		"ether broadcast",
		"not ip",
		"not (tcp or udp)",
		"(udp or icmp) and not host 192.168.3.4",
		"ip6 and tcp port 443",
		"udp[8:4] = 0x0d1a2734",
		"ether[5000] > 100",
		"ether[4000] & 3 = 1 or ether[700] & 3 = 2",
		"ether[150:2] > 0x8000",
	};
	testutil::temp_dir dir;
	std::string all_path = dir.path + "/all.pcap";
	testutil::pty_child all;
	// The frames B's end receives (-w alone would add what B answers).
	ASSERT_TRUE(start(all, {"-w", all_path, "-Q", "in", "-i", w.veth_b}, pwrun::LEAN_START))
		<< all.err();
	std::vector<std::unique_ptr<testutil::pty_child>> runs;
	for (size_t i = 0; i < table.size(); i++) {
		runs.push_back(std::make_unique<testutil::pty_child>());
		ASSERT_TRUE(start(*runs.back(), {"-w", dir.path + "/" + std::to_string(i) + ".pcap",
						 "-Q", "in", "-i", w.veth_b, table[i]},
				  pwrun::LEAN_START))
			<< table[i] << ": " << runs.back()->err();
	}
	size_t n_ipv4;
	std::vector<bytes> sent = mixed::ethernet_frames(w, mixed::ip_packets(&n_ipv4));
	for (const bytes &f : sent)
		ASSERT_TRUE(w.send_frame(w.veth_a, f));
	usleep(300000);
	EXPECT_EQ(pwrun::interrupt(all), 0) << all.err();
	for (auto &r : runs)
		EXPECT_EQ(pwrun::interrupt(*r), 0) << r->err();
	ASSERT_EQ(frames_of(all_path), sent);

	for (size_t i = 0; i < table.size(); i++) {
		SCOPED_TRACE(table[i]);
		std::string want_path = dir.path + "/want" + std::to_string(i) + ".pcap";
		auto r = testutil::run({"/usr/bin/tcpdump", "-r", all_path, "-w", want_path, table[i]});
		ASSERT_EQ(r.status, 0) << r.err;
		std::vector<bytes> want = frames_of(want_path),
				   got = frames_of(dir.path + "/" + std::to_string(i) + ".pcap");
		EXPECT_EQ(got.size(), want.size());
		EXPECT_TRUE(got == want);
	}
}

// Whether the lean probe reports frame as an IP packet: IPv4 or IPv6 by its
// EtherType, with the addresses inside the frame.
bool reported_as_ip(const bytes &frame)
{
	if (frame.size() < 14)
		return false;
	unsigned type = frame[12] << 8 | frame[13];
	return (type == 0x0800 && frame.size() >= 14 + 20) ||
	       (type == 0x86dd && frame.size() >= 14 + 40);
}

// The sum of the pktwatcher_packets_total samples of a text file.
long long packets_in(const std::string &path)
{
	long long sum = 0;
	for (const std::string &l : testutil::split_lines(testutil::read_file(path)))
		if (l.rfind("pktwatcher_packets_total{", 0) == 0)
			sum += std::stoll(l.substr(l.rfind(' ') + 1));
	return sum;
}

// The same traffic and the same verdicts through every other output: the
// lines show (and the counters count) exactly the IP packets among the
// frames tcpdump keeps, and the transmit side of A's end keeps, byte for
// byte, the frames tcpdump keeps of what B's end received.
TEST_F(pktwatcher_filter, LinesCountersAndTheTransmitSideAgree)
{
	std::string why;
	ASSERT_TRUE(frames::jumbo_mtu(w, why)) << why;
	const std::vector<std::string> table = {
		"tcp port 443", "udp", "host 10.77.0.1 and not icmp", "ip[8] < 64 and ip6 or icmp",
		"len > 1000", "arp or tcp[tcpflags] & tcp-rst != 0",
	};
	testutil::temp_dir dir;
	std::string all_path = dir.path + "/all.pcap";
	testutil::pty_child all;
	// What B's end receives, as the lines and counters see it.
	ASSERT_TRUE(start(all, {"-w", all_path, "-Q", "in", "-i", w.veth_b}, pwrun::LEAN_START))
		<< all.err();
	struct runs {
		testutil::pty_child lines, counts, out;
		std::string prom, out_path;
	};
	std::vector<std::unique_ptr<runs>> r;
	for (size_t i = 0; i < table.size(); i++) {
		r.push_back(std::make_unique<runs>());
		runs &x = *r.back();
		x.prom = dir.path + "/" + std::to_string(i) + ".prom";
		x.out_path = dir.path + "/out" + std::to_string(i) + ".pcap";
		ASSERT_TRUE(start(x.lines, {"-q", "-6", "-i", w.veth_b, table[i]}, pwrun::LEAN_START))
			<< x.lines.err();
		ASSERT_TRUE(start(x.counts, {"--textfile", x.prom, "-6", "-i", w.veth_b, table[i]},
				  pwrun::LEAN_START))
			<< x.counts.err();
		ASSERT_TRUE(start(x.out, {"-w", x.out_path, "-Q", "out", "-i", w.veth_a, table[i]},
				  pwrun::LEAN_START, w.ns_a))
			<< x.out.err();
	}
	size_t n_ipv4;
	std::vector<bytes> sent = mixed::ethernet_frames(w, mixed::ip_packets(&n_ipv4));
	for (const bytes &f : sent)
		ASSERT_TRUE(w.send_frame(w.veth_a, f));
	usleep(300000);
	EXPECT_EQ(pwrun::interrupt(all), 0) << all.err();
	for (auto &x : r)
		for (testutil::pty_child *c : {&x->lines, &x->counts, &x->out})
			EXPECT_EQ(pwrun::interrupt(*c), 0) << c->err();
	ASSERT_EQ(frames_of(all_path), sent);

	for (size_t i = 0; i < table.size(); i++) {
		SCOPED_TRACE(table[i]);
		std::string want_path = dir.path + "/want" + std::to_string(i) + ".pcap";
		auto t = testutil::run({"/usr/bin/tcpdump", "-r", all_path, "-w", want_path, table[i]});
		ASSERT_EQ(t.status, 0) << t.err;
		std::vector<bytes> want = frames_of(want_path);
		size_t ip = 0;
		for (const bytes &f : want)
			ip += reported_as_ip(f);
		EXPECT_EQ(pwrun::records_of(r[i]->lines.out, pwrun::LEAN_START).size(), ip);
		EXPECT_EQ(packets_in(r[i]->prom), (long long)ip);
		EXPECT_TRUE(frames_of(r[i]->out_path) == want);
	}
}

// With -i any each frame is judged as tcpdump judges it on its own device:
// Ethernet frames of the veth end by the Ethernet program, packets of the tun
// device by the raw-IP one (an expression about Ethernet addresses matches
// none of them). A filtered -c run ends by itself. Nothing is left in the
// kernel.
TEST_F(pktwatcher_filter, AnyJudgesEachDeviceByItsLinkType)
{
	std::string why;
	ASSERT_TRUE(frames::jumbo_mtu(w, why)) << why;
	const size_t SLL2_HEADER = 20, ETHER_HEADER = 14;
	const std::vector<std::string> table = {
		"ether host 02:70:78:00:0a:01", "host 10.77.0.1", "udp", "ip[8] < 64 or tcp port 443",
	};
	bpf_objects::mark before = bpf_objects::now();
	testutil::temp_dir dir;
	std::string eth_path = dir.path + "/eth.pcap", tun_path = dir.path + "/tun.pcap";
	testutil::pty_child eth, tun, counted;
	ASSERT_TRUE(start(eth, {"-w", eth_path, "-i", w.veth_b}, pwrun::LEAN_START)) << eth.err();
	ASSERT_TRUE(start(tun, {"-w", tun_path, "-i", w.tun}, pwrun::LEAN_START)) << tun.err();
	ASSERT_TRUE(start(counted, {"-q", "-c", "2", "-i", w.veth_b, "udp"}, pwrun::LEAN_START))
		<< counted.err();
	std::vector<std::unique_ptr<testutil::pty_child>> runs;
	for (size_t i = 0; i < table.size(); i++) {
		runs.push_back(std::make_unique<testutil::pty_child>());
		ASSERT_TRUE(start(*runs.back(), {"-w", dir.path + "/" + std::to_string(i) + ".pcap",
						 "-i", "any", table[i]},
				  pwrun::LEAN_START))
			<< runs.back()->err();
	}
	size_t n_ipv4;
	std::vector<bytes> ips = mixed::ip_packets(&n_ipv4);
	for (const bytes &f : mixed::ethernet_frames(w, ips))
		ASSERT_TRUE(w.send_frame(w.veth_a, f));
	for (size_t i = 0; i < n_ipv4; i++)
		ASSERT_TRUE(w.write_tun(ips[i]));
	usleep(300000);
	EXPECT_EQ(counted.finish(10000), 0) << counted.err();
	std::vector<std::string> lines = pwrun::records_of(counted.out, pwrun::LEAN_START);
	ASSERT_EQ(lines.size(), 2u) << counted.out;
	for (const std::string &l : lines)
		EXPECT_NE(l.find("> IP UDP"), std::string::npos) << l;
	for (testutil::pty_child *c : {&eth, &tun})
		EXPECT_EQ(pwrun::interrupt(*c), 0) << c->err();
	for (auto &r : runs)
		EXPECT_EQ(pwrun::interrupt(*r), 0) << r->err();

	for (size_t i = 0; i < table.size(); i++) {
		SCOPED_TRACE(table[i]);
		std::vector<bytes> want;
		for (const std::string *path : {&eth_path, &tun_path}) {
			std::string kept = *path + std::to_string(i);
			// tcpdump refuses an expression its link type cannot have:
			// then it keeps nothing there.
			auto t = testutil::run({"/usr/bin/tcpdump", "-r", *path, "-w", kept, table[i]});
			if (t.status != 0)
				continue;
			for (const bytes &f : frames_of(kept))
				want.push_back(path == &eth_path ? bytes(f.begin() + ETHER_HEADER, f.end()) : f);
		}
		std::vector<bytes> got;
		for (const bytes &f : frames_of(dir.path + "/" + std::to_string(i) + ".pcap")) {
			ASSERT_GT(f.size(), SLL2_HEADER);
			got.emplace_back(f.begin() + SLL2_HEADER, f.end());
		}
		std::sort(want.begin(), want.end());
		std::sort(got.begin(), got.end());
		EXPECT_EQ(got.size(), want.size());
		EXPECT_TRUE(got == want);
	}
	EXPECT_EQ(bpf_objects::left_behind(before, {"capture_in", "capture_out", "netif_receive_skb"}),
		  std::vector<std::string>{});
}

// -d against tcpdump -d, for Ethernet and for a tun device (raw IP).
TEST_F(pktwatcher_filter, DumpIsTcpdumps)
{
	for (const char *expr : {"tcp port 443 and host 10.1.2.3", "udp portrange 1000-2000",
				 "ip[8] < 64 or icmp"}) {
		SCOPED_TRACE(expr);
		auto ours = testutil::run({TOOL, "-d", expr});
		auto theirs = testutil::run({"/usr/bin/tcpdump", "-y", "EN10MB", "-d", expr});
		EXPECT_EQ(ours.status, 0) << ours.err;
		EXPECT_EQ(ours.out, theirs.out);
		auto raw = testutil::run({"/usr/sbin/ip", "netns", "exec", w.ns_b, TOOL, "-d", "-i",
					  w.tun, expr});
		auto raw_theirs = testutil::run({"/usr/bin/tcpdump", "-y", "RAW", "-d", expr});
		EXPECT_EQ(raw.status, 0) << raw.err;
		EXPECT_EQ(raw.out, "IF: " + w.tun + "  Index: " + std::to_string(w.index_tun) +
					   "\n" + raw_theirs.out);
	}
}

// What is refused: status 64 and the one line saying why, in every mode.
TEST_F(pktwatcher_filter, RefusedExpressionsAndFiles)
{
	testutil::temp_dir dir;
	struct refusal {
		std::vector<std::string> args;
		std::string line;
	} table[] = {
		{{"tcp port"}, "invalid filter: can't parse filter expression: syntax error"},
		{{"udp and tcp"}, "invalid filter: expression rejects all packets"},
		{{"-q", "ip6 protochain 6"}, "invalid filter: protochain's loop cannot run in the kernel"},
		{{"--metrics", "9", "host"}, "invalid filter: can't parse filter expression: syntax error"},
		{{"-F", dir.path + "/none"}, "cannot read " + dir.path + "/none: No such file or directory"},
		{{"-F", dir.path}, "cannot read " + dir.path + ": Is a directory"},
	};
	for (const refusal &t : table) {
		std::vector<std::string> argv = {TOOL, "-w", dir.path + "/x.pcap", "-i", "lo"};
		if (t.args[0] == "-q" || t.args[0] == "--metrics")
			argv = {TOOL, "-i", "lo"};
		argv.insert(argv.end(), t.args.begin(), t.args.end());
		SCOPED_TRACE(t.line);
		auto r = testutil::run(argv);
		EXPECT_EQ(r.status, 64);
		EXPECT_EQ(testutil::split_lines(r.err).at(0), t.line);
		EXPECT_NE(access((dir.path + "/x.pcap").c_str(), F_OK), 0);
	}
}

} // namespace
