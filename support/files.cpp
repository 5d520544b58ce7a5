/*
 * Helpers that report failure as an empty result instead of an error, so a caller of read_file
 * cannot tell an unreadable file from an empty one.
 */
#include "support/files.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace support {

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	std::string line;
	// A final newline adds no empty line: "a\nb\n" gives "a" and "b".
	while (std::getline(in, line))
		lines.push_back(line);
	return lines;
}

std::string which(const std::string &prog)
{
	const char *path = getenv("PATH");
	std::stringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
	std::string dir;
	while (std::getline(dirs, dir, ':')) {
		std::string f = dir + "/" + prog;
		if (access(f.c_str(), X_OK) == 0)
			return f;
	}
	return "";
}

std::string temp_path(const std::string &stem)
{
	// The process id separates processes and the counter separates calls, as in "x.42.0", then
	// "x.42.1".
	static int n;
	const char *t = getenv("TMPDIR");
	return std::string(t ? t : "/tmp") + "/" + stem + "." + std::to_string(getpid()) + "." +
	       std::to_string(n++);
}

} // namespace support
