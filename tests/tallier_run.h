// Running tallier as users run it in tests: the real executable on a
// pseudo-terminal, pointed at a child of the test, stopped by the window's
// end or by a stop signal, its report read back.
#ifndef TALLIER_RUN_H
#define TALLIER_RUN_H

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "syscall_child.h"
#include "tally_report.h"
#include "testutil.h"

constexpr char BANNER[] = "Tracing syscalls, printing top 100... Ctrl+C to quit.";
constexpr long NR_GETPPID = 110;
constexpr long NR_UNKNOWN = 604;

// PATH is the test's own: an empty directory, or one with a fake ausyscall.
std::vector<std::string> env_with_path(const std::string &dir);

// The one report of a run of the default form: the banner, then one table
// in the layout parse_tables checks.
tally_report parse_report(const std::string &out);

// The child makes its calls only once tallier has printed its banner, i.e.
// once the probe is attached.
void start_tally(testutil::pty_child &tool, syscall_child &child,
		 const std::vector<std::string> &args, const std::string &path_dir);

// getppid 1234 times, then the unnamed number 604 321 times; 0 when all went.
int child_work();

struct tally_result {
	int status = -1;
	std::string out, err;
};

// Starts tallier with args, lets the children work once the banner shows (on
// stderr with -j), waits for them, runs before_stop (when given), then stops
// the tool with stop_signal, or, with 0, waits until it ends by itself.
tally_result tally(const std::vector<std::string> &args,
		   std::initializer_list<syscall_child *> children, int stop_signal = SIGINT,
		   int top = 100, const std::function<void()> &before_stop = {});
tally_result tally(const std::vector<std::string> &args, syscall_child &child,
		   int stop_signal = SIGINT, int top = 100);

bool has_arg(const std::vector<std::string> &args, const std::string &a);

// args with "-p PID" added.
std::vector<std::string> with_pid(std::vector<std::string> args, pid_t pid);

// The one report of a run, in whichever form it was asked for.
tally_report one_report(const tally_result &r, bool json);

// The command line as a trace message: "tallier ARGS...".
std::string shown(const std::vector<std::string> &args);

#endif
