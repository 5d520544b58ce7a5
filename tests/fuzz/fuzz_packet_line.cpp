// Gives pktwatcher's text form arbitrary record bytes and reads the line it
// prints back: the addresses, the ports and the protocol must come back as
// the record holds them, the line must have exactly its one shape, and every
// text field of the filled record must end inside its array.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pktwatcher_core.h"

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct packet pkt;
	struct print_packet text;

	if (size < sizeof(pkt))
		return 0;
	memcpy(&pkt, data, sizeof(pkt));
	memset(&text, 0x5a, sizeof(text));
	fill_print_packet(&pkt, &text);
	terminated(text.src, "src unterminated");
	terminated(text.dst, "dst unterminated");
	terminated(text.l3proto, "l3proto unterminated");
	terminated(text.l4proto, "l4proto unterminated");

	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	if (!f)
		abort();
	print_packet_line(f, &text);
	fclose(f);
	const std::string line(buf, len);
	free(buf);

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
	return 0;
}
