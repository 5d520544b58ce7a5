// tallier's command line through the real executable. Every case here ends
// in the option parser, before the probe is opened, so none needs the kernel.
// PATH holds only a directory of the test's own, so the name import never
// finds the machine's ausyscall.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <string>
#include <vector>

#include "support/cgroups.h"
#include "testutil.h"

namespace {

const std::string TRY =
	"Try `tallier --help' or `tallier --usage' for more information.\n";
const std::string USAGE = "Usage: tallier [OPTION...]\n" + TRY;
const std::string NINES = "99999999999999999999";

struct cli_case {
	std::vector<std::string> args;
	std::string err;
	int status;
};

class tallier_cli : public ::testing::Test {
protected:
	testutil::temp_dir dir;
	std::string tool = testutil::tool_path("tallier");

	testutil::run_result run(const std::vector<std::string> &args,
				 std::vector<std::string> env = {})
	{
		std::vector<std::string> argv = {tool};
		argv.insert(argv.end(), args.begin(), args.end());
		testutil::run_opts opts;
		opts.env = env.empty() ? std::vector<std::string>{"PATH=" + dir.path} : env;
		return testutil::run(argv, opts);
	}

	void run_cases(const std::vector<cli_case> &cases)
	{
		for (const auto &c : cases) {
			std::string shown;
			for (const auto &a : c.args)
				shown += " [" + a + "]";
			SCOPED_TRACE("tallier" + shown);
			auto r = run(c.args);
			EXPECT_EQ(r.status, c.status);
			EXPECT_EQ(r.err, c.err);
			EXPECT_EQ(r.out, "");
		}
	}
};

TEST_F(tallier_cli, refused_command_lines)
{
	ASSERT_FALSE(dir.path.empty());
	const std::vector<cli_case> cases = {
		{{"-p", "0"}, "invalid PID: 0\n" + USAGE, 64},
		{{"-p", "abc"}, "invalid PID: abc\n" + USAGE, 64},
		{{"-p", "3000000000"}, "invalid PID: 3000000000\n" + USAGE, 64},
		{{"--pid=-1"}, "invalid PID: -1\n" + USAGE, 64},
		{{"-p", NINES},
		 "strtol: " + NINES + ": Numerical result out of range\n"
		 "invalid PID: " + NINES + "\n" + USAGE,
		 64},
		{{"-p", "7032abc"}, "invalid PID: 7032abc\n" + USAGE, 64},
		{{"-c", "-5"}, "-5 ns: \nInvalid ns: -5\n" + USAGE, 64},
		// A value must be wholly a number, or a typo drops the filter.
		{{"-c", "abc"}, "0 ns: \nInvalid ns: abc\n" + USAGE, 64},
		{{"-c", "12abc"}, "12 ns: \nInvalid ns: 12abc\n" + USAGE, 64},
		{{"-c", NINES},
		 "9223372036854775807 ns: \nInvalid ns: " + NINES + "\n" + USAGE, 64},
		{{"-x"}, tool + ": invalid option -- 'x'\n" + TRY, 64},
		{{"--bogus"}, tool + ": unrecognized option '--bogus'\n" + TRY, 64},
		{{"-p"}, tool + ": option requires an argument -- 'p'\n" + TRY, 64},
		{{"-c"}, tool + ": option requires an argument -- 'c'\n" + TRY, 64},
		{{"extra"}, "tallier: Too many arguments\n" + TRY, 64},
		{{"-v", "extra"}, "tallier: Too many arguments\n" + TRY, 64},
	};
	run_cases(cases);
}

// Every report option's value is checked like -p: wholly a number, in range.
TEST_F(tallier_cli, refused_report_option_values)
{
	std::vector<cli_case> cases;
	const struct {
		const char *shrt, *lng, *what, *max, *above;
	} options[] = {
		{"-d", "--duration", "duration", "86400", "86401"},
		{"-i", "--interval", "interval", "86400", "86401"},
		{"-T", "--top", "number of rows", "8192", "8193"},
	};
	for (const auto &o : options) {
		const std::string what = std::string("invalid ") + o.what + ": ";
		for (const char *bad : {"0", "-1", "abc", "2x", "", " ", "1.5", o.above})
			cases.push_back({{o.shrt, bad}, what + bad + "\n" + USAGE, 64});
		cases.push_back({{std::string(o.lng) + "=0"}, what + "0\n" + USAGE, 64});
		// One line, unlike -p.
		cases.push_back({{o.shrt, NINES}, what + NINES + "\n" + USAGE, 64});
		cases.push_back({{o.shrt},
				 tool + ": option requires an argument -- '" + (o.shrt + 1) + "'\n" + TRY,
				 64});
		// The largest value is taken: the run goes on to a refused option.
		cases.push_back({{o.shrt, o.max, "-p", "0"}, "invalid PID: 0\n" + USAGE, 64});
	}
	for (const char *flag : {"-q", "-e", "-L", "-P", "-j", "-G"})
		cases.push_back({{flag, "-p", "0"}, "invalid PID: 0\n" + USAGE, 64});
	cases.push_back({{"-qeLPj", "extra"}, "tallier: Too many arguments\n" + TRY, 64});
	cases.push_back({{"--errors=1"},
			 tool + ": option '--errors' doesn't allow an argument\n" + TRY, 64});
	run_cases(cases);
}

// The exporter's options: every bad address or path, and every report
// option it cannot honour (a label per process has no bound), refused
// before anything loads.
TEST_F(tallier_cli, refused_exporter_command_lines)
{
	const std::string port_range = "the port must be a number from 1 to 65535\n";
	std::vector<cli_case> cases;
	for (const char *bad : {"0", "65536", "abc", "", "-1", "9435x", NINES.c_str()})
		cases.push_back({{"--metrics", bad},
				 "invalid address '" + std::string(bad) + "': " + port_range + USAGE, 64});
	cases.push_back({{"--metrics=1.2.3:80"},
			 "invalid address '1.2.3:80': '1.2.3' is not an IPv4 address (names are not "
			 "looked up)\n" + USAGE, 64});
	cases.push_back({{"--metrics", "localhost:80"},
			 "invalid address 'localhost:80': 'localhost' is not an IPv4 address (names "
			 "are not looked up)\n" + USAGE, 64});
	cases.push_back({{"--metrics", "::1:80"},
			 "invalid address '::1:80': an IPv6 address goes in brackets, as [::1]:PORT\n" +
				 USAGE, 64});
	cases.push_back({{"--metrics", "[::1"},
			 "invalid address '[::1': expected [IPV6]:PORT\n" + USAGE, 64});
	cases.push_back({{"--metrics", "[zz]:80"},
			 "invalid address '[zz]:80': 'zz' is not an IPv6 address\n" + USAGE, 64});
	cases.push_back({{"--metrics", "127.0.0.1:0"},
			 "invalid address '127.0.0.1:0': " + port_range + USAGE, 64});
	cases.push_back({{"--metrics"},
			 tool + ": option '--metrics' requires an argument\n" + TRY, 64});
	cases.push_back({{"--textfile", ""}, "invalid text file: an empty path\n" + USAGE, 64});
	const std::string per_process =
		"-P cannot be used with --metrics or --textfile: a label per process has no bound\n";
	for (const std::vector<std::string> &exporter :
	     {std::vector<std::string>{"--metrics", "9435"}, {"--textfile", "/tmp/t.prom"},
	      {"--metrics=[::]:9435", "--textfile=/tmp/t.prom"}}) {
		std::vector<std::string> args = exporter;
		args.push_back("-P");
		cases.push_back({args, per_process + USAGE, 64});
		args.back() = "-j";
		cases.push_back({args, "-j shapes reports, and --metrics and --textfile print none\n" +
					       USAGE, 64});
		args.back() = "-T5";
		cases.push_back({args, "-T shapes reports, and --metrics and --textfile print none\n" +
					       USAGE, 64});
		// Good values go on to the next option's refusal.
		args.back() = "-p0";
		cases.push_back({args, "invalid PID: 0\n" + USAGE, 64});
	}
	cases.push_back({{"-P", "--metrics", "0.0.0.0:65535"}, per_process + USAGE, 64});
	cases.push_back({{"-G", "-L", "--textfile", "/tmp/t.prom"},
			 "-G and -L cannot be used together with --metrics or --textfile: the duration "
			 "histogram is counted per call, not per cgroup\n" + USAGE, 64});
	cases.push_back({{"--metrics", "9435", "-L", "-G"},
			 "-G and -L cannot be used together with --metrics or --textfile: the duration "
			 "histogram is counted per call, not per cgroup\n" + USAGE, 64});
	// Served alone, the counters have no interval to take.
	cases.push_back({{"--metrics", "9435", "-i", "5"},
			 "-i with --metrics is the interval of --textfile, which is not given\n" + USAGE,
			 64});
	// The filters of the counts are taken.
	cases.push_back({{"--metrics", "9435", "-s", "getppid", "--cgroup", "/", "-p", "0"},
			 "invalid PID: 0\n" + USAGE, 64});
	run_cases(cases);
}

// --cgroup takes only a cgroup2 directory (as given, or from the root of the
// hierarchy), -s only calls the report could name, -G not with -P; a good
// value lets the run go on to a refused option.
TEST_F(tallier_cli, refused_cgroups_and_calls)
{
	const std::string mount = support::cgroup2_mount();
	ASSERT_FALSE(mount.empty()) << "no cgroup2 file system is mounted";
	auto bad_cgroup = [](const std::string &p) { return "invalid cgroup: " + p + "\n" + USAGE; };
	auto bad_call = [](const std::string &c) { return "invalid system call: " + c + "\n" + USAGE; };
	std::vector<cli_case> cases = {
		{{"--cgroup", "/no/such/cgroup"}, bad_cgroup("/no/such/cgroup"), 64},
		{{"--cgroup", ""}, bad_cgroup(""), 64},
		{{"--cgroup=" + mount + "/cgroup.procs"}, bad_cgroup(mount + "/cgroup.procs"), 64},
		{{"--cgroup", "/proc"}, bad_cgroup("/proc"), 64},
		{{"--cgroup", dir.path}, bad_cgroup(dir.path), 64},
		{{"--cgroup"}, tool + ": option '--cgroup' requires an argument\n" + TRY, 64},
		{{"-s", "nosuch"}, bad_call("nosuch"), 64},
		{{"-s", "getppid,nosuch,close"}, bad_call("nosuch"), 64},
		{{"--syscall=getppid,"}, bad_call("getppid,"), 64},
		{{"-s", ""}, bad_call(""), 64},
		{{"-s", "1024"}, bad_call("1024"), 64},
		{{"-s", "-1"}, bad_call("-1"), 64},
		{{"-s", "accept (32-bit)"}, bad_call("accept (32-bit)"), 64},
		{{"-s", "GETPPID"}, bad_call("GETPPID"), 64},
		{{"-s"}, tool + ": option requires an argument -- 's'\n" + TRY, 64},
		{{"-G", "-P"}, "-G and -P cannot be used together\n" + USAGE, 64},
		{{"-P", "--per-cgroup", "-d", "5"}, "-G and -P cannot be used together\n" + USAGE, 64},
		// Accepted: the run goes on to the refused -p.
		{{"--cgroup", "/", "-p", "0"}, "invalid PID: 0\n" + USAGE, 64},
		{{"--cgroup", mount, "-p", "0"}, "invalid PID: 0\n" + USAGE, 64},
		{{"--cgroup", mount + "/", "-p", "0"}, "invalid PID: 0\n" + USAGE, 64},
		{{"-s", "getppid,close,3,1023,getpid (32-bit),20 (32-bit),[unknown: 604],[unknown 32-bit: 500]",
		  "-p", "0"},
		 "invalid PID: 0\n" + USAGE, 64},
		{{"-G", "-p", "0"}, "invalid PID: 0\n" + USAGE, 64},
		// Calls newer than Linux 5.6, in both tables.
		{{"-s", "close_range,clone3,mseal (32-bit),listmount,uretprobe", "-p", "0"},
		 "invalid PID: 0\n" + USAGE, 64},
	};
	// A directory of a cgroup v1 hierarchy, on a host that has one.
	const std::string v1 = support::mount_point("cgroup");
	if (!v1.empty())
		cases.push_back({{"--cgroup", v1}, bad_cgroup(v1), 64});
	run_cases(cases);
}

// A process or PID namespace that has no task yet is named once, and the
// run goes on (it may appear). These runs load the lean probe for a second.
TEST_F(tallier_cli, absent_targets_are_named_and_the_run_goes_on)
{
	SKIP_OR_FAIL_UNLESS(testutil::kernel_unavailable_reason());
	pid_t absent = 4194303;
	while (kill(absent, 0) == 0 || errno != ESRCH)
		absent--;
	const std::string pid = std::to_string(absent);
	struct stat own;
	ASSERT_EQ(stat("/proc/self/ns/pid", &own), 0);
	const std::string ns = std::to_string(own.st_ino);
	// Namespace inode numbers start at 0xF0000000: no namespace is 12345.
	const std::vector<cli_case> cases = {
		{{"-q", "-p", pid}, "no process " + pid + "\n", 0},
		{{"-q", "-c", "12345"}, "12345 ns: \nno task in PID namespace 12345\n", 0},
		{{"-q", "-c", "12345", "-p", pid},
		 "12345 ns: \nno process " + pid + "\nno task in PID namespace 12345\n", 0},
		{{"-q", "-p", std::to_string(getpid())}, "", 0},
		{{"-q", "-c", ns}, ns + " ns: \n", 0},
	};
	for (const auto &c : cases) {
		std::vector<std::string> args = c.args;
		args.insert(args.end(), {"-d", "1"});
		SCOPED_TRACE(args[1] + " " + args[2]);
		auto r = run(args);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out.rfind("Tracing syscalls, printing top 100... Ctrl+C to quit.\n", 0), 0u)
			<< r.out;
	}
}

