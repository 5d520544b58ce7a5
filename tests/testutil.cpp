/*
 * Shared helpers for tests that run tools against a live kernel: waiting on process state through
 * /proc, checking prerequisites, reading the trace pipe, running programs, and holding temporary
 * directories and disks. Waits poll against a steady-clock deadline, so setting the system time
 * does not disturb them. The prerequisite check and the trace helpers share one directory lookup,
 * which mounts tracefs when it finds none.
 */
#include "testutil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/bpf.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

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

// An empty string means the program can be run; otherwise the text is the reason to give.
std::string program_missing_reason(const std::string &path)
{
	return access(path.c_str(), X_OK) == 0 ? "" : path + " is not installed";
}

static long long ns_of(clockid_t id)
{
	struct timespec t;
	clock_gettime(id, &t);
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}

long long realtime_ns()
{
	return ns_of(CLOCK_REALTIME);
}

long long monotonic_ns()
{
	return ns_of(CLOCK_MONOTONIC);
}

// True once the first field of /proc/PID/syscall equals nr. A running process shows a word there
// instead of a number and does not match. The state is checked at least once, even with a timeout
// of 0.
bool wait_blocked_in(pid_t pid, long nr, int timeout_ms)
{
	const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
	auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
	do {
		std::ifstream in(path);
		long cur = -100;
		if (in >> cur && cur == nr)
			return true;
		usleep(2000);
	} while (clock::now() < deadline);
	return false;
}

// voluntary_ctxt_switches of /proc/PID/status; -1 when it cannot be read.
static long long voluntary_switches(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/status");
	std::string key;
	while (in >> key) {
		long long n;
		if (key == "voluntary_ctxt_switches:" && in >> n)
			return n;
	}
	return -1;
}

// Counts from the value at entry: with 40 switches then and n = 2, it waits for 42. If the process
// goes away meanwhile, the reading is -1 and the wait runs to its timeout.
bool wait_slept(pid_t pid, int n, int timeout_ms)
{
	long long start = voluntary_switches(pid);
	if (start < 0)
		return false;
	auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
	do {
		if (voluntary_switches(pid) >= start + n)
			return true;
		usleep(2000);
	} while (clock::now() < deadline);
	return false;
}

std::string kernel_unavailable_reason()
{
	// Root comes first because later steps depend on it, the tracefs mount among them.
	if (geteuid() != 0)
		return "kernel tests need root";
	if (access("/sys/kernel/btf/vmlinux", R_OK) != 0)
		return "kernel BTF (/sys/kernel/btf/vmlinux) is missing";
	// A BPF system call that any BPF-capable kernel answers with EINVAL or
	// E2BIG rather than ENOSYS or EPERM.
	union bpf_attr attr;
	memset(&attr, 0, sizeof(attr));
	long r = syscall(__NR_bpf, BPF_PROG_GET_NEXT_ID, &attr, sizeof(attr));
	// Any other outcome, success included, shows that the call exists and is permitted.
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
	// A readable trace_pipe tells a mounted tracefs from a bare mount point.
	for (const char *dir : candidates)
		if (access((std::string(dir) + "/trace_pipe").c_str(), R_OK) == 0)
			return dir;
	// The results are not checked, since the second search decides. What is mounted here stays
	// mounted.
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
	// Opening the trace file with O_TRUNC is what empties the ring buffer.
	close(open((dir + "/trace").c_str(), O_WRONLY | O_TRUNC));
	// Until something traces, the kernel keeps a few KiB per CPU and
	// shows "7 (expanded: 1408)"; a system-wide flood overwrites that at
	// once. Grow it to the size the kernel itself would expand it to.
	std::string size = read_file(dir + "/buffer_size_kb");
	size_t at = size.find("expanded: ");
	// Skips the 10 characters of "expanded: "; stoul stops at the parenthesis, so the example
	// above gives 1408. Without that text the size is left alone.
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
	// Only EBUSY is retried. The deadline is shared with the reading below, so time spent waiting
	// here shortens the search.
	while ((fd = open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
		if (errno != EBUSY || clock::now() >= deadline) {
			ADD_FAILURE() << "open " << pipe_path << ": " << strerror(errno);
			return false;
		}
		usleep(50 * 1000);
	}
	// The pipe is already held, so events the callback causes can be read here.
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
		// Only whole lines reach match: after "abc\nde" it sees "abc", and "de" waits in pending
		// for the rest of its line.
		while (!found && (nl = pending.find('\n', start)) != std::string::npos) {
			found = match(pending.substr(start, nl - start));
			start = nl + 1;
		}
		pending.erase(0, start);
	}
	close(fd);
	return found;
}

run_result run(const std::vector<std::string> &argv, const run_opts &opts)
{
	run_result res;
	support::child c;
	support::spawn_opts o;
	o.env = opts.env;
	if (!support::spawn(c, argv, o))
		return res;
	res.status = c.finish(opts.timeout_ms);
	res.out = std::move(c.out);
	res.err = c.err();
	return res;
}

bool start_pty(pty_child &child, const std::vector<std::string> &argv,
	       const std::vector<std::string> &env)
{
	support::spawn_opts o;
	o.out = support::out_to::pty;
	o.env = env;
	return support::spawn(child, argv, o);
}

// ok records whether the mount succeeded; the destructor unmounts only then, and does so before
// the members are destroyed.
small_disk::small_disk(const std::string &size)
{
	ok = run({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir.path}).status == 0;
}

small_disk::~small_disk()
{
	if (ok)
		run({"/usr/bin/umount", dir.path});
}

// True only if writing ended because the disk was full. It gives up after 65536 blocks of 4 KiB,
// 256 MiB, so a larger disk yields false. The filler file stays in place.
bool small_disk::fill() const
{
	int fd = open((dir.path + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	char block[4096] = {};
	for (int i = 0; i < 1 << 16; i++) {
		if (write(fd, block, sizeof(block)) < 0) {
			// Taken before close, which may change errno.
			bool full = errno == ENOSPC;
			close(fd);
			return full;
		}
	}
	close(fd);
	return false;
}

temp_dir::temp_dir()
{
	char tmpl[] = "/tmp/testdir.XXXXXX";
	// mkdtemp replaces the X's in the array itself. On failure path stays empty, and the
	// destructor then removes nothing.
	if (mkdtemp(tmpl))
		path = tmpl;
}

temp_dir::~temp_dir()
{
	// The error_code overload keeps a failed removal from throwing out of the destructor.
	std::error_code ec;
	if (!path.empty())
		std::filesystem::remove_all(path, ec);
}

std::string temp_dir::file(const std::string &name, const std::string &content,
			   bool executable) const
{
	std::string p = path + "/" + name;
	// The temporary stream closes at the end of this statement, so the content is written out
	// before the mode changes or the caller uses the file.
	std::ofstream(p, std::ios::binary) << content;
	if (executable)
		chmod(p.c_str(), 0755);
	return p;
}

// Returns the child's pid, or -1 if fork failed. A failed exec shows only as exit status 127, and
// reaping the child is left to the caller.
pid_t start_daemon(const std::vector<std::string> &argv, const std::string &logfile)
{
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	// Survives the exec, so the daemon does not outlive the thread that started it.
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	int fd = open(logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
	int null = open("/dev/null", O_RDONLY);
	if (fd < 0 || null < 0)
		_exit(127);
	dup2(null, 0);
	dup2(fd, 1);
	dup2(fd, 2);
	// An ignored signal stays ignored across exec; the default is restored so that SIGINT can stop
	// the daemon.
	signal(SIGINT, SIG_DFL);
	execvp(args[0], args.data());
	_exit(127);
}

} // namespace testutil
