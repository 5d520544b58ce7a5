// Text that a user or process chose (a process name, an interface name)
// shown in a terminal: it must neither forge lines nor send the terminal
// control sequences.
#ifndef PRINTABLE_TEXT_H
#define PRINTABLE_TEXT_H

#include <cstddef>
#include <string>

// The n bytes of s (up to a NUL) as printable text: well-formed UTF-8 that
// is not a control character stays as it is; a control byte (below 0x20,
// 0x7f), a C1 control character (U+0080 to U+009F) and every byte that is
// not part of well-formed UTF-8 become \xHH, one per byte, and a backslash
// becomes \\, so that the text stays unambiguous.
std::string printable_text(const char *s, size_t n);

// Length of the well-formed UTF-8 sequence that starts s (of n bytes, n > 0),
// or 0 when its first byte starts none: a stray byte, an overlong form, a
// surrogate or a code point above U+10FFFF.
size_t utf8_sequence_length(const char *s, size_t n);

#endif
