// Both tools started by a user without the rights to load BPF programs (as
// nobody, with no capability, when the test runs as root): the load's own
// message, then one line that says what is missing; libbpf's debug and info
// messages only in the default invocation or with -v, its warnings always.
// Nothing is loaded, so no kernel lock is needed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

const char HINT[] = "needs root, or CAP_BPF and CAP_PERFMON";

testutil::run_result run_unprivileged(const std::string &tool, const std::vector<std::string> &args)
{
	std::vector<std::string> argv;
	if (geteuid() == 0)
		argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
			"--inh-caps=-all", "--bounding-set=-all"};
	argv.push_back(testutil::tool_path(tool));
	argv.insert(argv.end(), args.begin(), args.end());
	return testutil::run(argv);
}

bool has_line_starting(const std::vector<std::string> &lines, const std::string &start)
{
	for (const auto &l : lines)
		if (l.rfind(start, 0) == 0)
			return true;
	return false;
}

TEST(unprivileged, SaysWhatIsMissingAndKeepsDebugMessagesForVerbose)
{
	struct run_case {
		const char *tool;
		std::vector<std::string> args;
		const char *load_message; // the line before the hint
		int status;
		bool debug;               // libbpf's debug messages expected
	};
	const char *pkt_load = "Failed to load and verify BPF skeleton";
	const char *tal_load = "failed to load BPF object: Operation not permitted";
	const std::vector<run_case> cases = {
		// The default invocations keep every message.
		{"pktwatcher", {"-i", "lo"}, pkt_load, 1, true},
		{"tallier", {}, tal_load, 1, true},
		{"tallier", {"-p", "1", "-v"}, tal_load, 1, true},
		// Opt-in modes, with and without -v.
		{"pktwatcher", {"-q", "-i", "lo"}, pkt_load, 1, false},
		{"pktwatcher", {"-j", "-i", "any"}, pkt_load, 1, false},
		{"pktwatcher", {"-q", "-v", "-i", "lo"}, pkt_load, 1, true},
		{"pktwatcher", {"-i", "lo", "-v"}, pkt_load, 1, true},
		{"tallier", {"-d", "1"}, tal_load, 1, false},
		{"tallier", {"-q", "-p", "1"}, tal_load, 1, false},
		{"tallier", {"-i", "1", "-j", "-v"}, tal_load, 1, true},
	};
	for (const auto &rc : cases) {
		std::string name = rc.tool;
		for (const auto &a : rc.args)
			name += " " + a;
		SCOPED_TRACE(name);
		testutil::run_result r = run_unprivileged(rc.tool, rc.args);
		EXPECT_EQ(r.status, rc.status) << r.err;
		std::vector<std::string> err = testutil::split_lines(r.err);
		ASSERT_GE(err.size(), 2u) << r.err;
		EXPECT_EQ(err[err.size() - 2], rc.load_message) << r.err;
		EXPECT_EQ(err.back(), HINT) << r.err;
		// A debug message of the open, and a warning of the load.
		EXPECT_EQ(has_line_starting(err, "libbpf: loading object '"), rc.debug) << r.err;
		EXPECT_TRUE(has_line_starting(err, "libbpf: failed to load object '")) << r.err;
	}
}

} // namespace
