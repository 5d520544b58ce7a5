// pktwatcher's capture files (-w, -s) and directions (-Q) through the tool
// itself, in the test's own namespaces with real frames: every file is read
// back with libpcap and tcpdump -r; -w - feeds tcpdump -r - through a pipe; a
// ping exchange gives per direction the packets tcpdump -Q gives on the same
// device, with the direction on every line; every way a file cannot be
// written ends the run as it should.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>
#include <pcap/pcap.h>

#include "bpf_objects.h"
#include "frames.h"
#include "packet_line.h"
#include "pcap_read.h"
#include "pktwatcher_format.h"
#include "pktwatcher_runner.h"
#include "privileges.h"
#include "tcpdump_peer.h"
#include "vlan_tag.h"

using netutil::bytes;

namespace {

const uint32_t SNAPLEN_DEFAULT = 262144;
// As libpcap names the link types of a file (LINKTYPE_RAW, 101, is DLT_RAW).
const int LINKTYPE_ETHERNET = DLT_EN10MB, LINKTYPE_RAW = DLT_RAW, LINKTYPE_LINUX_SLL2 = DLT_LINUX_SLL2;
const uint8_t PACKET_OUTGOING = 4;
const size_t SLL2_HEADER = 20, ETHER_HEADER = 14;

using testutil::realtime_ns;

bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

class pktwatcher_write : public pwrun::fixture {
protected:
	// The tool with args in namespace ns, its start line on stderr (with
	// -w - and -j, stdout carries the packets).
	bool start_err(testutil::pty_child &c, const std::vector<std::string> &args,
		       const std::string &ns)
	{
		std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns,
						 testutil::tool_path("pktwatcher")};
		argv.insert(argv.end(), args.begin(), args.end());
		if (!testutil::start_pty(c, argv, {"TZ=UTC0", "PATH=/usr/sbin:/usr/bin"}))
			return false;
		for (int i = 0; i < 3000 && c.err().find(pwrun::LEAN_START) == std::string::npos; i++)
			usleep(10 * 1000);
		return c.err().find(pwrun::LEAN_START) != std::string::npos;
	}

	// The tool run to its end without a stop signal.
	testutil::run_result run_in_b(const std::vector<std::string> &args)
	{
		std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", w.ns_b,
						 testutil::tool_path("pktwatcher")};
		argv.insert(argv.end(), args.begin(), args.end());
		return testutil::run(argv);
	}
};

std::string summary(size_t captured)
{
	return std::to_string(captured) + " packets captured, 0 lost\n";
}

// Frames of every kind through a packet socket out of A to addresses nobody
// answers, the large ones of a 9000-byte MTU (more than a page) too: the file
// written at B's end with -w and that of A's end with -Q out hold each frame
// byte for byte with its full length and time of capture; -s 100 keeps 100
// bytes of each and the full length; tcpdump -r lists every frame.
TEST_F(pktwatcher_write, FramesOfEveryKindComeBackByteForByte)
{
	std::string why;
	ASSERT_TRUE(frames::jumbo_mtu(w, why)) << why;
	const std::vector<bytes> sent = frames::every_kind(w);
	const char *const listed[] = {"IP 10.77.0.1.1000 > 10.77.0.5.2000: UDP", "IP6 ", "ARP, Request",
				      "IP 10.77.0.1.1000 > 10.77.0.5.2001: UDP"};
	for (uint32_t snaplen : {SNAPLEN_DEFAULT, 100u}) {
		SCOPED_TRACE(snaplen);
		testutil::temp_dir dir;
		std::string in_path = dir.path + "/in.pcap", out_path = dir.path + "/out.pcap";
		std::vector<std::string> in_args = {"-w", in_path, "-i", w.veth_b},
					 out_args = {"-w", out_path, "-Q", "out", "-i", w.veth_a};
		if (snaplen != SNAPLEN_DEFAULT)
			for (auto *args : {&in_args, &out_args})
				args->insert(args->end(), {"-s", std::to_string(snaplen)});
		testutil::pty_child in, out;
		ASSERT_TRUE(start(in, in_args, pwrun::LEAN_START)) << in.err();
		ASSERT_TRUE(start(out, out_args, pwrun::LEAN_START, w.ns_a)) << out.err();
		long long before = realtime_ns();
		long long after;
		{
			netutil::pin_cpu pin;
			for (const bytes &f : sent)
				ASSERT_TRUE(w.send_frame(w.veth_a, f));
			after = realtime_ns();
			// The tool takes at its stop what the probe has seen.
			ASSERT_TRUE(w.wait_received_in_b());
		}
		EXPECT_EQ(pwrun::interrupt(in), 0) << in.err();
		EXPECT_EQ(pwrun::interrupt(out), 0) << out.err();

		for (const std::string *path : {&in_path, &out_path}) {
			SCOPED_TRACE(*path);
			const testutil::pty_child &tool = path == &in_path ? in : out;
			EXPECT_NE(tool.err().find(summary(sent.size())), std::string::npos) << tool.err();
			pcapread::file file;
			ASSERT_TRUE(pcapread::read(*path, file, why)) << why;
			EXPECT_EQ(file.link_type, LINKTYPE_ETHERNET);
			EXPECT_EQ(file.snaplen, (int)snaplen);
			ASSERT_EQ(file.records.size(), sent.size());
			for (size_t i = 0; i < sent.size(); i++) {
				const pcapread::record &r = file.records[i];
				bytes want(sent[i].begin(),
					   sent[i].begin() + std::min<size_t>(sent[i].size(), snaplen));
				EXPECT_EQ(r.data, want) << i;
				EXPECT_EQ(r.caplen, want.size()) << i;
				EXPECT_EQ(r.len, sent[i].size()) << i;
				EXPECT_GE(r.ts_ns, before - 1000000) << i;
				EXPECT_LE(r.ts_ns, after + 1000000) << i;
			}
			std::vector<std::string> lines;
			std::string err;
			EXPECT_EQ(pcapread::tcpdump_lines(*path, {}, lines, err), 0) << err;
			ASSERT_EQ(lines.size(), sent.size()) << err;
			for (size_t i = 0; i < sent.size(); i++)
				EXPECT_NE(lines[i].find(listed[i]), std::string::npos) << lines[i];
		}
	}
}

