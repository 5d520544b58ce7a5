#include "testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/bpf.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testutil {

using clock = std::chrono::steady_clock;

std::string tool_path(const std::string &name)
{
	return std::string(TOOLS_DIR) + "/" + name;
}

bool in_ci()
{
	const char *ci = getenv("CI");
	return ci && std::string(ci) == "true";
}

std::string kernel_unavailable_reason()
{
	if (geteuid() != 0)
		return "kernel tests need root";
	if (access("/sys/kernel/btf/vmlinux", R_OK) != 0)
		return "kernel BTF (/sys/kernel/btf/vmlinux) is missing";
	// A BPF system call that any BPF-capable kernel answers with EINVAL or
	// E2BIG rather than ENOSYS or EPERM.
	union bpf_attr attr;
	memset(&attr, 0, sizeof(attr));
	long r = syscall(__NR_bpf, BPF_PROG_GET_NEXT_ID, &attr, sizeof(attr));
	if (r < 0 && (errno == ENOSYS || errno == EPERM))
		return std::string("BPF unavailable: ") + strerror(errno);
	if (tracing_dir().empty())
		return "tracefs cannot be mounted";
	return "";
}

std::string tracing_dir()
{
	static const char *const candidates[] = {"/sys/kernel/tracing",
						 "/sys/kernel/debug/tracing"};
	for (const char *dir : candidates)
		if (access((std::string(dir) + "/trace_pipe").c_str(), R_OK) == 0)
			return dir;
	mount("none", "/sys/kernel/tracing", "tracefs", 0, nullptr);
	mount("none", "/sys/kernel/debug", "debugfs", 0, nullptr);
	for (const char *dir : candidates)
		if (access((std::string(dir) + "/trace_pipe").c_str(), R_OK) == 0)
			return dir;
	return "";
}

void clear_trace()
{
	std::string dir = tracing_dir();
	if (dir.empty())
		return;
	close(open((dir + "/trace").c_str(), O_WRONLY | O_TRUNC));
	// Until something traces, the kernel keeps a few KiB per CPU and
	// shows "7 (expanded: 1408)"; a system-wide flood overwrites that at
	// once. Grow it to the size the kernel itself would expand it to.
	std::string size = read_file(dir + "/buffer_size_kb");
	size_t at = size.find("expanded: ");
	if (at != std::string::npos) {
		std::string kb = std::to_string(std::stoul(size.substr(at + 10)));
		std::ofstream(dir + "/buffer_size_kb") << kb;
	}
}

bool trace_pipe_find(const std::function<bool(const std::string &)> &match,
		     int timeout_ms, const std::function<void()> &on_open)
{
	return trace_pipe_find_in(tracing_dir() + "/trace_pipe", match, timeout_ms, on_open);
}

bool trace_pipe_find_in(const std::string &pipe_path,
			const std::function<bool(const std::string &)> &match,
			int timeout_ms, const std::function<void()> &on_open)
{
	auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
	// The kernel lets one reader at a time open the pipe: wait for another
	// one (a tool's user, say) to let go.
	int fd;
	while ((fd = open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
		if (errno != EBUSY || clock::now() >= deadline) {
			ADD_FAILURE() << "open " << pipe_path << ": " << strerror(errno);
			return false;
		}
		usleep(50 * 1000);
	}
	if (on_open)
		on_open();
	std::string pending;
	bool found = false;
	while (!found && clock::now() < deadline) {
		// poll() on trace_pipe waits for a fill level of the buffer, so
		// read without blocking and pause when it is empty.
		char buf[65536];
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0) {
			usleep(10 * 1000);
			continue;
		}
		pending.append(buf, n);
		size_t start = 0, nl;
		while (!found && (nl = pending.find('\n', start)) != std::string::npos) {
			found = match(pending.substr(start, nl - start));
			start = nl + 1;
		}
		pending.erase(0, start);
	}
	close(fd);
	return found;
}

static std::vector<char *> c_argv(const std::vector<std::string> &v)
{
	std::vector<char *> out;
	for (const auto &s : v)
		out.push_back(const_cast<char *>(s.c_str()));
	out.push_back(nullptr);
	return out;
}

[[noreturn]] static void exec_child(const std::vector<std::string> &argv,
				    const std::vector<std::string> &env)
{
	auto a = c_argv(argv);
	if (env.empty()) {
		execv(a[0], a.data());
	} else {
		auto e = c_argv(env);
		execve(a[0], a.data(), e.data());
	}
	fprintf(stderr, "exec %s: %s\n", a[0], strerror(errno));
	_exit(127);
}

static int decode_status(int wstatus)
{
	if (WIFEXITED(wstatus))
		return WEXITSTATUS(wstatus);
	if (WIFSIGNALED(wstatus))
		return 128 + WTERMSIG(wstatus);
	return -1;
}

