// Frames for the receive-path tests beyond those of netutil: IPv6 packets
// with extension headers, and the network namespace a named namespace is
// (its inode number, as the probes compare it).
#ifndef FRAMES_H
#define FRAMES_H

#include <cstdint>
#include <string>
#include <vector>

#include "netutil.h"

namespace frames {

using netutil::bytes;

// One IPv6 extension header. Hop-by-hop, routing and destination options
// are 8 bytes of padding; a fragment header carries offset (in 8-byte
// units) and the more-fragments flag.
struct ipv6_ext {
	uint8_t type;          // 0 hop-by-hop, 43 routing, 44 fragment, 60 destination options
	uint16_t frag_offset = 0;
	bool more = false;
};

// An IPv6 packet: the fixed header, the extension headers in order, then
// the upper-layer header and data (proto is its protocol number).
bytes ipv6(const std::string &src, const std::string &dst, uint8_t proto,
	   const bytes &upper, const std::vector<ipv6_ext> &exts = {});

// Gives both ends of the world's watched pair a 9000-byte MTU, for frames
// larger than a page; false with why.
bool jumbo_mtu(const netutil::world &w, std::string &why);

// One frame of every kind from A to an address of B's net that nobody has:
// IPv4 UDP, IPv6 UDP, an ARP request, and an IPv4 UDP datagram of 8000 bytes
// of payload (more than a page; it needs jumbo_mtu).
std::vector<bytes> every_kind(const netutil::world &w);

// The inode number of a network namespace made with `ip netns add`.
uint32_t netns_inode(const std::string &ns);

} // namespace frames

#endif
