// Standard output that a stop signal can always end. A reader that stops
// reading (`tool | sleep 300`) fills the pipe and blocks the tool's next
// write; the stop signals' handler is installed without SA_RESTART, so the
// write returns, and from the stop on an interval timer interrupts every
// write that blocks again. Writes after a stop get a short grace to empty
// what is collected; what is still unwritten then is given up and counted.
// Each write ends at the end of a record, and to a pipe holds no more than
// the pipe takes whole, so that the output a stop leaves ends with a whole
// record (a record longer than that gets a second grace to end).
#ifndef STOP_OUTPUT_H
#define STOP_OUTPUT_H

#include <cstddef>
#include <string>
#include <vector>

// How long writes after a stop signal may take, in all.
#define STOP_GRACE_MS 500

// Bytes for a descriptor, collected in records (a packet line, a report):
// a record counts as written only when each of its bytes is.
struct stop_output {
	int fd = 1;
	size_t block = 4096;       // written once this much is collected
	std::string buf;           // collected, not yet written
	std::vector<size_t> ends;  // end in buf of each record in it
	long written = 0;          // records wholly written
	int error = 0;             // errno of the first failed write
	bool blocked = false;      // the grace after a stop ran out
	size_t whole_write = 0;    // bytes one write takes whole (0: not yet asked)
};

// Adds one record's bytes; writes them all when the block is full. False
// once the output has failed or is blocked.
bool stop_output_add(struct stop_output *o, const char *data, size_t size);
// Writes everything collected. False once the output has failed or is
// blocked; then nothing more is written.
bool stop_output_flush(struct stop_output *o);
// Records collected that were not written (after a failure or a block).
long stop_output_unwritten(const struct stop_output *o);
// "N WHAT not written: stdout blocked at the stop" on stderr when the grace
// ran out (WHAT: one or many, by N); true when it said so.
bool report_blocked_output(const struct stop_output *o, const char *one, const char *many);
// The same with n of them, for an output whose last records are not of the
// kind counted.
bool report_blocked_count(const struct stop_output *o, long n, const char *one, const char *many);

// True once a stop signal has arrived (for outputs and the tools' waits).
bool stop_signal_seen(void);

#endif