run_result run(const std::vector<std::string> &argv, const run_opts &opts)
{
	run_result res;
	int out[2], err[2];

	if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
		return res;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		dup2(err[1], 2);
		int devnull = open("/dev/null", O_RDONLY);
		dup2(devnull, 0);
		exec_child(argv, opts.env);
	}
	close(out[1]);
	close(err[1]);

	auto deadline = clock::now() + std::chrono::milliseconds(opts.timeout_ms);
	struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	int open_fds = 2;
	bool killed = false;
	while (open_fds > 0) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				    deadline - clock::now()).count();
		if (left <= 0) {
			kill(pid, SIGKILL);
			killed = true;
			break;
		}
		if (poll(fds, 2, (int)left) < 0 && errno != EINTR)
			break;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
				continue;
			char buf[4096];
			ssize_t n = read(fds[i].fd, buf, sizeof(buf));
			if (n > 0) {
				(i == 0 ? res.out : res.err).append(buf, n);
			} else {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_fds--;
			}
		}
	}
	for (auto &f : fds)
		if (f.fd >= 0)
			close(f.fd);
	int wstatus = 0;
	waitpid(pid, &wstatus, 0);
	res.status = killed ? -1 : decode_status(wstatus);
	return res;
}

bool start_pty(pty_child &child, const std::vector<std::string> &argv,
	       const std::vector<std::string> &env)
{
	char tmpl[] = "/tmp/testerr.XXXXXX";
	int errfd = mkstemp(tmpl);
	if (errfd < 0)
		return false;
	child.errfile = tmpl;

	pid_t pid = forkpty(&child.master, nullptr, nullptr, nullptr);
	if (pid < 0) {
		close(errfd);
		return false;
	}
	if (pid == 0) {
		dup2(errfd, 2);
		exec_child(argv, env);
	}
	close(errfd);
	fcntl(child.master, F_SETFL, O_NONBLOCK);
	child.pid = pid;
	return true;
}

// Appends what the terminal has, waiting up to timeout_ms for something.
// Returns false once the terminal is closed (the child has gone).
static bool read_some(pty_child &c, int timeout_ms)
{
	struct pollfd p = {c.master, POLLIN, 0};
	if (poll(&p, 1, timeout_ms) <= 0)
		return !(p.revents & (POLLHUP | POLLERR));
	char buf[4096];
	ssize_t n = read(c.master, buf, sizeof(buf));
	if (n == 0 || (n < 0 && errno == EIO))
		return false;
	for (ssize_t i = 0; i < n; i++)
		if (buf[i] != '\r')
			c.out.push_back(buf[i]);
	return true;
}

bool pty_child::wait_for(const std::string &text, int timeout_ms)
{
	auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
	while (out.find(text) == std::string::npos) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				    deadline - clock::now()).count();
		if (left <= 0 || !read_some(*this, (int)std::min<long>(left, 100)))
			return out.find(text) != std::string::npos;
	}
	return true;
}

int pty_child::finish(int timeout_ms)
{
	if (pid < 0)
		return status;
	auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
	bool open_tty = true;
	int wstatus = 0;
	for (;;) {
		if (open_tty)
			open_tty = read_some(*this, 50);
		else
			usleep(50 * 1000);
		if (waitpid(pid, &wstatus, WNOHANG) == pid)
			break;
		if (clock::now() >= deadline) {
			kill_now();
			return status;
		}
	}
	// What the child wrote just before it exited is still in the terminal.
	for (int i = 0; open_tty && i < 1000; i++) {
		size_t before = out.size();
		open_tty = read_some(*this, 0);
		if (out.size() == before)
			break;
	}
	status = decode_status(wstatus);
	pid = -1;
	return status;
}

void pty_child::kill_now()
{
	if (pid > 0) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
		pid = -1;
		status = -1;
	}
}

std::string pty_child::err() const
{
	return read_file(errfile);
}

pty_child::~pty_child()
{
	kill_now();
	if (master >= 0)
		close(master);
	if (!errfile.empty())
		unlink(errfile.c_str());
}

temp_dir::temp_dir()
{
	char tmpl[] = "/tmp/testdir.XXXXXX";
	if (mkdtemp(tmpl))
		path = tmpl;
}

temp_dir::~temp_dir()
{
	std::error_code ec;
	if (!path.empty())
		std::filesystem::remove_all(path, ec);
}

std::string temp_dir::file(const std::string &name, const std::string &content,
			   bool executable) const
{
	std::string p = path + "/" + name;
	std::ofstream(p, std::ios::binary) << content;
	if (executable)
		chmod(p.c_str(), 0755);
	return p;
}

std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line))
		lines.push_back(line);
	return lines;
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

} // namespace testutil