// Packets written to the tun device arrive without a link-layer header: the
// file is raw IP, each record the packet itself.
TEST_F(pktwatcher_write, TunPacketsAreRawIp)
{
	std::string why;
	testutil::temp_dir dir;
	std::string path = dir.path + "/tun.pcap";
	testutil::pty_child c;
	ASSERT_TRUE(start(c, {"-w", path, "-i", w.tun}, pwrun::LEAN_START)) << c.err();
	const std::vector<bytes> sent = {netutil::ipv4("10.78.0.1", "10.78.0.2", netutil::udp(5000, 6000)),
					 netutil::ipv6_udp(5001, 6001)};
	// A tun device hands each write to the receive path before the
	// write returns: the probe has seen them all.
	for (const bytes &p : sent)
		ASSERT_TRUE(w.write_tun(p));
	EXPECT_EQ(pwrun::interrupt(c), 0) << c.err();
	EXPECT_NE(c.err().find(summary(sent.size())), std::string::npos) << c.err();
	pcapread::file file;
	ASSERT_TRUE(pcapread::read(path, file, why)) << why;
	EXPECT_EQ(file.link_type, LINKTYPE_RAW);
	ASSERT_EQ(file.records.size(), sent.size());
	for (size_t i = 0; i < sent.size(); i++) {
		EXPECT_EQ(file.records[i].data, sent[i]) << i;
		EXPECT_EQ(file.records[i].len, sent[i].size()) << i;
	}
	std::vector<std::string> lines;
	std::string err;
	EXPECT_EQ(pcapread::tcpdump_lines(path, {}, lines, err), 0) << err;
	ASSERT_EQ(lines.size(), 2u) << err;
	EXPECT_NE(lines[0].find("IP 10.78.0.1.5000 > 10.78.0.2.6000: UDP"), std::string::npos) << lines[0];
	EXPECT_NE(lines[1].find("IP6 "), std::string::npos) << lines[1];
}

// -w - through a pipe into tcpdump -r -: tcpdump lists the frames while the
// tool runs, and both end when -c has been reached.
TEST_F(pktwatcher_write, StdoutFeedsTcpdumpThroughAPipe)
{
	testutil::pty_child c;
	std::string command = "/usr/sbin/ip netns exec " + w.ns_b + " " +
			      testutil::tool_path("pktwatcher") + " -w - -c 3 -i " + w.veth_b +
			      " | /usr/bin/tcpdump -nn -r -";
	ASSERT_TRUE(testutil::start_pty(c, {"/bin/sh", "-c", command}));
	for (int i = 0; i < 3000 && c.err().find(pwrun::LEAN_START) == std::string::npos; i++)
		usleep(10 * 1000);
	ASSERT_NE(c.err().find(pwrun::LEAN_START), std::string::npos) << c.err();
	// To an address nobody has, so that B answers nothing. The first is
	// seen by tcpdump before the next is sent.
	auto frame = [&](uint16_t port) {
		return netutil::ether(w.mac_b, w.mac_a, 0x0800,
				      netutil::ipv4("10.77.0.1", "10.77.0.5", netutil::udp(port, 2000)));
	};
	ASSERT_TRUE(w.send_frame(w.veth_a, frame(1100)));
	EXPECT_TRUE(c.wait_for("1100 > 10.77.0.5.2000: UDP", 5000)) << c.out << c.err();
	for (uint16_t port : {1101, 1102, 1103})
		ASSERT_TRUE(w.send_frame(w.veth_a, frame(port)));
	EXPECT_EQ(c.finish(10000), 0) << c.err();
	std::vector<std::string> lines = testutil::split_lines(c.out);
	ASSERT_EQ(lines.size(), 3u) << c.out;
	for (int i = 0; i < 3; i++)
		EXPECT_NE(lines[i].find("IP 10.77.0.1.110" + std::to_string(i) + " > 10.77.0.5.2000: UDP"),
			  std::string::npos)
			<< lines[i];
	EXPECT_NE(c.err().find(summary(3)), std::string::npos) << c.err();
	EXPECT_NE(c.err().find("reading from file -, link-type EN10MB"), std::string::npos) << c.err();
}

