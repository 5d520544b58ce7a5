/*
 * Runs pktwatcher as a child process for the tests and takes its output apart. The fixture wraps
 * the tool in "ip netns exec", starts it through testutil and returns once it is up: start sees
 * the start line on the terminal, start_to_file looks at the signal mask in /proc. A test then
 * sends frames, ends the run with interrupt, and gives the collected stdout to records_of and
 * stderr to lost_reported. Commands and expected lines take their namespaces and addresses from
 * the same world w.
 */
#include "pktwatcher_runner.h"

#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

namespace pwrun {

const char *const START = support::PKTWATCHER_START;
const char *const LEAN_START = support::PKTWATCHER_LEAN_START;

const mode &default_mode()
{
	static const mode m = {"default", {}, START};
	return m;
}

const mode &quiet_mode()
{
	static const mode m = {"quiet", {"-q"}, LEAN_START};
	return m;
}

const mode &json_mode()
{
	static const mode m = {"json", {"-j"}, LEAN_START};
	return m;
}


std::vector<std::string> records_of(const std::string &out, const std::string &start)
{
	std::vector<std::string> all = testutil::split_lines(out), after;
	bool started = false;
	for (const auto &l : all) {
		if (started)
			after.push_back(l);
		// Set after the push, so the start line itself is left out: "a", start, "b" gives just
		// "b", and no start line gives nothing.
		started = started || l == start;
	}
	return after;
}

int interrupt(testutil::pty_child &c)
{
	kill(c.pid, SIGINT);
	return c.finish(10000);
}

// The caught-signals mask of /proc/PID/status.
static bool catches_stop_signals(pid_t pid)
{
	// The shell and ip exec into the tool under the same process id.
	std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
	std::string name;
	// Until the last exec the name is still that of sh or ip, whose own handlers must not count.
	if (!std::getline(comm, name) || name != "pktwatcher")
		return false;
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	std::string l;
	while (std::getline(status, l)) {
		if (l.rfind("SigCgt:", 0) != 0)
			continue;
		unsigned long long mask = std::stoull(l.substr(7), nullptr, 16);
		// Signal n is bit n - 1: SIGHUP (1), SIGINT (2) and SIGTERM (15) make 0x4003.
		unsigned long long want = 1ull << (SIGINT - 1) | 1ull << (SIGTERM - 1) |
					  1ull << (SIGHUP - 1);
		return (mask & want) == want;
	}
	return false;
}

bool wait_ready(pid_t pid, int timeout_ms)
{
	// Counts the sleeps alone, so the real wait is somewhat longer; a timeout of 0 fails without a
	// look.
	for (int waited = 0; waited < timeout_ms; waited += 10) {
		if (catches_stop_signals(pid))
			return true;
		usleep(10 * 1000);
	}
	return false;
}

int send_while_stopped(pid_t pid, const netutil::world &w, const bytes &frame, int count)
{
	if (kill(pid, SIGSTOP) != 0)
		return -1;
	int cpu = -1;
	{
		netutil::pin_cpu pin;
		if (pin.ok && w.send_frame(w.veth_a, frame, count))
			cpu = sched_getcpu();
	}
	// Also reached when sending failed, so that the process is not left stopped; cpu is then still
	// -1.
	if (kill(pid, SIGCONT) != 0)
		return -1;
	return cpu;
}

lost_counts lost_reported(const std::string &err, const std::string &lean_start)
{
	lost_counts c;
	for (const auto &l : testutil::split_lines(err)) {
		unsigned long long n, m;
		int cpu;
		// sscanf returns 2 whatever follows the last number, so the line is rebuilt and compared
		// whole: without its "!" it does not count.
		if (sscanf(l.c_str(), "Lost %llu events on CPU #%d", &n, &cpu) == 2 &&
		    l == "Lost " + std::to_string(n) + " events on CPU #" + std::to_string(cpu) + "!") {
			c.in_lines += n;
			c.per_cpu[cpu] += n;
		} else if (sscanf(l.c_str(), "%llu packets captured, %llu lost", &n, &m) == 2 &&
			   l == std::to_string(n) + " packets captured, " + std::to_string(m) + " lost") {
			// Without a summary line both stay -1, which differs from a reported 0.
			c.captured = n, c.in_summary = m;
		} else if (l.rfind("libbpf: ", 0) != 0 && l.rfind("IF: ", 0) != 0 &&
			   l.rfind("cur ns:", 0) != 0 && l != lean_start && c.odd.empty()) {
			c.odd = l;
		}
	}
	return c;
}

unsigned long long lost_reported(const std::string &err, int cpu)
{
	lost_counts c = lost_reported(err, LEAN_START);
	// EXPECT_EQ does not return: losses on another CPU fail the test but remain in the sum.
	for (const auto &[on, n] : c.per_cpu)
		EXPECT_EQ(on, cpu) << "Lost " << n << " events on CPU #" << on << "!";
	return c.in_lines;
}

netutil::ipv4_opts with(uint8_t proto, uint16_t frag, bytes options)
{
	netutil::ipv4_opts o;
	o.proto = proto;
	o.frag = frag;
	o.options = std::move(options);
	return o;
}

std::string with_if(const std::string &ifname, const std::string &line)
{
	return ifname + " " + line;
}

bool fixture::start(testutil::pty_child &c, const std::vector<std::string> &args,
		    const std::string &start_line, const std::string &ns,
		    const std::vector<std::string> &env)
{
	std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns.empty() ? w.ns_b : ns,
					 testutil::tool_path("pktwatcher")};
	argv.insert(argv.end(), args.begin(), args.end());
	// The newline makes the wait last until the whole start line is out.
	return testutil::start_pty(c, argv, env) && c.wait_for(start_line + "\n", 30000);
}

bool fixture::start_to_file(testutil::pty_child &c, const std::vector<std::string> &args,
			    const std::string &out)
{
	// No argument holds a blank or a quote: the shell only redirects.
	std::string command = "exec /usr/sbin/ip netns exec " + w.ns_b + " " +
			      testutil::tool_path("pktwatcher");
	for (const auto &a : args)
		command += " " + a;
	// "&-" starts the tool without a stdout at all.
	command += out == "&-" ? " >&-" : " > " + out;
	// With stdout redirected the terminal never shows a start line there, hence the wait on the
	// signal mask.
	return testutil::start_pty(c, {"/bin/sh", "-c", command}) && wait_ready(c.pid, 30000);
}

bytes fixture::eth_ipv4(const bytes &l4, const netutil::ipv4_opts &o) const
{
	// ether takes the destination first, ipv4 the source.
	return netutil::ether(w.mac_b, w.mac_a, 0x0800, netutil::ipv4(w.addr_a, w.addr_b, l4, o));
}

bytes fixture::eth_ipv6(const bytes &packet) const
{
	// Adds the Ethernet header alone: packet must already begin with its IPv6 header.
	return netutil::ether(w.mac_b, w.mac_a, 0x86dd, packet);
}

std::string fixture::line(uint16_t sport, uint16_t dport, const std::string &proto) const
{
	return std::string(w.addr_a) + ":" + std::to_string(sport) + " > " + w.addr_b + ":" +
	       std::to_string(dport) + " > IP " + proto;
}

} // namespace pwrun
