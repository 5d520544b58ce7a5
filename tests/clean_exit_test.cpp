// Every way each tool ends: each refused command line, its help and version
// texts, a run ended by its window, by Ctrl+C and by SIGTERM, and a load
// refused for want of privilege, with the default probes and the lean ones. After each, no BPF program, map or link of
// the tool may remain in the kernel. In the sanitizer build the tools run
// with leak detection, so any allocation still reachable from nowhere at exit
// fails the case too.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <bpf/bpf.h>

#include "bpf_objects.h"
#include "support/start_lines.h"
#include "testutil.h"

namespace {

const std::string TALLIER_BANNER = support::tally_banner();
// Both of pktwatcher's start lines begin so.
const char *const PKTWATCHER_START = support::PKTWATCHER_START_PREFIX;

// The names the tools give their programs and maps (program names are cut
// to 15 characters by the kernel).
const std::set<std::string> TOOL_OBJECTS = {
	// tallier's probes
	"sys_exit", "sys_enter", "data", "tallier_.rodata", "tallier_.bss", "tallier_.data",
	"counts", "overflow", "procs", "not_counted", "starts",
	// pktwatcher's
	"netif_receive_s", "events", "pktwatch.bss", "pktwatch.rodata", "pktwatch.data",
	"ring", "lost", "unreadable", "woke_at", "net_dev_start_x",
	// pktwatcher's capture probe (-w)
	"capture_in", "capture_out", "since_wakeup",
	// its drop probe (--drops)
	"kfree_skb", "drop_counts", "pre_copy",
	// the exporters' own maps
	"durations"};

enum ending { BY_ITSELF, BY_WINDOW, BY_SIGINT, BY_SIGTERM };

struct exit_case {
	std::string tool;
	std::vector<std::string> args;
	ending how;
	int status;
	bool unprivileged = false;
	const char *start = nullptr; // the start line, when not the tool's usual one
};

std::string describe(const exit_case &c)
{
	std::string s = c.tool;
	for (const auto &a : c.args)
		s += " '" + a + "'";
	static const char *const hows[] = {"", " (window)", " (SIGINT)", " (SIGTERM)"};
	return s + hows[c.how] + (c.unprivileged ? " (unprivileged)" : "");
}

std::vector<std::string> environment()
{
	std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
#ifdef __SANITIZE_ADDRESS__
	env.push_back("ASAN_OPTIONS=detect_leaks=1:exitcode=99");
	env.push_back("UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1");
#endif
	return env;
}

// A report of either sanitizer in what the tool wrote on stderr.
bool sanitizer_spoke(const std::string &err)
{
	return err.find("Sanitizer") != std::string::npos ||
	       err.find("runtime error:") != std::string::npos;
}

void PrintTo(const exit_case &c, std::ostream *os)
{
	*os << describe(c);
}

// "p_abc", "help", "window", ...: the case in a test name.
std::string case_name(const ::testing::TestParamInfo<exit_case> &info)
{
	std::string name = std::to_string(info.index);
	for (char ch : describe(info.param).substr(info.param.tool.size()))
		if (isalnum((unsigned char)ch))
			name += ch;
		else if (ch == '?')
			name += "question";
		else if (name.back() != '_')
			name += '_';
	while (name.back() == '_')
		name.pop_back();
	return name;
}

class clean_exit : public ::testing::TestWithParam<exit_case> {};

TEST_P(clean_exit, leaves_nothing_behind)
{
	REQUIRE_KERNEL();
	const exit_case &c = GetParam();
	std::vector<std::string> argv;
	if (c.unprivileged)
		argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
			"--inh-caps=-all", "--bounding-set=-all"};
	argv.push_back(testutil::tool_path(c.tool));
	argv.insert(argv.end(), c.args.begin(), c.args.end());

	const bpf_objects::mark before = bpf_objects::now();
	std::vector<std::string> held;
	int status;
	std::string err;

	if (c.how == BY_ITSELF) {
		testutil::run_opts opts;
		opts.env = environment();
		testutil::run_result r = testutil::run(argv, opts);
		status = r.status;
		err = r.err;
	} else {
		testutil::pty_child child;
		ASSERT_TRUE(testutil::start_pty(child, argv, environment()));
		// With JSON output the start line goes to stderr.
		const std::string start = c.start ? c.start
					    : c.tool == "tallier" ? TALLIER_BANNER : PKTWATCHER_START;
		bool started = false;
		for (int i = 0; i < 300 && !started; i++)
			started = child.wait_for(start, 100) ||
				  child.err().find(start) != std::string::npos;
		ASSERT_TRUE(started) << child.out << child.err();
		held = bpf_objects::held_by(child.pid);
		EXPECT_FALSE(held.empty()) << "a running tool holds its probe";
		if (c.how == BY_SIGINT)
			kill(child.pid, SIGINT);
		else if (c.how == BY_SIGTERM)
			kill(child.pid, SIGTERM);
		status = child.finish(30000);
		err = child.err();
	}