// A ping exchange from A, watched on A's end by tcpdump -Q in|out|inout and
// by the tool: the lines of -Q in and -Q out (today's form) and those of
// -Q inout (each with its direction, text and JSON) count the IPv4 packets
// tcpdump saw per direction; the pcap file of -w alone holds, in the
// device's Ethernet link type, every frame of tcpdump's file of both, and
// the pcapng file of -Q inout each frame with its direction. The filters,
// -c, -t and -i any apply to sent packets too.
TEST_F(pktwatcher_write, PingDirectionsMatchTcpdump)
{
	std::string why;
	testutil::temp_dir dir;
	const char *const dirs[] = {"in", "out", "inout"};
	testutil::pty_child dumps[3];
	for (int d = 0; d < 3; d++)
		ASSERT_TRUE(tcpdump_peer::start(dumps[d], w.ns_a, w.veth_a, dirs[d],
						dir.path + "/" + dirs[d] + ".pcap"))
			<< dumps[d].err();
	testutil::pty_child lines[3], json, file, ng, some, none;
	for (int d = 0; d < 3; d++)
		ASSERT_TRUE(start(lines[d], {"-Q", dirs[d], "-i", w.veth_a}, pwrun::LEAN_START, w.ns_a))
			<< lines[d].err();
	ASSERT_TRUE(start_err(json, {"-j", "-Q", "inout", "-i", w.veth_a}, w.ns_a)) << json.err();
	std::string both_path = dir.path + "/both.pcap";
	ASSERT_TRUE(start(file, {"-w", both_path, "-i", w.veth_a}, pwrun::LEAN_START, w.ns_a))
		<< file.err();
	std::string ng_path = dir.path + "/both.pcapng";
	ASSERT_TRUE(start(ng, {"-w", ng_path, "-Q", "inout", "-i", w.veth_a}, pwrun::LEAN_START, w.ns_a))
		<< ng.err();
	ASSERT_TRUE(start(some, {"-Q", "out", "-t", "-i", "any", "--proto", "icmp", "-c", "2"},
			  pwrun::LEAN_START, w.ns_a))
		<< some.err();
	ASSERT_TRUE(start(none, {"-Q", "inout", "--proto", "udp", "-i", w.veth_a}, pwrun::LEAN_START,
			  w.ns_a))
		<< none.err();

	// Every reply has come back: each frame of the exchange has passed the
	// probes, which the tools drain at their stop. tcpdump stops first, so
	// that each tool has seen at least what it saw.
	ASSERT_TRUE(tcpdump_peer::ping(w.ns_a, w.addr_b, 4));
	for (auto &t : dumps)
		tcpdump_peer::stop(t);
	for (auto *t : {&lines[0], &lines[1], &lines[2], &json, &file, &ng, &none})
		EXPECT_EQ(pwrun::interrupt(*t), 0) << t->err();
	EXPECT_EQ(some.finish(10000), 0) << some.err();

	// tcpdump's frames of each direction, and the IPv4 ones among them.
	std::vector<bytes> theirs[3];
	size_t ipv4[3] = {};
	for (int d = 0; d < 3; d++) {
		pcapread::file f;
		ASSERT_TRUE(pcapread::read(dir.path + "/" + dirs[d] + ".pcap", f, why)) << why;
		for (const auto &r : f.records) {
			theirs[d].push_back(r.data);
			ipv4[d] += r.data.size() > ETHER_HEADER && r.data[12] == 0x08 && r.data[13] == 0x00;
		}
	}
	ASSERT_GE(ipv4[0], 4u);
	ASSERT_GE(ipv4[1], 4u);
	ASSERT_EQ(ipv4[2], ipv4[0] + ipv4[1]);

	const std::string request = std::string(w.addr_a) + ":0 > " + w.addr_b + ":0 > IP PROTO:1";
	const std::string reply = std::string(w.addr_b) + ":0 > " + w.addr_a + ":0 > IP PROTO:1";
	std::vector<std::string> got[3];
	for (int d = 0; d < 3; d++)
		got[d] = pwrun::records_of(lines[d].out, pwrun::LEAN_START);
	EXPECT_EQ(got[0], std::vector<std::string>(ipv4[0], reply));
	EXPECT_EQ(got[1], std::vector<std::string>(ipv4[1], request));
	size_t in_lines = 0, out_lines = 0;
	for (const auto &l : got[2]) {
		EXPECT_TRUE(l == "in " + reply || l == "out " + request) << l;
		in_lines += l.rfind("in ", 0) == 0;
		out_lines += l.rfind("out ", 0) == 0;
	}
	EXPECT_EQ(in_lines, ipv4[0]);
	EXPECT_EQ(out_lines, ipv4[1]);
	EXPECT_NE(lines[2].err().find(summary(ipv4[2])), std::string::npos) << lines[2].err();

	size_t objects = 0;
	for (const auto &l : testutil::split_lines(json.out)) {
		// In the order the object has its members.
		auto j = nlohmann::ordered_json::parse(l, nullptr, false);
		ASSERT_TRUE(j.is_object()) << l;
		ASSERT_TRUE(j.contains("dir")) << l;
		EXPECT_EQ(j["dir"], j["src"] == w.addr_a ? "out" : "in") << l;
		EXPECT_EQ(j.begin().key(), "dir") << l;
		objects++;
	}
	EXPECT_EQ(objects, ipv4[2]);

	// -Q out -i any -t --proto icmp -c 2: the first two requests, timed,
	// named by their device.
	std::vector<std::string> timed = pwrun::records_of(some.out, pwrun::LEAN_START);
	ASSERT_EQ(timed.size(), 2u) << some.out;
	for (const auto &l : timed) {
		print_packet f;
		std::string tod;
		ASSERT_TRUE(parse_packet_line(l, true, true, &f, &tod)) << l;
		EXPECT_EQ(l.substr(tod.size() + 1), w.veth_a + " " + request);
	}
	EXPECT_TRUE(pwrun::records_of(none.out, pwrun::LEAN_START).empty()) << none.out;

	// The file of -w alone: both directions in the device's own link
	// type, tcpdump's frames of both byte for byte.
	pcapread::file both;
	ASSERT_TRUE(pcapread::read(both_path, both, why)) << why;
	EXPECT_EQ(both.link_type, LINKTYPE_ETHERNET);
	std::vector<bytes> ours, frames_both = theirs[2];
	for (const auto &r : both.records)
		ours.push_back(r.data);
	std::sort(ours.begin(), ours.end());
	std::sort(frames_both.begin(), frames_both.end());
	EXPECT_EQ(ours, frames_both);
	EXPECT_NE(file.err().find(summary(both.records.size())), std::string::npos) << file.err();
	std::vector<std::string> listed;
	std::string err;
	EXPECT_EQ(pcapread::tcpdump_lines(both_path, {}, listed, err), 0) << err;
	EXPECT_EQ(listed.size(), theirs[2].size()) << err;

	// The pcapng file of both directions keeps the Ethernet frames, each
	// with its direction as tshark reads it: tcpdump's frames of each.
	pcapread::file ngf;
	ASSERT_TRUE(pcapread::read(ng_path, ngf, why)) << why;
	EXPECT_EQ(ngf.link_type, LINKTYPE_ETHERNET);
	std::vector<std::vector<std::string>> rows;
	ASSERT_EQ(pcapread::tshark_fields(ng_path, {"frame.interface_name", "frame.packet_flags_direction"},
					  rows, err),
		  0)
		<< err;
	ASSERT_EQ(rows.size(), ngf.records.size());
	std::vector<bytes> ng_ours[2];
	for (size_t i = 0; i < rows.size(); i++) {
		ASSERT_EQ(rows[i].size(), 2u);
		EXPECT_EQ(rows[i][0], w.veth_a);
		ASSERT_TRUE(rows[i][1] == "0x00000001" || rows[i][1] == "0x00000002") << rows[i][1];
		ng_ours[rows[i][1] == "0x00000002"].push_back(ngf.records[i].data);
	}
	for (int d = 0; d < 2; d++) {
		SCOPED_TRACE(std::string("pcapng ") + dirs[d]);
		std::sort(ng_ours[d].begin(), ng_ours[d].end());
		std::vector<bytes> frames = theirs[d];
		std::sort(frames.begin(), frames.end());
		EXPECT_EQ(ng_ours[d], frames);
	}
	EXPECT_NE(ng.err().find(summary(rows.size())), std::string::npos) << ng.err();
}

