// tallier run as users run it: the real executable on a pseudo-terminal,
// pointed at a child of the test, stopped by the window's end or by SIGINT.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "syscall_child.h"
#include "testutil.h"

namespace {

using testutil::split_lines;

const char BANNER[] = "Tracing syscalls, printing top 100... Ctrl+C to quit.";
constexpr long NR_GETPPID = 110;
constexpr long NR_UNKNOWN = 604;

// PATH is the test's own: an empty directory, or one with a fake ausyscall.
std::vector<std::string> env_with_path(const std::string &dir)
{
	return {"PATH=" + dir, "LC_ALL=C"};
}

struct row {
	std::string name;
	unsigned long long count;
};

// Checks the report's layout and returns its rows: banner, time stamp,
// header, "%-22s %8llu" rows in falling order, one empty line.
std::vector<row> parse_report(const std::string &out)
{
	std::vector<row> rows;
	auto lines = split_lines(out);
	EXPECT_GE(lines.size(), 4u) << out;
	if (lines.size() < 4)
		return rows;
	EXPECT_EQ(lines[0], BANNER);
	EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[\d\d:\d\d:\d\d\])"))) << lines[1];
	EXPECT_EQ(lines[2], "SYSCALL                   COUNT");
	EXPECT_EQ(lines.back(), "");
	const std::regex row_re(R"((.{22}) +(\d+))");
	for (size_t i = 3; i + 1 < lines.size(); i++) {
		std::smatch m;
		EXPECT_TRUE(std::regex_match(lines[i], m, row_re)) << lines[i];
		EXPECT_GE(lines[i].size(), 31u) << "count not right-aligned: " << lines[i];
		if (m.empty())
			continue;
		std::string name = m[1].str();
		name.erase(name.find_last_not_of(' ') + 1);
		rows.push_back({name, std::stoull(m[2].str())});
		if (rows.size() > 1)
			EXPECT_GE(rows[rows.size() - 2].count, rows.back().count) << "not sorted";
	}
	EXPECT_LE(rows.size(), 100u);
	return rows;
}

const row *find(const std::vector<row> &rows, const std::string &name)
{
	for (const auto &r : rows)
		if (r.name == name)
			return &r;
	return nullptr;
}

// The child makes its calls only once tallier has printed its banner, i.e.
// once the probe is attached.
void start_tally(testutil::pty_child &tool, syscall_child &child,
		 const std::vector<std::string> &args, const std::string &path_dir)
{
	std::vector<std::string> argv = {testutil::tool_path("tallier")};
	argv.insert(argv.end(), args.begin(), args.end());
	ASSERT_TRUE(testutil::start_pty(tool, argv, env_with_path(path_dir)));
	ASSERT_TRUE(tool.wait_for(BANNER, 20000)) << tool.out << tool.err();
	child.go();
}

int child_work()
{
	return call_n(NR_GETPPID, 1234) == 1234 && call_n(NR_UNKNOWN, 321) == 321 ? 0 : 1;
}

} // namespace

TEST(TallierRun, CountsOneProcessWithBuiltInNamesAndStopsAtCtrlC)
{
	REQUIRE_KERNEL();
	testutil::temp_dir empty;
	syscall_child child;
	ASSERT_TRUE(child.start(nullptr, child_work));
	testutil::pty_child tool;
	start_tally(tool, child, {"-p", std::to_string(child.pid)}, empty.path);
	// stderr is unbuffered: what it holds now came before the banner.
	const std::string err_at_banner = tool.err();
	ASSERT_EQ(child.wait(), 0);
	sleep(2);

	auto sent = std::chrono::steady_clock::now();
	kill(tool.pid, SIGINT);
	ASSERT_EQ(tool.finish(20000), 0) << tool.err();
	// The window is 10 s: a report well before that came from the signal.
	EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));

	auto rows = parse_report(tool.out);
	const row *getppid = find(rows, "getppid");
	const row *unknown = find(rows, "[unknown: 604]");
	ASSERT_NE(getppid, nullptr) << tool.out;
	ASSERT_NE(unknown, nullptr) << tool.out;
	EXPECT_EQ(getppid->count, 1234u);
	EXPECT_EQ(unknown->count, 321u);
	EXPECT_EQ(tool.out.find("libbpf"), std::string::npos) << "diagnostics on stdout";
	EXPECT_NE(err_at_banner.find("libbpf: "), std::string::npos) << "no diagnostics before the banner";
	EXPECT_EQ(tool.err(), err_at_banner) << "more output on stderr after the banner";
}

