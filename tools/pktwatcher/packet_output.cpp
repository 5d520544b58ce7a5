/*
 * Collects the packet lines in one stop_output shared by the whole process and reports its first
 * error once on stderr. The caller learns of a failure through stdout_failed, as adding and
 * flushing return nothing.
 */
#include "packet_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "stop_output.h"

static struct stop_output out;
static bool said;

// The first failure is said once, when it happens; the run then stops.
static void note_failure(void)
{
	if (said || !out.error)
		return;
	said = true;
	fprintf(stderr, "write error: %s\n", strerror(out.error));
}

void set_stdout_block(size_t bytes)
{
	out.block = bytes;
}

void add_stdout_line(const char *line, size_t size)
{
	if (!stop_output_add(&out, line, size))
		note_failure();
}

void flush_stdout(void)
{
	// Cleared so that a stale errno is not taken for the cause; EIO stands in when fflush sets
	// none.
	errno = 0;
	if (fflush(stdout) != 0 && !out.error)
		out.error = errno ? errno : EIO;
	if (!stop_output_flush(&out))
		note_failure();
}

bool stdout_failed(void)
{
	return out.error;
}

long stdout_lines_written(void)
{
	return out.written;
}

bool report_unwritten_lines(void)
{
	return report_blocked_output(&out, "packet", "packets");
}
