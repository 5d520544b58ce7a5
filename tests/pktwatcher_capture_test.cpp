// pktwatcher's capture probe against the real kernel: frames of known bytes
// sent through a packet socket, a UDP socket and a tun device come back byte
// for byte with their lengths, cut at the snapshot length when asked, from
// both directions; a ping exchange gives the counts tcpdump gives per
// direction on the same device.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "capture_probe.h"
#include "frames.h"
#include "netutil.h"
#include "pcap_read.h"
#include "tcpdump_peer.h"

using netutil::bytes;

namespace {

const uint8_t PACKET_OUTGOING = 4;

struct captured {
	bytes data;
	uint32_t len;
	uint16_t hatype;
	uint32_t ifindex;
	uint8_t pkttype, mac_len;
	long long ts_ns;
};

struct capture_run {
	capture_probe probe;
	std::vector<captured> frames;

	static int keep(void *ctx, const pcap_frame &f)
	{
		static_cast<capture_run *>(ctx)->frames.push_back(
			{bytes(f.data, f.data + f.caplen), f.len, f.hatype, f.ifindex, f.pkttype,
			 f.mac_len, f.ts_ns});
		return 0;
	}
	bool start(const std::string &ns, int ifindex, bool in, bool out, uint32_t snaplen,
		   std::string &why, long wake_mark = 0)
	{
		probe_options o = default_probe_options();
		o.wake_mark = wake_mark;
		o.ifindex = ifindex;
		o.netns = frames::netns_inode(ns);
		o.in = in;
		o.out = out;
		o.snaplen = snaplen;
		long long wall_offset_ns = testutil::realtime_ns() - testutil::monotonic_ns();
		if (capture_probe_start(probe, o, wall_offset_ns, keep, this) == 0)
			return true;
		why = "the capture probe did not start (its message is on stderr)";
		return false;
	}
	// Reads until n frames are there or a second has passed.
	void drain(size_t n)
	{
		// Wake-ups are batched: a poll that times out still leaves
		// records in the ring, so each round also takes what is there.
		for (int i = 0; i < 20 && frames.size() < n; i++) {
			capture_probe_poll(probe, 50);
			capture_probe_consume(probe);
		}
	}
	~capture_run() { capture_probe_stop(probe); }
};

using testutil::realtime_ns;

using capture_test = netutil::world_test;

// Sends one UDP datagram from namespace ns to addr as a segmentation offload
// (UDP_SEGMENT): one buffer of the whole datagram leaves the stack, and the
// veth device takes it whole.
bool send_udp_gso(const std::string &ns, const char *addr, const bytes &payload, int segment)
{
	int sk;
	{
		netutil::in_netns guard(ns);
		if (!guard.ok)
			return false;
		sk = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	}
	if (sk < 0)
		return false;
	struct sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_port = htons(9999);
	inet_pton(AF_INET, addr, &to.sin_addr);
	bool ok = setsockopt(sk, IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof(segment)) == 0 &&
		  sendto(sk, payload.data(), payload.size(), 0, (struct sockaddr *)&to, sizeof(to)) ==
			  (ssize_t)payload.size();
	close(sk);
	return ok;
}

// Frames of every kind through a packet socket out of A, to addresses nobody
// answers (no forwarding, no IPv6 in the namespaces): A's end sees each
// going out, B's end each coming in, byte for byte, frame for frame; the
// large frames of a 9000-byte MTU (more than a page) too; a snapshot length
// of 100 keeps 100 bytes and the whole length.
TEST_F(capture_test, packet_socket_frames_come_back_byte_for_byte)
{
	std::string why;
	ASSERT_TRUE(frames::jumbo_mtu(w, why)) << why;
	const std::vector<bytes> sent = frames::every_kind(w);
	for (uint32_t snaplen : {PCAP_SNAPLEN_DEFAULT, 100u}) {
		SCOPED_TRACE(snaplen);
		capture_run out, in;
		ASSERT_TRUE(out.start(w.ns_a, w.index_a, false, true, snaplen, why)) << why;
		ASSERT_TRUE(in.start(w.ns_b, w.index_b, true, false, snaplen, why)) << why;
		long long before = realtime_ns();
		{
			netutil::pin_cpu pin;
			for (const bytes &f : sent)
				ASSERT_TRUE(w.send_frame(w.veth_a, f));
		}
		out.drain(sent.size());
		in.drain(sent.size());
		long long after = realtime_ns();
		for (capture_run *run : {&out, &in}) {
			bool is_out = run == &out;
			SCOPED_TRACE(is_out ? "out of A" : "into B");
			ASSERT_EQ(run->frames.size(), sent.size());
			for (size_t i = 0; i < sent.size(); i++) {
				const captured &c = run->frames[i];
				bytes want(sent[i].begin(),
					   sent[i].begin() + std::min<size_t>(sent[i].size(), snaplen));
				EXPECT_EQ(c.data, want) << i;
				EXPECT_EQ(c.len, sent[i].size()) << i;
				EXPECT_EQ(c.mac_len, 14) << i;
				EXPECT_EQ(c.hatype, ARPHRD_ETHER) << i;
				EXPECT_EQ(c.ifindex, uint32_t(is_out ? w.index_a : w.index_b)) << i;
				EXPECT_EQ(c.pkttype == PACKET_OUTGOING, is_out) << i;
				EXPECT_GE(c.ts_ns, before - 1000000) << i;
				EXPECT_LE(c.ts_ns, after + 1000000) << i;
			}
		}

		// The same frames through the capture file, read back by libpcap
		// and listed by tcpdump.
		testutil::temp_dir dir;
		std::string path = dir.path + "/in.pcap", err;
		pcap_writer pw;
		ASSERT_TRUE(pcap_open(pw, path, snaplen, pcap_link_type(ARPHRD_ETHER, false), err)) << err;
		for (const captured &c : in.frames) {
			pcap_frame f = {c.ts_ns, c.len, (uint32_t)c.data.size(), c.data.data(), 0,
					c.hatype, c.ifindex, c.pkttype, c.mac_len};
			ASSERT_TRUE(pcap_write(pw, f, err)) << err;
		}
		ASSERT_TRUE(pcap_close(pw, err)) << err;
		pcapread::file file;
		ASSERT_TRUE(pcapread::read(path, file, why)) << why;
		ASSERT_EQ(file.records.size(), sent.size());
		for (size_t i = 0; i < sent.size(); i++) {
			EXPECT_EQ(file.records[i].data, in.frames[i].data) << i;
			EXPECT_EQ(file.records[i].len, sent[i].size()) << i;
		}
		std::vector<std::string> lines;
		EXPECT_EQ(pcapread::tcpdump_lines(path, {}, lines, err), 0) << err;
		EXPECT_EQ(lines.size(), sent.size()) << err;
	}
}

// A datagram through A's UDP socket: the frame that leaves A is the frame
// that arrives at B, with the datagram's bytes at its end.
TEST_F(capture_test, socket_datagram_leaves_and_arrives_unchanged)
{
	std::string why;
	capture_run out, in;
	ASSERT_TRUE(out.start(w.ns_a, w.index_a, false, true, PCAP_SNAPLEN_DEFAULT, why)) << why;
	ASSERT_TRUE(in.start(w.ns_b, w.index_b, true, false, PCAP_SNAPLEN_DEFAULT, why)) << why;
	bytes payload(1200);
	for (size_t i = 0; i < payload.size(); i++)
		payload[i] = i ^ 0x5a;
	ASSERT_TRUE(w.send_udp(5555, 6666, payload));
	auto udp_of = [&](capture_run &run) -> const captured * {
		for (int i = 0; i < 20; i++) {
			run.drain(run.frames.size() + 1);
			for (const captured &c : run.frames)
				if (c.data.size() == 14 + 20 + 8 + payload.size() && c.data[12] == 0x08 &&
				    c.data[13] == 0x00 && c.data[14 + 9] == 17)
					return &c;
		}
		return nullptr;
	};
	const captured *o = udp_of(out), *i = udp_of(in);
	ASSERT_NE(o, nullptr);
	ASSERT_NE(i, nullptr);
	EXPECT_EQ(o->data, i->data);
	EXPECT_EQ(o->len, o->data.size());
	EXPECT_TRUE(std::equal(payload.begin(), payload.end(), o->data.end() - payload.size()));
}

// A packet written to the tun device is received there without a link-layer
// header: the raw packet, stored as raw IP in the file.
TEST_F(capture_test, tun_packets_are_raw_ip)
{
	std::string why;
	capture_run in;
	ASSERT_TRUE(in.start(w.ns_b, w.index_tun, true, false, PCAP_SNAPLEN_DEFAULT, why)) << why;
	bytes pkt = netutil::ipv4("10.78.0.1", "10.78.0.2", netutil::udp(7000, 8000));
	ASSERT_TRUE(w.write_tun(pkt));
	in.drain(1);
	ASSERT_EQ(in.frames.size(), 1u);
	const captured &c = in.frames[0];
	EXPECT_EQ(c.data, pkt);
	EXPECT_EQ(c.len, pkt.size());
	EXPECT_EQ(c.mac_len, 0);
	EXPECT_EQ(pcap_link_type(c.hatype, false), LINKTYPE_RAW);
}

// A ping exchange from A: the frames seen going out of and coming into A's
// end equal, in count and bytes, what tcpdump -Q out|in|inout sees there.
TEST_F(capture_test, ping_counts_per_direction_match_tcpdump)
{
	std::string why;
	testutil::temp_dir dir;
	const char *dirs[] = {"in", "out", "inout"};
	testutil::pty_child dumps[3];
	for (int d = 0; d < 3; d++)
		ASSERT_TRUE(tcpdump_peer::start(dumps[d], w.ns_a, w.veth_a, dirs[d],
					  dir.path + "/" + dirs[d] + ".pcap"))
			<< dumps[d].err();
	capture_run both;
	ASSERT_TRUE(both.start(w.ns_a, w.index_a, true, true, PCAP_SNAPLEN_DEFAULT, why)) << why;
	// tcpdump stops first; the probe's ring is then read up to at least
	// what tcpdump saw, so that no frame can come between the two.
	ASSERT_TRUE(tcpdump_peer::ping(w.ns_a, w.addr_b, 4));
	for (auto &t : dumps)
		tcpdump_peer::stop(t);
	std::vector<bytes> theirs[3];
	for (int d = 0; d < 3; d++) {
		pcapread::file f;
		ASSERT_TRUE(pcapread::read(dir.path + "/" + dirs[d] + ".pcap", f, why)) << why;
		for (const auto &rec : f.records)
			theirs[d].push_back(rec.data);
	}
	both.drain(theirs[2].size());

	std::vector<bytes> ours[3];
	for (const captured &c : both.frames) {
		ours[c.pkttype == PACKET_OUTGOING ? 1 : 0].push_back(c.data);
		ours[2].push_back(c.data);
	}
	for (int d = 0; d < 3; d++) {
		SCOPED_TRACE(dirs[d]);
		// 4 requests and 4 replies, and the address resolution around them.
		EXPECT_GE(theirs[d].size(), d == 2 ? 8u : 4u);
		std::sort(theirs[d].begin(), theirs[d].end());
		std::sort(ours[d].begin(), ours[d].end());
		EXPECT_EQ(ours[d].size(), theirs[d].size());
		EXPECT_EQ(ours[d], theirs[d]);
	}
	EXPECT_EQ(capture_probe_lost(both.probe), 0u);
}

// A datagram of 60000 bytes handed to the device as one buffer, most of it in
// page fragments and longer than a perf sample could be: the frame leaves A
// whole, as tcpdump -Q out sees it.
TEST_F(capture_test, offloaded_datagram_leaves_whole_as_tcpdump_sees_it)
{
	std::string why;
	testutil::temp_dir dir;
	testutil::pty_child dump;
	std::string path = dir.path + "/out.pcap";
	ASSERT_TRUE(tcpdump_peer::start(dump, w.ns_a, w.veth_a, "out", path)) << dump.err();
	capture_run out;
	ASSERT_TRUE(out.start(w.ns_a, w.index_a, false, true, PCAP_SNAPLEN_DEFAULT, why)) << why;
	bytes payload(60000);
	for (size_t i = 0; i < payload.size(); i++)
		payload[i] = i * 13 + i / 256;
	ASSERT_TRUE(send_udp_gso(w.ns_a, w.addr_b, payload, 1400));
	const size_t whole = 14 + 20 + 8 + payload.size();
	auto has_whole = [&] {
		for (const captured &c : out.frames)
			if (c.len == whole)
				return true;
		return false;
	};
	// The datagram has left when the call returns; tcpdump stops first,
	// then the ring is read up to at least what it saw.
	tcpdump_peer::stop(dump);

	pcapread::file f;
	ASSERT_TRUE(pcapread::read(path, f, why)) << why;
	out.drain(std::max<size_t>(f.records.size(), 1));
	std::vector<bytes> ours, theirs;
	for (const captured &c : out.frames) {
		EXPECT_EQ(c.data.size(), c.len);
		ours.push_back(c.data);
	}
	for (const auto &rec : f.records)
		theirs.push_back(rec.data);
	std::sort(ours.begin(), ours.end());
	std::sort(theirs.begin(), theirs.end());
	EXPECT_EQ(ours, theirs);
	ASSERT_TRUE(has_whole());
	for (const captured &c : out.frames)
		if (c.len == whole)
			EXPECT_TRUE(std::equal(payload.begin(), payload.end(), c.data.end() - payload.size()));
}

// -i any: every device of the watched namespace, each frame with its own
// device and link-layer header, and nothing of another namespace.
TEST_F(capture_test, any_interface_stays_within_its_namespace)
{
	std::string why;
	capture_run any_b, any_a;
	probe_options o = default_probe_options();
	o.snaplen = PCAP_SNAPLEN_DEFAULT;
	for (capture_run *run : {&any_b, &any_a}) {
		o.any = true;
		o.netns = frames::netns_inode(run == &any_b ? w.ns_b : w.ns_a);
		ASSERT_EQ(capture_probe_start(run->probe, o, 0, capture_run::keep, run), 0);
	}
	bytes frame = netutil::ether(w.mac_b, w.mac_a, 0x0800,
				     netutil::ipv4("10.77.0.1", "10.77.0.5", netutil::udp(1, 2)));
	bytes other = netutil::ether(w.mac_other_b, w.mac_other_a, 0x0800,
				     netutil::ipv4("10.79.0.1", "10.79.0.5", netutil::udp(3, 4)));
	bytes pkt = netutil::ipv4("10.78.0.1", "10.78.0.2", netutil::udp(5, 6));
	ASSERT_TRUE(w.send_frame(w.veth_a, frame));
	ASSERT_TRUE(w.send_frame(w.other_a, other));
	ASSERT_TRUE(w.write_tun(pkt));
	any_b.drain(3);
	any_a.drain(1);
	struct want {
		int ifindex;
		const bytes *data;
		uint8_t mac_len;
	} wants[] = {{w.index_b, &frame, 14}, {w.index_other_b, &other, 14}, {w.index_tun, &pkt, 0}};
	ASSERT_EQ(any_b.frames.size(), 3u);
	for (const want &x : wants) {
		auto it = std::find_if(any_b.frames.begin(), any_b.frames.end(),
				       [&](const captured &c) { return (int)c.ifindex == x.ifindex; });
		ASSERT_NE(it, any_b.frames.end()) << x.ifindex;
		EXPECT_EQ(it->data, *x.data);
		EXPECT_EQ(it->mac_len, x.mac_len);
	}
	EXPECT_TRUE(any_a.frames.empty());
}

// Records leave a sleeping reader asleep while no more than the wake-up
// mark's bytes wait (it takes them when its poll times out); the first
// record to find more waiting wakes it.
TEST_F(capture_test, only_a_ring_past_its_mark_wakes_the_reader)
{
	std::string why;
	const bytes frame = netutil::ether(w.mac_b, w.mac_a, 0x0800,
					   netutil::ipv4("10.77.0.1", "10.77.0.5", netutil::udp(1500, 2500)));
	// A record in the ring: the ring's 8-byte header, then the record's own
	// and the frame, rounded up to 8 bytes.
	const long record = 8 + (long)(sizeof(capture_record) + frame.size() + 7) / 8 * 8;
	capture_run c;
	ASSERT_TRUE(c.start(w.ns_b, w.index_b, true, false, PCAP_SNAPLEN_DEFAULT, why, 10 * record)) << why;
	std::vector<int> cpus = testutil::allowed_cpus();
	ASSERT_FALSE(cpus.empty());
	const pid_t reader = gettid();
	// n frames from one CPU once the reader sleeps in its poll.
	auto send_later = [&](int n) {
		return std::thread([&, n] {
			testutil::pin_to_cpu(cpus[0]);
			EXPECT_TRUE(testutil::wait_blocked_in(reader, SYS_epoll_wait))
				<< "the reader never slept in epoll_wait";
			EXPECT_TRUE(w.send_frame(w.veth_a, frame, n));
		});
	};
	std::thread t = send_later(10);
	int woken = capture_probe_poll(c.probe, 1500);
	t.join();
	EXPECT_EQ(woken, 0) << "a record below the mark woke the reader";
	EXPECT_EQ(capture_probe_consume(c.probe), 10);

	t = send_later(12);
	woken = capture_probe_poll(c.probe, 5000);
	t.join();
	EXPECT_GT(woken, 0) << "the reader was not woken";
	c.drain(22);
	ASSERT_EQ(c.frames.size(), 22u);
	for (const auto &f : c.frames)
		EXPECT_EQ(f.data, frame);
}

} // namespace
