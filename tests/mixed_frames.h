// One set of mixed traffic for the filter tests: IPv4 with UDP, TCP with and
// without options and with each of its flags, ICMP, IPv4 fragments (the
// first and a later one), a datagram larger than a page, IPv6 with and
// without extension headers, ICMPv6, ARP (unicast and broadcast), an 802.1Q
// tagged frame and a frame too short for its headers.
#ifndef MIXED_FRAMES_H
#define MIXED_FRAMES_H

#include <vector>

#include "netutil.h"

namespace mixed {

// The IP packets of the set, IPv4 first; the first n_ipv4 are IPv4.
std::vector<netutil::bytes> ip_packets(size_t *n_ipv4);

// Every frame of the set from A to B: the IP packets in Ethernet, then the
// frames that are no IP packet.
std::vector<netutil::bytes> ethernet_frames(const netutil::world &w,
					    const std::vector<netutil::bytes> &ips);

} // namespace mixed

#endif