// Both directions on the loopback device (-Q inout, and -w alone): every
// packet goes out and comes back in on it, and tcpdump (libpcap) keeps only
// the incoming copy. The lines and the file hold each packet once, as
// tcpdump's file does, in its Ethernet link type.
TEST_F(pktwatcher_write, LoopbackInoutHoldsEachPacketOnceAsTcpdump)
{
	std::string why;
	testutil::temp_dir dir;
	ASSERT_TRUE(netutil::cmd({"/usr/sbin/ip", "-n", w.ns_a, "link", "set", "lo", "up"}, &why)) << why;
	testutil::pty_child dump, lines, file;
	const std::string theirs_path = dir.path + "/lo.pcap", ours_path = dir.path + "/ours.pcap";
	ASSERT_TRUE(tcpdump_peer::start(dump, w.ns_a, "lo", "inout", theirs_path)) << dump.err();
	ASSERT_TRUE(start(lines, {"-Q", "inout", "-i", "lo"}, pwrun::LEAN_START, w.ns_a)) << lines.err();
	ASSERT_TRUE(start(file, {"-w", ours_path, "-i", "lo"}, pwrun::LEAN_START, w.ns_a)) << file.err();

	// Every reply has come back; tcpdump stops first.
	ASSERT_TRUE(tcpdump_peer::ping(w.ns_a, "127.0.0.1", 3));
	tcpdump_peer::stop(dump);
	EXPECT_EQ(pwrun::interrupt(lines), 0) << lines.err();
	EXPECT_EQ(pwrun::interrupt(file), 0) << file.err();

	pcapread::file theirs, ours;
	ASSERT_TRUE(pcapread::read(theirs_path, theirs, why)) << why;
	ASSERT_TRUE(pcapread::read(ours_path, ours, why)) << why;
	EXPECT_EQ(ours.link_type, LINKTYPE_ETHERNET);
	std::vector<bytes> packets, got;
	for (const auto &r : theirs.records)
		if (r.data.size() > ETHER_HEADER && r.data[12] == 0x08 && r.data[13] == 0x00)
			packets.push_back(r.data);
	ASSERT_EQ(packets.size(), 6u) << "three requests and their replies";
	for (const auto &r : ours.records)
		got.push_back(r.data);
	std::sort(packets.begin(), packets.end());
	std::sort(got.begin(), got.end());
	EXPECT_TRUE(got == packets) << got.size() << " frames in the file, tcpdump's " << packets.size();

	std::vector<std::string> shown = pwrun::records_of(lines.out, pwrun::LEAN_START);
	EXPECT_EQ(shown.size(), packets.size()) << lines.out;
	for (const auto &l : shown)
		EXPECT_EQ(l.rfind("in 127.0.0.1:0 > 127.0.0.1:0 > IP PROTO:1", 0), 0u) << l;
}

// A VLAN device on each end of the veth pair: the veth carries the 802.1Q
// tag outside the frame's bytes (tx-vlan offload), in both directions. The
// files of -Q in and -Q out hold the tagged frames byte for byte as tcpdump's
// (the tag after the two addresses, four bytes longer).
TEST_F(pktwatcher_write, OffloadedVlanTagsAreInTheFrameAsTcpdumpWritesThem)
{
	std::string why;
	testutil::temp_dir dir;
	// Each end tags what it sends and untags what it gets, after the taps
	// have seen it, so that the ping is answered.
	std::vector<int> links;
	for (const auto &[ns, dev] : {std::make_pair(w.ns_a, w.veth_a), std::make_pair(w.ns_b, w.veth_b)})
		for (bool egress : {true, false}) {
			links.push_back(vlan_tag::link(ns, dev, egress, why));
			ASSERT_GE(links.back(), 0) << why;
		}

	const char *const dirs[2] = {"in", "out"};
	testutil::pty_child dumps[2], files[2];
	for (int d = 0; d < 2; d++) {
		ASSERT_TRUE(tcpdump_peer::start(dumps[d], w.ns_a, w.veth_a, dirs[d],
						dir.path + "/theirs_" + dirs[d] + ".pcap"))
			<< dumps[d].err();
		ASSERT_TRUE(start(files[d], {"-w", dir.path + "/ours_" + dirs[d] + ".pcap", "-Q", dirs[d],
					     "-i", w.veth_a},
				  pwrun::LEAN_START, w.ns_a))
			<< files[d].err();
	}
	ASSERT_TRUE(tcpdump_peer::ping(w.ns_a, w.addr_b, 3));
	for (auto &t : dumps)
		tcpdump_peer::stop(t);
	for (auto *t : {&files[0], &files[1]})
		EXPECT_EQ(pwrun::interrupt(*t), 0) << t->err();

	for (int d = 0; d < 2; d++) {
		SCOPED_TRACE(dirs[d]);
		pcapread::file theirs, ours;
		ASSERT_TRUE(pcapread::read(dir.path + "/theirs_" + dirs[d] + ".pcap", theirs, why)) << why;
		ASSERT_TRUE(pcapread::read(dir.path + "/ours_" + dirs[d] + ".pcap", ours, why)) << why;
		EXPECT_EQ(ours.link_type, LINKTYPE_ETHERNET);
		// The frames of VLAN 5 (802.1Q, priority 0), whatever else the
		// devices send meanwhile.
		auto vlan5 = [](const bytes &f) {
			return f.size() > 18 && f[12] == 0x81 && f[13] == 0x00 && f[14] == 0x00 && f[15] == 0x05;
		};
		std::vector<bytes> packets, got;
		for (const auto &r : theirs.records)
			if (vlan5(r.data))
				packets.push_back(r.data);
		ASSERT_GE(packets.size(), 3u) << "the pings, tagged, in tcpdump's file";
		for (const auto &r : ours.records) {
			EXPECT_EQ(r.len, r.data.size());
			if (vlan5(r.data))
				got.push_back(r.data);
		}
		std::sort(packets.begin(), packets.end());
		std::sort(got.begin(), got.end());
		EXPECT_EQ(got, packets);
	}

	for (int fd : links)
		close(fd);
}

