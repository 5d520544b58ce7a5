/*
 * Turns a printed packet line back into a print_packet, and gives independent reference names and
 * an address check to compare records with. The parser works on a copy of the line and eats it
 * from the front: time, interface, source, destination, then the IP word. Each helper removes what
 * it matched only on success, so the next step starts at the first unread character. What remains
 * at the end must be the protocol name, after a VLAN suffix is cut off.
 */
#include "packet_line.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Takes "[ADDR]:PORT" or "ADDR:PORT" off the front of s.
static bool take_endpoint(std::string &s, bool v6, char *addr, size_t addr_size,
			  __u16 *port)
{
	size_t end, colon;
	unsigned char bin[16];

	if (v6) {
		if (s.empty() || s[0] != '[' || (end = s.find(']')) == std::string::npos ||
		    end + 1 >= s.size() || s[end + 1] != ':')
			return false;
		std::string a = s.substr(1, end - 1);
		if (inet_pton(AF_INET6, a.c_str(), bin) != 1 || a.size() >= addr_size)
			return false;
		snprintf(addr, addr_size, "%s", a.c_str());
		colon = end + 1;
	} else {
		if ((colon = s.find(':')) == std::string::npos)
			return false;
		std::string a = s.substr(0, colon);
		if (inet_pton(AF_INET, a.c_str(), bin) != 1 || a.size() >= addr_size)
			return false;
		snprintf(addr, addr_size, "%s", a.c_str());
	}
	size_t sp = s.find(' ', colon);
	std::string num = s.substr(colon + 1, sp == std::string::npos ? std::string::npos
								      : sp - colon - 1);
	// Digits only, and at most five, so strtoul sees no sign and cannot overflow; 65536 to 99999
	// are left for the range check.
	if (num.empty() || num.size() > 5 || num.find_first_not_of("0123456789") != std::string::npos)
		return false;
	unsigned long p = strtoul(num.c_str(), nullptr, 10);
	if (p > 65535)
		return false;
	*port = (__u16)p;
	// The space after the port stays, because the caller next takes " > " with its leading space.
	s.erase(0, sp == std::string::npos ? s.size() : sp);
	return true;
}

static bool take(std::string &s, const std::string &what)
{
	if (s.compare(0, what.size(), what) != 0)
		return false;
	s.erase(0, what.size());
	return true;
}

bool parse_packet_line(const std::string &line, bool has_ts, bool has_if,
		       struct print_packet *out, std::string *time_of_day)
{
	std::string s = line;
	size_t sp;

	// On a false return, out may already hold the fields read before the mismatch, and time_of_day
	// may be set too.
	memset(out, 0, sizeof(*out));
	out->has_ts = has_ts;
	out->has_if = has_if;
	if (has_ts) {
		// HH:MM:SS.uuuuuu
		static const char shape[] = "99:99:99.999999";
		// sizeof counts the terminating null, so 16 is the 15 characters of the stamp plus the
		// space that must follow.
		if (s.size() < sizeof(shape) || s[sizeof(shape) - 1] != ' ')
			return false;
		for (size_t i = 0; i + 1 < sizeof(shape); i++)
			if (shape[i] == '9' ? !isdigit((unsigned char)s[i]) : s[i] != shape[i])
				return false;
		if (time_of_day)
			*time_of_day = s.substr(0, sizeof(shape) - 1);
		s.erase(0, sizeof(shape));
	}
	if (has_if) {
		if ((sp = s.find(' ')) == std::string::npos || sp == 0 || sp >= IF_NAMESIZE)
			return false;
		snprintf(out->ifname, sizeof(out->ifname), "%s", s.substr(0, sp).c_str());
		s.erase(0, sp + 1);
	}
	// The first character settles the family for both endpoints and the IP word, so a line mixing
	// the two is refused.
	bool v6 = !s.empty() && s[0] == '[';
	if (!take_endpoint(s, v6, out->src, sizeof(out->src), &out->sport) || !take(s, " > ") ||
	    !take_endpoint(s, v6, out->dst, sizeof(out->dst), &out->dport) || !take(s, " > ") ||
	    !take(s, v6 ? "IP6 " : "IP "))
		return false;
	snprintf(out->l3proto, sizeof(out->l3proto), v6 ? "IP6" : "IP");
	// A tagged frame's VLAN id ends the line.
	if ((sp = s.find(" vlan ")) != std::string::npos) {
		std::string id = s.substr(sp + 6);
		if (id.empty() || id.size() > 4 || id.find_first_not_of("0123456789") != std::string::npos)
			return false;
		out->has_vlan = true;
		out->vlan_id = (unsigned)std::stoul(id);
		// Cut before the protocol check, which refuses any space: "TCP vlan 12" leaves "TCP".
		s.erase(sp);
	}
	if (s.empty() || s.size() >= sizeof(out->l4proto) || s.find(' ') != std::string::npos)
		return false;
	snprintf(out->l4proto, sizeof(out->l4proto), "%s", s.c_str());
	return true;
}

std::string proto_reference(unsigned proto)
{
	return proto == IPPROTO_TCP ? "TCP" : proto == IPPROTO_UDP ? "UDP"
								  : "PROTO:" + std::to_string(proto);
}

std::string label_reference(unsigned proto)
{
	switch (proto) {
	case 1: return "icmp";
	case 6: return "tcp";
	case 17: return "udp";
	case 58: return "icmpv6";
	default: return std::to_string(proto);
	}
}

bool address_is(const char *text, const unsigned char *bytes, bool v6)
{
	// Compared in binary, so different spellings of one IPv6 address match; bytes must hold 16
	// bytes for v6, else 4.
	unsigned char back[16];
	return inet_pton(v6 ? AF_INET6 : AF_INET, text, back) == 1 &&
	       memcmp(back, bytes, v6 ? 16 : 4) == 0;
}
