// The printable form of names the kernel hands over: what a terminal would
// obey or a script would split on is shown as \xNN, the rest is kept.
#include <gtest/gtest.h>

#include <string>

#include "printable_text.h"

namespace {

TEST(printable, ControlBytesAndInvalidUtf8AreEscaped)
{
	const struct {
		std::string in, want;
	} cases[] = {
		{"eth0", "eth0"},
		{"", ""},
		{"x\n  31337 sshd", "x\\x0a  31337 sshd"},
		{"a\x1b[2Kb", "a\\x1b[2Kb"},
		{"tab\there", "tab\\x09here"},
		{"del\x7f", "del\\x7f"},
		{"back\\slash", "back\\\\slash"},
		{"caf\xc3\xa9", "caf\xc3\xa9"},               // é, valid
		{"\xe2\x82\xac", "\xe2\x82\xac"},             // €, valid
		{"\xf0\x9f\x90\xa7", "\xf0\x9f\x90\xa7"},     // a four-byte character
		{"bad\xff", "bad\\xff"},                      // never in UTF-8
		{"cut\xc3", "cut\\xc3"},                      // sequence cut short
		{"\xc0\xaf", "\\xc0\\xaf"},                   // overlong "/"
		{"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // a surrogate
		{"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // above U+10FFFF
		{"c1\xc2\x9b", "c1\\xc2\\x9b"},               // C1 control CSI
		{std::string("nul\0x", 5), "nul"},            // a name ends at its NUL
	};
	for (const auto &c : cases)
		EXPECT_EQ(printable_text(c.in.data(), c.in.size()), c.want) << c.in;
}

} // namespace
