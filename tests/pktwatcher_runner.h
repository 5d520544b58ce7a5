// Running the pktwatcher executable inside a private network world: on a
// pseudo-terminal (each line shows at once) or with its stdout in a file
// (the tool then buffers), and the lines the test expects.
#ifndef PKTWATCHER_RUNNER_H
#define PKTWATCHER_RUNNER_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "netutil.h"
#include "testutil.h"

namespace pwrun {

using netutil::bytes;

// The start line of the default run and that of the lean mode.
extern const char *const START;
extern const char *const LEAN_START;

// A way to run the tool: the options that select it and its start line.
struct mode {
	const char *name;
	std::vector<std::string> args;
	const char *start;
};

// The default run, the lean one of -q, and the lean one whose start-up
// lines go to stderr (-j). Functions, so that tables of other files made
// before main can hold them.
const mode &default_mode();
const mode &quiet_mode();
const mode &json_mode();

// The lines after the start line.
std::vector<std::string> records_of(const std::string &out, const std::string &start);

// SIGINT, then the exit status (killed after 10 s).
int interrupt(testutil::pty_child &c);

// True once pid catches SIGINT, SIGTERM and SIGHUP: the tool installs its
// handlers right before it starts waiting for records.
bool wait_ready(pid_t pid, int timeout_ms);

// Stops pid, sends frame count times out of w.veth_a from the CPU the
// caller runs on (kept there meanwhile), then lets pid go on: every record
// waits in that CPU's ring, more than a small ring holds. The CPU, or -1
// when a step fails.
int send_while_stopped(pid_t pid, const netutil::world &w, const bytes &frame, int count);

// What the tool said on stderr: its "Lost N events on CPU #M!" lines, summed
// and by CPU; in lean mode its closing "N packets captured, M lost"; and the
// first line that is none of its known ones (library messages, the start-up
// lines, lean_start).
struct lost_counts {
	long long in_lines = 0, captured = -1, in_summary = -1;
	std::map<int, long long> per_cpu;
	std::string odd;
};
lost_counts lost_reported(const std::string &err, const std::string &lean_start);

// The sum of the "Lost N events on CPU #M!" lines of err; each line must
// name cpu, the one every record was sent from.
unsigned long long lost_reported(const std::string &err, int cpu);

netutil::ipv4_opts with(uint8_t proto, uint16_t frag = 0, bytes options = {});

// Lines printed by "-i any": the interface's name first.
std::string with_if(const std::string &ifname, const std::string &line);

class fixture : public netutil::world_test {
protected:
	// The tool with args, run in namespace ns (B unless given) on a
	// pseudo-terminal; waits for the start line start.
	bool start(testutil::pty_child &c, const std::vector<std::string> &args,
		   const std::string &start_line, const std::string &ns = "",
		   const std::vector<std::string> &env = {});
	// The same with stdout into the file out (which may be /dev/full);
	// waits until the tool is ready for records.
	bool start_to_file(testutil::pty_child &c, const std::vector<std::string> &args,
			   const std::string &out);

	// An Ethernet frame from A to B carrying an IPv4 packet.
	bytes eth_ipv4(const bytes &l4, const netutil::ipv4_opts &o = {}) const;
	bytes eth_ipv6(const bytes &packet) const;
	// "A:SPORT > B:DPORT > IP PROTO"
	std::string line(uint16_t sport, uint16_t dport, const std::string &proto) const;
};

} // namespace pwrun

#endif
