// tallier's report options run as users run them: both probes, the window
// and interval options, the columns and rows per process, 32-bit calls, stop
// signals, write errors and what is left behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/syscall.h>

#include <bpf/bpf.h>
#include <fstream>

#include <algorithm>
#include <regex>

#include "compat_calls.h"
#include "bpf_objects.h"
#include "syscall_child.h"
#include "tallier_run.h"
#include "tally_report.h"
#include "testutil.h"

using testutil::split_lines;

namespace {

constexpr long NR_CLOSE = 3;
constexpr long NR_NANOSLEEP = 35;

} // namespace

// The lean probe is another way of counting, not another report: the same
// known calls give the same rows, counts and layout.
TEST(TallierRun, LeanProbeGivesTheSameReport)
{
	REQUIRE_KERNEL();
	std::vector<std::vector<std::pair<std::string, unsigned long long>>> seen;
	for (const auto &args : std::vector<std::vector<std::string>>{{}, {"-q"}}) {
		SCOPED_TRACE(shown(args));
		syscall_child child;
		ASSERT_TRUE(child.start(nullptr, child_work));
		auto r = tally(with_pid(args, child.pid), child);
		ASSERT_EQ(r.status, 0) << r.err;
		ASSERT_EQ(split_lines(r.out)[0], BANNER);
		auto rep = one_report(r, false);
		// After go the child makes only these calls; its exit never returns.
		std::vector<std::pair<std::string, unsigned long long>> rows;
		for (const auto &row : rep.rows)
			rows.push_back({row.label, row.count});
		EXPECT_EQ(rows, (std::vector<std::pair<std::string, unsigned long long>>{
					{"getppid", 1234}, {"[unknown: 604]", 321}, {"read", 1}}));
		seen.push_back(rows);
	}
	EXPECT_EQ(seen[0], seen[1]);
}

TEST(TallierRun, DurationEndsTheWindowWithTheWholeCount)
{
	REQUIRE_KERNEL();
	for (const auto &args : std::vector<std::vector<std::string>>{
		     {"-d", "2"}, {"-q", "--duration=2"}, {"-j", "-d", "2"}}) {
		SCOPED_TRACE(shown(args));
		bool json = has_arg(args, "-j");
		syscall_child child;
		ASSERT_TRUE(child.start(nullptr, child_work));
		auto started = std::chrono::steady_clock::now();
		auto r = tally(with_pid(args, child.pid), child, 0);
		auto took = std::chrono::steady_clock::now() - started;
		ASSERT_EQ(r.status, 0) << r.err;
		// Not the 10-second window: the run ends by itself after -d.
		EXPECT_GE(took, std::chrono::milliseconds(1900));
		EXPECT_LT(took, std::chrono::seconds(9));
		auto rep = one_report(r, json);
		EXPECT_TRUE(row_counts(rep, "getppid", 1234u)) << r.out;
		EXPECT_TRUE(row_counts(rep, "[unknown: 604]", 321u));
		if (json)
			EXPECT_NEAR(rep.seconds, 2.0, 0.5);
	}
}

