// Reading pktwatcher's text lines back into fields, for the tests and the
// fuzzer that check what the tool printed against what they sent.
#ifndef PACKET_LINE_H
#define PACKET_LINE_H

#include <string>

#include "pktwatcher_format.h"

// Reads a text line (without its line end) back into the fields it shows;
// has_ts and has_if say which optional parts the line starts with. Fills
// what the line carries (not wall_us's date, not len, not ifname unless
// has_if) and returns false when the line does not have that form.
bool parse_packet_line(const std::string &line, bool has_ts, bool has_if,
		       struct print_packet *out, std::string *time_of_day = nullptr);

// What the record's values read as, worked out apart from the tool: the
// protocol name of a number (by the numbers of <netinet/in.h>), and whether
// an address text reads back (inet_pton) into the record's bytes.
std::string proto_reference(unsigned proto);
// The protocol as JSON Lines and the exporter's labels name it.
std::string label_reference(unsigned proto);
bool address_is(const char *text, const unsigned char *bytes, bool v6);

#endif
