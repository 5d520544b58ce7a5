// Gives pktwatcher's forms of its records arbitrary record bytes and reads
// what they print back. The default record's line: the addresses, the ports
// and the protocol must come back as the record holds them, the line must
// have exactly its one shape, and every text field must end inside its
// array. The lean record's text line must parse back into the same fields,
// and its JSON object must be valid JSON carrying the record's values.
//
// Input: 16 bytes of a default record, then 56 of a lean record, one byte of
// line options, 8 bytes of wall-clock offset and up to 15 of interface name.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "../packet_line.h"
#include "pktwatcher_format.h"

namespace {

[[noreturn]] void fault(const char *what, const std::string &line)
{
	fprintf(stderr, "FAULT: %s: \"%s\"\n", what, line.c_str());
	abort();
}

// Reads a decimal number of at most max_digits digits without a sign or a
// leading zero (other than "0" itself).
bool number(const std::string &s, size_t &pos, unsigned long max, unsigned long &out)
{
	size_t start = pos;
	out = 0;
	while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
		out = out * 10 + (s[pos++] - '0');
		if (out > max)
			return false;
	}
	if (pos == start || (s[start] == '0' && pos - start > 1))
		return false;
	return true;
}

bool literal(const std::string &s, size_t &pos, const char *text)
{
	size_t n = strlen(text);
	if (s.compare(pos, n, text) != 0)
		return false;
	pos += n;
	return true;
}

// Dotted decimal into the four bytes of an address in network order.
bool address(const std::string &s, size_t &pos, uint32_t &out)
{
	uint8_t b[4];
	for (int i = 0; i < 4; i++) {
		unsigned long v;
		if (i && !literal(s, pos, "."))
			return false;
		if (!number(s, pos, 255, v))
			return false;
		b[i] = (uint8_t)v;
	}
	memcpy(&out, b, 4);
	return true;
}

template <size_t N> void terminated(const char (&field)[N], const char *what)
{
	if (!memchr(field, '\0', N))
		fault(what, "");
}

} // namespace