// Interval reports carry only their interval's calls: spread over three
// intervals, the child's calls add up to its total exactly, in either probe
// and form. A stop signal prints the partial interval.
TEST(TallierRun, IntervalReportsAddUpToTheTotal)
{
	REQUIRE_KERNEL();
	constexpr int BURSTS = 6, PER_BURST = 250;
	// The child makes a burst for each byte the test writes; the test
	// paces them by the reports the tool has begun to print (it reads a
	// window's counters before its first line), so each interval gets its
	// share whatever the machine's speed.
	int pace[2];
	ASSERT_EQ(pipe2(pace, O_CLOEXEC), 0);
	auto paced = [&pace] {
		close(pace[1]);
		for (int b = 0; b < BURSTS; b++) {
			char c;
			if (read(pace[0], &c, 1) != 1 || call_n(NR_GETPPID, PER_BURST) != PER_BURST)
				return 1;
		}
		return 0;
	};
	// Reports begun so far: the time line of a table, a JSON object.
	auto begun = [](const std::string &out, bool json) {
		static const std::regex time_line(R"(\[\d\d:\d\d:\d\d\])");
		size_t n = 0;
		for (const auto &l : split_lines(out))
			n += json ? l.rfind("{", 0) == 0 : std::regex_match(l, time_line);
		return n;
	};
	const struct {
		std::vector<std::string> args;
		int stop_signal;
		size_t reports;
	} cases[] = {
		{{"-i", "1", "-d", "3"}, 0, 3},
		{{"-q", "-i", "1", "-d", "3"}, 0, 3},
		{{"-j", "-i", "1", "-d", "3"}, 0, 3},
		{{"-q", "-j", "--interval=1", "--duration=3"}, 0, 3},
		// Ctrl+C before the first interval ends: one partial report.
		{{"-i", "60"}, SIGINT, 1},
		{{"-q", "-i", "60"}, SIGINT, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(shown(c.args));
		syscall_child child;
		ASSERT_TRUE(child.start(nullptr, paced));
		const bool json = has_arg(c.args, "-j");
		std::vector<std::string> argv = {testutil::tool_path("tallier")};
		for (const auto &a : with_pid(c.args, child.pid))
			argv.push_back(a);
		testutil::temp_dir empty;
		testutil::pty_child tool;
		ASSERT_TRUE(testutil::start_pty(tool, argv, env_with_path(empty.path)));
		// Reads the tool's stdout for ms (no line holds the byte 1).
		auto read_for = [&tool](int ms) { tool.wait_for("\x01", ms); };
		bool up = false;
		for (int i = 0; i < 1000 && !up; i++) {
			up = (json ? tool.err() : tool.out).find(BANNER) != std::string::npos;
			if (!up)
				read_for(20);
		}
		ASSERT_TRUE(up) << tool.out << tool.err();
		child.go();
		const int per_report = BURSTS / int(c.reports);
		for (int b = 0; b < BURSTS; b++) {
			const size_t before = size_t(b / per_report);
			for (int i = 0; i < 1000 && begun(tool.out, json) < before; i++)
				read_for(10);
			ASSERT_EQ(begun(tool.out, json), before) << "burst " << b << ": " << tool.out;
			ASSERT_EQ(write(pace[1], "b", 1), 1);
		}
		EXPECT_EQ(child.wait(), 0);
		if (c.stop_signal)
			kill(tool.pid, c.stop_signal);
		ASSERT_EQ(tool.finish(30000), 0) << tool.err();
		auto reports = json ? parse_json_lines(tool.out) : parse_tables(tool.out);
		ASSERT_EQ(reports.size(), c.reports) << tool.out;
		unsigned long long total = 0;
		for (const auto &rep : reports) {
			const tally_row *row = find_row(rep, "getppid");
			EXPECT_TRUE(row && row->count == __u64(per_report * PER_BURST))
				<< "a report without its " << per_report << " bursts: " << tool.out;
			total += row ? row->count : 0;
			if (json && c.stop_signal == 0)
				EXPECT_NEAR(rep.seconds, 1.0, 0.5);
		}
		EXPECT_EQ(total, (unsigned long long)BURSTS * PER_BURST) << tool.out;
	}
	close(pace[0]);
	close(pace[1]);
}

TEST(TallierRun, TopLimitsTheRowsAndTheBannerSaysSo)
{
	REQUIRE_KERNEL();
	// Seven made-up numbers with counts well above the child's other calls.
	auto seven = [] {
		for (int i = 0; i < 7; i++)
			if (call_n(600 + i, 100 * (i + 1)) != 100 * (i + 1))
				return 1;
		return 0;
	};
	for (const auto &args : std::vector<std::vector<std::string>>{{"-T", "5"},
								       {"-q", "--top=5"}}) {
		SCOPED_TRACE(shown(args));
		syscall_child child;
		ASSERT_TRUE(child.start(nullptr, seven));
		auto r = tally(with_pid(args, child.pid), child, SIGINT, 5);
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(split_lines(r.out)[0], tally_banner(5));
		auto reps = parse_tables(r.out, 5);
		ASSERT_EQ(reps.size(), 1u);
		ASSERT_EQ(reps[0].rows.size(), 5u) << r.out;
		for (int i = 0; i < 5; i++) {
			EXPECT_EQ(reps[0].rows[i].label, "[unknown: " + std::to_string(606 - i) + "]");
			EXPECT_EQ(reps[0].rows[i].count, 100u * (7 - i));
		}
	}
}

TEST(TallierRun, ErrorsColumnCountsTheFailedCalls)
{
	REQUIRE_KERNEL();
	auto work = [] {
		int failed = 0;
		for (int i = 0; i < 300; i++)
			failed += syscall(NR_CLOSE, -1) < 0;
		return failed == 300 && call_n(NR_GETPPID, 200) == 200 ? 0 : 1;
	};
	for (const auto &args : std::vector<std::vector<std::string>>{{"-e"}, {"-e", "-j"}}) {
		SCOPED_TRACE(shown(args));
		syscall_child child;
		ASSERT_TRUE(child.start(nullptr, work));
		auto r = tally(with_pid(args, child.pid), child);
		ASSERT_EQ(r.status, 0) << r.err;
		auto rep = one_report(r, has_arg(args, "-j"));
		const tally_row *close_row = find_row(rep, "close");
		const tally_row *getppid = find_row(rep, "getppid");
		ASSERT_NE(close_row, nullptr) << r.out;
		ASSERT_NE(getppid, nullptr) << r.out;
		EXPECT_EQ(close_row->count, 300u);
		EXPECT_EQ(close_row->errors, 300u);
		EXPECT_EQ(getppid->count, 200u);
		EXPECT_EQ(getppid->errors, 0u);
		if (has_arg(args, "-j"))
			EXPECT_NE(r.out.find("\"errors\":300"), std::string::npos) << r.out;
	}
}

// Entry-to-exit times: ten 20 ms sleeps take at least 200 ms in all, each
// near 20 ms; the child's read that was already waiting when counting began
// is counted, without a time.
TEST(TallierRun, LatencyColumnsTimeTheCalls)
{
	REQUIRE_KERNEL();
	auto work = [] {
		struct timespec ts = {0, 20 * 1000 * 1000};
		for (int i = 0; i < 10; i++)
			if (syscall(NR_NANOSLEEP, &ts, nullptr))
				return 1;
		return 0;
	};
	for (const auto &args : std::vector<std::vector<std::string>>{{"-L"}, {"-L", "-j"}}) {
		SCOPED_TRACE(shown(args));
		bool json = has_arg(args, "-j");
		syscall_child child;
		ASSERT_TRUE(child.start(nullptr, work));
		auto r = tally(with_pid(args, child.pid), child);
		ASSERT_EQ(r.status, 0) << r.err;
		auto rep = one_report(r, json);
		const tally_row *sleep_row = find_row(rep, "nanosleep");
		ASSERT_NE(sleep_row, nullptr) << r.out;
		EXPECT_EQ(sleep_row->count, 10u);
		// Never less than asked for; a loaded machine may add some.
		EXPECT_GE(sleep_row->time_ms, 200.0);
		EXPECT_LT(sleep_row->time_ms, 800.0);
		double avg_us = json ? sleep_row->time_ms * 1e3 / sleep_row->timed
				     : std::stod(sleep_row->avg_us);
		if (json)
			EXPECT_EQ(sleep_row->timed, 10u);
		EXPECT_GE(avg_us, 20000.0);
		EXPECT_LT(avg_us, 80000.0);

		const tally_row *read_row = find_row(rep, "read");
		ASSERT_NE(read_row, nullptr) << r.out;
		EXPECT_EQ(read_row->count, 1u);
		EXPECT_EQ(read_row->time_ms, 0.0);
		if (json)
			EXPECT_EQ(read_row->timed, 0u);
		else
			EXPECT_EQ(read_row->avg_us, "-");
	}
}

// Rows per process: two children named for the test, each with its exact
// count of calls (its work plus the read that started it), machine-wide or
// with -p.
TEST(TallierRun, PerProcessRowsNameTheProcesses)
{
	REQUIRE_KERNEL();
	auto named = [](const char *name) {
		return [name] { prctl(PR_SET_NAME, name); };
	};
	auto work_a = [] { return call_n(NR_GETPPID, 3000) == 3000 ? 0 : 1; };
	auto work_b = [] { return call_n(NR_GETPPID, 5000) == 5000 ? 0 : 1; };
	const struct {
		std::vector<std::string> args;
		bool only_a;
	} cases[] = {
		// Machine-wide, with room for every process of a busy machine.
		{{"-P", "-T", "8192"}, false},
		{{"-P", "-T", "8192", "-j"}, false},
		{{"-P", "-e"}, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(shown(c.args));
		bool json = has_arg(c.args, "-j");
		syscall_child a, b;
		ASSERT_TRUE(a.start(named("tally_a"), work_a));
		ASSERT_TRUE(b.start(named("tally_b"), work_b));
		const pid_t pa = a.pid, pb = b.pid;
		auto args = c.only_a ? with_pid(c.args, pa) : c.args;
		auto r = tally(args, {&a, &b}, SIGINT, c.only_a ? 100 : 8192);
		ASSERT_EQ(r.status, 0) << r.err;
		auto rep = one_report(r, json);
		const tally_row *ra = find_pid(rep, pa), *rb = find_pid(rep, pb);
		ASSERT_NE(ra, nullptr) << r.out;
		EXPECT_EQ(ra->label, "tally_a");
		EXPECT_EQ(ra->count, 3001u);
		if (c.only_a) {
			EXPECT_EQ(rep.rows.size(), 1u) << r.out;
			EXPECT_EQ(rb, nullptr);
			EXPECT_EQ(ra->errors, 0u);
		} else {
			ASSERT_NE(rb, nullptr) << r.out;
			EXPECT_EQ(rb->label, "tally_b");
			EXPECT_EQ(rb->count, 5001u);
		}
	}
}

// 32-bit calls are their own rows, named from the i386 table: getpid is 20
// there, and 20 is writev in the 64-bit table. Every form keeps them apart.
TEST(TallierRun, ThirtyTwoBitCallsAreRowsOfTheirOwn)
{
	REQUIRE_KERNEL();
	constexpr int N32 = 700, M64 = 400;
	SKIP_OR_FAIL_UNLESS(compat_calls_unavailable_reason());
	// N32 32-bit getpid, M64 failing 64-bit writev, one 64-bit getpid.
	auto work = [] { return make_mixed_calls(N32, M64); };
	const std::vector<std::vector<std::string>> modes = {
		{}, {"-q"}, {"-e"}, {"-L"}, {"-j"}, {"-q", "-j", "-e"}, {"-i", "60"},
		{"-P"}, {"-P", "-j"},
	};
	for (const auto &args : modes) {
		SCOPED_TRACE(shown(args));
		bool json = has_arg(args, "-j"), per_process = has_arg(args, "-P");
		syscall_child child;
		ASSERT_TRUE(child.start([] { prctl(PR_SET_NAME, "tally_32"); }, work));
		const pid_t pid = child.pid;
		auto r = tally(with_pid(args, pid), child);
		ASSERT_EQ(r.status, 0) << r.err;
		auto rep = one_report(r, json);
		if (per_process) {
			// The 32-bit calls are a row of the process of their own.
			const tally_row *p32 = find_pid(rep, pid, "i386");
			const tally_row *p64 = find_pid(rep, pid);
			ASSERT_NE(p32, nullptr) << r.out;
			ASSERT_NE(p64, nullptr) << r.out;
			EXPECT_EQ(p32->label, json ? "tally_32" : "tally_32 (32-bit)");
			EXPECT_EQ(p32->count, (unsigned)N32);
			EXPECT_EQ(p64->label, "tally_32");
			// and the read that started it, and its getpid
			EXPECT_EQ(p64->count, M64 + 2u);
			continue;
		}
		const tally_row *getpid32 = find_row(rep, "getpid (32-bit)");
		const tally_row *writev = find_row(rep, "writev");
		ASSERT_NE(getpid32, nullptr) << r.out;
		ASSERT_NE(writev, nullptr) << r.out;
		EXPECT_EQ(getpid32->count, (unsigned)N32);
		EXPECT_EQ(writev->count, (unsigned)M64);
		// The child's one 64-bit getpid stays a row of its own.
		EXPECT_TRUE(row_counts(rep, "getpid", 1u)) << r.out;
		// Sorted together by count.
		EXPECT_LT(getpid32 - rep.rows.data(), writev - rep.rows.data());
		if (json)
			EXPECT_EQ(getpid32->abi, "i386");
		if (has_arg(args, "-e")) {
			EXPECT_EQ(getpid32->errors, 0u);
			EXPECT_EQ(writev->errors, (unsigned)M64);
		}
		if (has_arg(args, "-L"))
			EXPECT_NE(getpid32->avg_us, "-");
	}
}

// The names of 32-bit calls come from ausyscall i386 --dump when it answers.
TEST(TallierRun, ImportedI386NamesLabelThirtyTwoBitRows)
{
	REQUIRE_KERNEL();
	testutil::temp_dir bin;
	bin.file("ausyscall",
		 "#!/bin/sh\n"
		 "if [ \"$1\" = i386 ]; then\n"
		 "  printf 'Using i386 syscall table:\\n0\\tx\\n20\\tfake_getpid32\\n'\n"
		 "else\n"
		 "  printf 'Using x86_64 syscall table:\\n20\\tfake_writev\\n'\n"
		 "fi\n",
		 true);
	syscall_child child;
	ASSERT_TRUE(child.start(nullptr, [] {
		return make_mixed_calls(30, 20);
	}));
	testutil::pty_child tool;
	start_tally(tool, child, {"-p", std::to_string(child.pid)}, bin.path);
	ASSERT_EQ(child.wait(), 0);
	kill(tool.pid, SIGINT);
	ASSERT_EQ(tool.finish(20000), 0) << tool.err();
	auto reps = parse_tables(tool.out);
	ASSERT_EQ(reps.size(), 1u);
	EXPECT_TRUE(row_counts(reps[0], "fake_getpid32 (32-bit)", 30u)) << tool.out;
	EXPECT_TRUE(row_counts(reps[0], "fake_writev", 20u)) << tool.out;
	// Below the imported x86-64 range a gap is unknown (read is 0), above
	// it the built-in table answers (getpid is 39).
	ASSERT_NE(find_row(reps[0], "[unknown: 0]"), nullptr) << tool.out;
	ASSERT_NE(find_row(reps[0], "getpid"), nullptr) << tool.out;
}

// timeout(1), service managers and a closed terminal stop the tool with
// SIGTERM or SIGHUP: the same report as Ctrl+C, status 0, in either probe.
TEST(TallierRun, StopSignalsEndTheWindowWithTheReport)
{
	REQUIRE_KERNEL();
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		for (const auto &args : std::vector<std::vector<std::string>>{
			     {}, {"-q"}, {"-i", "30"}, {"-d", "60"}}) {
			SCOPED_TRACE(shown(args) + " stopped by " + strsignal(sig));
			syscall_child child;
			ASSERT_TRUE(child.start(nullptr, child_work));
			auto sent = std::chrono::steady_clock::now();
			auto r = tally(with_pid(args, child.pid), child, sig);
			EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(8));
			ASSERT_EQ(r.status, 0) << r.err;
			auto rep = one_report(r, false);
			EXPECT_TRUE(row_counts(rep, "getppid", 1234u)) << r.out;
			EXPECT_TRUE(row_counts(rep, "[unknown: 604]", 321u));
		}
	}
}

