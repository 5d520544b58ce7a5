// The text line of each record on stdout.
#include <cerrno>
#include <cstdio>

#include "packet_output.h"

static void write_text(const struct print_packet *p)
{
	char line[PACKET_LINE_MAX];
	int n = format_packet_line(p, line, sizeof(line));

	errno = 0;
	fwrite(line, 1, (size_t)n, stdout);
	note_stdout_error();
}

const struct packet_output text_output = {write_text, flush_stdout};
