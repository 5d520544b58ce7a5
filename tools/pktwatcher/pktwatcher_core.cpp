/*
 * Turns binary packet records into printable fields, writes those fields as a text line or a JSON
 * object, and reads a text line back. Both fill_print_packet overloads produce a print_packet,
 * which format_packet_line and packet_json consume and parse_packet_line rebuilds from text. Times
 * travel as microseconds since the epoch and become local time only when written. A change to the
 * line's layout has to be made in format_packet_line and parse_packet_line together.
 */
#include "pktwatcher_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

void proto_text(unsigned proto, char *buf, size_t size)
{
	if (proto == IPPROTO_TCP)
		snprintf(buf, size, "TCP");
	else if (proto == IPPROTO_UDP)
		snprintf(buf, size, "UDP");
	else
		// The number is what a user looks up; one token keeps the
		// line easy to split on blanks.
		snprintf(buf, size, "PROTO:%u", proto);
}

void fill_print_packet(const struct packet *pkt, struct print_packet *out)
{
	// Clearing also turns the has_ flags off, so format_packet_line prints these records without
	// direction, time or interface.
	memset(out, 0, sizeof(*out));
	inet_ntop(AF_INET, &pkt->src, out->src, sizeof(out->src));
	inet_ntop(AF_INET, &pkt->dst, out->dst, sizeof(out->dst));
	// The probe sends IPv4 records only.
	snprintf(out->l3proto, sizeof(out->l3proto), "IP");
	proto_text(pkt->l4proto, out->l4proto, sizeof(out->l4proto));
	out->sport = ntohs(pkt->sport);
	out->dport = ntohs(pkt->dport);
}

void fill_print_packet(const struct lean_packet *rec, const char *ifname,
		       const struct line_opts *o, struct print_packet *out)
{
	// Every family value other than PKT_FAMILY_IPV6 is formatted as IPv4, from the first 4 address
	// bytes.
	bool v6 = rec->family == PKT_FAMILY_IPV6;

	memset(out, 0, sizeof(*out));
	out->has_ts = o->show_ts;
	if (o->show_ts) {
		// Floor division: the offset is far larger than any boot time,
		// but a negative sum must not round towards zero.
		long long ns = (long long)rec->ts_ns + o->wall_offset_ns;
		// For example, -1500 ns divides to -1 with remainder -500, so 1 is taken off and the
		// result is -2; -2000 ns has no remainder and stays -2.
		out->wall_us = ns / 1000 - (ns % 1000 < 0);
	}
	out->has_if = o->show_if;
	out->has_dir = o->show_dir;
	snprintf(out->dir, sizeof(out->dir), rec->dir == PKT_DIR_OUT ? "out" : "in");
	// Filled even when show_if is off, because packet_json writes the name without looking at
	// has_if.
	snprintf(out->ifname, sizeof(out->ifname), "%s", ifname);
	snprintf(out->l3proto, sizeof(out->l3proto), v6 ? "IP6" : "IP");
	inet_ntop(v6 ? AF_INET6 : AF_INET, rec->src, out->src, sizeof(out->src));
	inet_ntop(v6 ? AF_INET6 : AF_INET, rec->dst, out->dst, sizeof(out->dst));
	proto_text(rec->l4proto, out->l4proto, sizeof(out->l4proto));
	out->sport = ntohs(rec->sport);
	out->dport = ntohs(rec->dport);
	out->len = rec->len;
}

// Splits microseconds since the epoch into local broken-down time and the
// microseconds of the second.
static void local_parts(long long wall_us, struct tm *tm, long *usec)
{
	// Rounding down keeps usec within 0 to 999999: a wall_us of -1 gives second -1 and microsecond
	// 999999.
	long long sec = wall_us / 1000000 - (wall_us % 1000000 < 0);
	time_t t = (time_t)sec;

	*usec = (long)(wall_us - sec * 1000000);
	// A time that cannot be converted prints as 00:00:00 instead of reading an unset struct.
	if (!localtime_r(&t, tm))
		memset(tm, 0, sizeof(*tm));
}

void clock_text(long long wall_us, char *buf, size_t size)
{
	struct tm tm;
	long usec;

	local_parts(wall_us, &tm, &usec);
	snprintf(buf, size, "%02d:%02d:%02d.%06ld", tm.tm_hour, tm.tm_min, tm.tm_sec, usec);
}

