// tallier --live: the rates a child of known pacing makes, as JSON frames on
// a pipe and on the screen of a real terminal (tmux, on a server socket of
// the test's own), the keys, a resize, and the terminal as it was after q
// and after SIGTERM.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "syscall_child.h"
#include "testutil.h"
#include "tmux_pane.h"

using namespace testutil;

namespace {

// The child's pacing: PER_TICK getppid calls every TICK_MS on absolute
// deadlines, so a late tick is caught up and the long-run rate is exact.
constexpr int TICK_MS = 10;
constexpr int PER_TICK = 20;
constexpr double RATE = PER_TICK * 1000.0 / TICK_MS; // calls per second
// A one-second frame may gain or lose the ticks around its two edges, and a
// loaded machine delays the child by some more: ten ticks' calls.
constexpr double TOLERANCE = 10.0 * PER_TICK;

int paced_getppid(int seconds)
{
	struct timespec at;

	clock_gettime(CLOCK_MONOTONIC, &at);
	for (int t = 0; t < seconds * 1000 / TICK_MS; t++) {
		for (int i = 0; i < PER_TICK; i++)
			syscall(SYS_getppid);
		at.tv_nsec += TICK_MS * 1000000L;
		if (at.tv_nsec >= 1000000000L) {
			at.tv_nsec -= 1000000000L;
			at.tv_sec++;
		}
		clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
	}
	return 0;
}

bool start_paced(syscall_child &child, int seconds)
{
	if (!child.start([] {}, [seconds] { return paced_getppid(seconds); }))
		return false;
	child.go();
	return true;
}

} // namespace

TEST(TallierLive, JsonFramesShowTheChildsRate)
{
	REQUIRE_KERNEL();
	syscall_child child;
	ASSERT_TRUE(start_paced(child, 30));

	// Every filter applies: -s leaves only the paced call.
	auto r = run({tool_path("tallier"), "--live", "-p", std::to_string(child.pid), "-s",
		      "getppid", "-i", "1", "-d", "4"});
	ASSERT_EQ(r.status, 0) << r.err;
	auto lines = support::split_lines(r.out);
	ASSERT_GE(lines.size(), 3u) << r.out;
	double prev_total = 0;
	for (const auto &line : lines) {
		auto f = nlohmann::json::parse(line);
		ASSERT_EQ(f["rows"].size(), 1u) << line;
		const auto &row = f["rows"][0];
		EXPECT_EQ(row["call"], "getppid");
		EXPECT_NEAR(row["calls_per_second"].get<double>(), RATE, TOLERANCE) << line;
		EXPECT_NEAR(f["calls_per_second"].get<double>(), RATE, TOLERANCE) << line;
		// Totals since start grow by the frame's calls.
		double total = row["total"].get<double>();
		EXPECT_NEAR(total - prev_total,
			    row["calls_per_second"].get<double>() * f["seconds"].get<double>(), 1.0)
			<< line;
		prev_total = total;
	}
}

TEST(TallierLive, OnceIsOneFrame)
{
	REQUIRE_KERNEL();
	syscall_child child;
	ASSERT_TRUE(start_paced(child, 30));

	auto r = run({tool_path("tallier"), "--live", "--once", "-p", std::to_string(child.pid)},
		     {{}, 10000});
	ASSERT_EQ(r.status, 0) << r.err;
	auto lines = support::split_lines(r.out);
	ASSERT_EQ(lines.size(), 1u) << r.out;
	auto f = nlohmann::json::parse(lines[0]);
	bool seen = false;
	for (const auto &row : f["rows"])
		if (row["call"] == "getppid") {
			seen = true;
			EXPECT_NEAR(row["calls_per_second"].get<double>(), RATE, TOLERANCE);
		}
	EXPECT_TRUE(seen) << lines[0];
}

TEST(TallierLive, OptionErrors)
{
	struct {
		std::vector<std::string> args;
		std::string message;
	} cases[] = {
		{{"--once"}, "--once is a frame of --live"},
		{{"--live", "-j"}, "--live cannot be used with -j"},
		{{"--live", "--metrics", "9999"}, "--live cannot be used with --metrics or --textfile"},
	};
	for (const auto &c : cases) {
		std::vector<std::string> argv = {tool_path("tallier")};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		auto r = run(argv);
		EXPECT_EQ(r.status, 64) << c.message;
		EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
		EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
	}
}

