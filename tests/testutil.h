// Helpers shared by the test programs: running the real executables (on a
// pipe or a pseudo-terminal), temporary directories, and the guard that kernel
// tests pass through.
#ifndef TESTUTIL_H
#define TESTUTIL_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include "support/cgroups.h"
#include "support/cpus.h"
#include "support/files.h"
#include "support/process.h"
#include "support/start_lines.h"

#include <functional>
#include <string>
#include <vector>

namespace testutil {

// Path of a built executable in the build directory.
std::string tool_path(const std::string &name);

// Why this process cannot load BPF programs, or "" when it can.
std::string kernel_unavailable_reason();
bool in_ci();

// "PATH is not installed" when path is not an executable, or "".
std::string program_missing_reason(const std::string &path);

// Waits until the task pid (a process id names its main thread) is blocked
// in the system call nr, as the first number of /proc/PID/syscall says.
bool wait_blocked_in(pid_t pid, long nr, int timeout_ms = 5000);

// Waits until the task pid has gone to sleep n more times than when called
// (its voluntary_ctxt_switches): a task that polls has by then seen
// whatever was ready for it at the call.
bool wait_slept(pid_t pid, int n, int timeout_ms = 5000);

// The clocks the tools stamp with, in nanoseconds: the wall clock
// (CLOCK_REALTIME, since the epoch) and the monotonic one (since boot).
long long realtime_ns();
long long monotonic_ns();

// Mounts tracefs (and debugfs) when missing; returns the tracing directory.
std::string tracing_dir();

// Empties the kernel trace buffer.
void clear_trace();

// Opens trace_pipe, calls on_open (which makes the events: the pipe is read
// while they happen, before a flood from elsewhere can overwrite them), then
// reads line by line until match returns true for a line (true) or the time
// runs out (false). Lines read are consumed for every reader.
bool trace_pipe_find(const std::function<bool(const std::string &)> &match,
		     int timeout_ms, const std::function<void()> &on_open = {});

// The same on another trace pipe, such as that of a tracing instance.
bool trace_pipe_find_in(const std::string &pipe_path,
			const std::function<bool(const std::string &)> &match,
			int timeout_ms, const std::function<void()> &on_open = {});

struct run_result {
	int status = -1; // exit status, or 128 + signal
	std::string out, err;
};

struct run_opts {
	std::vector<std::string> env; // replaces the environment when not empty
	int timeout_ms = 30000;
};

// Runs argv with stdout and stderr on pipes; kills it after the timeout.
run_result run(const std::vector<std::string> &argv, const run_opts &opts = {});

// A child running on a pseudo-terminal, so that its stdout is line-buffered
// and each line shows as soon as the tool prints it (out holds it, with
// "\r\n" turned into "\n"). stderr goes to a file.
using pty_child = support::child;

// Starts argv on a pseudo-terminal. Returns false when it cannot be started.
bool start_pty(pty_child &child, const std::vector<std::string> &argv,
	       const std::vector<std::string> &env = {});

// A temporary directory removed with everything in it on destruction.
struct temp_dir {
	std::string path;
	temp_dir();
	~temp_dir();
	std::string file(const std::string &name, const std::string &content,
			 bool executable = false) const;
};

// A tmpfs of the given size ("64k") on a temporary directory of its own,
// unmounted again: a disk that fills up. ok tells whether it was mounted.
struct small_disk {
	temp_dir dir;
	bool ok;
	explicit small_disk(const std::string &size);
	~small_disk();
	// Fills the disk up to its last byte.
	bool fill() const;
};

// A scratch cgroup whose removal is part of the test: one left behind when
// it goes out of scope fails the test.
struct scratch_cgroup : support::scratch_cgroup {
	~scratch_cgroup()
	{
		const std::string made = path;
		if (!remove())
			ADD_FAILURE() << "cgroup " << made << " left behind";
	}
};

using support::allowed_cpus;
// Starts a daemon a harness owns: argv[0] looked up on PATH, stdin from
// /dev/null, stdout and stderr appended to logfile, SIGINT at its default,
// and killed when the test process dies, however it ends. Its pid, or -1.
pid_t start_daemon(const std::vector<std::string> &argv, const std::string &logfile);

using support::pin_to_cpu;
using support::read_file;
using support::split_lines;

} // namespace testutil

// The one way a test leaves out what this machine lacks: with a non-empty
// reason the test is skipped, except in CI (CI=true), where nothing may be
// left out and the missing piece is a failure. An empty reason goes on.
#define SKIP_OR_FAIL_UNLESS(reason_expr)                                       \
	do {                                                                   \
		std::string skip_reason_ = (reason_expr);                      \
		if (!skip_reason_.empty()) {                                   \
			if (testutil::in_ci())                                 \
				FAIL() << "cannot run in CI: " << skip_reason_; \
			GTEST_SKIP() << skip_reason_;                          \
		}                                                              \
	} while (0)

// Kernel tests need root, BPF, BTF and tracefs.
#define REQUIRE_KERNEL() SKIP_OR_FAIL_UNLESS(testutil::kernel_unavailable_reason())

// Oracle tests need the program at path.
#define REQUIRE_PROGRAM(path) SKIP_OR_FAIL_UNLESS(testutil::program_missing_reason(path))

#endif
