// The text form of a packet record: addresses, ports back in host order,
// protocol names, and the line built from them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "pktwatcher_core.h"

namespace {

packet make(const char *src, const char *dst, uint8_t proto, uint16_t sport, uint16_t dport)
{
	packet p;
	memset(&p, 0, sizeof(p));
	inet_pton(AF_INET, src, &p.src);
	inet_pton(AF_INET, dst, &p.dst);
	p.l3proto = 0x0800;
	p.l4proto = proto;
	p.sport = htons(sport);
	p.dport = htons(dport);
	return p;
}

std::string line_of(const packet &p)
{
	print_packet text;
	fill_print_packet(&p, &text);
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	print_packet_line(f, &text);
	fclose(f);
	std::string s(buf, len);
	free(buf);
	return s;
}

TEST(pktwatcher_format, Lines)
{
	struct line_case {
		packet pkt;
		const char *want;
	};
	const line_case cases[] = {
		{make("192.168.1.20", "192.168.1.5", 6, 443, 51514),
		 "192.168.1.20:443 > 192.168.1.5:51514 > IP TCP\n"},
		{make("10.0.0.1", "10.0.0.2", 17, 53, 40001), "10.0.0.1:53 > 10.0.0.2:40001 > IP UDP\n"},
		{make("255.255.255.255", "0.0.0.0", 17, 65535, 1),
		 "255.255.255.255:65535 > 0.0.0.0:1 > IP UDP\n"},
		{make("127.0.0.1", "127.0.0.1", 1, 0, 0), "127.0.0.1:0 > 127.0.0.1:0 > IP PROTO:1\n"},
		{make("1.2.3.4", "5.6.7.8", 255, 0, 0), "1.2.3.4:0 > 5.6.7.8:0 > IP PROTO:255\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(line_of(c.pkt), c.want);
}

// Every protocol number has a text that fits its field and tells the number.
TEST(pktwatcher_format, ProtocolTextOfEveryNumber)
{
	std::set<std::string> seen;
	for (int n = 0; n < 256; n++) {
		packet p = make("1.1.1.1", "2.2.2.2", n, 7, 9);
		print_packet text;
		memset(&text, 0x55, sizeof(text));
		fill_print_packet(&p, &text);
		std::string proto(text.l4proto, strnlen(text.l4proto, sizeof(text.l4proto)));
		ASSERT_LT(proto.size(), sizeof(text.l4proto)) << n;
		EXPECT_LE(proto.size(), 9u) << n;
		EXPECT_EQ(std::string(text.l3proto), "IP");
		EXPECT_EQ(text.sport, 7);
		EXPECT_EQ(text.dport, 9);
		if (n == 6)
			EXPECT_EQ(proto, "TCP");
		else if (n == 17)
			EXPECT_EQ(proto, "UDP");
		else
			EXPECT_EQ(proto, "PROTO:" + std::to_string(n));
		EXPECT_TRUE(seen.insert(proto).second) << "text of " << n << " repeats";
	}
}

} // namespace