namespace {

// tallier --live with args in the pane, env before it.
std::string live(const std::string &args, const std::string &env = "")
{
	return env + " " + tool_path("tallier") + " --live " + args;
}

// The number in the column after the row's name.
double rate_of(const std::vector<std::string> &lines, const std::string &name)
{
	for (const auto &l : lines) {
		std::istringstream words(l);
		std::string first;
		double rate;
		if (words >> first && first == name && words >> rate)
			return rate;
	}
	return -1;
}

} // namespace

TEST(TallierLive, ScreenRatesKeysAndQuit)
{
	REQUIRE_KERNEL();
	REQUIRE_PROGRAM(support::which("tmux"));
	syscall_child child;
	ASSERT_TRUE(start_paced(child, 60));
	tmux_server t;
	ASSERT_TRUE(t.start(live("-p " + std::to_string(child.pid)), 100, 30));

	// The second frame covers a whole interval of the child's pacing.
	ASSERT_TRUE(t.wait_for([](const auto &s) { return rate_of(s, "getppid") > 0; }));
	std::this_thread::sleep_for(std::chrono::milliseconds(1200));
	auto s = t.screen();
	EXPECT_NEAR(rate_of(s, "getppid"), RATE, TOLERANCE) << ::testing::PrintToString(s);
	// The busiest first: the paced call before the child's sleeps.
	auto names = row_names(s, "CALL");
	ASSERT_GE(names.size(), 2u) << ::testing::PrintToString(s);
	EXPECT_EQ(names[0], "getppid");

	// 1 sorts by name, r reverses it.
	t.cmd({"send-keys", "-t", "live", "1"});
	ASSERT_TRUE(t.wait_for([](const auto &s) {
		auto n = row_names(s, "CALL");
		return n.size() >= 2 && std::is_sorted(n.begin(), n.end()) && n[0] != "getppid";
	})) << ::testing::PrintToString(t.screen());
	t.cmd({"send-keys", "-t", "live", "r"});
	ASSERT_TRUE(t.wait_for([](const auto &s) {
		auto n = row_names(s, "CALL");
		return n.size() >= 2 && std::is_sorted(n.rbegin(), n.rend());
	})) << ::testing::PrintToString(t.screen());

	// / filters the rows by text.
	t.cmd({"send-keys", "-t", "live", "/", "getp", "Enter"});
	ASSERT_TRUE(t.wait_for([](const auto &s) {
		return row_names(s, "CALL") == std::vector<std::string>{"getppid"};
	})) << ::testing::PrintToString(t.screen());

	t.cmd({"send-keys", "-t", "live", "q"});
	t.expect_restored(0);
}

TEST(TallierLive, ResizeRedrawsAndSigtermRestores)
{
	REQUIRE_KERNEL();
	REQUIRE_PROGRAM(support::which("tmux"));
	tmux_server t;
	// Machine-wide: more rows than the small window holds.
	ASSERT_TRUE(t.start(live(""), 100, 12));
	ASSERT_TRUE(t.wait_for([](const auto &s) { return row_names(s, "CALL").size() >= 8; }))
		<< ::testing::PrintToString(t.screen());

	// Paused, no frame redraws: only the resize can fill the grown window.
	t.cmd({"send-keys", "-t", "live", "Space"});
	ASSERT_TRUE(t.wait_for([](const auto &s) {
		for (const auto &l : s)
			if (l.find("[paused]") != std::string::npos)
				return true;
		return false;
	}));
	t.cmd({"resize-window", "-t", "live", "-x", "100", "-y", "40"});
	EXPECT_TRUE(t.wait_for([](const auto &s) { return row_names(s, "CALL").size() >= 30; }, 3000))
		<< ::testing::PrintToString(t.screen());

	int tool = t.tool_pid();
	ASSERT_GT(tool, 0);
	ASSERT_EQ(kill(tool, SIGTERM), 0);
	t.expect_restored(0);
}

TEST(TallierLive, UnknownTerminalGetsTheBuiltInDescription)
{
	REQUIRE_KERNEL();
	REQUIRE_PROGRAM(support::which("tmux"));
	tmux_server t;
	std::string term = "no-such-terminal-" + std::to_string(getpid());
	ASSERT_TRUE(t.start(live("", "TERM=" + term), 100, 20));
	ASSERT_TRUE(t.wait_for([](const auto &s) { return row_names(s, "CALL").size() >= 2; }))
		<< ::testing::PrintToString(t.screen());
	t.cmd({"send-keys", "-t", "live", "q"});
	t.expect_restored(0);
}