// A report that cannot be written is a failure the caller must see.
// Runs tallier machine-wide (so that there is always something to report)
// in every report mode with its stdout redirected as the shell text says, and
// expects status 1 with the reason of the failed write as the last line.
static void expect_write_error(const std::string &redirect, const std::string &reason)
{
	const std::vector<std::string> modes[] = {
		{}, {"-q"}, {"-j"}, {"-i", "1"}, {"-e", "-L"}, {"-P"}, {"-T", "3"},
	};
	for (const auto &args : modes) {
		SCOPED_TRACE(shown(args) + " " + redirect);
		std::string cmd = "exec " + testutil::tool_path("tallier") + " -d 1";
		for (const auto &a : args)
			cmd += " " + a;
		testutil::run_opts opts;
		opts.env = {"PATH=/nonexistent", "LC_ALL=C"};
		auto r = testutil::run({"/bin/sh", "-c", cmd + " " + redirect}, opts);
		EXPECT_EQ(r.status, 1) << r.err;
		auto lines = split_lines(r.err);
		ASSERT_FALSE(lines.empty());
		EXPECT_EQ(lines.back(), "write error: " + reason) << r.err;
	}
}

TEST(TallierRun, WriteErrorOnAFullDeviceEndsWithStatusOne)
{
	REQUIRE_KERNEL();
	expect_write_error("> /dev/full", "No space left on device");
}

