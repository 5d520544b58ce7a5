// Where pktwatcher's packet records go. One output is chosen at start from
// the options and every record of the run goes to it; both run paths hand it
// the same fields (print_packet), whichever probe made the record. A new
// output is a file of its own defining one of these records, and an option
// that chooses it.
#ifndef PKTWATCHER_PACKET_OUTPUT_H
#define PKTWATCHER_PACKET_OUTPUT_H

#include <cstddef>

#include "pktwatcher_format.h"

struct packet_output {
	// Takes one record; called on the reader's thread for each.
	void (*write)(const struct print_packet *p);
	// Hands on what write collected: at least once per poll time-out on
	// the lean path, and at its end.
	void (*flush)(void);
};

extern const struct packet_output text_output; // text line per record
extern const struct packet_output json_output; // JSON Lines

// The outputs to stdout collect their lines in blocks of this many bytes
// (1: each line at once) and write them so that a stop signal always ends
// a blocked write (stop_output.h). Set once before the run.
void set_stdout_block(size_t bytes);
// Adds one packet's line (with its line end) for stdout.
void add_stdout_line(const char *line, size_t size);
// Writes what stdio holds (the start-up lines), then every line collected.
void flush_stdout(void);
// True once a write to stdout has failed ("write error: REASON" has been
// said, at the failure): the run ends, and nothing more is captured.
bool stdout_failed(void);
// Packet lines wholly written to stdout.
long stdout_lines_written(void);
// After the run: says how many lines a blocked reader kept from being
// written; true when there were such lines.
bool report_unwritten_lines(void);

#endif
