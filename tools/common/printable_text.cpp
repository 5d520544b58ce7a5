#include "printable_text.h"

#include <cstdio>
#include <cstring>

// Length of the well-formed UTF-8 sequence at s (of at most n bytes), or 0
// when the bytes there are not one. Overlong forms, surrogates and code
// points above U+10FFFF are not well-formed.
static size_t utf8_sequence(const unsigned char *s, size_t n)
{
	unsigned char c = s[0];
	size_t len;
	unsigned char lo = 0x80, hi = 0xbf; // range of the second byte

	if (c < 0x80)
		return 1;
	if (c >= 0xc2 && c <= 0xdf)
		len = 2;
	else if (c >= 0xe0 && c <= 0xef)
		len = 3;
	else if (c >= 0xf0 && c <= 0xf4)
		len = 4;
	else
		return 0;
	if (c == 0xe0)
		lo = 0xa0;
	else if (c == 0xed)
		hi = 0x9f;
	else if (c == 0xf0)
		lo = 0x90;
	else if (c == 0xf4)
		hi = 0x8f;
	if (n < len || s[1] < lo || s[1] > hi)
		return 0;
	for (size_t i = 2; i < len; i++)
		if (s[i] < 0x80 || s[i] > 0xbf)
			return 0;
	return len;
}

size_t utf8_sequence_length(const char *s, size_t n)
{
	return n ? utf8_sequence((const unsigned char *)s, n) : 0;
}

static bool control(const unsigned char *s, size_t len)
{
	if (len == 1)
		return s[0] < 0x20 || s[0] == 0x7f;
	return len == 2 && s[0] == 0xc2 && s[1] < 0xa0; // U+0080 to U+009F
}

std::string printable_text(const char *text, size_t n)
{
	const unsigned char *s = (const unsigned char *)text;
	std::string out;

	n = strnlen(text, n);
	for (size_t i = 0; i < n;) {
		size_t len = utf8_sequence(s + i, n - i);

		if (len && !control(s + i, len)) {
			if (s[i] == '\\')
				out += '\\';
			out.append(text + i, len);
			i += len;
			continue;
		}
		// A control character is escaped whole, a stray byte alone.
		for (size_t j = 0; j < (len ? len : 1); j++) {
			char hex[5];

			snprintf(hex, sizeof(hex), "\\x%02x", s[i + j]);
			out += hex;
		}
		i += len ? len : 1;
	}
	return out;
}
