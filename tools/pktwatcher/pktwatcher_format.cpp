#include "pktwatcher_format.h"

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

std::string protocol_label(unsigned proto)
{
	switch (proto) {
	case IPPROTO_ICMP:
		return "icmp";
	case IPPROTO_TCP:
		return "tcp";
	case IPPROTO_UDP:
		return "udp";
	case IPPROTO_ICMPV6:
		return "icmpv6";
	default:
		return std::to_string(proto);
	}
}

const char *family_label(bool v6)
{
	return v6 ? "ipv6" : "ipv4";
}

void fill_print_packet(const struct packet *pkt, struct print_packet *out)
{
	memset(out, 0, sizeof(*out));
	inet_ntop(AF_INET, &pkt->src, out->src, sizeof(out->src));
	inet_ntop(AF_INET, &pkt->dst, out->dst, sizeof(out->dst));
	// The probe sends IPv4 records only.
	snprintf(out->l3proto, sizeof(out->l3proto), "IP");
	proto_text(pkt->l4proto, out->l4proto, sizeof(out->l4proto));
	out->l4num = pkt->l4proto;
	out->sport = ntohs(pkt->sport);
	out->dport = ntohs(pkt->dport);
}

void fill_print_packet(const struct lean_packet *rec, const char *ifname,
		       const struct line_opts *o, struct print_packet *out)
{
	bool v6 = rec->family == PKT_FAMILY_IPV6;

	memset(out, 0, sizeof(*out));
	out->has_ts = o->show_ts;
	if (o->show_ts) {
		// Floor division: the offset is far larger than any boot time,
		// but a negative sum must not round towards zero.
		long long ns = (long long)rec->ts_ns + o->wall_offset_ns;
		out->wall_us = ns / 1000 - (ns % 1000 < 0);
	}
	out->has_if = o->show_if;
	out->has_dir = o->show_dir;
	snprintf(out->dir, sizeof(out->dir), rec->dir == PKT_DIR_OUT ? "out" : "in");
	snprintf(out->ifname, sizeof(out->ifname), "%s", ifname);
	snprintf(out->l3proto, sizeof(out->l3proto), v6 ? "IP6" : "IP");
	inet_ntop(v6 ? AF_INET6 : AF_INET, rec->src, out->src, sizeof(out->src));
	inet_ntop(v6 ? AF_INET6 : AF_INET, rec->dst, out->dst, sizeof(out->dst));
	proto_text(rec->l4proto, out->l4proto, sizeof(out->l4proto));
	out->l4num = rec->l4proto;
	out->sport = ntohs(rec->sport);
	out->dport = ntohs(rec->dport);
	out->len = rec->len;
	out->has_vlan = rec->vlan;
	out->vlan_id = rec->vlan_tci & 0xfff;
}

// Splits microseconds since the epoch into local broken-down time and the
// microseconds of the second.
static void local_parts(long long wall_us, struct tm *tm, long *usec)
{
	long long sec = wall_us / 1000000 - (wall_us % 1000000 < 0);
	time_t t = (time_t)sec;

	*usec = (long)(wall_us - sec * 1000000);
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
	off = tm.tm_gmtoff / 60;
	sign = off < 0 ? '-' : '+';
	off = labs(off);
	snprintf(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld%c%02ld:%02ld",
		 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
		 tm.tm_sec, usec, sign, off / 60, off % 60);
}

int format_packet_line(const struct print_packet *f, char *buf, size_t size)
{
	char ts[32] = "", reason[sizeof(f->reason) + 1] = "", vlan[16] = "";
	const char *open = "", *close = "";
	bool show_if = f->has_if || f->has_drop;

	if (f->has_ts) {
		clock_text(f->wall_us, ts, sizeof(ts) - 1);
		strcat(ts, " ");
	}
	// Brackets keep the port apart from an IPv6 address's own colons.
	if (strcmp(f->l3proto, "IP6") == 0) {
		open = "[";
		close = "]";
	}
	if (f->has_drop)
		snprintf(reason, sizeof(reason), "%s ", f->reason);
	if (f->has_vlan)
		snprintf(vlan, sizeof(vlan), " vlan %u", f->vlan_id);
	return snprintf(buf, size, "%s%s%s%s%s%s%s%s%s%s:%u > %s%s%s:%u > %s %s%s\n",
			f->has_dir ? f->dir : "", f->has_dir ? " " : "", ts, reason,
			show_if ? f->ifname : "",
			show_if && f->if_owner ? f->if_owner : "", show_if ? " " : "", open, f->src, close,
			(unsigned)f->sport, open, f->dst, close, (unsigned)f->dport, f->l3proto,
			f->l4proto, vlan);
}

std::string json_string(const char *s)
{
	return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int format_packet_json(const struct print_packet *f, const char *if_json, char *buf, size_t size)
{
	char dir[16] = "", ts[48] = "", vlan[24] = "";
	std::string drop;

	// The direction, the time, the addresses and the protocol's text never
	// hold a character that JSON escapes.
	if (f->has_dir)
		snprintf(dir, sizeof(dir), "\"dir\":\"%s\",", f->dir);
	if (f->has_ts) {
		char iso[40];

		iso_text(f->wall_us, iso, sizeof(iso));
		snprintf(ts, sizeof(ts), "\"ts\":\"%s\",", iso);
	}
	// Kernel symbols and the reasons' names are plain identifiers, but
	// quoted as any string would be.
	if (f->has_drop)
		drop = ",\"reason\":" + json_string(f->reason) +
		       ",\"location\":" + json_string(f->location);
	if (f->has_vlan)
		snprintf(vlan, sizeof(vlan), ",\"vlan\":%u", f->vlan_id);
	// The protocol in the exporter's words, and its number and family for
	// programs that go by those.
	return snprintf(buf, size,
			"{%s%s\"if\":%s%s,\"src\":\"%s\",\"sport\":%u,\"dst\":\"%s\",\"dport\":%u,"
			"\"family\":\"%s\",\"proto\":\"%s\",\"proto_num\":%u,\"len\":%u%s%s%s}\n",
			dir, ts, if_json, drop.c_str(), f->src, (unsigned)f->sport, f->dst, (unsigned)f->dport,
			family_label(strcmp(f->l3proto, "IP6") == 0), protocol_label(f->l4num).c_str(),
			(unsigned)f->l4num, (unsigned)f->len, vlan, f->owner_json ? f->owner_json : "",
			f->sender_json ? f->sender_json : "");
}

std::string packet_json(const struct print_packet *f)
{
	char buf[PACKET_JSON_MAX];
	int n = format_packet_json(f, json_string(f->ifname).c_str(), buf, sizeof(buf));

	return std::string(buf, n > 0 ? (size_t)n - 1 : 0);
}
