// The text form of a packet record: addresses, ports back in host order,
// protocol names, and the line built from them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "packet_line.h"
#include "pktwatcher_format.h"

namespace {

// Builds a raw record for the first two tests. The ports go in as network-order bytes through
// htons, so a formatter that forgot to swap them back would print other numbers on a little-endian
// machine. The return values of inet_pton go unchecked here, and the memset leaves an address that
// failed to convert as 0.0.0.0.
packet make(const char *src, const char *dst, uint8_t proto, uint16_t sport, uint16_t dport)
{
	packet p;
	memset(&p, 0, sizeof(p));
	inet_pton(AF_INET, src, &p.src);
	inet_pton(AF_INET, dst, &p.dst);
	// The EtherType of IPv4, stored in host order, unlike the two ports below.
	p.l3proto = 0x0800;
	p.l4proto = proto;
	p.sport = htons(sport);
	p.dport = htons(dport);
	return p;
}

// Runs a record through both stages, fill_print_packet and then format_packet_line. The string is
// cut by the returned length, so the comparison includes the final newline and any byte too many.
std::string line_of(const packet &p)
{
	print_packet text;
	char buf[PACKET_LINE_MAX];
	fill_print_packet(&p, &text);
	int n = format_packet_line(&text, buf, sizeof(buf));
	return std::string(buf, n);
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
		// Fills the struct with a non-zero byte first, so that a protocol text written without its
		// terminator is not hidden by zeros already there. The strnlen below would then reach the
		// field's full size and the size assertion would fail.
		memset(&text, 0x55, sizeof(text));
		fill_print_packet(&p, &text);
		std::string proto(text.l4proto, strnlen(text.l4proto, sizeof(text.l4proto)));
		ASSERT_LT(proto.size(), sizeof(text.l4proto)) << n;
		// Nine characters is the longest text: "PROTO:" takes six and a number up to 255 takes
		// three.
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
		// insert reports false in second when the text is already in the set, so two numbers
		// sharing one text would fail here.
		EXPECT_TRUE(seen.insert(proto).second) << "text of " << n << " repeats";
	}
}

} // namespace

// The lean records: both families, the optional time and interface parts,
// the JSON object, and the way back from a line to its fields.
#include <nlohmann/json.hpp>

#include <random>

