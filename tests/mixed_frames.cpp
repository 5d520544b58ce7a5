/*
 * Builds crafted IPv4, IPv6 and ARP traffic as byte vectors and sends none of it. ip_packets makes
 * the bare IP packets; ethernet_frames wraps such a list for the way from mac_a to mac_b, then
 * adds ARP requests and two frames derived from the first packet. Equal arguments give equal
 * bytes.
 */
#include "mixed_frames.h"

#include "frames.h"

using netutil::bytes;

namespace mixed {

static bytes pattern(size_t n, uint8_t seed)
{
	// Since 13 is odd, the values repeat only after 256 bytes; seed 1 starts with 1, 14, 27.
	bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = (uint8_t)(i * 13 + seed);
	return b;
}

// A TCP header of 20 bytes with the given flags, or of 24 with an MSS
// option.
static bytes tcp(uint16_t sport, uint16_t dport, uint8_t flags, bool mss = false)
{
	bytes t = netutil::tcp_syn(sport, dport);
	t[13] = flags;
	if (mss) {
		// Six words of 4 bytes make the 24-byte header; the option carries 0x05b4, an MSS of 1460.
		t[12] = 6 << 4;
		t.insert(t.begin() + 20, {2, 4, 0x05, 0xb4});
	}
	return t;
}

std::vector<bytes> ip_packets(size_t *n_ipv4)
{
	netutil::ipv4_opts first, later, opts;
	first.frag = 0x2000;  // more fragments, offset 0
	later.frag = 100;     // offset 800 bytes
	later.proto = 17;
	opts.options = bytes{1, 1, 1, 0};
	opts.proto = 6;
	netutil::ipv4_opts tcp_proto;
	tcp_proto.proto = 6;
	netutil::ipv4_opts icmp_proto;
	icmp_proto.proto = 1;
	std::vector<bytes> v = {
		netutil::ipv4("10.77.0.1", "10.77.0.5", netutil::udp(1000, 53)),
		netutil::ipv4("10.77.0.7", "10.77.0.1", tcp(40000, 443, 0x02), tcp_proto),
		netutil::ipv4("10.77.0.1", "10.77.0.7", tcp(443, 40000, 0x12, true), tcp_proto),
		netutil::ipv4("10.77.0.7", "10.77.0.1", tcp(40000, 443, 0x11), tcp_proto),
		netutil::ipv4("10.77.0.1", "10.77.0.9", tcp(22, 80, 0x04), opts),
		netutil::ipv4("192.168.3.4", "10.77.0.5", netutil::icmp_echo(7, 1), icmp_proto),
		netutil::ipv4("10.77.0.1", "10.77.0.5", netutil::udp(1500, 2000, pattern(600, 1)), first),
		netutil::ipv4("10.77.0.1", "10.77.0.5", pattern(300, 2), later),
		netutil::ipv4("10.77.0.1", "10.77.0.5", netutil::udp(1000, 2001, pattern(7000, 3))),
	};
	*n_ipv4 = v.size();
	bytes icmp6 = {128, 0, 0, 0, 0, 1, 0, 1};
	v.push_back(frames::ipv6("fd00::1", "fd00::2", 17, netutil::udp(5000, 53)));
	v.push_back(frames::ipv6("fd00::1", "fd00::2", 6, tcp(5000, 443, 0x02), {{0}, {60}}));
	v.push_back(frames::ipv6("fd00::2", "fd00::1", 58, icmp6));
	return v;
}

std::vector<bytes> ethernet_frames(const netutil::world &w, const std::vector<bytes> &ips)
{
	std::vector<bytes> eth;
	// The version nibble of the first byte picks the EtherType, so ips must not hold an empty
	// packet.
	for (const bytes &ip : ips)
		eth.push_back(netutil::ether(w.mac_b, w.mac_a, (ip[0] >> 4) == 6 ? 0x86dd : 0x0800, ip));
	eth.push_back(netutil::ether(w.mac_b, w.mac_a, 0x0806,
				     netutil::arp_request(w.mac_a, "10.77.0.1", "10.77.0.9")));
	netutil::mac bcast{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
	eth.push_back(netutil::ether(bcast, w.mac_a, 0x0806,
				     netutil::arp_request(w.mac_a, "10.77.0.1", "10.77.0.2")));
	// Tag control 0x0007 (VLAN 7), then the inner EtherType, which is fixed to IPv4, so ips[0]
	// must be an IPv4 packet.
	bytes tagged = {0x00, 0x07, 0x08, 0x00};
	tagged.insert(tagged.end(), ips[0].begin(), ips[0].end());
	eth.push_back(netutil::ether(w.mac_b, w.mac_a, 0x8100, tagged));
	// Keeps the Ethernet header and the first 6 bytes of the IPv4 header.
	eth.push_back(bytes(eth[0].begin(), eth[0].begin() + 20));
	return eth;
}

} // namespace mixed