TEST(TallierRun, ImportedNamesWinAndTheWindowEndsByItself)
{
	REQUIRE_KERNEL();
	testutil::temp_dir bin;
	bin.file("ausyscall",
		 "#!/bin/sh\n"
		 "printf 'Using x86_64 syscall table:\\n'\n"
		 "printf '0\\tread\\n110\\tfake_getppid\\n604\\tfake_604\\n'\n",
		 true);
	syscall_child child;
	ASSERT_TRUE(child.start(nullptr, child_work));
	testutil::pty_child tool;
	start_tally(tool, child, {"-p", std::to_string(child.pid), "-v"}, bin.path);
	ASSERT_EQ(child.wait(), 0);

	ASSERT_EQ(tool.finish(30000), 0) << tool.err();
	auto rows = parse_report(tool.out);
	ASSERT_NE(find(rows, "fake_getppid"), nullptr) << tool.out;
	EXPECT_EQ(find(rows, "fake_getppid")->count, 1234u);
	ASSERT_NE(find(rows, "fake_604"), nullptr) << tool.out;
	EXPECT_EQ(find(rows, "fake_604")->count, 321u);
	EXPECT_EQ(find(rows, "getppid"), nullptr);
}

TEST(TallierRun, NothingCountedPrintsTheBannerOnly)
{
	REQUIRE_KERNEL();
	testutil::temp_dir empty;
	struct {
		const char *why;
		std::vector<std::string> args;
	} cases[] = {
		{"a namespace inode no namespace has", {"-c", "4294967296"}},
		{"a process that makes no calls", {"-p", ""}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.why);
		syscall_child child; // waits in read() until go: nothing completes
		ASSERT_TRUE(child.start(nullptr, [] { return 0; }));
		if (c.args[1].empty())
			c.args[1] = std::to_string(child.pid);
		testutil::pty_child tool;
		std::vector<std::string> argv = {testutil::tool_path("tallier")};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		ASSERT_TRUE(testutil::start_pty(tool, argv, env_with_path(empty.path)));
		ASSERT_TRUE(tool.wait_for(BANNER, 20000)) << tool.err();
		call_n(NR_UNKNOWN, 100); // the machine, this test included, goes on
		usleep(500 * 1000);
		kill(tool.pid, SIGINT);
		ASSERT_EQ(tool.finish(20000), 0) << tool.err();
		EXPECT_EQ(tool.out, std::string(BANNER) + "\n");
	}
}

TEST(TallierRun, NamespaceOptionEchoesItsValueAndCountsThatNamespace)
{
	REQUIRE_KERNEL();
	testutil::temp_dir empty;
	syscall_child child;
	ASSERT_TRUE(child.start([] {
		enter_new_pid_namespace();
	}, [] { return call_n(NR_UNKNOWN, 222) == 222 ? 0 : 1; }));
	unsigned long ns = pid_ns_for_children(child.pid);
	ASSERT_NE(ns, 0u);

	testutil::pty_child tool;
	start_tally(tool, child, {"-c", std::to_string(ns)}, empty.path);
	ASSERT_EQ(child.wait(), 0);
	kill(tool.pid, SIGINT);
	ASSERT_EQ(tool.finish(20000), 0) << tool.err();

	auto rows = parse_report(tool.out);
	ASSERT_NE(find(rows, "[unknown: 604]"), nullptr) << tool.out;
	EXPECT_EQ(find(rows, "[unknown: 604]")->count, 222u);
	EXPECT_EQ(tool.err().rfind(std::to_string(ns) + " ns: \n", 0), 0u) << tool.err();
}