TEST_F(tallier_cli, help_names_the_new_options_and_their_probe)
{
	auto r = run({"--help"});
	ASSERT_EQ(r.status, 0);
	for (const char *line : {
		     "  -d, --duration=SECONDS     Collect for SECONDS (1-86400) instead of 10",
		     "  -T, --top=N                Print at most N rows (1-8192) instead of 100",
		     "  -P, --process              Rows per process: PID, COMM, COUNT (lean probe)",
		     "  -q, --quiet                Count with the lean probe: no trace lines, the",
		     "  -e, --errors               Add an ERRORS column: calls that returned an",
		     "  -L, --latency              Add TIME(ms) and AVG(us) columns: time from entry",
		     "  -i, --interval=SECONDS     Print a report every SECONDS (1-86400) with the",
		     "  -j, --json                 Print each report as one JSON object on one line;",
		     "      --cgroup=PATH          Count only tasks in the cgroup v2 PATH or below",
		     "  -G, --per-cgroup           Rows per cgroup v2: CGROUP (its path from the",
		     "  -s, --syscall=LIST         Count only these calls: names as the report prints",
	     }) {
		EXPECT_NE(r.out.find(std::string("\n") + line + "\n"), std::string::npos) << line;
	}
	EXPECT_NE(r.out.find("-e, -L and -P load the lean probe"), std::string::npos) << r.out;
	// No line is left with only blanks, nor ends in one.
	for (const auto &l : testutil::split_lines(r.out))
		EXPECT_TRUE(l.empty() || l.back() != ' ') << "[" << l << "]";
}