// Started without a stdout, the tool must not write its reports into a
// descriptor it opened itself (the first free one is a BPF map's).
TEST(TallierRun, WriteErrorWithoutAStdoutEndsWithStatusOne)
{
	REQUIRE_KERNEL();
	expect_write_error(">&-", "Bad file descriptor");
}

// Whichever way a run ends, the kernel holds nothing of it afterwards: no
// program, map or link of the tool is left (the kernel frees them a moment
// after the last descriptor closes, so the check waits a bounded while).
TEST(TallierRun, NothingIsLeftInTheKernelAfterAnyEnd)
{
	REQUIRE_KERNEL();
	testutil::temp_dir empty;
	const struct {
		const char *how;
		std::vector<std::string> args;
		int stop_signal; // 0: the window ends by itself
	} cases[] = {
		{"window end", {"-d", "1"}, 0},
		{"Ctrl+C", {}, SIGINT},
		{"SIGTERM, lean probe with both programs", {"-q", "-L"}, SIGTERM},
		{"SIGHUP in interval reports, with the program that watches process ends",
		 {"-i", "1", "-P"}, SIGHUP},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.how);
		testutil::pty_child tool;
		std::vector<std::string> argv = {testutil::tool_path("tallier")};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		ASSERT_TRUE(testutil::start_pty(tool, argv, env_with_path(empty.path)));
		ASSERT_TRUE(tool.wait_for(tally_banner(), 20000)) << tool.out << tool.err();
		// Attached before the banner: every object is there by now.
		auto objects = bpf_objects::held_by(tool.pid);
		if (c.stop_signal)
			kill(tool.pid, c.stop_signal);
		ASSERT_EQ(tool.finish(30000), 0) << tool.err();

		auto of_kind = [&](const char *kind) {
			return std::count_if(objects.begin(), objects.end(), [&](const std::string &o) {
				return o.rfind(std::string(kind) + " ", 0) == 0;
			});
		};
		// -L: the entry program and the watcher of context switches.
		EXPECT_EQ(of_kind("prog"), 1 + 2 * has_arg(c.args, "-L") + has_arg(c.args, "-P"));
		EXPECT_GT(of_kind("map"), 0);
		EXPECT_GT(of_kind("link"), 0);
		for (const auto &o : bpf_objects::still_there(objects))
			ADD_FAILURE() << o << " still exists";
	}
}

