// pktwatcher's text forms of its records, kept apart from the driver so that
// they can be checked without a kernel: every function here depends only on
// the record and the options it is given.
#ifndef PKTWATCHER_FORMAT_H
#define PKTWATCHER_FORMAT_H

#include <net/if.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "pktwatcher.h"

// The transport protocol's text: "TCP" (6), "UDP" (17), else "PROTO:N".
// Fits 10 bytes with its terminator.
void proto_text(unsigned proto, char *buf, size_t size);

// The one vocabulary of the transport protocol and the family where programs
// read them (JSON Lines, the exporter's labels): "tcp", "udp", "icmp",
// "icmpv6", else the protocol's number; "ipv4" or "ipv6".
std::string protocol_label(unsigned proto);
const char *family_label(bool v6);

// What shapes the line of a lean record besides the record itself.
struct line_opts {
	bool show_ts;             // start with the wall-clock time of reception
	bool show_if;             // name the receiving interface (text form)
	long long wall_offset_ns; // CLOCK_REALTIME - CLOCK_MONOTONIC at start
	bool show_dir;            // say the direction (both are watched)
};

#define IF_TEXT_MAX (4 * IF_NAMESIZE)

// One record of either probe as its lines show it. Every output is made
// from this, so the text line and the JSON object always carry the same
// values, and the default probe's records go through the same formatter as
// the lean probe's.
struct print_packet {
	bool has_ts;
	long long wall_us;          // microseconds since the epoch (when has_ts)
	bool has_if;                // the text line names the interface
	// The receiving interface (always known), in its printable form: each
	// of its at most 15 bytes may take four (printable_text.h).
	char ifname[IF_TEXT_MAX];
	bool has_dir;               // the line says the direction
	char dir[4];                // "in" or "out"
	char l3proto[4];            // "IP" or "IP6"
	char src[INET6_ADDRSTRLEN]; // inet_ntop's form (IPv6: RFC 5952 short)
	char dst[INET6_ADDRSTRLEN];
	char l4proto[10];           // as proto_text
	__u8 l4num;                 // the protocol's number
	__u16 sport, dport;         // host byte order
	__u16 len;                  // IP length the record carries
	bool has_vlan;              // the frame carried a VLAN tag
	unsigned vlan_id;           // its VLAN id (when has_vlan)
	// What --containers adds for an interface of a container: after its
	// name on the line ("@NAME"), and to the JSON object (its members,
	// each after a comma); null for none.
	const char *if_owner;
	const char *owner_json;
	// A packet a local socket sent: its cgroup (and container) as the
	// JSON object's members, each after a comma (sender_names.h); null
	// for none.
	const char *sender_json;
	// A packet the kernel dropped: why, by the kernel's name for the
	// reason, and the kernel function that dropped it.
	bool has_drop;
	char reason[64];
	char location[128];
};

// The default probe's record: IPv4, no time, no interface name.
void fill_print_packet(const struct packet *pkt, struct print_packet *out);
// ifname names rec->ifindex (the caller resolves and caches it).
void fill_print_packet(const struct lean_packet *rec, const char *ifname,
		       const struct line_opts *o, struct print_packet *out);

// "HH:MM:SS.uuuuuu", local time; buf of at least 16 bytes.
void clock_text(long long wall_us, char *buf, size_t size);
// "YYYY-MM-DDTHH:MM:SS.uuuuuu+HH:MM", local time with its UTC offset; buf
// of at least 33 bytes.
void iso_text(long long wall_us, char *buf, size_t size);

// The text line of either probe's record, with its line end:
// [DIR ][TIME ][IF[@CONTAINER] ]SRC:SPORT > DST:DPORT > IP PROTO[ vlan ID]        (IPv4)
// [DIR ][TIME ][IF ][SRC]:SPORT > [DST]:DPORT > IP6 PROTO[ vlan ID]  (IPv6)
// and for a dropped packet, which always names its interface:
// [TIME ]REASON IF SRC:SPORT > DST:DPORT > IP PROTO
// Returns the length as snprintf does; PACKET_LINE_MAX always suffices.
#define PACKET_LINE_MAX 512
int format_packet_line(const struct print_packet *f, char *buf, size_t size);

// The JSON object of one record (one line, no line end):
// {"dir":...,"ts":...,"if":...,"src":...,"sport":N,"dst":...,"dport":N,"proto":...,"len":N}
// with "dir" only when the fields carry a direction, "ts" only when they
// carry a time, "reason" and "location" after "if" for a dropped packet, and
// "vlan" (its id) after "len" for a frame with a VLAN tag; the interface's
// container and the sender's cgroup, when given, at the end.
std::string packet_json(const struct print_packet *f);
// The same object with its line end, as format_packet_line writes a line:
// every field but the interface name has a fixed shape, so the name comes
// already quoted (json_string, made once per interface). Returns the length
// as snprintf does; PACKET_JSON_MAX always suffices.
#define PACKET_JSON_MAX 8192
int format_packet_json(const struct print_packet *f, const char *if_json, char *buf,
		       size_t size);
// s as a JSON string with its quotes; bytes that are not UTF-8 (names come
// from the kernel) are replaced rather than refused.
std::string json_string(const char *s);

#endif
