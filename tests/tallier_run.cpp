// tallier run by the tests (see tallier_run.h).
#include "tallier_run.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

using testutil::split_lines;

std::vector<std::string> env_with_path(const std::string &dir)
{
	return {"PATH=" + dir, "LC_ALL=C"};
}

tally_report parse_report(const std::string &out)
{
	// EXPECT failures don't end the function, so the emptiness check below also guards lines[0].
	auto lines = split_lines(out);
	EXPECT_FALSE(lines.empty()) << "no output";
	if (!lines.empty())
		EXPECT_EQ(lines[0], BANNER);
	auto reports = parse_tables(out);
	EXPECT_EQ(reports.size(), 1u) << out;
	// A failed count still returns here, with an empty report when there is none, so callers must
	// cope with missing rows.
	return reports.empty() ? tally_report{} : reports[0];
}

void start_tally(testutil::pty_child &tool, syscall_child &child,
		 const std::vector<std::string> &args, const std::string &path_dir)
{
	std::vector<std::string> argv = {testutil::tool_path("tallier")};
	argv.insert(argv.end(), args.begin(), args.end());
	// A failed ASSERT returns only from this function: the caller carries on, and the child has
	// not been released.
	ASSERT_TRUE(testutil::start_pty(tool, argv, env_with_path(path_dir)));
	ASSERT_TRUE(tool.wait_for(BANNER, 20000)) << tool.out << tool.err();
	child.go();
}

int child_work()
{
	// The && stops at the first shortfall, so the second batch is not made if the first falls
	// short.
	return call_n(NR_GETPPID, 1234) == 1234 && call_n(NR_UNKNOWN, 321) == 321 ? 0 : 1;
}

bool has_arg(const std::vector<std::string> &args, const std::string &a)
{
	// Whole arguments only: "-d" is found in {"-d", "2"} but not in "-d2".
	return std::find(args.begin(), args.end(), a) != args.end();
}

tally_result tally(const std::vector<std::string> &args,
		   std::initializer_list<syscall_child *> children, int stop_signal, int top,
		   const std::function<void()> &before_stop)
{
	tally_result res;
	testutil::temp_dir empty;
	testutil::pty_child tool;
	std::vector<std::string> argv = {testutil::tool_path("tallier")};
	argv.insert(argv.end(), args.begin(), args.end());
	// top must agree with any -T in args, or the banner awaited here doesn't match.
	const std::string banner = tally_banner(top);

	EXPECT_TRUE(testutil::start_pty(tool, argv, env_with_path(empty.path)));
	bool json = has_arg(args, "-j");
	bool up = false;
	// With -j, 1000 tries 20 ms apart give the tool about 20 seconds to come up.
	for (int i = 0; i < 1000 && !up; i++) {
		up = json ? tool.err().find(banner) != std::string::npos
			  : tool.wait_for(banner, 20);
		if (!up)
			usleep(20 * 1000);
	}
	EXPECT_TRUE(up) << tool.out << tool.err();
	// status stays -1 and the children are never released.
	if (!up)
		return res;
	// Release all before waiting for any, so that they run side by side.
	for (auto *child : children)
		child->go();
	for (auto *child : children)
		EXPECT_EQ(child->wait(), 0);
	if (before_stop)
		before_stop();
	// With 0, args must make the tool end by itself, as "-d 2" does.
	if (stop_signal)
		kill(tool.pid, stop_signal);
	// Output is copied only after the tool finishes, so that it includes the last report.
	res.status = tool.finish(30000);
	res.out = tool.out;
	res.err = tool.err();
	return res;
}

tally_result tally(const std::vector<std::string> &args, syscall_child &child,
		   int stop_signal, int top)
{
	return tally(args, {&child}, stop_signal, top);
}

std::vector<std::string> with_pid(std::vector<std::string> args, pid_t pid)
{
	args.push_back("-p");
	args.push_back(std::to_string(pid));
	return args;
}

tally_report one_report(const tally_result &r, bool json)
{
	auto reports = json ? parse_json_lines(r.out) : parse_tables(r.out);
	EXPECT_EQ(reports.size(), 1u) << r.out;
	return reports.empty() ? tally_report{} : reports[0];
}

std::string shown(const std::vector<std::string> &args)
{
	std::string s = "tallier";
	for (const auto &a : args)
		s += " " + a;
	return s;
}
