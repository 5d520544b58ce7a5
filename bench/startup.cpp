// The start-up figure: how long each tool takes from exec until its probe is
// attached, and from SIGINT until it has exited. Each run gives both times,
// so the figure keeps its own loop over its one table of tools rather than
// the sandwiched runner: its baselines (an exec of echo, a shell killed in
// read) are only a scale.
#include "driver.h"

#include <cmath>
#include <cstdio>

namespace bench {

int figure_startup()
{
	int reps = (int)opt_long("reps", 10);
	// Each tool: its command, the line it prints once attached, and why
	// this build cannot run it (rows of a missing option keep their place).
	struct tool_cond {
		std::string name;
		std::vector<std::string> argv;
		std::string ready;
		std::string skipped;
		size_t start_row = 0, stop_row = 0;
	};
	std::vector<tool_cond> tools = {
		{"`tallier`", {bin("tallier")}, TALLIER_BANNER, ""},
		{"`tallier -q`", {bin("tallier"), "-q"}, TALLIER_BANNER,
		 unless_tool_has("tallier", "--quiet", "this build of tallier has no -q")},
		{"`pktwatcher -i lo`", {bin("pktwatcher"), "-i", "lo"}, PKTWATCHER_START, ""},
		{"`pktwatcher -q -i lo`", {bin("pktwatcher"), "-q", "-i", "lo"}, PKTWATCHER_START,
		 unless_tool_has("pktwatcher", "--quiet", "this build of pktwatcher has no -q")},
	};
	std::vector<row> start = {{"exec of `echo` on a terminal (baseline)", {}, ""}};
	std::vector<row> stop = {{"a shell waiting in `read`, killed by SIGINT (baseline)", {}, ""}};
	for (auto &t : tools) {
		bool tallier = t.argv[0] == bin("tallier");
		std::string skip = t.skipped.empty() ? "" : "skipped: " + t.skipped;
		t.start_row = start.size();
		start.push_back({t.name + (tallier ? " (until its banner)" : " (until its start line)"), {}, skip});
		t.stop_row = stop.size();
		stop.push_back({t.name + (tallier ? " (drain, report, detach)" : ""), {}, skip});
	}
	start.push_back({"`sh -c 'ps -h -o pidns -p $$'` (pktwatcher's namespace query)", {}, ""});
	auto measure = [&](const std::vector<std::string> &argv, const std::string &ready,
			   double &t_start, double &t_stop, bool probe) {
		t_start = t_stop = NAN;
		child c;
		auto t0 = clk::now();
		if (!spawn(c, argv, {out_to::pty, "", false}) || !c.wait_for(ready, 60000)) {
			check(false, argv[0] + ": no start line: " + c.out + c.err());
			return;
		}
		t_start = since_ms(t0);
		if (probe)
			check(holds_bpf_link(c.pid), argv[0] + ": printed its start line without a BPF link");
		auto t1 = clk::now();
		c.sigint();
		if (!c.wait_exit(60000)) {
			check(false, argv[0] + ": did not exit after SIGINT");
			return;
		}
		t_stop = std::chrono::duration<double, std::milli>(c.exited_at - t1).count();
		if (probe)
			check(c.status == 0, argv[0] + ": exit status " + std::to_string(c.status));
	};
	for (int r = 0; r < reps; r++) {
		double a, b;
		measure({which("echo"), "ready"}, "ready", a, b, false);
		start[0].vals.push_back(a);
		measure({which("sh"), "-c", "echo ready; read x"}, "ready", a, b, false);
		stop[0].vals.push_back(b);
		for (const auto &t : tools) {
			if (!t.skipped.empty())
				continue;
			measure(t.argv, t.ready, a, b, true);
			start[t.start_row].vals.push_back(a);
			stop[t.stop_row].vals.push_back(b);
		}
		child sh;
		auto t0 = clk::now();
		if (spawn(sh, {which("sh"), "-c", "ps -h -o pidns -p $$"}) && sh.wait_exit(30000))
			start.back().vals.push_back(since_ms(t0));
		else
			start.back().vals.push_back(NAN);
	}
	std::string r = std::to_string(reps) + " repetitions";
	print_table("Start-up: exec until the probe is attached, " + r, "ms", start, 0, 1,
		    "Both tools print their line right after attaching; the benchmark also checks that the "
		    "process then holds a BPF link.",
		    {"startup", true});
	print_table("Exit: SIGINT until the process has exited, " + r, "ms", stop, 0, 1,
		    "Each tool gets SIGINT right after its start line; tallier then drains the few keys of "
		    "that short window.",
		    {"exit", true});
	return finish();
}

} // namespace bench
