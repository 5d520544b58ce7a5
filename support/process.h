// A started program: its stdout on a pseudo-terminal (line-buffered, so each
// line shows as soon as it is printed), on a pipe or in a file; its stderr in
// a temporary file. Every wait has a bound, and destruction kills and reaps a
// child that still runs, so that no path leaves a process behind.
#ifndef SUPPORT_PROCESS_H
#define SUPPORT_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace support {

enum class out_to { pty, pipe, file };

struct spawn_opts {
	out_to out = out_to::pipe;
	std::string out_file;		// for out_to::file
	bool stdin_pipe = false;	// else /dev/null (the terminal for out_to::pty)
	std::vector<std::string> env;	// replaces the environment when not empty
};

struct child {
	pid_t pid = -1;
	int fd = -1;		// pty master or pipe read end; -1 for a file
	int in = -1;		// write end of its stdin pipe, when asked for
	std::string out;	// stdout read so far (a terminal's "\r" dropped)
	std::string errfile;	// its stderr
	int status = -1;	// exit status, 128 + signal; -1 when killed on a time-out
	bool done = false;	// exited and reaped
	bool tty = false;	// stdout is a pseudo-terminal
	std::chrono::steady_clock::time_point exited_at;

	// Reads stdout until text appears; false on time-out or exit.
	bool wait_for(const std::string &text, int timeout_ms);
	// Waits for the exit, reading stdout meanwhile and what it left after;
	// kills it after the time-out and returns false then.
	bool wait_exit(int timeout_ms);
	// wait_exit, returning the status (-1 after a time-out).
	int finish(int timeout_ms);
	// True once it has exited (reaps it, never waits).
	bool exited();
	void sigint();
	void kill_now();
	std::string err() const;
	~child();
	child() = default;
	child(const child &) = delete;
	child &operator=(const child &) = delete;
};

// Starts argv[0] (a path). The child gets SIGINT's default meaning back (a
// test runner may start us with it ignored). Returns false when it cannot
// be started.
bool spawn(child &c, const std::vector<std::string> &argv, const spawn_opts &o = {});

} // namespace support

#endif