namespace {

void check_default(const uint8_t *data)
{
	struct packet pkt;
	struct print_packet text;

	memcpy(&pkt, data, sizeof(pkt));
	memset(&text, 0x5a, sizeof(text));
	fill_print_packet(&pkt, &text);
	terminated(text.src, "src unterminated");
	terminated(text.dst, "dst unterminated");
	terminated(text.l3proto, "l3proto unterminated");
	terminated(text.l4proto, "l4proto unterminated");

	char buf[PACKET_LINE_MAX];
	int n = format_packet_line(&text, buf, sizeof(buf));
	if (n < 0 || (size_t)n >= sizeof(buf))
		fault("line does not fit", "");
	const std::string line(buf, (size_t)n);

	// "SRC:SPORT > DST:DPORT > IP PROTO\n"
	size_t pos = 0;
	uint32_t src, dst;
	unsigned long sport, dport, proto = 0;
	std::string proto_text;
	if (!address(line, pos, src) || !literal(line, pos, ":") ||
	    !number(line, pos, 65535, sport) || !literal(line, pos, " > ") ||
	    !address(line, pos, dst) || !literal(line, pos, ":") ||
	    !number(line, pos, 65535, dport) || !literal(line, pos, " > IP "))
		fault("line does not parse", line);
	if (literal(line, pos, "TCP"))
		proto = 6;
	else if (literal(line, pos, "UDP"))
		proto = 17;
	else if (!literal(line, pos, "PROTO:") || !number(line, pos, 255, proto) ||
		 proto == 6 || proto == 17)
		fault("protocol text does not parse", line);
	if (!literal(line, pos, "\n") || pos != line.size())
		fault("line does not end after the protocol", line);

	if (src != pkt.src || dst != pkt.dst)
		fault("addresses differ from the record", line);
	if (sport != ntohs(pkt.sport) || dport != ntohs(pkt.dport))
		fault("ports differ from the record", line);
	if (proto != pkt.l4proto)
		fault("protocol differs from the record", line);
}

// The address text of a record's bytes must read back into those bytes.
void same_address(const char *text, const uint8_t *bytes, bool v6, const std::string &where)
{
	if (!address_is(text, bytes, v6))
		fault("address does not read back", where);
}

void check_lean(const uint8_t *data, size_t size)
{
	struct lean_packet rec;
	memcpy(&rec, data, sizeof(rec));
	data += sizeof(rec);
	size -= sizeof(rec);
	const uint8_t flags = data[0];
	long long offset;
	memcpy(&offset, data + 1, sizeof(offset));
	data += 9;
	size -= 9;
	// The kernel's boot-time clock and the wall clock's lead over it are
	// both far below 2^62 ns: their sum cannot overflow.
	rec.ts_ns &= (1ull << 62) - 1;
	offset &= (1ll << 62) - 1;
	// A name as the kernel allows it: 1 to 15 bytes, no blank, '/' or ':'.
	std::string ifname;
	for (size_t i = 0; i < size && ifname.size() < IF_NAMESIZE - 1; i++) {
		uint8_t c = data[i];
		if (c > ' ' && c != '/' && c != ':' && c != 0x7f)
			ifname.push_back((char)c);
	}
	if (ifname.empty())
		ifname = "eth0";

	struct line_opts o = {};
	o.show_ts = flags & 1;
	o.show_if = flags & 2;
	o.wall_offset_ns = offset;
	struct print_packet f;
	fill_print_packet(&rec, ifname.c_str(), &o, &f);
	const bool v6 = rec.family == PKT_FAMILY_IPV6;
	const long long wall_ns = (long long)rec.ts_ns + offset;
	const long long usec_of_second = (wall_ns / 1000) % 1000000;

	// The text line.
	char buf[PACKET_LINE_MAX];
	int n = format_packet_line(&f, buf, sizeof(buf));
	if (n <= 0 || n >= (int)sizeof(buf))
		fault("lean line does not fit its buffer", std::string(buf));
	std::string line(buf, n);
	if (line.back() != '\n' || line.find('\n') != line.size() - 1)
		fault("lean line does not end once", line);
	line.pop_back();
	struct print_packet back;
	std::string time_of_day;
	if (!parse_packet_line(line, o.show_ts, o.show_if, &back, &time_of_day))
		fault("lean line does not parse back", line);
	same_address(back.src, rec.src, v6, line);
	same_address(back.dst, rec.dst, v6, line);
	if (strcmp(back.l3proto, v6 ? "IP6" : "IP") || back.l4proto != proto_reference(rec.l4proto))
		fault("lean line has other protocols", line);
	if (back.sport != ntohs(rec.sport) || back.dport != ntohs(rec.dport))
		fault("lean line has other ports", line);
	if (back.has_vlan != (rec.vlan != 0) || (rec.vlan && back.vlan_id != (rec.vlan_tci & 0xfffu)))
		fault("lean line has another VLAN", line);
	if (o.show_if && ifname != back.ifname)
		fault("lean line names another interface", line);
	if (o.show_ts && std::stoll(time_of_day.substr(9)) != usec_of_second)
		fault("lean line has another time", line);

	// The JSON object.
	const std::string text = packet_json(&f);
	nlohmann::ordered_json j;
	try {
		j = nlohmann::ordered_json::parse(text);
	} catch (const std::exception &e) {
		fault("JSON does not parse", text);
	}
	std::vector<std::string> keys;
	for (auto it = j.begin(); it != j.end(); ++it)
		keys.push_back(it.key());
	std::vector<std::string> want = {"if",	  "src",   "sport",	"dst", "dport",
					 "family", "proto", "proto_num", "len"};
	if (rec.vlan)
		want.push_back("vlan");
	if (o.show_ts)
		want.insert(want.begin(), "ts");
	if (keys != want)
		fault("JSON keys differ", text);
	same_address(j["src"].get<std::string>().c_str(), rec.src, v6, text);
	same_address(j["dst"].get<std::string>().c_str(), rec.dst, v6, text);
	if (j["sport"] != ntohs(rec.sport) || j["dport"] != ntohs(rec.dport) ||
	    j["len"] != rec.len || j["proto"] != label_reference(rec.l4proto) ||
	    j["proto_num"] != rec.l4proto || j["family"] != (v6 ? "ipv6" : "ipv4") ||
	    (rec.vlan && j["vlan"] != (rec.vlan_tci & 0xfffu)))
		fault("JSON values differ from the record", text);
	// A name that is not UTF-8 is carried with replacement characters.
	bool ascii = true;
	for (char c : ifname)
		ascii = ascii && (unsigned char)c < 0x80;
	if (!j["if"].is_string() || (ascii && j["if"] != ifname))
		fault("JSON names another interface", text);
	if (o.show_ts) {
		static const std::regex iso(
			R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.(\d{6})[+-]\d\d:\d\d)");
		std::smatch m;
		const std::string ts = j["ts"].get<std::string>();
		if (!std::regex_match(ts, m, iso) || std::stoll(m[1].str()) != usec_of_second)
			fault("JSON time has another form or value", text);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < sizeof(struct packet))
		return 0;
	check_default(data);
	data += sizeof(struct packet);
	size -= sizeof(struct packet);
	if (size >= sizeof(struct lean_packet) + 9)
		check_lean(data, size);
	return 0;
}
