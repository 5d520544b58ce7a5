// Where pktwatcher's packet records go. One output is chosen at start from
// the options and every record of the run goes to it; both run paths hand it
// the same fields (print_packet), whichever probe made the record. A new
// output is a file of its own defining one of these records, and an option
// that chooses it.
#ifndef PKTWATCHER_PACKET_OUTPUT_H
#define PKTWATCHER_PACKET_OUTPUT_H

#include "pktwatcher_core.h"

struct packet_output {
	// Takes one record; called on the reader's thread for each.
	void (*write)(const struct print_packet *p);
	// Hands on what write collected: at least once per poll time-out on
	// the lean path, and at its end.
	void (*flush)(void);
};

extern const struct packet_output text_output; // text line per record
extern const struct packet_output json_output; // JSON Lines

// Outputs that write to stdout call this after each write or flush: the
// reason of the first failure is taken right after the call that met it
// (stdio remembers only that one failed, and by the end of the run errno
// says something else).
void note_stdout_error(void);
// Flushes stdout, noting a failure.
void flush_stdout(void);
// The errno of the first failed write to stdout; 0 when none failed.
int stdout_write_errno(void);

#endif
