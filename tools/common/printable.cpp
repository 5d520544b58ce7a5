#include "printable.h"

#include <cstdio>

// The length of the valid UTF-8 sequence at s (at most n bytes), 0 when the
// bytes there are not one: overlong forms, surrogates and values above
// U+10FFFF are not.
static size_t utf8_length(const unsigned char *s, size_t n)
{
	unsigned c = s[0];
	size_t len;
	unsigned cp;

	if (c < 0x80)
		return 1;
	if (c >= 0xc2 && c <= 0xdf) {
		len = 2;
		cp = c & 0x1f;
	} else if (c >= 0xe0 && c <= 0xef) {
		len = 3;
		cp = c & 0x0f;
	} else if (c >= 0xf0 && c <= 0xf4) {
		len = 4;
		cp = c & 0x07;
	} else {
		return 0;
	}
	if (n < len)
		return 0;
	for (size_t i = 1; i < len; i++) {
		if ((s[i] & 0xc0) != 0x80)
			return 0;
		cp = cp << 6 | (s[i] & 0x3f);
	}
	if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
	    (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
		return 0;
	// C1 controls (U+0080..U+009F) act on terminals as ESC sequences do.
	if (cp >= 0x80 && cp <= 0x9f)
		return 0;
	return len;
}

std::string printable_text(const char *text, size_t size)
{
	const auto *s = reinterpret_cast<const unsigned char *>(text);
	std::string out;

	for (size_t i = 0; i < size;) {
		size_t len = s[i] < 0x20 || s[i] == 0x7f ? 0 : utf8_length(s + i, size - i);

		if (s[i] == '\\') {
			out += "\\\\";
			i++;
		} else if (len) {
			out.append(text + i, len);
			i += len;
		} else {
			char hex[5];

			snprintf(hex, sizeof(hex), "\\x%02x", s[i]);
			out += hex;
			i++;
		}
	}
	return out;
}
