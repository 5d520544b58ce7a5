// tallier run as users run it: the real executable on a pseudo-terminal,
// pointed at a child of the test, stopped by the window's end or by SIGINT.
// The default form: one window, the names, the filters of the command line.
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

#include "compat_calls.h"
#include "bpf_objects.h"
#include "syscall_child.h"
#include "tallier_run.h"
#include "tally_report.h"
#include "testutil.h"

using testutil::split_lines;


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

	auto rep = parse_report(tool.out);
	EXPECT_TRUE(row_counts(rep, "getppid", 1234u)) << tool.out;
	EXPECT_TRUE(row_counts(rep, "[unknown: 604]", 321u)) << tool.out;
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
	auto rep = parse_report(tool.out);
	EXPECT_TRUE(row_counts(rep, "fake_getppid", 1234u)) << tool.out;
	EXPECT_TRUE(row_counts(rep, "fake_604", 321u)) << tool.out;
	EXPECT_EQ(find_row(rep, "getppid"), nullptr);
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
	child.new_pid_namespace = true;
	ASSERT_TRUE(child.start(nullptr, [] { return call_n(NR_UNKNOWN, 222) == 222 ? 0 : 1; }));
	unsigned long ns = pid_ns_for_children_inum(child.pid);
	ASSERT_NE(ns, 0u);

	testutil::pty_child tool;
	start_tally(tool, child, {"-c", std::to_string(ns)}, empty.path);
	ASSERT_EQ(child.wait(), 0);
	kill(tool.pid, SIGINT);
	ASSERT_EQ(tool.finish(20000), 0) << tool.err();

	auto rep = parse_report(tool.out);
	EXPECT_TRUE(row_counts(rep, "[unknown: 604]", 222u)) << tool.out;
	EXPECT_EQ(tool.err().rfind(std::to_string(ns) + " ns: \n", 0), 0u) << tool.err();
}