// The same tags before the filter expression and in the lines: with each
// expression, the frames -w keeps are those tcpdump keeps (`vlan 5 and icmp`
// the tagged pings, `vlan 6` none, `icmp` the tagged pings too, as the
// kernel's filter of tcpdump's socket sees them), and every line of -q and
// of -j names the VLAN of its packet.
TEST_F(pktwatcher_write, OffloadedVlanTagsMeetTheFilterAndTheLines)
{
	std::string why;
	testutil::temp_dir dir;
	std::vector<int> links;
	for (const auto &[ns, dev] : {std::make_pair(w.ns_a, w.veth_a), std::make_pair(w.ns_b, w.veth_b)})
		for (bool egress : {true, false}) {
			links.push_back(vlan_tag::link(ns, dev, egress, why));
			ASSERT_GE(links.back(), 0) << why;
		}

	const std::string exprs[] = {"vlan 5 and icmp", "vlan 6", "icmp"};
	const size_t at_least[] = {3, 0, 3};
	const int n = sizeof(exprs) / sizeof(exprs[0]);
	testutil::pty_child dumps[n], files[n], text, json;
	for (int i = 0; i < n; i++) {
		ASSERT_TRUE(tcpdump_peer::start(dumps[i], w.ns_a, w.veth_a, "in",
						dir.path + "/theirs" + std::to_string(i) + ".pcap", exprs[i]))
			<< dumps[i].err();
		ASSERT_TRUE(start(files[i], {"-w", dir.path + "/ours" + std::to_string(i) + ".pcap",
					     "-Q", "in", "-i", w.veth_a, exprs[i]},
				  pwrun::LEAN_START, w.ns_a))
			<< files[i].err();
	}
	ASSERT_TRUE(start(text, {"-q", "-Q", "in", "-i", w.veth_a, "vlan 5"}, pwrun::LEAN_START, w.ns_a))
		<< text.err();
	ASSERT_TRUE(start_err(json, {"-j", "-Q", "in", "-i", w.veth_a}, w.ns_a)) << json.err();
	ASSERT_TRUE(tcpdump_peer::ping(w.ns_a, w.addr_b, 3));
	for (auto &t : dumps)
		tcpdump_peer::stop(t);
	for (auto &t : files)
		EXPECT_EQ(pwrun::interrupt(t), 0) << t.err();
	for (auto *t : {&text, &json})
		EXPECT_EQ(pwrun::interrupt(*t), 0) << t->err();

	for (int i = 0; i < n; i++) {
		SCOPED_TRACE(exprs[i]);
		pcapread::file theirs, ours;
		ASSERT_TRUE(pcapread::read(dir.path + "/theirs" + std::to_string(i) + ".pcap", theirs, why))
			<< why;
		ASSERT_TRUE(pcapread::read(dir.path + "/ours" + std::to_string(i) + ".pcap", ours, why))
			<< why;
		std::vector<bytes> want, got;
		for (const auto &r : theirs.records)
			want.push_back(r.data);
		for (const auto &r : ours.records)
			got.push_back(r.data);
		EXPECT_GE(want.size(), at_least[i]);
		std::sort(want.begin(), want.end());
		std::sort(got.begin(), got.end());
		EXPECT_EQ(got, want);
	}

	const std::string reply =
		std::string(w.addr_b) + ":0 > " + w.addr_a + ":0 > IP PROTO:1 vlan 5";
	std::vector<std::string> lines = pwrun::records_of(text.out, pwrun::LEAN_START);
	EXPECT_GE(lines.size(), 3u);
	EXPECT_EQ(lines, std::vector<std::string>(lines.size(), reply));
	size_t objects = 0;
	for (const auto &l : testutil::split_lines(json.out)) {
		auto j = nlohmann::json::parse(l, nullptr, false);
		ASSERT_TRUE(j.is_object()) << l;
		EXPECT_EQ(j.value("vlan", -1), 5) << l;
		objects++;
	}
	EXPECT_EQ(objects, lines.size());

	for (int fd : links)
		close(fd);
}

// Each run loads only the programs of its directions and its output: the
// lines' default direction and -q leave the transmit path without a
// program; -w alone captures both directions, as tcpdump -w.
TEST_F(pktwatcher_write, OnlyTheProgramsOfTheDirectionsAskedForAreLoaded)
{
	struct load_case {
		std::vector<std::string> args;
		std::vector<std::string> programs;
	};
	const std::vector<load_case> cases = {
		{{"-q", "-i", w.veth_b}, {"netif_receive_s"}},
		{{"-Q", "in", "-i", w.veth_b}, {"netif_receive_s"}},
		{{"-Q", "out", "-i", w.veth_b}, {"net_dev_start_x"}},
		{{"-Q", "inout", "-i", w.veth_b}, {"net_dev_start_x", "netif_receive_s"}},
		{{"-w", "/dev/null", "-i", w.veth_b}, {"capture_in", "capture_out"}},
		{{"-w", "/dev/null", "-Q", "in", "-i", w.veth_b}, {"capture_in"}},
		{{"-w", "/dev/null", "-Q", "out", "-i", w.veth_b}, {"capture_out"}},
		{{"-w", "/dev/null", "-Q", "inout", "-i", w.veth_b}, {"capture_in", "capture_out"}},
	};
	for (const auto &lc : cases) {
		SCOPED_TRACE(lc.args[0] + " " + lc.args[1]);
		testutil::pty_child c;
		ASSERT_TRUE(start(c, lc.args, pwrun::LEAN_START)) << c.err();
		std::vector<std::string> programs;
		for (const auto &o : bpf_objects::held_by(c.pid))
			if (o.rfind("prog ", 0) == 0)
				programs.push_back(o.substr(o.find(' ', 5) + 1));
		std::sort(programs.begin(), programs.end());
		EXPECT_EQ(programs, lc.programs);
		EXPECT_EQ(pwrun::interrupt(c), 0) << c.err();
	}
}

// Every way the file cannot be written: the one line and status 1, and no
// file left where there was none. A disk that fills during the capture ends
// the run with the write error.
TEST_F(pktwatcher_write, FilesThatCannotBeWrittenEndTheRun)
{
	testutil::temp_dir dir;
	testutil::small_disk full("64k");
	ASSERT_TRUE(full.ok);
	ASSERT_TRUE(full.fill());
	struct open_case {
		std::string path, reason;
		bool stays; // the path exists before and after
	};
	const std::vector<open_case> cases = {
		{dir.path + "/no/such/dir.pcap", "No such file or directory", false},
		{"/dev/full", "No space left on device", true},
		{full.dir.path + "/x.pcap", "No space left on device", false},
		{dir.path, "Is a directory", true},
	};
	for (const auto &oc : cases) {
		SCOPED_TRACE(oc.path);
		testutil::run_result r = run_in_b({"-w", oc.path, "-i", w.veth_b});
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find("cannot write " + oc.path + ": " + oc.reason + "\n"), std::string::npos)
			<< r.err;
		EXPECT_EQ(r.err.find(pwrun::LEAN_START), std::string::npos) << r.err;
		EXPECT_EQ(exists(oc.path), oc.stays);
	}

	testutil::small_disk room("256k");
	ASSERT_TRUE(room.ok);
	std::string path = room.dir.path + "/x.pcap";
	testutil::pty_child c;
	ASSERT_TRUE(start(c, {"-w", path, "-i", w.veth_b}, pwrun::LEAN_START)) << c.err();
	bytes payload(1400, 'p');
	// 300 frames of 1442 bytes: more than the disk holds.
	ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv4(netutil::udp(1200, 2000, payload)), 300));
	for (int i = 0; i < 500 && !c.exited(); i++)
		usleep(10 * 1000);
	EXPECT_TRUE(c.exited()) << "the write error did not end the run";
	EXPECT_EQ(c.finish(10000), 1) << c.err();
	EXPECT_NE(c.err().find("write error: No space left on device\n"), std::string::npos) << c.err();
}

} // namespace