// A full table of numbers drops counts, and says how many.
TEST(TallierRun, CallsWithoutRoomAreReported)
{
	REQUIRE_KERNEL();
	// More distinct made-up numbers than any table has room for.
	constexpr long FIRST = 1024, NUMBERS = 8300;
	auto work = [] {
		for (long nr = FIRST; nr < FIRST + NUMBERS; nr++)
			syscall(nr);
		return 0;
	};
	const struct {
		std::vector<std::string> args;
		unsigned long long lost;
	} cases[] = {
		// The default probe's table also holds the child's read.
		{{}, NUMBERS + 1 - 8192},
		// The lean probe keeps real numbers apart from made-up ones.
		{{"-q"}, NUMBERS - 8192},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(shown(c.args));
		syscall_child child;
		ASSERT_TRUE(child.start(nullptr, work));
		auto r = tally(with_pid(c.args, child.pid), child);
		ASSERT_EQ(r.status, 0) << r.err;
		auto rep = one_report(r, false);
		EXPECT_EQ(rep.rows.size(), 100u);
		// A line of its own: after libbpf's messages, or the first line
		// when an option beyond the default ones keeps them back.
		EXPECT_NE(("\n" + r.err).find("\n" + std::to_string(c.lost) +
					      " system calls not counted: the table of 8192 numbers was full\n"),
			  std::string::npos)
			<< r.err.substr(r.err.size() > 400 ? r.err.size() - 400 : 0);
	}
}

