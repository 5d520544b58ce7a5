// Names that come from the kernel (interface names, process names) are
// chosen by whoever made the device or the process, and may hold bytes that
// a terminal obeys or a script splits lines on.
#ifndef PRINTABLE_H
#define PRINTABLE_H

#include <cstddef>
#include <string>

// text with every control byte (C0, DEL, C1) and every byte that is not
// part of valid UTF-8 shown as \xNN, and the backslash as \\, so that the
// result is one line of plain characters that tells the bytes apart.
std::string printable_text(const char *text, size_t size);

#endif