namespace {

// The files of dir, by name.
std::vector<std::string> files_in(const std::string &dir)
{
	std::vector<std::string> names;
	for (const std::string &line : testutil::split_lines(testutil::run({"/bin/ls", "-1", dir}).out))
		names.push_back(line);
	std::sort(names.begin(), names.end());
	return names;
}

// The sequence number a datagram of the rotation tests carries first.
uint32_t sequence_of(const bytes &frame)
{
	const size_t at = ETHER_HEADER + 20 + 8;
	if (frame.size() < at + 4)
		return ~0u;
	uint32_t n;
	memcpy(&n, frame.data() + at, 4);
	return n;
}

} // namespace

// -C 1: under 5000 datagrams of 1000 bytes (5 MB and more) the files follow
// one another as tcpdump names them, FILE, FILE1, ... or with -W 3 the ring
// FILE0 FILE1 FILE2; each is whole on its own (libpcap, capinfos), none over
// a million bytes by more than one frame, and together they hold the last
// datagrams, the newest file the very last.
TEST_F(pktwatcher_write, SizeRotationKeepsWholeFilesAsTcpdumpNamesThem)
{
	struct rotation_case {
		std::vector<std::string> args;
		const char *name;
		std::vector<std::string> files; // empty: f, f1, f2, ... as many as needed
	};
	const std::vector<rotation_case> cases = {
		{{"-C", "1"}, "f.pcap", {}},
		{{"-C", "1", "-W", "3", "--pcapng"}, "f", {"f0", "f1", "f2"}},
	};
	const int datagrams = 5000;
	const size_t frame_max = 14 + 20 + 8 + 1000;
	for (const auto &rc : cases) {
		SCOPED_TRACE(rc.args.size());
		testutil::temp_dir dir;
		std::vector<std::string> args = rc.args;
		for (const std::string &a : {std::string("-w"), dir.path + "/" + rc.name,
					     std::string("-Q"), std::string("out"), std::string("-i"), w.veth_a})
			args.push_back(a);
		testutil::pty_child c;
		ASSERT_TRUE(start(c, args, pwrun::LEAN_START, w.ns_a)) << c.err();
		for (uint32_t i = 0; i < (uint32_t)datagrams; i++) {
			bytes payload(1000, 'r');
			memcpy(payload.data(), &i, 4);
			ASSERT_TRUE(w.send_udp(5555, 6666, payload));
		}
		EXPECT_EQ(pwrun::interrupt(c), 0) << c.err();

		std::vector<std::string> names = files_in(dir.path), want = rc.files;
		if (want.empty())
			for (size_t i = 0; i < names.size(); i++)
				want.push_back(i ? std::string(rc.name) + std::to_string(i) : rc.name);
		std::sort(want.begin(), want.end());
		ASSERT_EQ(names, want);
		if (rc.files.empty())
			EXPECT_GE(names.size(), 5u);
		uint32_t last_of_newest = 0;
		long long newest = 0;
		size_t records = 0, datagram_records = 0;
		for (const std::string &n : names) {
			SCOPED_TRACE(n);
			std::string path = dir.path + "/" + n, why, info;
			struct stat st;
			ASSERT_EQ(stat(path.c_str(), &st), 0);
			// One record over at most: its frame and its headers.
			EXPECT_LE((size_t)st.st_size, 1000000 + frame_max + 64 + 64);
			pcapread::file f;
			ASSERT_TRUE(pcapread::read(path, f, why)) << why;
			ASSERT_FALSE(f.records.empty());
			EXPECT_EQ(pcapread::capinfos(path, info), 0) << info;
			EXPECT_NE(info.find("Number of packets:   " + std::to_string(f.records.size()) + "\n"),
				  std::string::npos)
				<< info;
			for (const auto &r : f.records)
				datagram_records += r.len == frame_max;
			records += f.records.size();
			if (f.records.back().ts_ns > newest) {
				newest = f.records.back().ts_ns;
				last_of_newest = sequence_of(f.records.back().data);
			}
		}
		EXPECT_EQ(last_of_newest, (uint32_t)datagrams - 1);
		// Without a ring nothing is lost to the rotation.
		// Without a ring nothing is lost to the rotation (the address
		// resolution goes out too).
		if (rc.files.empty()) {
			EXPECT_EQ(datagram_records, (size_t)datagrams);
			EXPECT_NE(c.err().find(summary(records)), std::string::npos) << c.err();
		}
	}
}

// -G 1 -W 2 -w %s.pcap: a datagram every 300 ms for 3.6 s; the run ends by itself
// with status 0 once two files are complete, each named by the second it
// began in (strftime's %s), holding only frames of its own interval's start
// on.
TEST_F(pktwatcher_write, TimeRotationNamesByTimeAndEndsAfterTheCount)
{
	testutil::temp_dir dir;
	testutil::pty_child c;
	long long began = realtime_ns();
	ASSERT_TRUE(start(c, {"-G", "1", "-W", "2", "-w", dir.path + "/%s.pcap", "-Q", "out", "-i", w.veth_a},
			  pwrun::LEAN_START, w.ns_a))
		<< c.err();
	// Past two intervals: the run has ended before the last ones.
	for (int i = 0; i < 12; i++) {
		w.send_udp(5555, 6666, bytes(100, 't'));
		usleep(300 * 1000);
	}
	EXPECT_EQ(c.finish(10000), 0) << c.err();
	std::vector<std::string> names = files_in(dir.path);
	ASSERT_EQ(names.size(), 2u);
	long long seconds[2];
	for (int i = 0; i < 2; i++) {
		SCOPED_TRACE(names[i]);
		ASSERT_EQ(names[i].size(), 10u + 5);
		seconds[i] = std::stoll(names[i].substr(0, 10));
		EXPECT_GE(seconds[i], began / 1000000000LL);
		pcapread::file f;
		std::string why;
		ASSERT_TRUE(pcapread::read(dir.path + "/" + names[i], f, why)) << why;
		for (const auto &r : f.records)
			EXPECT_GE(r.ts_ns / 1000000000LL, seconds[i]);
	}
	EXPECT_GE(seconds[1], seconds[0] + 1);
}