namespace {

// Takes ports in host order and stores them in network order. A family other than PKT_FAMILY_IPV6
// is read as IPv4, and the address strings must match it, because inet_pton returns 1 only for
// text of the family asked for. An IPv4 address fills the first four bytes of src and dst, and the
// memset keeps the rest zero.
lean_packet lean(int family, const char *src, const char *dst, uint8_t proto, uint16_t sport,
		 uint16_t dport, uint16_t len = 60, uint32_t ifindex = 7, uint64_t ts_ns = 0)
{
	lean_packet r;
	memset(&r, 0, sizeof(r));
	r.family = family;
	int af = family == PKT_FAMILY_IPV6 ? AF_INET6 : AF_INET;
	EXPECT_EQ(inet_pton(af, src, r.src), 1) << src;
	EXPECT_EQ(inet_pton(af, dst, r.dst), 1) << dst;
	r.l4proto = proto;
	r.sport = htons(sport);
	r.dport = htons(dport);
	r.len = len;
	r.ifindex = ifindex;
	r.ts_ns = ts_ns;
	return r;
}

std::string text_of(const print_packet &f)
{
	char buf[PACKET_LINE_MAX];
	int n = format_packet_line(&f, buf, sizeof(buf));
	EXPECT_GT(n, 0);
	EXPECT_LT(n, (int)sizeof(buf));
	return std::string(buf, n);
}

// A fixed zone one hour east of UTC, whatever the machine's own.
struct zone_guard {
	// A copy, since the pointer from getenv may no longer be valid once setenv has changed the
	// variable.
	std::string saved;
	// Tells an unset TZ from one set to an empty string, so the destructor can restore either
	// state.
	bool had;
	explicit zone_guard(const char *tz)
	{
		const char *old = getenv("TZ");
		had = old != nullptr;
		if (had)
			saved = old;
		setenv("TZ", tz, 1);
		// Makes the C library take up the new TZ, as localtime_r need not reread the variable by
		// itself.
		tzset();
	}
	~zone_guard()
	{
		if (had)
			setenv("TZ", saved.c_str(), 1);
		else
			unsetenv("TZ");
		tzset();
	}
};

// 2026-12-20 13:03:27.123456 UTC in microseconds.
long long sample_wall_us()
{
	struct tm tm = {};
	// struct tm counts years from 1900 and months from 0, so 11 is December. timegm reads the
	// fields as UTC whatever TZ holds, which lets callers install a zone_guard first.
	tm.tm_year = 2026 - 1900;
	tm.tm_mon = 11;
	tm.tm_mday = 20;
	tm.tm_hour = 13;
	tm.tm_min = 3;
	tm.tm_sec = 27;
	return (long long)timegm(&tm) * 1000000 + 123456;
}

TEST(pktwatcher_format, LeanLines)
{
	// POSIX zone strings give what is added to local time to reach UTC, so "CET-1" lies east and
	// 13:03:27 UTC prints as 14:03:27.
	zone_guard tz("CET-1");
	const long long wall_us = sample_wall_us();
	// A monotonic reading and the offset that puts it at wall_us.
	const uint64_t mono_ns = 5000123456789ull;
	// The extra 999 ns test the cut to microseconds: mono_ns plus this offset is wall_us * 1000 +
	// 999, which must still print .123456, where rounding to nearest would give .123457.
	const long long offset = wall_us * 1000 + 999 - (long long)mono_ns;
	// The members are show time, show interface and the offset in nanoseconds from the monotonic
	// to the wall clock. A trailing member left out is zero-initialised.
	const line_opts plain = {false, false, 0}, with_if = {false, true, 0},
			timed = {true, false, offset}, both = {true, true, offset};
	struct lean_case {
		lean_packet rec;
		const char *ifname;
		line_opts o;
		const char *want;
	};
	// The IPv6 rows pin the short address form. 2001:db8:0:0:1:0:0:1 has two zero runs of equal
	// length and the first is the one shortened, giving 2001:db8::1:0:0:1. A mapped address keeps
	// its dotted tail, and protocols without ports still print :0.
	const lean_case cases[] = {
		{lean(4, "10.0.0.5", "10.0.0.2", 6, 51514, 22), "eth0", plain,
		 "10.0.0.5:51514 > 10.0.0.2:22 > IP TCP\n"},
		{lean(4, "10.0.0.7", "224.0.0.251", 17, 5353, 5353), "eth0", with_if,
		 "eth0 10.0.0.7:5353 > 224.0.0.251:5353 > IP UDP\n"},
		{lean(4, "10.0.0.5", "10.0.0.2", 1, 0, 0, 84, 7, mono_ns), "eth0", timed,
		 "14:03:27.123456 10.0.0.5:0 > 10.0.0.2:0 > IP PROTO:1\n"},
		{lean(6, "fd00:77:0:0:0:0:0:1", "fd00:77::2", 17, 40005, 5003), "veth1", plain,
		 "[fd00:77::1]:40005 > [fd00:77::2]:5003 > IP6 UDP\n"},
		{lean(6, "2001:db8:0:0:1:0:0:1", "::1", 6, 443, 60000, 60, 1, mono_ns), "lo", both,
		 "14:03:27.123456 lo [2001:db8::1:0:0:1]:443 > [::1]:60000 > IP6 TCP\n"},
		{lean(6, "fe80::1", "ff02::1", 58, 0, 0), "wlan0", with_if,
		 "wlan0 [fe80::1]:0 > [ff02::1]:0 > IP6 PROTO:58\n"},
		{lean(6, "::ffff:10.1.2.3", "::", 17, 1, 65535), "x", plain,
		 "[::ffff:10.1.2.3]:1 > [::]:65535 > IP6 UDP\n"},
	};
	for (const auto &c : cases) {
		print_packet f;
		fill_print_packet(&c.rec, c.ifname, &c.o, &f);
		EXPECT_EQ(text_of(f), c.want);
	}
}

TEST(pktwatcher_format, TimeTexts)
{
	struct zone_case {
		const char *tz, *clock, *iso;
	};
	// The sign in an ISO time is the reverse of the one in TZ: "XYZ+5:30" is west of UTC, so
	// 13:03:27 becomes 07:33:27 and the suffix reads -05:30.
	const zone_case cases[] = {
		{"CET-1", "14:03:27.123456", "2026-12-20T14:03:27.123456+01:00"},
		{"UTC0", "13:03:27.123456", "2026-12-20T13:03:27.123456+00:00"},
		{"XYZ+5:30", "07:33:27.123456", "2026-12-20T07:33:27.123456-05:30"},
	};
	for (const auto &c : cases) {
		// Destroyed at the end of each pass, so the next guard saves the machine's own zone and
		// not the previous row's.
		zone_guard tz(c.tz);
		// The ISO text is 32 characters long, so 40 bytes leave room for it and its terminator.
		char buf[40];
		clock_text(sample_wall_us(), buf, sizeof(buf));
		EXPECT_STREQ(buf, c.clock) << c.tz;
		iso_text(sample_wall_us(), buf, sizeof(buf));
		EXPECT_STREQ(buf, c.iso) << c.tz;
	}
	zone_guard tz("UTC0");
	char buf[40];
	// Microseconds are cut, never rounded up into the next second.
	clock_text(sample_wall_us() - 123456 + 999999, buf, sizeof(buf));
	EXPECT_STREQ(buf, "13:03:27.999999");
	clock_text(0, buf, sizeof(buf));
	EXPECT_STREQ(buf, "00:00:00.000000");
}

TEST(pktwatcher_format, JsonCarriesTheFieldsOfTheLine)
{
	zone_guard tz("CET-1");
	const long long wall_us = sample_wall_us();
	const uint64_t mono_ns = 77000000000ull;
	// show_if is false, yet the object below carries "if": that option governs the text line, not
	// the JSON.
	const line_opts timed = {true, false, wall_us * 1000 - (long long)mono_ns};
	const line_opts untimed = {false, false, 0};

	lean_packet r = lean(4, "10.0.0.5", "10.0.0.2", 6, 51514, 22, 60, 2, mono_ns);
	print_packet f;
	fill_print_packet(&r, "eth0", &timed, &f);
	// Compared as text and not as parsed JSON, so that the order of the keys and the lack of
	// spaces are checked too.
	EXPECT_EQ(packet_json(&f),
		  "{\"ts\":\"2026-12-20T14:03:27.123456+01:00\",\"if\":\"eth0\",\"src\":\"10.0.0.5\","
		  "\"sport\":51514,\"dst\":\"10.0.0.2\",\"dport\":22,\"family\":\"ipv4\","
		  "\"proto\":\"tcp\",\"proto_num\":6,\"len\":60}");

	r = lean(6, "fd00::5", "fd00::2", 58, 0, 0, 104);
	// f still holds the timed record from above, so the missing "ts" also shows that a refill
	// clears the earlier time. The quote in the name must come out escaped, or the parse below
	// would throw.
	fill_print_packet(&r, "ve\"th", &untimed, &f);
	nlohmann::json j = nlohmann::json::parse(packet_json(&f));
	EXPECT_FALSE(j.contains("ts"));
	EXPECT_EQ(j["if"], "ve\"th");
	EXPECT_EQ(j["src"], "fd00::5");
	EXPECT_EQ(j["dst"], "fd00::2");
	EXPECT_EQ(j["sport"], 0);
	EXPECT_EQ(j["family"], "ipv6");
	EXPECT_EQ(j["proto"], "icmpv6");
	EXPECT_EQ(j["proto_num"], 58);
	EXPECT_EQ(j["len"], 104);
	// Nine keys are those of the first object without "ts", so an unexpected extra key fails here.
	EXPECT_EQ(j.size(), 9u);
}

// JSON Lines name the protocol in the exporter's words, whatever the text
// line shows; a protocol without a name by its number, as the exporter does.
TEST(pktwatcher_format, JsonNamesTheProtocolAsTheExporterLabelsIt)
{
	const line_opts untimed = {false, false, 0};
	const struct {
		int family;
		__u8 proto;
		const char *line_proto, *json_proto, *family_name;
	} cases[] = {
		{4, 6, "TCP", "tcp", "ipv4"},
		{4, 17, "UDP", "udp", "ipv4"},
		{4, 1, "PROTO:1", "icmp", "ipv4"},
		{6, 58, "PROTO:58", "icmpv6", "ipv6"},
		{6, 6, "TCP", "tcp", "ipv6"},
		{4, 132, "PROTO:132", "132", "ipv4"},
		{6, 0, "PROTO:0", "0", "ipv6"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.json_proto);
		lean_packet r = c.family == 4 ? lean(4, "10.0.0.5", "10.0.0.2", c.proto, 0, 0, 60)
					      : lean(6, "fd00::5", "fd00::2", c.proto, 0, 0, 60);
		print_packet f;
		fill_print_packet(&r, "eth0", &untimed, &f);
		// Both forms come from the same filled struct: l4proto holds the text line's word, while
		// packet_json names the protocol its own way. Converting to std::string compares
		// characters and not pointers.
		EXPECT_EQ(f.l4proto, std::string(c.line_proto));
		nlohmann::json j = nlohmann::json::parse(packet_json(&f));
		EXPECT_EQ(j["proto"], c.json_proto);
		EXPECT_EQ(j["proto_num"], c.proto);
		EXPECT_EQ(j["family"], c.family_name);
	}
}

// Random records of both families, with and without the optional parts: the
// line reads back into exactly the fields it was made from.
TEST(pktwatcher_format, EveryLineReadsBackIntoItsFields)
{
	zone_guard tz("UTC0");
	// A fixed seed gives the same records on each run, so a failure can be repeated.
	std::mt19937_64 rng(20261220);
	for (int i = 0; i < 5000; i++) {
		lean_packet r;
		memset(&r, 0, sizeof(r));
		r.family = rng() & 1 ? PKT_FAMILY_IPV6 : PKT_FAMILY_IPV4;
		for (auto &b : r.src)
			b = rng() % 3 ? 0 : rng(); // runs of zeros for :: forms
		for (auto &b : r.dst)
			b = rng();
		r.l4proto = rng();
		// Raw random bits taken as network order, which is why the checks below apply ntohs.
		r.sport = rng();
		r.dport = rng();
		// Stays below 2^50 ns, about 13 days, and the offset below 2^60 ns. Their sum fits a
		// signed 64-bit integer and is not negative, so the division and remainders further down
		// need no care for signs.
		r.ts_ns = rng() % (1ull << 50);
		line_opts o = {(rng() & 1) != 0, (rng() & 1) != 0, (long long)(rng() % (1ull << 60))};
		print_packet f, back;
		std::string name = "if" + std::to_string(i % 100);
		fill_print_packet(&r, name.c_str(), &o, &f);
		std::string line = text_of(f);
		ASSERT_EQ(line.back(), '\n');
		// The parser is given the line without the newline that the formatter adds.
		line.pop_back();
		std::string tod;
		// The line does not say which optional parts it has, so the parser must be given the same
		// two flags the line was made with. This is an assertion because the checks after it read
		// back and tod, which a failed parse need not have filled.
		ASSERT_TRUE(parse_packet_line(line, o.show_ts, o.show_if, &back, &tod)) << line;
		// Every field against the raw record, worked out without the
		// tool's code: addresses by inet_pton, ports from network
		// order, the time of day from the record's clock and offset.
		const bool v6 = r.family == PKT_FAMILY_IPV6;
		EXPECT_TRUE(address_is(back.src, r.src, v6)) << line;
		EXPECT_TRUE(address_is(back.dst, r.dst, v6)) << line;
		EXPECT_EQ(back.sport, ntohs(r.sport)) << line;
		EXPECT_EQ(back.dport, ntohs(r.dport)) << line;
		EXPECT_STREQ(back.l3proto, v6 ? "IP6" : "IP") << line;
		EXPECT_EQ(back.l4proto, proto_reference(r.l4proto)) << line;
		if (o.show_if)
			EXPECT_EQ(back.ifname, name) << line;
		if (o.show_ts) {
			const long long wall_us = ((long long)r.ts_ns + o.wall_offset_ns) / 1000;
			// day is the second within the day. For 13:03:27 it is 47007: 47007 / 3600 is 13,
			// 47007 / 60 % 60 is 3 and 47007 % 60 is 27.
			const long long secs = wall_us / 1000000, day = secs % 86400;
			char want[32];
			snprintf(want, sizeof(want), "%02lld:%02lld:%02lld.%06lld", day / 3600,
				 day / 60 % 60, day % 60, wall_us % 1000000);
			EXPECT_EQ(tod, want) << line; // the zone is UTC
		}
	}
}

// The JSON object is written by hand for speed: for random records, and
// interface names with every kind of byte JSON escapes or cannot carry, it
// is byte for byte what the JSON library writes for the same fields.
TEST(pktwatcher_format, JsonIsWhatTheJsonLibraryWrites)
{
	zone_guard tz("CET-1");
	std::mt19937_64 rng(20261221);
	// Covers a quote, a backslash, control characters, valid and invalid UTF-8, a sequence cut
	// short, a slash, and a name of 15 characters, the longest Linux allows for an interface.
	const char *names[] = {"eth0", "ve\"th", "a\\b", "tab\there", "\x01\x1f", "br\xc3\xa9",
			       "bad\xff\xfe", "\xe2\x82", "x/y", "123456789012345"};
	for (int i = 0; i < 3000; i++) {
		lean_packet r;
		memset(&r, 0, sizeof(r));
		r.family = rng() & 1 ? PKT_FAMILY_IPV6 : PKT_FAMILY_IPV4;
		for (auto &b : r.src)
			b = rng() % 3 ? 0 : rng();
		for (auto &b : r.dst)
			b = rng();
		r.l4proto = rng();
		r.sport = rng();
		r.dport = rng();
		r.len = rng();
		r.ts_ns = rng() % (1ull << 50);
		line_opts o = {(rng() & 1) != 0, (rng() & 1) != 0, (long long)(rng() % (1ull << 60)),
			       (rng() & 1) != 0};
		r.dir = rng() & 1 ? PKT_DIR_OUT : PKT_DIR_IN;
		print_packet f;
		fill_print_packet(&r, names[i % (sizeof(names) / sizeof(names[0]))], &o, &f);

		// ordered_json keeps the order of insertion where plain json sorts its keys, so the
		// assignments below must stay in the order the formatter writes. The values come mostly
		// from f, so this test checks the writing of the fields and not how they were filled.
		nlohmann::ordered_json want;
		if (f.has_dir)
			want["dir"] = f.dir;
		if (f.has_ts) {
			char ts[40];
			iso_text(f.wall_us, ts, sizeof(ts));
			want["ts"] = ts;
		}
		want["if"] = f.ifname;
		want["src"] = f.src;
		want["sport"] = f.sport;
		want["dst"] = f.dst;
		want["dport"] = f.dport;
		want["family"] = r.family == PKT_FAMILY_IPV6 ? "ipv6" : "ipv4";
		want["proto"] = label_reference(r.l4proto);
		want["proto_num"] = r.l4proto;
		want["len"] = f.len;
		// An indent of -1 gives one line without spaces, false leaves non-ASCII characters
		// unescaped, and the replace handler puts U+FFFD for invalid UTF-8, where the default
		// handler would throw.
		std::string dumped =
			want.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
		ASSERT_EQ(packet_json(&f), dumped);
		char line[PACKET_JSON_MAX];
		// This variant takes the interface name already encoded as a JSON string and ends the line
		// with a newline. The temporary from json_string lives until the end of the full
		// expression, so its c_str() stays valid for the call.
		int n = format_packet_json(&f, json_string(f.ifname).c_str(), line, sizeof(line));
		ASSERT_EQ(std::string(line, n), dumped + "\n");
	}
}

TEST(pktwatcher_format, MalformedLinesDoNotParse)
{
	// Apart from the empty line, each entry breaks one rule: a missing protocol, a family word
	// that contradicts the addresses, a port one above 65535, a missing port, an octet above 255,
	// an unclosed or absent bracket, or a trailing word.
	const char *bad[] = {
		"",
		"10.0.0.5:51514 > 10.0.0.2:22 > IP",
		"10.0.0.5:51514 > 10.0.0.2:22 > IP6 TCP",
		"10.0.0.5:65536 > 10.0.0.2:22 > IP TCP",
		"10.0.0.5 > 10.0.0.2:22 > IP TCP",
		"300.0.0.5:1 > 10.0.0.2:22 > IP TCP",
		"[fd00::1:1 > [fd00::2]:2 > IP6 UDP",
		"fd00::1:1 > fd00::2:2 > IP6 UDP",
		"[fd00::1]:1 > [fd00::2]:2 > IP UDP",
		"10.0.0.5:1 > 10.0.0.2:2 > IP TCP extra",
	};
	print_packet f;
	for (const char *l : bad)
		EXPECT_FALSE(parse_packet_line(l, false, false, &f)) << l;
	// The control: a well-formed line parses with the same flags as the loop, so the rejections
	// above come from the lines themselves. The next two calls show that a promised time or
	// interface which is absent is an error.
	EXPECT_TRUE(parse_packet_line("10.0.0.5:1 > 10.0.0.2:2 > IP TCP", false, false, &f));
	EXPECT_FALSE(parse_packet_line("10.0.0.5:1 > 10.0.0.2:2 > IP TCP", true, false, &f));
	EXPECT_FALSE(parse_packet_line("10.0.0.5:1 > 10.0.0.2:2 > IP TCP", false, true, &f));
	EXPECT_TRUE(parse_packet_line("12:00:00.000001 lo 10.0.0.5:1 > 10.0.0.2:2 > IP TCP", true,
				    true, &f));
	// f is shared by all the calls, so this reads what the last parse, the one with both optional
	// parts, stored.
	EXPECT_STREQ(f.ifname, "lo");
}

} // namespace
