// Filter expressions run in the kernel: each expression of a table, covering
// every instruction class and operation libpcap emits, is compiled by
// libpcap, translated, loaded into the capture probe and run on real frames
// received on a veth device and a tun device and sent out of a veth device.
// The frames the probe keeps must be exactly those libpcap's own filter
// machine keeps for the same bytes (pcap_offline_filter), for each link
// type; a load beyond the linear part (a frame of more than a page) and one
// past the end of the frame are among them.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "capture_probe.h"
#include "filter_attach.h"
#include "filter_compile.h"
#include "filter_translate.h"
#include "frames.h"
#include "mixed_frames.h"
#include "netutil.h"
#include "pcap_oracle.h"

using netutil::bytes;

namespace {

struct seen {
	bytes data;
	uint16_t hatype;
	uint32_t ifindex;
};

struct filtered_capture {
	capture_probe probe;
	std::vector<seen> frames;

	static int keep(void *ctx, const pcap_frame &f)
	{
		static_cast<filtered_capture *>(ctx)->frames.push_back(
			{bytes(f.data, f.data + f.caplen), f.hatype, f.ifindex});
		return 0;
	}
	~filtered_capture() { capture_probe_stop(probe); }
};

// Which of the frames sent f is (-1: none), so that a failure reads short.
int index_of(const std::vector<bytes> &sent, const bytes &f)
{
	for (size_t i = 0; i < sent.size(); i++)
		if (sent[i] == f)
			return (int)i;
	return -1;
}

std::vector<int> indices(const std::vector<bytes> &sent, const std::vector<bytes> &fs)
{
	std::vector<int> out;
	for (const bytes &f : fs)
		out.push_back(index_of(sent, f));
	return out;
}

using filter_translate_test = netutil::world_test;

// Every expression against every frame, in both directions and on both link
// types at once.
TEST_F(filter_translate_test, kernel_keeps_what_libpcap_keeps)
{
	std::string why;
	ASSERT_TRUE(frames::jumbo_mtu(w, why)) << why;

	size_t n_ipv4;
	const std::vector<bytes> ips = mixed::ip_packets(&n_ipv4);
	const std::vector<bytes> eth = mixed::ethernet_frames(w, ips);

	// Each classic instruction and operation, with K and with X.
	const std::vector<std::string> table = {
		"udp",                                   // ldh abs, jeq k, ret k
		"tcp port 443",                          // ldxb msh, ldh ind, jset (fragment)
		"ip[0] & 0xf = 6",                       // and k
		"ip[1] | 0x10 = 0x10",                   // or k
		"ip[8] ^ 0xff > 190",                    // xor k, jgt k
		"ip[2:2] * 3 >= 300",                    // mul k, jge k
		"ip[2:2] / 7 = 4",                       // div k
		"ip[2:2] % 7 = 4",                       // mod k
		"ip[2:2] - 20 > 30",                     // sub k
		"ip[2:2] + 1 < 30",                      // add k
		"ip[9] << 2 = 68",                       // lsh k
		"ip[2:2] >> 3 > 50",                     // rsh k
		"-ip[8] + 300 > 240",                    // neg
		"ip[8] / ip[9] > 3",                     // st, ldx mem, div x
		"ip[8] % ip[9] = 0",                     // mod x
		"ip[8] * ip[9] > 1000",                  // mul x
		"ip[8] - ip[9] > 40",                    // sub x
		"ip[8] + ip[9] > 80",                    // add x
		"ip[8] & ip[9] != 0",                    // and x
		"ip[8] | ip[9] > 60",                    // or x
		"ip[8] ^ ip[9] > 60",                    // xor x
		"ip[9] << ip[0] != 0",                   // lsh x, a shift of 32 or more
		"ip[8] >> ip[9] = 0",                    // rsh x
		"ip[8] = ip[9] + 47",                    // jeq x
		"ip[8] > ip[9]",                         // jgt x
		"ip[9] >= ip[8]",                        // jge x
		"ip[6:2] & 0x1fff != 0",                 // a later fragment
		"tcp[tcpflags] & tcp-syn != 0",          // jset k
		"len > 1000",                            // ld len
		"greater 7000",                          // beyond a page
		"ether[5000:4] = 0x0 or ether[5001] > 128", // loads in page fragments
		"ether[9100] = 1",                       // past every frame
		"ether[4000] & 3 = 1 or ether[700] & 3 = 2", // beyond the copied head
		"ether[150:2] > 0x8000",
		"ip[ip[9] + ip[8]] > 0",                 // tax, ld ind from a computed offset
		"ip6 and udp port 53",
		"arp",
		"ether broadcast",
		"ether host 02:70:78:00:0a:01 and not ip6",
		"vlan and udp",
		"host 10.77.0.1 and (tcp or icmp)",
		"net 192.168.0.0/16",
		"ip[9] = 1 or ip6",
	};

	for (const std::string &expr : table) {
		SCOPED_TRACE(expr);
		compiled_filter f;
		ASSERT_TRUE(filter_compile_links(expr, {FILTER_LINK_ETHERNET, FILTER_LINK_RAW}, f, why))
			<< why;
		filter_code code;
		ASSERT_TRUE(filter_translate(f, code.insns, why)) << why;
		filter_links rx_links, tx_links;
		probe_options in = default_probe_options(), out = default_probe_options();
		in.snaplen = out.snaplen = PCAP_SNAPLEN_DEFAULT;
		in.filter = out.filter = &code;
		in.filter_links = &rx_links;
		out.filter_links = &tx_links;
		in.any = true;
		in.netns = frames::netns_inode(w.ns_b);
		out.ifindex = w.index_a;
		out.netns = frames::netns_inode(w.ns_a);
		out.in = false;
		out.out = true;
		filtered_capture rx, tx;
		ASSERT_EQ(capture_probe_start(rx.probe, in, 0, filtered_capture::keep, &rx), 0);
		ASSERT_EQ(capture_probe_start(tx.probe, out, 0, filtered_capture::keep, &tx), 0);

		std::vector<bytes> want_eth, want_raw;
		for (const bytes &fr : eth) {
			ASSERT_TRUE(w.send_frame(w.veth_a, fr)) << "send";
			if (libpcap_keeps(expr, dlt_ethernet, fr))
				want_eth.push_back(fr);
		}
		for (size_t i = 0; i < n_ipv4; i++) {
			const bytes &ip = ips[i]; // the tun device has no IPv6 in this world
			ASSERT_TRUE(w.write_tun(ip)) << "tun";
			if (libpcap_keeps(expr, dlt_raw, ip))
				want_raw.push_back(ip);
		}
		size_t want = want_eth.size() * 2 + want_raw.size();
		for (int i = 0; i < 20; i++) {
			capture_probe_poll(rx.probe, 50);
			capture_probe_consume(rx.probe);
			capture_probe_consume(tx.probe);
			if (i > 4 && rx.frames.size() + tx.frames.size() >= want)
				break;
		}
		std::vector<int> got_in_eth, got_in_raw, got_out;
		for (const seen &s : rx.frames) {
			if (s.ifindex == (uint32_t)w.index_b)
				got_in_eth.push_back(index_of(eth, s.data));
			else if (s.ifindex == (uint32_t)w.index_tun)
				got_in_raw.push_back(index_of(ips, s.data));
		}
		for (const seen &s : tx.frames)
			got_out.push_back(index_of(eth, s.data));
		EXPECT_EQ(got_in_eth, indices(eth, want_eth));
		EXPECT_EQ(got_out, indices(eth, want_eth));
		EXPECT_EQ(got_in_raw, indices(ips, want_raw));
	}
}

} // namespace
