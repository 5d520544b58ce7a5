// The text line of each record on stdout.
#include "packet_output.h"

static void write_text(const struct print_packet *p)
{
	char line[PACKET_LINE_MAX];
	int n = format_packet_line(p, line, sizeof(line));

	add_stdout_line(line, (size_t)n);
}

const struct packet_output text_output = {write_text, flush_stdout};
