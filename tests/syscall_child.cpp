/*
 * Holds forked children at a pipe until the test gives the cue, then collects their exit status.
 * For syscall_child the order is start(), go(), wait(); its destructor kills and reaps a child
 * that is left over. The free functions do the same for the first process of a new PID namespace,
 * read namespace inodes from /proc and issue repeated calls.
 */
#include "syscall_child.h"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

bool syscall_child::start(std::function<void()> setup, std::function<int()> work)
{
	int ready[2], go[2];

	if (pipe2(ready, O_CLOEXEC) || pipe2(go, O_CLOEXEC))
		return false;
	// clone as fork does it, with a new PID namespace when asked for.
	pid = new_pid_namespace ? (pid_t)syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr,
						 nullptr, 0)
				: fork();
	if (pid < 0)
		return false;
	if (pid == 0) {
		char c = 0;
		close(ready[0]);
		// While the child held its own copy of the write end, the read below would never see the
		// end of the pipe if the parent went away.
		close(go[1]);
		if (setup)
			setup();
		if (write(ready[1], &c, 1) != 1)
			_exit(126);
		if (read(go[0], &c, 1) != 1)
			_exit(125);
		// _exit skips the exit handlers and the buffered output inherited from the test program.
		_exit(work ? work() : 0);
	}
	// Without this close, a child that dies in setup would not end the pipe, and the poll below
	// would wait its full 10 seconds.
	close(ready[1]);
	close(go[0]);
	go_fd = go[1];

	struct pollfd p = {ready[0], POLLIN, 0};
	char c;
	bool ok = poll(&p, 1, 10000) == 1 && read(ready[0], &c, 1) == 1;
	close(ready[0]);
	return ok;
}

void syscall_child::go()
{
	char c = 1;
	if (go_fd >= 0 && write(go_fd, &c, 1) == 1) {
		close(go_fd);
		go_fd = -1;
	}
}

int syscall_child::wait(int timeout_ms)
{
	int status = 0;
	// Time is counted in 10 ms sleeps. With no child, or one already reaped, the loop is skipped
	// and the result is -1.
	for (int waited = 0; pid > 0; waited += 10) {
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid) {
			pid = -1;
			return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		}
		if (waited >= timeout_ms) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
			pid = -1;
			return -1;
		}
		usleep(10 * 1000);
	}
	return -1;
}

syscall_child::~syscall_child()
{
	if (go_fd >= 0)
		close(go_fd);
	if (pid > 0) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
}

long call_n(long nr, long n)
{
	long done = 0;
	for (long i = 0; i < n; i++) {
		syscall(nr);
		done++;
	}
	return done;
}

unsigned long pid_ns_inum(pid_t pid)
{
	struct stat st;
	std::string path = "/proc/" + std::to_string(pid) + "/ns/pid";
	// stat follows the link to the namespace itself, whose inode number identifies it.
	if (stat(path.c_str(), &st))
		return 0;
	return st.st_ino;
}

unsigned long pid_ns_for_children_inum(pid_t pid)
{
	struct stat st;
	std::string path = "/proc/" + std::to_string(pid) + "/ns/pid_for_children";
	if (stat(path.c_str(), &st))
		return 0;
	return st.st_ino;
}

bool start_first_in_new_namespace(first_in_namespace &first, std::function<int()> work)
{
	int go[2];

	// unshare leaves the caller in its own namespace; only children forked later enter the new
	// one, and the first of them becomes its PID 1.
	if (unshare(CLONE_NEWPID) || pipe2(go, O_CLOEXEC))
		return false;
	first.pid = fork();
	if (first.pid < 0)
		return false;
	if (first.pid == 0) {
		char c;
		close(go[1]);
		// A closed pipe (the caller gone) ends it as well.
		_exit(read(go[0], &c, 1) == 1 ? work() : 125);
	}
	close(go[0]);
	first.go_fd = go[1];
	return true;
}

bool first_in_namespace_go(first_in_namespace &first)
{
	char c = 1;
	int status = 1;

	if (write(first.go_fd, &c, 1) != 1)
		return false;
	close(first.go_fd);
	first.go_fd = -1;
	// This wait has no timeout, so work must end by itself.
	return waitpid(first.pid, &status, 0) == first.pid && WIFEXITED(status) &&
	       WEXITSTATUS(status) == 0;
}