namespace {

// What tallier writes into a pipe (stdout, or stderr with from_stderr)
// while it runs with args, until want appears or 15 s pass; *running tells
// whether it was still running then.
std::string pipe_output_while_running(const std::vector<std::string> &args, const std::string &want,
				      bool from_stderr, bool *running, int *exit_status)
{
	int out[2];
	std::string got;
	*running = false;
	if (pipe(out))
		return got;
	pid_t pid = fork();
	if (pid < 0)
		return got;
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(from_stderr ? null : out[1], 1);
		dup2(from_stderr ? out[1] : null, 2);
		close(out[0]);
		std::vector<const char *> argv = {"tallier"};
		for (const auto &a : args)
			argv.push_back(a.c_str());
		argv.push_back(nullptr);
		execv(testutil::tool_path("tallier").c_str(), (char *const *)argv.data());
		_exit(127);
	}
	close(out[1]);
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
	while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
		struct pollfd p = {out[0], POLLIN, 0};
		if (poll(&p, 1, 500) <= 0)
			continue;
		char buf[4096];
		ssize_t n = read(out[0], buf, sizeof(buf));
		if (n <= 0)
			break;
		got.append(buf, n);
	}
	int status = 0;
	*running = waitpid(pid, &status, WNOHANG) == 0;
	kill(pid, SIGINT);
	waitpid(pid, &status, 0);
	close(out[0]);
	*exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return got;
}

} // namespace

