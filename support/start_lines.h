// The lines each tool prints once its probe is attached, which the tests and
// the benchmark wait for before they make the work the tool is to see.
#ifndef SUPPORT_START_LINES_H
#define SUPPORT_START_LINES_H

#include <string>

namespace support {

// tallier's banner for a report of n rows (-T), on stdout (stderr with -j).
inline std::string tally_banner(int n = 100)
{
	return "Tracing syscalls, printing top " + std::to_string(n) + "... Ctrl+C to quit.";
}

// pktwatcher's start line of the default run, that of the lean runs, and
// the text both begin with.
constexpr char PKTWATCHER_START[] = "Successfully started! Please run `sudo cat "
				    "/sys/kernel/debug/tracing/trace_pipe` to see output of "
				    "the BPF programs .";
constexpr char PKTWATCHER_LEAN_START[] = "Successfully started! Press Ctrl+C to stop.";
constexpr char PKTWATCHER_START_PREFIX[] = "Successfully started! ";

} // namespace support

#endif