// -Z nobody: the files are nobody's and its group's, with the mode tcpdump
// -Z nobody gives its own in the same directory.
TEST_F(pktwatcher_write, FilesOfAnotherUserAreOwnedAsTcpdumps)
{
	SKIP_OR_FAIL_UNLESS(getuid() == 0 ? "" : "-Z needs root");
	testutil::temp_dir dir;
	ASSERT_EQ(chmod(dir.path.c_str(), 01777), 0);
	testutil::pty_child c;
	ASSERT_TRUE(start(c, {"-Z", "nobody", "-C", "1", "-w", dir.path + "/ours", "-i", w.veth_b},
			  pwrun::LEAN_START, w.ns_b))
		<< c.err();
	// tcpdump makes its file once it listens; a second later it is stopped.
	testutil::run_result t = testutil::run({"/usr/bin/timeout", "-s", "INT", "1", "/usr/sbin/ip", "netns",
						"exec", w.ns_b, "/usr/bin/tcpdump", "-Z", "nobody", "-i",
						w.veth_b, "-w", dir.path + "/theirs"});
	ASSERT_TRUE(w.send_udp(5555, 6666, bytes(100, 'z')));
	EXPECT_EQ(pwrun::interrupt(c), 0) << c.err();
	struct stat ours, theirs;
	ASSERT_EQ(stat((dir.path + "/ours").c_str(), &ours), 0);
	ASSERT_EQ(stat((dir.path + "/theirs").c_str(), &theirs), 0) << t.err;
	unprivileged_user nobody = find_unprivileged_user();
	EXPECT_EQ(ours.st_uid, nobody.uid);
	EXPECT_EQ(ours.st_gid, nobody.gid);
	EXPECT_EQ(ours.st_uid, theirs.st_uid);
	EXPECT_EQ(ours.st_gid, theirs.st_gid);
	EXPECT_EQ(ours.st_mode, theirs.st_mode);
}

// A file of the rotation that cannot be made (FILE1 is a directory) ends the
// run with its one line and status 1; the file before it is whole.
TEST_F(pktwatcher_write, RotationToAFileThatCannotBeMadeEndsTheRun)
{
	testutil::temp_dir dir;
	const std::string first = dir.path + "/f.pcapng", second = first + "1";
	ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
	testutil::pty_child c;
	ASSERT_TRUE(start(c, {"-C", "1", "-w", first, "-Q", "out", "-i", w.veth_a}, pwrun::LEAN_START, w.ns_a))
		<< c.err();
	for (int i = 0; i < 2000; i++)
		w.send_udp(5555, 6666, bytes(1000, 'f'));
	EXPECT_EQ(c.finish(10000), 1) << c.err();
	EXPECT_NE(c.err().find("cannot write " + second + ": Is a directory\n"), std::string::npos) << c.err();
	pcapread::file f;
	std::string why, info;
	ASSERT_TRUE(pcapread::read(first, f, why)) << why;
	// A million bytes of records of 1042 bytes of frame, each with its
	// block's 32 bytes and at most 200 of options (a sent packet's say who
	// sent it).
	EXPECT_GE(f.records.size(), 1000000u / (1042 + 32 + 200));
	EXPECT_EQ(pcapread::capinfos(first, info), 0) << info;
	EXPECT_NE(info.find("Number of stat entries = 1"), std::string::npos) << info;
}

namespace {

// The losses and the frames of the summary line "N packets captured, M lost".
bool summary_counts(const std::string &err, unsigned long long &captured, unsigned long long &lost)
{
	size_t end = err.find(" lost\n");
	size_t start = end == std::string::npos ? end : err.rfind('\n', end);
	start = start == std::string::npos ? 0 : start + 1;
	return end != std::string::npos &&
	       sscanf(err.c_str() + start, "%llu packets captured, %llu lost", &captured, &lost) == 2;
}

// capinfos' description of each interface of a file, in the file's order.
std::vector<std::string> interface_sections(const std::string &info)
{
	std::vector<std::string> sections;
	for (size_t at = info.find("Interface #"); at != std::string::npos;) {
		size_t next = info.find("Interface #", at + 1);
		sections.push_back(info.substr(at, next == std::string::npos ? next : next - at));
		at = next;
	}
	return sections;
}

} // namespace