TEST_F(tallier_cli, short_h_prints_full_help_on_stderr)
{
	auto r = run({"-h"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");

	auto lines = testutil::split_lines(r.err);
	ASSERT_GE(lines.size(), 3u) << r.err;
	EXPECT_EQ(lines.front(), "Usage: tallier [OPTION...]");
	EXPECT_EQ(lines[1], "    callmeter -p $(pidof dd)  # look only at a particular process");
	auto has = [&](const std::string &line) {
		for (const auto &l : lines)
			if (l == line)
				return true;
		return false;
	};
	EXPECT_TRUE(has("  -c, --cpidnamespace=INUM   pid namespace: tasks whose children go into PID"))
		<< r.err;
	EXPECT_TRUE(has("  -p, --pid=PID              Process PID to trace")) << r.err;
	EXPECT_TRUE(has("  -v, --verbose              Verbose debug output")) << r.err;
	EXPECT_TRUE(has("  -?, --help                 Give this help list")) << r.err;
	EXPECT_TRUE(has("  -V, --version              Print program version")) << r.err;
	EXPECT_EQ(lines.back().rfind("Report bugs to ", 0), 0u) << lines.back();
	EXPECT_GT(lines.back().size(), std::string("Report bugs to .").size());
	// -h is for people who type it, not an entry of the list.
	for (const auto &l : lines)
		EXPECT_EQ(l.rfind("  -h", 0), std::string::npos) << l;
	EXPECT_EQ(r.err.find("Show the full help"), std::string::npos) << r.err;
}

TEST_F(tallier_cli, long_help_prints_the_same_help_on_stdout)
{
	auto h = run({"-h"});
	auto r = run({"--help"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_NE(r.out, "");
	EXPECT_EQ(r.out, h.err);
}

TEST_F(tallier_cli, version_and_usage)
{
	for (const char *opt : {"-V", "--version"}) {
		SCOPED_TRACE(opt);
		auto r = run({opt});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "callmeter 0.1\n");
		EXPECT_EQ(r.err, "");
	}
	auto r = run({"--usage"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.rfind("Usage: tallier [-eGjLPqv?V] [-c INUM] [-d SECONDS] [-i SECONDS] "
			      "[-p PID]\n            [-s LIST] [-T N] [--cgroup=PATH]",
			      0),
		  0u)
		<< r.out;
	EXPECT_EQ(r.err, "");
}

// The names are imported before the command line is looked at, so even a
// run that only prints help starts ausyscall, and an import problem shows
// before a refused option.
TEST_F(tallier_cli, name_import_runs_before_option_parsing)
{
	const std::string marker = dir.path + "/ran";
	// Each table's import shows its own fault, the x86-64 one first.
	dir.file("ausyscall",
		 "#!/bin/sh\n: > \"$MARKER_FILE\"\n"
		 "if [ \"$1\" = i386 ]; then printf 'header\\n-1\\tz\\n'\n"
		 "else printf 'header\\nx y\\n'; fi\n",
		 true);
	const std::string import_err =
		"strtol(x y): no digits found\nstrtol(-1\tz): bad syscall number: -1\n";
	std::vector<std::string> env = {"PATH=" + dir.path, "MARKER_FILE=" + marker};

	auto r = run({"--help"}, env);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "ausyscall did not run";
	EXPECT_EQ(r.out.rfind("Usage: tallier [OPTION...]\n", 0), 0u) << r.out;
	EXPECT_EQ(r.err, import_err);

	unlink(marker.c_str());
	r = run({"-p", "0"}, env);
	EXPECT_EQ(r.status, 64);
	EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "ausyscall did not run";
	EXPECT_EQ(r.err, import_err + "invalid PID: 0\n" + USAGE);
}

} // namespace