// Interval reports are written as they are made, also into a pipe, where
// standard output is fully buffered: the first report (one row, far less
// than a buffer) arrives while the tool is still running.
TEST(TallierRun, IntervalReportsReachAPipeAtOnce)
{
	REQUIRE_KERNEL();
	bool running = false;
	int status = -1;
	std::string got = pipe_output_while_running({"-q", "-i", "1", "-d", "20", "-T", "1"},
						    "\nSYSCALL ", false, &running, &status);
	EXPECT_NE(got.find("\nSYSCALL "), std::string::npos) << got;
	EXPECT_TRUE(running) << "the report came only at the end";
	EXPECT_EQ(status, 0);
}

// The banner says that counting has begun: a script reading a pipe gets it,
// the same bytes, at once, long before the first report, in every mode.
TEST(TallierRun, BannerReachesAPipeBeforeTheFirstCount)
{
	REQUIRE_KERNEL();
	const std::string banner = std::string(BANNER) + "\n";
	for (const auto &args : std::vector<std::vector<std::string>>{
		     {}, {"-q"}, {"-P"}, {"-e", "-L"}, {"-i", "15"}, {"-j"}, {"-P", "-j", "-i", "15"}}) {
		SCOPED_TRACE(shown(args));
		auto full = args;
		full.insert(full.end(), {"-d", "30"});
		bool running = false;
		int status = -1;
		std::string got = pipe_output_while_running(full, banner, has_arg(args, "-j"), &running,
							    &status);
		EXPECT_TRUE(running) << "the banner came only at the end";
		// With -j on stderr, after the library's messages.
		if (has_arg(args, "-j"))
			EXPECT_EQ(got.substr(got.size() >= banner.size() ? got.size() - banner.size() : 0),
				  banner);
		else
			EXPECT_EQ(got, banner);
		EXPECT_EQ(status, 0);
	}
}