void iso_text(long long wall_us, char *buf, size_t size)
{
	struct tm tm;
	long usec, off;
	char sign;

	local_parts(wall_us, &tm, &usec);
	// The sign is taken before the split into hours and minutes, since -30 / 60 is 0 and would
	// lose it. An offset of -12600 seconds is -210 minutes and prints as -03:30.
	off = tm.tm_gmtoff / 60;
	sign = off < 0 ? '-' : '+';
	off = labs(off);
	snprintf(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld%c%02ld:%02ld",
		 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
		 tm.tm_sec, usec, sign, off / 60, off % 60);
}

// Returns what snprintf returns: the length of the whole line, even when buf was too small, so a
// result of size or more means the line was cut.
int format_packet_line(const struct print_packet *f, char *buf, size_t size)
{
	char ts[32] = "";
	const char *open = "", *close = "";

	if (f->has_ts) {
		// One byte is held back for the blank that strcat appends.
		clock_text(f->wall_us, ts, sizeof(ts) - 1);
		strcat(ts, " ");
	}
	// Brackets keep the port apart from an IPv6 address's own colons.
	if (strcmp(f->l3proto, "IP6") == 0) {
		open = "[";
		close = "]";
	}
	return snprintf(buf, size, "%s%s%s%s%s%s%s%s:%u > %s%s%s:%u > %s %s\n",
			f->has_dir ? f->dir : "", f->has_dir ? " " : "", ts, f->has_if ? f->ifname : "", f->has_if ? " " : "", open, f->src, close,
			(unsigned)f->sport, open, f->dst, close, (unsigned)f->dport, f->l3proto,
			f->l4proto);
}

// Gives a single line without a newline; ports and length are JSON numbers.
std::string packet_json(const struct print_packet *f)
{
	// nlohmann's ordered_json keeps the keys in the order of the line.
	nlohmann::ordered_json j;

	if (f->has_dir)
		j["dir"] = f->dir;
	if (f->has_ts) {
		char ts[40];

		iso_text(f->wall_us, ts, sizeof(ts));
		j["ts"] = ts;
	}
	j["if"] = f->ifname;
	j["src"] = f->src;
	j["sport"] = f->sport;
	j["dst"] = f->dst;
	j["dport"] = f->dport;
	j["proto"] = f->l4proto;
	j["len"] = f->len;
	// Names come from the kernel and are not necessarily UTF-8: replace
	// what is not, rather than throw in the middle of a run.
	return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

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
		// inet_pton only validates here; the address is kept as it was spelled.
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
	// Five digits at most keep strtoul far from overflow; 99999 still gets through and is refused
	// by the range check below.
	if (num.empty() || num.size() > 5 || num.find_first_not_of("0123456789") != std::string::npos)
		return false;
	unsigned long p = strtoul(num.c_str(), nullptr, 10);
	if (p > 65535)
		return false;
	*port = (__u16)p;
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

// has_ts and has_if must match how the line was written, and its newline must be gone, or it would
// end up in l4proto. The line carries no date, so wall_us stays 0 and the time is handed back as
// text; time_of_day may be null. After a false return, out may be partly filled.
bool parse_packet_line(const std::string &line, bool has_ts, bool has_if,
		       struct print_packet *out, std::string *time_of_day)
{
	std::string s = line;
	size_t sp;

	memset(out, 0, sizeof(*out));
	out->has_ts = has_ts;
	out->has_if = has_if;
	if (has_ts) {
		// HH:MM:SS.uuuuuu
		static const char shape[] = "99:99:99.999999";
		// sizeof(shape) is 16, the 15 characters plus the terminator, so index 15 is where the
		// blank must be, and the erase below removes both.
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
		// IF_NAMESIZE counts the terminator, so the name must be shorter than it.
		if ((sp = s.find(' ')) == std::string::npos || sp == 0 || sp >= IF_NAMESIZE)
			return false;
		snprintf(out->ifname, sizeof(out->ifname), "%s", s.substr(0, sp).c_str());
		s.erase(0, sp + 1);
	}
	// The first character settles the family for the whole line: both addresses and the protocol
	// word must agree with it.
	bool v6 = !s.empty() && s[0] == '[';
	if (!take_endpoint(s, v6, out->src, sizeof(out->src), &out->sport) || !take(s, " > ") ||
	    !take_endpoint(s, v6, out->dst, sizeof(out->dst), &out->dport) || !take(s, " > ") ||
	    !take(s, v6 ? "IP6 " : "IP "))
		return false;
	snprintf(out->l3proto, sizeof(out->l3proto), v6 ? "IP6" : "IP");
	if (s.empty() || s.size() >= sizeof(out->l4proto) || s.find(' ') != std::string::npos)
		return false;
	snprintf(out->l4proto, sizeof(out->l4proto), "%s", s.c_str());
	return true;
}
