// One JSON object per record on stdout (JSON Lines), made as fast as the
// text line: the object has one shape, and the one field that needs escaping,
// the interface's name, is escaped once per interface.
#include <string>
#include <unordered_map>

#include "packet_output.h"

static const char *quoted_name(const char *ifname)
{
	static std::unordered_map<std::string, std::string> quoted;
	auto it = quoted.find(ifname);

	if (it == quoted.end())
		it = quoted.emplace(ifname, json_string(ifname)).first;
	return it->second.c_str();
}

static void write_json(const struct print_packet *p)
{
	char line[PACKET_JSON_MAX];
	int n = format_packet_json(p, quoted_name(p->ifname), line, sizeof(line));

	add_stdout_line(line, (size_t)n);
}

const struct packet_output json_output = {write_json, flush_stdout};
