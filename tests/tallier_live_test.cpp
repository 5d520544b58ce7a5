// tallier --live: the rates a child of known pacing makes, as JSON frames on
// a pipe and on the screen of a real terminal (tmux, on a server socket of
// the test's own), the keys (sorting, rows by process and by cgroup, the
// probe's cost), a resize, and the terminal as it was after q, after SIGTERM
// and after fatal signals.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/cgroups.h"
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

// The words of the row whose first word is name; empty when there is none.
std::vector<std::string> row_of(const std::vector<std::string> &lines, const std::string &name)
{
	for (const auto &l : lines) {
		std::istringstream words(l);
		std::vector<std::string> w;
		for (std::string x; words >> x;)
			w.push_back(x);
		if (!w.empty() && w[0] == name)
			return w;
	}
	return {};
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

	// A column's digit or letter sorts by it, its letter again or r
	// reverses the order.
	auto ascending = [](const auto &s) {
		auto n = row_names(s, "CALL");
		return n.size() >= 2 && std::is_sorted(n.begin(), n.end()) && n[0] != "getppid";
	};
	auto descending = [](const auto &s) {
		auto n = row_names(s, "CALL");
		return n.size() >= 2 && std::is_sorted(n.rbegin(), n.rend());
	};
	auto busiest_last = [](const auto &s) {
		auto n = row_names(s, "CALL");
		return n.size() >= 2 && n.back() == "getppid";
	};
	auto busiest_first = [](const auto &s) {
		auto n = row_names(s, "CALL");
		return n.size() >= 2 && n[0] == "getppid";
	};
	struct {
		const char *key;
		std::function<bool(const std::vector<std::string> &)> shown;
	} sorts[] = {{"1", ascending},	   {"r", descending},	 {"n", ascending}, {"n", descending},
		     {"c", busiest_first}, {"r", busiest_last}, {"t", busiest_first}};
	for (const auto &k : sorts) {
		t.keys(k.key);
		ASSERT_TRUE(t.wait_for(k.shown)) << k.key << ::testing::PrintToString(t.screen());
	}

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

namespace {

// The paced child's row on screen as words once a whole interval of rows of
// this kind has been drawn (the first one after a switch is shorter).
std::vector<std::string> settled_row(tmux_server &t, const std::string &title, const std::string &name)
{
	if (!t.wait_for([&](const auto &s) { return !row_of(s, name).empty() && !row_names(s, title).empty(); }))
		return {};
	std::this_thread::sleep_for(std::chrono::milliseconds(2200));
	return row_of(t.screen(), name);
}

} // namespace

// p and g count by process and by cgroup from then on, and again: back to
// calls. The child runs in the cgroup of a Docker container, which the rows
// by cgroup name from the record Docker keeps of it.
TEST(TallierLive, KeysSwitchRowsToProcessesAndCgroups)
{
	REQUIRE_KERNEL();
	REQUIRE_PROGRAM(support::which("tmux"));
	std::string mount = support::cgroup2_mount(), why, tag = std::to_string(getpid());
	ASSERT_FALSE(mount.empty()) << "no cgroup2 file system is mounted";
	testutil::scratch_cgroup top;
	ASSERT_TRUE(top.make(mount, mount, "tallier-live-" + tag, &why)) << why;
	char id[65];
	snprintf(id, sizeof(id), "%016x%048x", (unsigned)getpid(), 0x1feu);
	std::string dir = top.below(std::string("docker-") + id + ".scope");
	ASSERT_TRUE(support::make_cgroup_dir(dir, &why)) << why;
	std::string cgroup = support::kernel_cgroup_path(dir, &why);
	ASSERT_FALSE(cgroup.empty()) << why;
	temp_dir docker;
	ASSERT_EQ(mkdir((docker.path + "/containers").c_str(), 0700), 0);
	ASSERT_EQ(mkdir((docker.path + "/containers/" + id).c_str(), 0700), 0);
	docker.file(std::string("containers/") + id + "/config.v2.json",
		    std::string("{\"ID\":\"") + id + "\",\"Name\":\"/live-" + tag +
			    "\",\"Config\":{\"Image\":\"busybox\",\"Labels\":{}},\"State\":{\"Running\":true}}");

	syscall_child child;
	ASSERT_TRUE(start_paced(child, 60));
	ASSERT_TRUE(support::move_to_cgroup(dir, child.pid, &why)) << why;
	std::string comm = support::read_file("/proc/" + std::to_string(child.pid) + "/comm");
	comm = comm.substr(0, comm.find('\n'));
	tmux_server t;
	ASSERT_TRUE(t.start(live("-p " + std::to_string(child.pid) + " -s getppid",
				 "CALLMETER_RUNTIME_DIR=" + docker.path),
			    220, 20));
	ASSERT_TRUE(t.wait_for([](const auto &s) { return rate_of(s, "getppid") > 0; }));

	t.keys("p");
	auto row = settled_row(t, "COMM", comm);
	ASSERT_EQ(row.size(), 4u) << ::testing::PrintToString(t.screen());
	EXPECT_EQ(row[1], std::to_string(child.pid));
	EXPECT_NEAR(std::stod(row[2]), RATE, TOLERANCE) << ::testing::PrintToString(t.screen());
	EXPECT_EQ(row_names(t.screen(), "COMM"), std::vector<std::string>{comm});

	t.keys("g");
	row = settled_row(t, "CGROUP", cgroup);
	ASSERT_EQ(row.size(), 5u) << ::testing::PrintToString(t.screen());
	EXPECT_EQ(row[1], "live-" + tag);
	EXPECT_EQ(row[2], "-"); // in no pod
	EXPECT_NEAR(std::stod(row[3]), RATE, TOLERANCE) << ::testing::PrintToString(t.screen());
	// The totals began with the rows: at most the calls since the key.
	EXPECT_LT(std::stod(row[4]), RATE * 4) << ::testing::PrintToString(t.screen());

	t.keys("g");
	row = settled_row(t, "CALL", "getppid");
	ASSERT_EQ(row.size(), 3u) << ::testing::PrintToString(t.screen());
	EXPECT_NEAR(std::stod(row[1]), RATE, TOLERANCE) << ::testing::PrintToString(t.screen());

	t.keys("q");
	t.expect_restored(0);
}

namespace {

// How many descriptors that hold the kernel's BPF run-time statistics on
// the process has open.
int stats_holds(pid_t pid)
{
	int n = 0;
	std::string fds = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(fds.c_str());
	if (!d)
		return -1;
	while (struct dirent *e = readdir(d)) {
		char target[256];
		ssize_t len = readlinkat(dirfd(d), e->d_name, target, sizeof(target) - 1);
		if (len > 0 && std::string(target, len) == "anon_inode:bpf-stats")
			n++;
	}
	closedir(d);
	return n;
}

// The probe's runs per second on the header's line of the probes' cost, -1
// when there is none.
double probe_runs(const std::vector<std::string> &lines)
{
	for (const auto &l : lines) {
		double runs, ns;
		if (sscanf(l.c_str(), "probes: %lf runs/s %lf ns a run", &runs, &ns) == 2 && ns > 0)
			return runs;
	}
	return -1;
}

bool shows_probe_line(const std::vector<std::string> &lines)
{
	for (const auto &l : lines)
		if (l.rfind("probes:", 0) == 0)
			return true;
	return false;
}

} // namespace

// s shows what the probe's programs cost, with the kernel's statistics held
// on only while it is shown; the setting of the sysctl is never touched.
TEST(TallierLive, ProbeCostOnlyWhileShown)
{
	REQUIRE_KERNEL();
	REQUIRE_PROGRAM(support::which("tmux"));
	const std::string sysctl = "/proc/sys/kernel/bpf_stats_enabled";
	std::string setting = support::read_file(sysctl);
	syscall_child child;
	ASSERT_TRUE(start_paced(child, 60));
	tmux_server t;
	ASSERT_TRUE(t.start(live("-p " + std::to_string(child.pid)), 120, 20));
	ASSERT_TRUE(t.wait_for([](const auto &s) { return rate_of(s, "getppid") > 0; }));
	pid_t tallier = t.tool_pid();
	ASSERT_GT(tallier, 0);
	EXPECT_EQ(stats_holds(tallier), 0);

	t.keys("s");
	// The exit program runs for every call of the machine, the child's
	// among them, and the filter leaves the others out.
	ASSERT_TRUE(t.wait_for([](const auto &s) { return probe_runs(s) > 0; }))
		<< ::testing::PrintToString(t.screen());
	std::this_thread::sleep_for(std::chrono::milliseconds(1200));
	EXPECT_GE(probe_runs(t.screen()), RATE - TOLERANCE) << ::testing::PrintToString(t.screen());
	EXPECT_EQ(stats_holds(tallier), 1);

	t.keys("s");
	ASSERT_TRUE(t.wait_for([](const auto &s) { return !shows_probe_line(s); }))
		<< ::testing::PrintToString(t.screen());
	EXPECT_EQ(stats_holds(tallier), 0);
	EXPECT_EQ(support::read_file(sysctl), setting);

	t.keys("q");
	t.expect_restored(0);
}

// A fatal signal, a fault or an abort, leaves the terminal as it was and
// still ends tallier as that signal does.
TEST(TallierLive, FatalSignalsRestoreTheTerminal)
{
	REQUIRE_KERNEL();
	REQUIRE_PROGRAM(support::which("tmux"));
	for (int sig : {SIGSEGV, SIGBUS, SIGABRT}) {
		SCOPED_TRACE(strsignal(sig));
		tmux_server t;
		ASSERT_TRUE(t.start(live("-p " + std::to_string(getpid())), 100, 20));
		ASSERT_TRUE(t.wait_for([](const auto &s) {
			for (const auto &l : s)
				if (l.rfind("CALL", 0) == 0)
					return true;
			return false;
		})) << ::testing::PrintToString(t.screen());
		pid_t tallier = t.tool_pid();
		ASSERT_GT(tallier, 0);
		ASSERT_EQ(kill(tallier, sig), 0);
		t.expect_restored(128 + sig);
	}
}
