/*
 * Starts a program with its stdout on a terminal, a pipe or a file, and follows it to its end.
 * spawn fills the child struct, which the other functions share: read_some appends output to out,
 * and reap records the status once. wait_exit alternates between these two, so a child that fills
 * its pipe can still go on and exit.
 */
#include "support/process.h"

#include "support/files.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace support {

using clk = std::chrono::steady_clock;

// The pointers borrow from v, which must stay alive and unchanged until the exec. spawn builds
// both arrays before it forks, so the child allocates no memory for them.
static std::vector<char *> c_strings(const std::vector<std::string> &v)
{
	std::vector<char *> out;
	for (const auto &s : v)
		out.push_back(const_cast<char *>(s.c_str()));
	out.push_back(nullptr);
	return out;
}

static void close_all(std::initializer_list<int> fds)
{
	for (int fd : fds)
		if (fd >= 0)
			close(fd);
}

bool spawn(child &c, const std::vector<std::string> &argv, const spawn_opts &o)
{
	c.errfile = temp_path("err");
	int errfd = open(c.errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (errfd < 0)
		return false;
	int in[2] = {-1, -1}, out[2] = {-1, -1}, outfd = -1;
	// The conditions stop at the first failure; whatever was not opened is still -1, which
	// close_all skips.
	if ((o.stdin_pipe && pipe2(in, O_CLOEXEC)) || (o.out == out_to::pipe && pipe2(out, O_CLOEXEC)) ||
	    (o.out == out_to::file &&
	     (outfd = open(o.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) < 0)) {
		close_all({errfd, in[0], in[1], out[0], out[1]});
		return false;
	}
	auto a = c_strings(argv);
	auto e = c_strings(o.env);
	// forkpty makes the terminal the child's descriptors 0, 1 and 2 and puts the master in c.fd,
	// so the child branch leaves stdout alone for a pty.
	pid_t pid = o.out == out_to::pty ? forkpty(&c.fd, nullptr, nullptr, nullptr) : fork();
	if (pid < 0) {
		close_all({errfd, in[0], in[1], out[0], out[1], outfd});
		return false;
	}
	if (pid == 0) {
		if (o.out == out_to::pipe)
			dup2(out[1], 1);
		else if (o.out == out_to::file)
			dup2(outfd, 1);
		if (o.stdin_pipe)
			dup2(in[0], 0);
		else if (o.out != out_to::pty)
			dup2(open("/dev/null", O_RDONLY), 0);
		// Copies made by dup2 lose close-on-exec, so these survive the exec while the originals
		// close.
		dup2(errfd, 2);
		signal(SIGINT, SIG_DFL);
		if (o.env.empty())
			execv(a[0], a.data());
		else
			execve(a[0], a.data(), e.data());
		// Descriptor 2 is the error file by now, so err() returns this message. _exit skips the
		// exit handlers inherited from the parent.
		fprintf(stderr, "exec %s: %s\n", a[0], strerror(errno));
		_exit(127);
	}
	// While the parent held out[1], reading the pipe would never reach end of file.
	close_all({errfd, outfd, out[1], in[0]});
	if (o.out == out_to::pipe)
		c.fd = out[0];
	c.in = in[1];
	c.tty = o.out == out_to::pty;
	if (c.fd >= 0)
		fcntl(c.fd, F_SETFL, O_NONBLOCK);
	c.pid = pid;
	return true;
}

// Appends what stdout has, waiting up to timeout_ms for something; false
// once it is closed (the child and everything it started have gone).
static bool read_some(child &c, int timeout_ms)
{
	if (c.fd < 0) {
		if (timeout_ms > 0)
			usleep(std::min(timeout_ms, 5) * 1000);
		return true;
	}
	struct pollfd p = {c.fd, POLLIN, 0};
	if (poll(&p, 1, timeout_ms) <= 0)
		return true;
	char buf[65536];
	ssize_t n = read(c.fd, buf, sizeof(buf));
	// On Linux a terminal master fails with EIO, not 0, once its other side is closed, so that
	// error counts as the end too.
	if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
		close(c.fd);
		c.fd = -1;
		return false;
	}
	for (ssize_t i = 0; i < n; i++)
		if (!c.tty || buf[i] != '\r')
			c.out.push_back(buf[i]);
	return true;
}

static int decode(int ws)
{
	if (WIFEXITED(ws))
		return WEXITSTATUS(ws);
	if (WIFSIGNALED(ws))
		return 128 + WTERMSIG(ws);
	return -1;
}

static bool reap(child &c, bool block)
{
	// A reaped pid may be given to another process, so it is not waited for again.
	if (c.done || c.pid <= 0)
		return c.done;
	int ws;
	if (waitpid(c.pid, &ws, block ? 0 : WNOHANG) == c.pid) {
		c.exited_at = clk::now();
		c.status = decode(ws);
		c.done = true;
	}
	return c.done;
}

bool child::wait_for(const std::string &text, int timeout_ms)
{
	auto deadline = clk::now() + std::chrono::milliseconds(timeout_ms);
	while (out.find(text) == std::string::npos) {
		if (clk::now() >= deadline)
			return false;
		if (!read_some(*this, 20))
			return out.find(text) != std::string::npos;
	}
	return true;
}

bool child::wait_exit(int timeout_ms)
{
	auto deadline = clk::now() + std::chrono::milliseconds(timeout_ms);
	while (!reap(*this, false)) {
		if (pid <= 0)
			return false;
		if (clk::now() >= deadline) {
			kill_now();
			return false;
		}
		if (fd >= 0)
			read_some(*this, 1);
		else
			usleep(200);
	}
	// What it wrote just before it exited is still in the pipe or terminal.
	while (fd >= 0) {
		// Stops at a pass that adds nothing, since a process the child started may keep the pipe
		// open.
		size_t before = out.size();
		if (!read_some(*this, 0) || out.size() == before)
			break;
	}
	return true;
}

int child::finish(int timeout_ms)
{
	return wait_exit(timeout_ms) ? status : -1;
}

bool child::exited()
{
	return reap(*this, false);
}

void child::sigint()
{
	if (pid > 0 && !done)
		kill(pid, SIGINT);
}

void child::kill_now()
{
	if (pid > 0 && !done) {
		kill(pid, SIGKILL);
		// Blocking is fine after SIGKILL, which cannot be caught. reap stores 137 (128 + 9),
		// replaced by -1 below.
		reap(*this, true);
		status = -1;
	}
}

std::string child::err() const
{
	return read_file(errfile);
}

child::~child()
{
	kill_now();
	close_all({fd, in});
	if (!errfile.empty())
		unlink(errfile.c_str());
}

} // namespace support