// The lean probe applies the same filters: a PID namespace given with -c, and
// per process within it; a namespace no task has counts nothing.
TEST(TallierRun, LeanProbeFiltersByNamespace)
{
	REQUIRE_KERNEL();
	for (const auto &extra : std::vector<std::vector<std::string>>{{"-q"}, {"-P"}, {"-q", "-j"}}) {
		SCOPED_TRACE(shown(extra));
		bool json = has_arg(extra, "-j");
		syscall_child child;
		child.new_pid_namespace = true;
		ASSERT_TRUE(child.start(nullptr, [] { return call_n(NR_UNKNOWN, 222) == 222 ? 0 : 1; }));
		const pid_t pid = child.pid;
		unsigned long ns = pid_ns_for_children_inum(pid);
		ASSERT_NE(ns, 0u);
		auto args = extra;
		args.insert(args.end(), {"-c", std::to_string(ns)});
		auto r = tally(args, child);
		ASSERT_EQ(r.status, 0) << r.err;
		auto rep = one_report(r, json);
		if (has_arg(extra, "-P")) {
			ASSERT_NE(find_pid(rep, pid), nullptr) << r.out;
			EXPECT_EQ(find_pid(rep, pid)->count, 223u);
			// The child is the namespace's only process.
			EXPECT_EQ(rep.rows.size(), 1u) << r.out;
			continue;
		}
		EXPECT_TRUE(row_counts(rep, "[unknown: 604]", 222u)) << r.out;
	}

	// Nothing counted: the banner only, or in JSON one report without rows.
	for (const auto &args : std::vector<std::vector<std::string>>{{"-q", "-c", "4294967296"},
								       {"-q", "-j", "-c", "4294967296"}}) {
		SCOPED_TRACE(shown(args));
		syscall_child child;
		ASSERT_TRUE(child.start(nullptr, child_work));
		auto r = tally(args, child);
		ASSERT_EQ(r.status, 0) << r.err;
		if (has_arg(args, "-j")) {
			auto reps = parse_json_lines(r.out);
			ASSERT_EQ(reps.size(), 1u) << r.out;
			EXPECT_TRUE(reps[0].rows.empty()) << r.out;
			EXPECT_NE(r.err.find(BANNER), std::string::npos);
		} else {
			EXPECT_EQ(r.out, std::string(BANNER) + "\n");
		}
	}
}

// -e, -L and -P need the lean probe and load it, as -q does; the other
// options keep the default one. libbpf names the object it loads (in its
// debug messages, which an option beyond the default ones shows only with
// -v).
TEST(TallierRun, OptionsChooseTheirProbe)
{
	REQUIRE_KERNEL();
	const struct {
		std::vector<std::string> args;
		const char *object;
	} cases[] = {
		{{}, "tallier_bpf"},	       {{"-d", "5"}, "tallier_bpf"},
		{{"-i", "5"}, "tallier_bpf"},  {{"-T", "5"}, "tallier_bpf"},
		{{"-j"}, "tallier_bpf"},       {{"-q"}, "tallier_lean_bpf"},
		{{"-e"}, "tallier_lean_bpf"},  {{"-L"}, "tallier_lean_bpf"},
		{{"-P"}, "tallier_lean_bpf"},  {{"-j", "-P"}, "tallier_lean_bpf"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(shown(c.args));
		syscall_child child;
		ASSERT_TRUE(child.start(nullptr, [] { return 0; }));
		bool top5 = has_arg(c.args, "-T");
		std::vector<std::string> args = c.args;
		if (!args.empty())
			args.push_back("-v");
		auto r = tally(with_pid(args, child.pid), child, SIGINT, top5 ? 5 : 100);
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.err.find(std::string("loading object '") + c.object + "' from buffer"),
			  std::string::npos)
			<< r.err.substr(0, 300);
		// Only one probe is loaded.
		const char *other = std::string(c.object) == "tallier_bpf" ? "tallier_lean_bpf" : "tallier_bpf";
		EXPECT_EQ(r.err.find(std::string("loading object '") + other + "'"), std::string::npos);
	}
}