	EXPECT_EQ(status, c.status) << err;
	EXPECT_FALSE(sanitizer_spoke(err)) << err;
	std::vector<std::string> left = bpf_objects::still_there(held);
	EXPECT_TRUE(left.empty()) << "still in the kernel: " << testing::PrintToString(left);
	left = bpf_objects::left_behind(before, TOOL_OBJECTS);
	EXPECT_TRUE(left.empty()) << "held by no process: " << testing::PrintToString(left);
}

const std::string NINES = "99999999999999999999";

INSTANTIATE_TEST_SUITE_P(
	tallier, clean_exit,
	::testing::Values(
		exit_case{"tallier", {"-p", "0"}, BY_ITSELF, 64},
		exit_case{"tallier", {"-p", "abc"}, BY_ITSELF, 64},
		exit_case{"tallier", {"-p", NINES}, BY_ITSELF, 64},
		exit_case{"tallier", {"-p"}, BY_ITSELF, 64},
		exit_case{"tallier", {"-c", "-5"}, BY_ITSELF, 64},
		exit_case{"tallier", {"-c", NINES}, BY_ITSELF, 64},
		exit_case{"tallier", {"--no-such-option"}, BY_ITSELF, 64},
		exit_case{"tallier", {"positional"}, BY_ITSELF, 64},
		exit_case{"tallier", {"--help"}, BY_ITSELF, 0},
		exit_case{"tallier", {"-?"}, BY_ITSELF, 0},
		exit_case{"tallier", {"-h"}, BY_ITSELF, 0},
		exit_case{"tallier", {"--usage"}, BY_ITSELF, 0},
		exit_case{"tallier", {"-V"}, BY_ITSELF, 0},
		exit_case{"tallier", {}, BY_ITSELF, 1, true},
		exit_case{"tallier", {"-p", "1"}, BY_WINDOW, 0},
		exit_case{"tallier", {}, BY_SIGINT, 0},
		exit_case{"tallier", {"-c", "4294967296"}, BY_SIGTERM, 0},
		exit_case{"tallier", {"-d", "0"}, BY_ITSELF, 64},
		exit_case{"tallier", {"-T", "0"}, BY_ITSELF, 64},
		exit_case{"tallier", {"-i", "abc"}, BY_ITSELF, 64},
		exit_case{"tallier", {"-q"}, BY_ITSELF, 1, true},
		exit_case{"tallier", {"-d", "1", "-q"}, BY_WINDOW, 0},
		exit_case{"tallier", {"-i", "1", "-d", "2", "-j"}, BY_WINDOW, 0},
		exit_case{"tallier", {"-q"}, BY_SIGINT, 0},
		exit_case{"tallier", {"-P", "-e", "-L"}, BY_SIGINT, 0},
		exit_case{"tallier", {"-j", "-q"}, BY_SIGTERM, 0},
		exit_case{"tallier", {"--metrics", "0"}, BY_ITSELF, 64},
		exit_case{"tallier", {"--metrics", "9435", "-P"}, BY_ITSELF, 64},
		exit_case{"tallier", {"--metrics", "127.0.0.1:39435", "-e", "-L"}, BY_SIGINT, 0,
			  false, "Serving metrics on "},
		exit_case{"tallier", {"--textfile", "/dev/null/x.prom"}, BY_ITSELF, 1},
		exit_case{"tallier", {"--metrics", "39435"}, BY_ITSELF, 1, true},
		exit_case{"tallier", {"--cgroup", "/no/such/cgroup"}, BY_ITSELF, 64},
		exit_case{"tallier", {"-s", "nosuch"}, BY_ITSELF, 64},
		exit_case{"tallier", {"-G", "-P"}, BY_ITSELF, 64},
		// The removal watcher of rows per cgroup is a program and link more.
		exit_case{"tallier", {"-G", "-e", "-L", "-s", "getppid,close"}, BY_SIGINT, 0},
		exit_case{"tallier", {"-G", "--cgroup", "/", "-i", "1", "-d", "2"}, BY_WINDOW, 0}),
	case_name);

