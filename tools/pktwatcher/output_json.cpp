// One JSON object per record on stdout (JSON Lines).
#include <string>

#include "packet_output.h"

static void write_json(const struct print_packet *p)
{
	std::string j = packet_json(p);

	j += '\n';
	add_stdout_line(j.data(), j.size());
}

const struct packet_output json_output = {write_json, flush_stdout};
