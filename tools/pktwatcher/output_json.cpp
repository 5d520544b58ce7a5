// One JSON object per record on stdout (JSON Lines).
#include <cerrno>
#include <cstdio>
#include <string>

#include "packet_output.h"

static void write_json(const struct print_packet *p)
{
	std::string j = packet_json(p);

	j += '\n';
	errno = 0;
	fwrite(j.data(), 1, j.size(), stdout);
	note_stdout_error();
}

const struct packet_output json_output = {write_json, flush_stdout};
