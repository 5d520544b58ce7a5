/*
 * Builds packets as plain byte vectors, with lengths and header links filled in by hand, and
 * prepares or identifies the namespaces they cross.
 */
#include "frames.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstring>

namespace frames {

bool jumbo_mtu(const netutil::world &w, std::string &why)
{
	// Stops at the first failure, which can leave end A already changed.
	for (const std::string &ns : {w.ns_a, w.ns_b})
		if (!netutil::cmd({"/usr/sbin/ip", "-n", ns, "link", "set",
				   ns == w.ns_a ? w.veth_a : w.veth_b, "mtu", "9000"}, &why))
			return false;
	return true;
}

std::vector<bytes> every_kind(const netutil::world &w)
{
	bytes payload(8000);
	// Cut to a byte; as 7 is odd, the pattern takes all 256 values before it repeats.
	for (size_t i = 0; i < payload.size(); i++)
		payload[i] = i * 7 + 3;
	return {
		netutil::ether(w.mac_b, w.mac_a, 0x0800,
			       netutil::ipv4("10.77.0.1", "10.77.0.5", netutil::udp(1000, 2000))),
		netutil::ether(w.mac_b, w.mac_a, 0x86dd, netutil::ipv6_udp(3000, 4000)),
		netutil::ether(w.mac_b, w.mac_a, 0x0806,
			       netutil::arp_request(w.mac_a, "10.77.0.1", "10.77.0.9")),
		netutil::ether(w.mac_b, w.mac_a, 0x0800,
			       netutil::ipv4("10.77.0.1", "10.77.0.5", netutil::udp(1000, 2001, payload))),
	};
}

bytes ipv6(const std::string &src, const std::string &dst, uint8_t proto,
	   const bytes &upper, const std::vector<ipv6_ext> &exts)
{
	bytes chain;
	for (size_t i = 0; i < exts.size(); i++) {
		// The last extension names the upper protocol: types 0 and 44 before UDP (17) give 44,
		// then 17.
		uint8_t next = i + 1 < exts.size() ? exts[i + 1].type : proto;
		bytes h(8, 0);
		h[0] = next;
		if (exts[i].type == 44) {
			// Offset 185 with more set gives 185 * 8 + 1 = 1481, stored as 0x05, 0xc9.
			uint16_t field = (exts[i].frag_offset << 3) | (exts[i].more ? 1 : 0);
			h[2] = field >> 8;
			h[3] = field & 0xff;
			h[7] = 0x2a; // identification
		} else if (exts[i].type != 43) {
			// hdrlen 0 (8 bytes): a PadN option over the last 6.
			h[2] = 1;
			h[3] = 4;
		}
		chain.insert(chain.end(), h.begin(), h.end());
	}
	bytes b(40, 0);
	// Extension headers count as payload, the fixed 40 bytes do not: two extensions and 20 upper
	// bytes give 36.
	size_t payload = chain.size() + upper.size();
	b[0] = 0x60;
	b[4] = payload >> 8;
	b[5] = payload & 0xff;
	b[6] = exts.empty() ? proto : exts[0].type;
	b[7] = 64;
	struct in6_addr s, d;
	inet_pton(AF_INET6, src.c_str(), &s);
	inet_pton(AF_INET6, dst.c_str(), &d);
	memcpy(&b[8], &s, 16);
	memcpy(&b[24], &d, 16);
	b.insert(b.end(), chain.begin(), chain.end());
	b.insert(b.end(), upper.begin(), upper.end());
	return b;
}

uint32_t netns_inode(const std::string &ns)
{
	struct stat st;
	// 0 tells the caller that the namespace could not be looked up.
	if (stat(("/run/netns/" + ns).c_str(), &st) != 0)
		return 0;
	return (uint32_t)st.st_ino;
}

} // namespace frames
