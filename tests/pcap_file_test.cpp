// pktwatcher's capture files, written by its own module and read back with
// libpcap and tcpdump: link types, time stamps, lengths, the cooked header
// and the errors of opening and writing.
#include <gtest/gtest.h>
#include <net/if_arp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "netutil.h"
#include "pcap_file.h"
#include "pcap_read.h"

using netutil::bytes;

namespace {

const netutil::mac mac_a{{0x02, 0x70, 0x78, 0, 0x0a, 1}}, mac_b{{0x02, 0x70, 0x78, 0, 0x0b, 1}};

bytes udp_frame(size_t payload = 8)
{
	return netutil::ether(mac_b, mac_a, 0x0800,
			      netutil::ipv4("10.9.0.1", "10.9.0.2",
					    netutil::udp(1000, 2000, bytes(payload, 'u'))));
}

struct sent {
	bytes frame;
	uint16_t protocol, hatype;
	uint32_t ifindex;
	uint8_t pkttype, mac_len;
};

pcap_frame frame_of(const sent &s, long long ts_ns)
{
	pcap_frame f = {};
	f.ts_ns = ts_ns;
	f.len = f.caplen = s.frame.size();
	f.data = s.frame.data();
	f.protocol = s.protocol;
	f.hatype = s.hatype;
	f.ifindex = s.ifindex;
	f.pkttype = s.pkttype;
	f.mac_len = s.mac_len;
	return f;
}

// What a reader of the file must find for a frame: the bytes the link type
// keeps, cut at snaplen, and the length of the whole.
bytes expected_bytes(const sent &s, uint32_t link_type, uint32_t &len)
{
	bytes out;
	if (link_type == LINKTYPE_ETHERNET) {
		out = s.frame;
	} else {
		out.assign(s.frame.begin() + s.mac_len, s.frame.end());
	}
	if (link_type == LINKTYPE_LINUX_SLL2) {
		bool ether = s.mac_len == 14;
		bytes h = {uint8_t(s.protocol >> 8), uint8_t(s.protocol), 0, 0,
			   uint8_t(s.ifindex >> 24), uint8_t(s.ifindex >> 16), uint8_t(s.ifindex >> 8),
			   uint8_t(s.ifindex), uint8_t(s.hatype >> 8), uint8_t(s.hatype), s.pkttype,
			   uint8_t(ether ? 6 : 0), 0, 0, 0, 0, 0, 0, 0, 0};
		if (ether)
			std::copy(s.frame.begin() + 6, s.frame.begin() + 12, h.begin() + 12);
		out.insert(out.begin(), h.begin(), h.end());
	}
	len = out.size();
	return out;
}

struct file_case {
	const char *name;
	uint32_t link_type, snaplen;
	std::vector<sent> frames;
	std::vector<std::string> tcpdump_has; // one text per frame, in order
};

const bytes ipv4_packet = netutil::ipv4("10.9.0.3", "10.9.0.4", netutil::udp(3000, 4000));

std::vector<file_case> file_cases()
{
	bytes arp = netutil::ether(mac_b, mac_a, 0x0806,
				   netutil::arp_request(mac_a, "10.9.0.1", "10.9.0.2"));
	bytes ip6 = netutil::ether(mac_b, mac_a, 0x86dd, netutil::ipv6_udp(5000, 6000));
	bytes big = udp_frame(8900);
	return {
		{"ethernet", LINKTYPE_ETHERNET, PCAP_SNAPLEN_DEFAULT,
		 {{udp_frame(), 0x0800, ARPHRD_ETHER, 7, 0, 14},
		  {arp, 0x0806, ARPHRD_ETHER, 7, 1, 14},
		  {ip6, 0x86dd, ARPHRD_ETHER, 7, 2, 14},
		  {big, 0x0800, ARPHRD_ETHER, 7, 0, 14}},
		 {"length 50: 10.9.0.1.1000 > 10.9.0.2.2000: UDP, length 8",
		  "ARP (0x0806), length 42: Request who-has 10.9.0.2 tell 10.9.0.1",
		  "length 70: fd00:77::1.5000 > fd00:77::2.6000: UDP",
		  "length 8942: 10.9.0.1.1000 > 10.9.0.2.2000: UDP, length 8900"}},
		{"ethernet cut at 100", LINKTYPE_ETHERNET, 100,
		 {{big, 0x0800, ARPHRD_ETHER, 7, 0, 14}, {arp, 0x0806, ARPHRD_ETHER, 7, 0, 14}},
		 {"length 8942: 10.9.0.1.1000 > 10.9.0.2.2000: UDP, length 8900", "length 42: Request who-has"}},
		{"raw", LINKTYPE_RAW, PCAP_SNAPLEN_DEFAULT,
		 {{ipv4_packet, 0x0800, ARPHRD_NONE, 9, 0, 0}},
		 {"ip: 10.9.0.3.3000 > 10.9.0.4.4000: UDP, length 8"}},
		{"cooked, two interfaces and both directions", LINKTYPE_LINUX_SLL2, PCAP_SNAPLEN_DEFAULT,
		 {{udp_frame(), 0x0800, ARPHRD_ETHER, 7, 0, 14},
		  {udp_frame(), 0x0800, ARPHRD_ETHER, 7, 4, 14},
		  {arp, 0x0806, ARPHRD_ETHER, 8, 1, 14},
		  {ipv4_packet, 0x0800, ARPHRD_NONE, 9, 0, 0}},
		 {"In  ifindex 7 02:70:78:00:0a:01 ethertype IPv4 (0x0800), length 56: 10.9.0.1.1000 >",
		  "Out ifindex 7 02:70:78:00:0a:01 ethertype IPv4 (0x0800), length 56: 10.9.0.1.1000 >",
		  "B   ifindex 8 02:70:78:00:0a:01 ethertype ARP (0x0806), length 48: Request who-has",
		  "In  ifindex 9 ethertype IPv4 (0x0800), length 56: 10.9.0.3.3000 > 10.9.0.4.4000"}},
		{"cooked cut at 100", LINKTYPE_LINUX_SLL2, 100,
		 {{big, 0x0800, ARPHRD_ETHER, 7, 4, 14}},
		 {"Out ifindex 7 02:70:78:00:0a:01 ethertype IPv4 (0x0800), length 8948: 10.9.0.1.1000 >"}},
	};
}

TEST(pcap_file, frames_read_back_by_libpcap_and_tcpdump)
{
	testutil::temp_dir dir;
	const long long t0 = 1766234567123456789LL;
	for (const file_case &c : file_cases()) {
		SCOPED_TRACE(c.name);
		std::string path = dir.path + "/f.pcap", err;
		pcap_writer w;
		ASSERT_TRUE(pcap_open(w, path, c.snaplen, c.link_type, err)) << err;
		for (size_t i = 0; i < c.frames.size(); i++)
			ASSERT_TRUE(pcap_write(w, frame_of(c.frames[i], t0 + i * 1001), err)) << err;
		ASSERT_TRUE(pcap_close(w, err)) << err;

		pcapread::file f;
		std::string why;
		ASSERT_TRUE(pcapread::read(path, f, why)) << why;
		// libpcap names raw IP by its own number on Linux (DLT_RAW, 12);
		// the file itself carries the link type at byte 20.
		EXPECT_EQ(f.link_type, c.link_type == LINKTYPE_RAW ? 12 : (int)c.link_type);
		std::string whole = testutil::read_file(path);
		ASSERT_GE(whole.size(), 24u);
		EXPECT_EQ(*(const uint32_t *)(whole.data() + 20), c.link_type);
		EXPECT_EQ(*(const uint32_t *)whole.data(), 0xa1b23c4du);
		EXPECT_EQ(f.snaplen, (int)c.snaplen);
		ASSERT_EQ(f.records.size(), c.frames.size());
		for (size_t i = 0; i < c.frames.size(); i++) {
			uint32_t len;
			bytes want = expected_bytes(c.frames[i], c.link_type, len);
			const pcapread::record &r = f.records[i];
			EXPECT_EQ(r.ts_ns, t0 + (long long)i * 1001) << i;
			EXPECT_EQ(r.len, len) << i;
			EXPECT_EQ(r.caplen, std::min<uint32_t>(len, c.snaplen)) << i;
			want.resize(std::min<size_t>(want.size(), c.snaplen));
			EXPECT_EQ(r.data, want) << i;
		}

		std::vector<std::string> lines;
		EXPECT_EQ(pcapread::tcpdump_lines(path, {"-e"}, lines, err), 0) << err;
		ASSERT_EQ(lines.size(), c.tcpdump_has.size()) << err;
		for (size_t i = 0; i < lines.size(); i++)
			EXPECT_NE(lines[i].find(c.tcpdump_has[i]), std::string::npos)
				<< lines[i] << "\nhas no: " << c.tcpdump_has[i];
	}
}

// Writes frames into a pcapng file: pkttype and hatype as the probe gives them.
std::string write_pcapng(const std::string &path, uint32_t snaplen, const std::vector<sent> &frames,
			 long long t0, uint64_t lost)
{
	pcap_writer w;
	std::string err;
	w.format = capture_format::pcapng;
	if (!pcap_open(w, path, snaplen, 0, err))
		return err;
	for (size_t i = 0; i < frames.size(); i++)
		if (!pcap_write(w, frame_of(frames[i], t0 + i * 1001), err))
			return err;
	if (!pcap_statistics(w, lost, err) || !pcap_close(w, err))
		return err;
	return "";
}

TEST(pcap_file, pcapng_frames_read_back_by_libpcap_byte_for_byte)
{
	// libpcap reads a pcapng file whose interfaces share one link type:
	// the file cases of one link type, each with its device's type.
	testutil::temp_dir dir;
	const long long t0 = 1766234567123456789LL;
	for (const file_case &c : file_cases()) {
		if (c.link_type == LINKTYPE_LINUX_SLL2)
			continue;
		SCOPED_TRACE(c.name);
		std::string path = dir.path + "/f.pcapng", why;
		ASSERT_EQ(write_pcapng(path, c.snaplen, c.frames, t0, 0), "");
		pcapread::file f;
		ASSERT_TRUE(pcapread::read(path, f, why)) << why;
		EXPECT_EQ(f.link_type, c.link_type == LINKTYPE_RAW ? 12 : (int)c.link_type);
		EXPECT_EQ(f.snaplen, (int)c.snaplen);
		std::string whole = testutil::read_file(path);
		ASSERT_GE(whole.size(), 4u);
		EXPECT_EQ(*(const uint32_t *)whole.data(), 0x0a0d0d0au);
		ASSERT_EQ(f.records.size(), c.frames.size());
		for (size_t i = 0; i < c.frames.size(); i++) {
			uint32_t len;
			bytes want = expected_bytes(c.frames[i], c.link_type, len);
			want.resize(std::min<size_t>(want.size(), c.snaplen));
			EXPECT_EQ(f.records[i].ts_ns, t0 + (long long)i * 1001) << i;
			EXPECT_EQ(f.records[i].len, len) << i;
			EXPECT_EQ(f.records[i].data, want) << i;
		}
	}
}

TEST(pcap_file, pcapng_names_each_interface_with_its_link_type_and_each_direction)
{
	// Loopback (index 1, always there, an Ethernet link type), a tun-like
	// device without a link-layer header and one whose index has no
	// name any more: one file, three interfaces, in the order first seen.
	testutil::temp_dir dir;
	bytes arp = netutil::ether(mac_b, mac_a, 0x0806,
				   netutil::arp_request(mac_a, "10.9.0.1", "10.9.0.2"));
	std::vector<sent> frames = {
		{udp_frame(), 0x0800, ARPHRD_LOOPBACK, 1, 0, 14},
		{ipv4_packet, 0x0800, ARPHRD_NONE, 987654, 4, 0},
		{udp_frame(), 0x0800, ARPHRD_LOOPBACK, 1, 4, 14},
		{arp, 0x0806, ARPHRD_LOOPBACK, 1, 1, 14},
		{ipv4_packet, 0x0800, ARPHRD_NONE, 987654, 2, 0},
		{udp_frame(), 0x0800, ARPHRD_INFINIBAND, 987655, 3, 14},
	};
	std::string path = dir.path + "/mixed.pcapng", err;
	ASSERT_EQ(write_pcapng(path, PCAP_SNAPLEN_DEFAULT, frames, 1766234567000000000LL, 17), "");

	std::vector<std::vector<std::string>> rows;
	ASSERT_EQ(pcapread::tshark_fields(path,
					  {"frame.interface_id", "frame.interface_name", "frame.encap_type",
					   "frame.packet_flags_direction",
					   "frame.packet_flags_reception_type", "frame.len", "frame.cap_len",
					   "frame.time_epoch"},
					  rows, err),
		  0)
		<< err;
	// Wireshark's own numbers for the link types: 1 Ethernet, 7 raw IP,
	// 210 LINUX_SLL2. Directions: 1 in, 2 out; reception: 1 unicast,
	// 2 multicast, 3 broadcast, 4 promiscuous.
	std::vector<std::vector<std::string>> want = {
		{"0", "lo", "1", "0x00000001", "1", "50", "50", "1766234567.000000000"},
		{"1", "987654", "7", "0x00000002", "0", "36", "36", "1766234567.000001001"},
		{"0", "lo", "1", "0x00000002", "0", "50", "50", "1766234567.000002002"},
		{"0", "lo", "1", "0x00000001", "3", "42", "42", "1766234567.000003003"},
		{"1", "987654", "7", "0x00000001", "2", "36", "36", "1766234567.000004004"},
		{"2", "987655", "210", "0x00000001", "4", "56", "56", "1766234567.000005005"},
	};
	ASSERT_EQ(rows.size(), want.size()) << err;
	for (size_t i = 0; i < want.size(); i++)
		EXPECT_EQ(rows[i], want[i]) << i;

	// capinfos: the interfaces with names, link types, time resolution
	// and a statistics block each.
	std::string info;
	ASSERT_EQ(pcapread::capinfos(path, info), 0) << info;
	for (const char *has : {"File type:           Wireshark/... - pcapng",
				"Number of interfaces in file: 3", "Name = lo",
				"Encapsulation = Ethernet (1 - ether)", "Name = 987654",
				"Encapsulation = Raw IP (7 - rawip)", "Time precision = nanoseconds (9)",
				"Number of stat entries = 1", "Number of packets:   6"})
		EXPECT_NE(info.find(has), std::string::npos) << "no \"" << has << "\" in\n" << info;

	// Neither reader shows the statistics' counters: the blocks are
	// walked here. Per interface its packets; the losses on the first.
	std::string whole = testutil::read_file(path);
	std::vector<std::pair<uint64_t, uint64_t>> recv_drop; // isb_ifrecv, isb_osdrop
	for (size_t at = 0; at + 12 <= whole.size();) {
		uint32_t type, total;
		memcpy(&type, whole.data() + at, 4);
		memcpy(&total, whole.data() + at + 4, 4);
		ASSERT_TRUE(total >= 12 && total % 4 == 0 && at + total <= whole.size()) << at;
		if (type == 5) {
			uint64_t recv = ~0ull, drop = ~0ull;
			for (size_t o = at + 20; o + 4 <= at + total - 4;) {
				uint16_t code, n;
				memcpy(&code, whole.data() + o, 2);
				memcpy(&n, whole.data() + o + 2, 2);
				if (code == 4)
					memcpy(&recv, whole.data() + o + 4, 8);
				if (code == 7)
					memcpy(&drop, whole.data() + o + 4, 8);
				if (code == 0)
					break;
				o += 4 + ((n + 3) & ~3u);
			}
			recv_drop.push_back({recv, drop});
		}
		at += total;
	}
	EXPECT_EQ(recv_drop, (std::vector<std::pair<uint64_t, uint64_t>>{{3, 17}, {2, 0}, {1, 0}}));
}

TEST(pcap_file, pcapng_comments_of_any_length_read_back_by_tshark)
{
	// A sent packet's comment, short and far longer than the other
	// options of a packet, each with its frame whole behind it.
	testutil::temp_dir dir;
	const std::string path = dir.path + "/comments.pcapng";
	std::string err, long_comment;
	for (int i = 0; long_comment.size() < 3000; i++)
		long_comment += "/kubepods.slice/pod" + std::to_string(i);
	const std::vector<std::string> comments = {"web", long_comment, "db"};
	bytes frame = udp_frame(333);
	sent s{frame, 0x0800, ARPHRD_LOOPBACK, 1, 4, 14};
	pcap_writer w;
	w.format = capture_format::pcapng;
	ASSERT_TRUE(pcap_open(w, path, PCAP_SNAPLEN_DEFAULT, 0, err)) << err;
	for (size_t i = 0; i < comments.size(); i++) {
		pcap_frame f = frame_of(s, 1766234567000000000LL + (long long)i);
		f.pid = 4000 + i;
		f.tid = 5000 + i;
		f.comment = comments[i].c_str();
		ASSERT_TRUE(pcap_write(w, f, err)) << err;
	}
	ASSERT_TRUE(pcap_close(w, err)) << err;
	std::vector<std::vector<std::string>> rows;
	ASSERT_EQ(pcapread::tshark_fields(path, {"frame.comment", "frame.len", "udp.length"}, rows, err), 0)
		<< err;
	ASSERT_EQ(rows.size(), comments.size()) << err;
	for (size_t i = 0; i < comments.size(); i++)
		EXPECT_EQ(rows[i], (std::vector<std::string>{comments[i], std::to_string(frame.size()),
							      std::to_string(8 + 333)}))
			<< i;
}

TEST(pcap_file, link_type_follows_the_device_and_the_mix)
{
	EXPECT_EQ(pcap_link_type(ARPHRD_ETHER, false), LINKTYPE_ETHERNET);
	EXPECT_EQ(pcap_link_type(ARPHRD_LOOPBACK, false), LINKTYPE_ETHERNET);
	EXPECT_EQ(pcap_link_type(ARPHRD_NONE, false), LINKTYPE_RAW);
	EXPECT_EQ(pcap_link_type(ARPHRD_ETHER, true), LINKTYPE_LINUX_SLL2);
	EXPECT_EQ(pcap_link_type(ARPHRD_NONE, true), LINKTYPE_LINUX_SLL2);
	EXPECT_EQ(pcap_link_type(ARPHRD_INFINIBAND, false), LINKTYPE_LINUX_SLL2);
}

TEST(pcap_file, open_failures_name_the_file_and_leave_nothing_behind)
{
	testutil::temp_dir dir;
	struct {
		std::string path, reason;
	} cases[] = {
		{dir.path + "/no/such/dir/f.pcap", "No such file or directory"},
		{dir.path, "Is a directory"},
		{"/dev/full", "No space left on device"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		pcap_writer w;
		std::string err;
		EXPECT_FALSE(pcap_open(w, c.path, PCAP_SNAPLEN_DEFAULT, LINKTYPE_ETHERNET, err));
		EXPECT_EQ(err, "cannot write " + c.path + ": " + c.reason);
		EXPECT_EQ(w.f, nullptr);
	}
	// A file the writer could not make stays absent; one that was there
	// is written afresh.
	struct stat st;
	EXPECT_NE(stat((dir.path + "/no").c_str(), &st), 0);
	std::string old = dir.file("old.pcap", std::string(1000, 'x')), err;
	pcap_writer w;
	ASSERT_TRUE(pcap_open(w, old, 64, LINKTYPE_RAW, err)) << err;
	ASSERT_TRUE(pcap_close(w, err)) << err;
	EXPECT_EQ(testutil::read_file(old).size(), 24u);
}

// A file's frames reach it in blocks of a megabyte, not of stdio's default
// size (the file system's block): while frames are written the file grows
// past what its opening wrote by whole megabytes only, in either format, and
// every frame is read back. (The file's size, not a count of write calls:
// a sanitizer's runtime makes write calls of its own.)
TEST(pcap_file, frames_reach_the_file_in_blocks_of_a_megabyte)
{
	testutil::temp_dir dir;
	constexpr size_t frames = 4000, block = 1 << 20;
	const sent s = {udp_frame(1000), 0x0800, ARPHRD_ETHER, 2, 0, 14}; // received
	for (capture_format format : {capture_format::pcap, capture_format::pcapng}) {
		SCOPED_TRACE(format == capture_format::pcap ? "pcap" : "pcapng");
		std::string path = dir.path + "/blocks", err;
		auto file_size = [&path] {
			struct stat st;
			return stat(path.c_str(), &st) == 0 ? (size_t)st.st_size : 0;
		};
		pcap_writer w;
		w.format = format;
		ASSERT_TRUE(pcap_open(w, path, PCAP_SNAPLEN_DEFAULT, LINKTYPE_ETHERNET, err)) << err;
		const size_t opened = file_size();
		ASSERT_GT(opened, 0u);
		for (size_t i = 0; i < frames; i++) {
			ASSERT_TRUE(pcap_write(w, frame_of(s, 1000 + i), err)) << err;
			ASSERT_EQ((file_size() - opened) % block, 0u) << "after frame " << i;
		}
		EXPECT_GE(file_size() - opened, 3 * block);
		ASSERT_TRUE(pcap_close(w, err)) << err;
		ASSERT_GT(file_size(), frames * s.frame.size());
		pcapread::file f;
		std::string why;
		ASSERT_TRUE(pcapread::read(path, f, why)) << why;
		EXPECT_EQ(f.records.size(), frames);
	}
}

TEST(pcap_file, a_full_disk_during_the_capture_is_a_write_error)
{
	// A disk with room for the file header, not for a buffer of frames.
	SKIP_OR_FAIL_UNLESS(getuid() == 0 ? "" : "mounting a small file system needs root");
	testutil::small_disk disk("64k");
	ASSERT_TRUE(disk.ok);
	pcap_writer w;
	std::string err, ignored;
	ASSERT_TRUE(pcap_open(w, disk.dir.path + "/f.pcap", PCAP_SNAPLEN_DEFAULT, LINKTYPE_ETHERNET, err))
		<< err;
	bytes frame = udp_frame(1400);
	sent s{frame, 0x0800, ARPHRD_ETHER, 1, 0, 14};
	bool ok = true;
	// The writer hands its buffer over once it is full: far fewer frames
	// than these.
	for (int i = 0; i < 5000 && ok; i++)
		ok = pcap_write(w, frame_of(s, 0), err);
	if (ok)
		ok = pcap_close(w, err);
	else
		pcap_close(w, ignored);
	EXPECT_FALSE(ok);
	EXPECT_EQ(err, "write error: No space left on device");
	EXPECT_EQ(w.f, nullptr);
}

} // namespace