INSTANTIATE_TEST_SUITE_P(
	pktwatcher, clean_exit,
	::testing::Values(
		exit_case{"pktwatcher", {"-i", "nosuch0"}, BY_ITSELF, 64},
		exit_case{"pktwatcher", {"-i"}, BY_ITSELF, 64},
		exit_case{"pktwatcher", {"one", "two"}, BY_ITSELF, 64},
		exit_case{"pktwatcher", {"--no-such-option"}, BY_ITSELF, 64},
		exit_case{"pktwatcher", {"-V"}, BY_ITSELF, 64},
		exit_case{"pktwatcher", {"--help"}, BY_ITSELF, 0},
		exit_case{"pktwatcher", {"-?"}, BY_ITSELF, 0},
		exit_case{"pktwatcher", {"--usage"}, BY_ITSELF, 0},
		exit_case{"pktwatcher", {"-i", "lo"}, BY_ITSELF, 1, true},
		exit_case{"pktwatcher", {"-i", "lo"}, BY_SIGINT, 0},
		exit_case{"pktwatcher", {}, BY_SIGTERM, 0},
		exit_case{"pktwatcher", {"--ring-size=5"}, BY_ITSELF, 64},
		exit_case{"pktwatcher", {"--port=0"}, BY_ITSELF, 64},
		exit_case{"pktwatcher", {"-c", "0"}, BY_ITSELF, 64},
		exit_case{"pktwatcher", {"--proto=xyz"}, BY_ITSELF, 64},
		exit_case{"pktwatcher", {"-q", "-i", "lo"}, BY_ITSELF, 1, true},
		exit_case{"pktwatcher", {"-q", "-i", "lo"}, BY_SIGINT, 0},
		exit_case{"pktwatcher", {"-j", "-t", "-i", "lo"}, BY_SIGTERM, 0},
		exit_case{"pktwatcher", {"-6", "-i", "any", "--port=9", "--proto=udp"}, BY_SIGINT, 0},
		exit_case{"pktwatcher", {"--interval", "0"}, BY_ITSELF, 64},
		exit_case{"pktwatcher", {"-i", "lo", "--metrics", "39436", "-6"}, BY_SIGTERM, 0},
		exit_case{"pktwatcher", {"-i", "lo", "--textfile", "/dev/null/x.prom"}, BY_ITSELF, 1},
		exit_case{"pktwatcher", {"-i", "any", "--metrics", "39436"}, BY_ITSELF, 1, true},
		exit_case{"pktwatcher", {"-Q", "inout", "-i", "lo"}, BY_SIGINT, 0},
		exit_case{"pktwatcher", {"-Q", "out", "-i", "lo"}, BY_ITSELF, 1, true},
		exit_case{"pktwatcher", {"-s", "100"}, BY_ITSELF, 64},
		exit_case{"pktwatcher", {"-Q", "up"}, BY_ITSELF, 64},
		exit_case{"pktwatcher", {"-w", "/dev/null", "-Q", "inout", "-i", "lo"}, BY_SIGINT, 0},
		exit_case{"pktwatcher", {"-w", "/dev/null", "-i", "any"}, BY_SIGTERM, 0},
		exit_case{"pktwatcher", {"-w", "/dev/full", "-i", "lo"}, BY_ITSELF, 1},
		exit_case{"pktwatcher", {"-w", "/nonexistent/x.pcap", "-i", "lo"}, BY_ITSELF, 1},
		exit_case{"pktwatcher", {"-w", "/dev/null", "-i", "lo"}, BY_ITSELF, 1, true},
		exit_case{"pktwatcher", {"--drops", "-i", "any", "udp"}, BY_SIGINT, 0},
		exit_case{"pktwatcher", {"--drops", "-w", "/dev/null", "-i", "lo", "tcp"}, BY_SIGTERM, 0},
		exit_case{"pktwatcher", {"--drops", "-w", "/dev/full", "-i", "lo"}, BY_ITSELF, 1}),
	case_name);

// The check itself: a map of a tool's name that only this process holds (a
// holder the check does not count) is reported while it exists, and no
// longer once it is closed.
TEST(clean_exit_check, reports_an_object_while_it_exists)
{
	REQUIRE_KERNEL();
	const bpf_objects::mark before = bpf_objects::now();
	int fd = bpf_map_create(BPF_MAP_TYPE_ARRAY, "data", 4, 4, 1, nullptr);
	ASSERT_GE(fd, 0) << strerror(errno);
	struct bpf_map_info info = {};
	__u32 len = sizeof(info);
	ASSERT_EQ(bpf_obj_get_info_by_fd(fd, &info, &len), 0);
	const std::string ours = "map " + std::to_string(info.id) + " data";
	std::vector<std::string> left = bpf_objects::left_behind(before, {"data"}, 0);
	close(fd);
	EXPECT_NE(std::find(left.begin(), left.end(), ours), left.end()) << testing::PrintToString(left);
	EXPECT_TRUE(bpf_objects::still_there({ours}).empty());
	left = bpf_objects::left_behind(before, {"data"});
	EXPECT_EQ(std::find(left.begin(), left.end(), ours), left.end());
}

#ifdef __SANITIZE_ADDRESS__
// The leak check must be able to fail here: a block whose only pointer is
// kept scrambled looks lost. It is freed afterwards, so the exit check stays
// quiet.
TEST(clean_exit_sanitizer, leak_detection_is_live)
{
	const uintptr_t mask = 0x5a5a5a5a5a5a5a5aull;
	static volatile uintptr_t hidden;
	hidden = (uintptr_t)malloc(4242) ^ mask;
	EXPECT_NE(__lsan_do_recoverable_leak_check(), 0);
	free((void *)(hidden ^ mask));
	EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}
#endif

} // namespace