// -i any into pcapng in B: frames that arrive on the veth end and packets
// written to the tun device, and what B sends out of each, in one file.
// tshark reads each record's interface by its name, Ethernet on the veth end
// and raw IP on the tun device, with its direction and its bytes as sent;
// capinfos describes both interfaces with their own names and link types;
// the statistics count each interface's frames. The pcap file of the same
// run cooks every frame (LINUX_SLL2) with its interface and direction.
TEST_F(pktwatcher_write, AnyInPcapngKeepsEachInterfacesNameAndLinkType)
{
	testutil::temp_dir dir;
	const std::string path = dir.path + "/any.pcapng", pcap_path = dir.path + "/any.pcap";
	testutil::pty_child c, cooked;
	ASSERT_TRUE(start(c, {"-w", path, "-i", "any"}, pwrun::LEAN_START)) << c.err();
	ASSERT_TRUE(start(cooked, {"-w", pcap_path, "-i", "any"}, pwrun::LEAN_START)) << cooked.err();

	// To and from addresses nobody has: nothing answers them.
	const bytes veth_in = netutil::ether(w.mac_b, w.mac_a, 0x0800,
					     netutil::ipv4("10.77.0.1", "10.77.0.5", netutil::udp(1300, 2300))),
		    veth_arp = netutil::ether(w.mac_b, w.mac_a, 0x0806,
					      netutil::arp_request(w.mac_a, "10.77.0.1", "10.77.0.9")),
		    veth_out = netutil::ether(w.mac_a, w.mac_b, 0x0800,
					      netutil::ipv4("10.77.0.2", "10.77.0.7", netutil::udp(1301, 2301))),
		    tun_in = netutil::ipv4("10.78.0.1", "10.78.0.2", netutil::udp(1302, 2302)),
		    tun_out = netutil::ipv4("10.78.0.2", "10.78.0.1", netutil::udp(1303, 2303));
	const std::string ETHER = "1", RAW_IP = "7", IN = "0x00000001", OUT = "0x00000002";
	using row = std::tuple<std::string, std::string, std::string, bytes>;
	std::vector<row> want = {
		{w.veth_b, ETHER, IN, veth_in},  {w.veth_b, ETHER, IN, veth_arp},
		{w.veth_b, ETHER, OUT, veth_out}, {w.tun, RAW_IP, IN, tun_in},
		{w.tun, RAW_IP, OUT, tun_out},
	};
	ASSERT_TRUE(w.send_frame(w.veth_a, veth_in));
	ASSERT_TRUE(w.send_frame(w.veth_a, veth_arp));
	ASSERT_TRUE(netutil::send_frames(w.ns_b, w.index_b, veth_out, 1));
	ASSERT_TRUE(w.write_tun(tun_in));
	ASSERT_TRUE(netutil::send_frames(w.ns_b, w.index_tun, tun_out, 1));
	// Sent ones may wait in the tun device's queueing discipline a moment.
	usleep(200 * 1000);
	for (auto *t : {&c, &cooked}) {
		EXPECT_EQ(pwrun::interrupt(*t), 0) << t->err();
		EXPECT_NE(t->err().find(summary(want.size())), std::string::npos) << t->err();
	}

	std::vector<pcapread::tshark_frame> frames;
	std::string err;
	ASSERT_EQ(pcapread::tshark_frames(path, frames, err), 0) << err;
	std::vector<row> got;
	for (const auto &f : frames)
		got.emplace_back(f.interface_name, f.encap_type, f.direction, f.data);
	std::sort(want.begin(), want.end());
	std::sort(got.begin(), got.end());
	ASSERT_EQ(got.size(), want.size());
	for (size_t i = 0; i < want.size(); i++) {
		EXPECT_EQ(std::get<0>(got[i]), std::get<0>(want[i])) << i;
		EXPECT_EQ(std::get<1>(got[i]), std::get<1>(want[i])) << i;
		EXPECT_EQ(std::get<2>(got[i]), std::get<2>(want[i])) << i;
		EXPECT_EQ(std::get<3>(got[i]), std::get<3>(want[i])) << i;
	}

	std::string info;
	ASSERT_EQ(pcapread::capinfos(path, info), 0) << info;
	EXPECT_NE(info.find("Number of interfaces in file: 2\n"), std::string::npos) << info;
	std::map<std::string, std::string> encap_of;
	for (const std::string &s : interface_sections(info)) {
		size_t name = s.find("Name = "), encap = s.find("Encapsulation = ");
		ASSERT_TRUE(name != std::string::npos && encap != std::string::npos) << s;
		encap_of[s.substr(name + 7, s.find('\n', name) - name - 7)] =
			s.substr(encap + 16, s.find('\n', encap) - encap - 16);
	}
	EXPECT_EQ(encap_of, (std::map<std::string, std::string>{{w.veth_b, "Ethernet (1 - ether)"},
								 {w.tun, "Raw IP (7 - rawip)"}}));

	std::vector<std::vector<std::string>> blocks;
	ASSERT_EQ(pcapread::tshark_blocks(path, {"pcapng.options.option.data.interface.name",
						 "pcapng.options.option.data.interface.received"},
					  blocks, err),
		  0)
		<< err;
	ASSERT_EQ(blocks.size(), 2u);
	ASSERT_EQ(blocks[0].size(), 2u);
	ASSERT_EQ(blocks[1].size(), 2u);
	for (int i = 0; i < 2; i++)
		EXPECT_EQ(blocks[1][i], blocks[0][i] == w.veth_b ? "3" : "2") << blocks[0][i];

	// The cooked header: the interface's index (bytes 4-7) and the
	// packet type (byte 10), then the packet without its Ethernet header.
	pcapread::file f;
	std::string why;
	ASSERT_TRUE(pcapread::read(pcap_path, f, why)) << why;
	EXPECT_EQ(f.link_type, LINKTYPE_LINUX_SLL2);
	using cooked_row = std::tuple<uint32_t, bool, bytes>;
	std::vector<cooked_row> cooked_want, cooked_got;
	for (const row &r : want) {
		const bytes &d = std::get<3>(r);
		bool ether = std::get<0>(r) == w.veth_b;
		cooked_want.emplace_back(ether ? w.index_b : w.index_tun, std::get<2>(r) == OUT,
					 bytes(d.begin() + (ether ? ETHER_HEADER : 0), d.end()));
	}
	for (const auto &r : f.records) {
		ASSERT_GT(r.data.size(), SLL2_HEADER);
		uint32_t index = (uint32_t)r.data[4] << 24 | r.data[5] << 16 | r.data[6] << 8 | r.data[7];
		cooked_got.emplace_back(index, r.data[10] == PACKET_OUTGOING,
					bytes(r.data.begin() + SLL2_HEADER, r.data.end()));
	}
	std::sort(cooked_want.begin(), cooked_want.end());
	std::sort(cooked_got.begin(), cooked_got.end());
	EXPECT_TRUE(cooked_got == cooked_want);
}

// A capture whose writer is stopped (SIGSTOP) while jumbo frames keep coming
// overflows the probe's ring: the frames that found no room are the losses
// of the summary, and the pcapng file's statistics as tshark reads them say
// the same, isb_osdrop the lost and isb_ifrecv the frames in the file; the
// two together are every frame sent.
TEST_F(pktwatcher_write, StatisticsCountTheLossesOfAnOverflowingRing)
{
	std::string why;
	ASSERT_TRUE(frames::jumbo_mtu(w, why)) << why;
	testutil::temp_dir dir;
	const std::string path = dir.path + "/drops.pcapng";
	testutil::pty_child c;
	ASSERT_TRUE(start(c, {"-w", path, "-i", w.veth_b}, pwrun::LEAN_START)) << c.err();
	ASSERT_EQ(kill(c.pid, SIGSTOP), 0);
	// 36 MB of frames, more than twice the capture ring of the default
	// snapshot length (16 MiB). In bursts, each through B's receive path
	// before the next, so that none is dropped before the probe sees it.
	const bytes frame = netutil::ether(w.mac_b, w.mac_a, 0x0800,
					   netutil::ipv4("10.77.0.1", "10.77.0.5",
							 netutil::udp(1400, 2400, bytes(8950, 'd'))));
	const int bursts = 20, per_burst = 200;
	{
		netutil::pin_cpu pin;
		for (int b = 0; b < bursts; b++) {
			ASSERT_TRUE(w.send_frame(w.veth_a, frame, per_burst));
			ASSERT_TRUE(w.wait_received_in_b());
		}
	}
	ASSERT_EQ(kill(c.pid, SIGCONT), 0);
	EXPECT_EQ(pwrun::interrupt(c), 0) << c.err();

	unsigned long long captured = 0, lost = 0;
	ASSERT_TRUE(summary_counts(c.err(), captured, lost)) << c.err();
	EXPECT_GT(lost, 0u);
	EXPECT_GT(captured, 0u);
	EXPECT_EQ(captured + lost, (unsigned long long)bursts * per_burst);
	pcapread::file f;
	ASSERT_TRUE(pcapread::read(path, f, why)) << why;
	EXPECT_EQ(f.records.size(), captured);
	for (const auto &r : f.records)
		ASSERT_EQ(r.data, frame);

	std::vector<std::vector<std::string>> blocks;
	std::string err;
	ASSERT_EQ(pcapread::tshark_blocks(path, {"pcapng.options.option.data.interface.received",
						 "pcapng.options.option.data.interface.dropped_by_os"},
					  blocks, err),
		  0)
		<< err;
	EXPECT_EQ(blocks, (std::vector<std::vector<std::string>>{{std::to_string(captured)},
								  {std::to_string(lost)}}));
}
