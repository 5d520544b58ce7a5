// A stop signal ends both tools within a second while the reader of their
// stdout reads nothing (`tool | sleep 300`): stdout is a pipe of one page
// that the test keeps open and never reads. What could not be written is
// counted, the status is 1, and no probe stays loaded. A capture to stdout
// whose tcpdump stops reading in a flood ends its stream with a whole record
// at the stop and counts every frame.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bpf_objects.h"
#include "netns_pair.h"
#include "netutil.h"
#include "testutil.h"

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

// The tool, its stdout into a pipe of 4096 bytes nobody reads, filled up to
// prefill bytes beforehand; its stderr in a file. Killed and reaped on
// destruction if it still runs.
struct blocked_run {
	pid_t pid = -1;
	int read_end = -1;
	std::string errfile = support::temp_path("blocked-err");
	int status = -1;

	bool start(const std::vector<std::string> &argv, size_t prefill)
	{
		int fds[2];
		if (pipe2(fds, O_CLOEXEC) != 0 || fcntl(fds[1], F_SETPIPE_SZ, 4096) < 0)
			return false;
		read_end = fds[0];
		std::string fill(prefill, 'f');
		if (write(fds[1], fill.data(), fill.size()) != (ssize_t)fill.size())
			return false;
		bool ok = spawn(argv, -1, fds[1]);
		close(fds[1]);
		return ok;
	}

	// A reader of that pipe instead: argv with stdin from from_fd and
	// stdout into the file outfile.
	bool start_reading(const std::vector<std::string> &argv, int from_fd, const std::string &outfile)
	{
		int out = open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		if (out < 0)
			return false;
		bool ok = spawn(argv, from_fd, out);
		close(out);
		return ok;
	}

	bool spawn(const std::vector<std::string> &argv, int in_fd, int out_fd)
	{
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		if (in_fd >= 0)
			posix_spawn_file_actions_adddup2(&fa, in_fd, STDIN_FILENO);
		posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
		posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errfile.c_str(),
						 O_WRONLY | O_CREAT | O_TRUNC, 0600);
		std::vector<char *> args;
		for (const auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		posix_spawnattr_t attr;
		posix_spawnattr_init(&attr);
		sigset_t def;
		sigemptyset(&def);
		sigaddset(&def, SIGINT);
		posix_spawnattr_setsigdefault(&attr, &def);
		posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
		int err = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
		posix_spawn_file_actions_destroy(&fa);
		posix_spawnattr_destroy(&attr);
		if (err)
			pid = -1;
		return err == 0;
	}

	// True once it catches SIGINT (its handlers are installed).
	bool wait_ready(int timeout_ms) const
	{
		for (int waited = 0; waited < timeout_ms; waited += 10) {
			std::ifstream status("/proc/" + std::to_string(pid) + "/status");
			std::string l;
			while (std::getline(status, l))
				if (l.rfind("SigCgt:", 0) == 0 &&
				    (std::stoull(l.substr(7), nullptr, 16) & 1ull << (SIGINT - 1)))
					return true;
			usleep(10 * 1000);
		}
		return false;
	}

	// Waits up to timeout_ms for the exit; false on time-out.
	bool wait_exit(int timeout_ms)
	{
		auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
		while (clock_type::now() < end) {
			int st;
			if (waitpid(pid, &st, WNOHANG) == pid) {
				status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
				pid = -1;
				return true;
			}
			usleep(5 * 1000);
		}
		return false;
	}

	// What reached the pipe after the prefill.
	std::string written(size_t prefill) const
	{
		std::string all;
		char buf[4096];
		fcntl(read_end, F_SETFL, O_NONBLOCK);
		ssize_t n;
		while ((n = read(read_end, buf, sizeof(buf))) > 0)
			all.append(buf, (size_t)n);
		return all.size() > prefill ? all.substr(prefill) : "";
	}

	std::string err() const { return testutil::read_file(errfile); }

	~blocked_run()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			kill(pid, SIGCONT);
			waitpid(pid, nullptr, 0);
		}
		if (read_end >= 0)
			close(read_end);
		unlink(errfile.c_str());
	}
};

// The number of the line of err that matches re's one group; -1 if none.
long number_in(const std::string &err, const std::string &re)
{
	std::smatch m;
	for (const auto &l : testutil::split_lines(err))
		if (std::regex_match(l, m, std::regex(re)))
			return std::stol(m[1]);
	return -1;
}

// Stops the run with SIGINT and checks that it ended within a second, with
// status 1, holding no probe any more.
void stop_within_a_second(blocked_run &r)
{
	std::vector<std::string> held = bpf_objects::held_by(r.pid);
	EXPECT_FALSE(held.empty());
	auto sent = clock_type::now();
	ASSERT_EQ(kill(r.pid, SIGINT), 0);
	ASSERT_TRUE(r.wait_exit(5000)) << "still blocked 5 s after the stop";
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - sent);
	EXPECT_LT(ms.count(), 1000) << "the stop took " << ms.count() << " ms";
	EXPECT_EQ(r.status, 1) << r.err();
	for (const auto &o : bpf_objects::still_there(held))
		ADD_FAILURE() << o << " still loaded";
}

class blocked_reader : public ::testing::Test {
protected:
	void SetUp() override { REQUIRE_KERNEL(); }
};

// pktwatcher under traffic in each way to run: the lines that reached the
// pipe are exactly those the summary counts, and the rest are said to be
// unwritten.
TEST_F(blocked_reader, PktwatcherStopsAndCountsWhatWasNotWritten)
{
	const struct {
		const char *name;
		std::vector<std::string> args;
		bool summary;
	} modes[] = {
		{"default", {}, false},
		{"quiet", {"-q"}, true},
		{"json", {"-j"}, true},
	};
	for (const auto &m : modes) {
		SCOPED_TRACE(m.name);
		netutil::ns_pair p;
		std::string why;
		ASSERT_TRUE(p.build("s", 10, 20, why)) << why;
		std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", p.ns_b,
						 testutil::tool_path("pktwatcher")};
		argv.insert(argv.end(), m.args.begin(), m.args.end());
		argv.insert(argv.end(), {"-i", p.dev_b});
		// Room for the start-up lines, not for a block of packet lines.
		const size_t prefill = 3800;
		blocked_run r;
		ASSERT_TRUE(r.start(argv, prefill));
		ASSERT_TRUE(r.wait_ready(30000)) << r.err();
		netutil::bytes frame = netutil::ether(
			p.mac_b, p.mac_a, 0x0800,
			netutil::ipv4("10.79.0.1", "10.79.0.2", netutil::udp(40301, 5300)));
		ASSERT_TRUE(p.send_frame(frame, 2000));
		// The lean modes write at their poll's time-out; then the full
		// pipe holds the tool in its write.
		ASSERT_TRUE(testutil::wait_blocked_in(r.pid, SYS_write, 10000))
			<< "never blocked writing: " << r.err();
		stop_within_a_second(r);

		std::string err = r.err();
		long unwritten =
			number_in(err, "([0-9]+) packets? not written: stdout blocked at the stop");
		EXPECT_GT(unwritten, 0) << err;
		// Whole lines only: the last write may have ended inside one.
		std::string out = r.written(prefill);
		out.erase(out.find_last_of('\n') + 1);
		long lines = 0;
		for (const auto &l : testutil::split_lines(out))
			lines += l.find("40301") != std::string::npos;
		if (m.summary)
			EXPECT_EQ(number_in(err, "([0-9]+) packets captured, [0-9]+ lost"), lines)
				<< err;
	}
}

// The IPv4 packets namespace ns has received, once the count holds still:
// frames sent may still wait in the backlog of a CPU.
long long settled_ip_receives(const std::string &ns)
{
	long long last = -1, now = netutil::ip_in_receives(ns);
	for (int i = 0; i < 500 && now != last; i++) {
		usleep(20 * 1000);
		last = now;
		now = netutil::ip_in_receives(ns);
	}
	return now;
}

// pktwatcher -w - into tcpdump -r -, in each format: tcpdump reads the
// file's header and stops (SIGSTOP); a flood fills the pipe, holds the
// capture in its write and backs up into its ring; the capture is stopped
// then, and tcpdump goes on once it has ended. tcpdump reads the stream to
// its end without a cut record, it holds the frames the summary counts as
// captured, and captured, lost and not written are the packets B received.
TEST_F(blocked_reader, PktwatcherCaptureToAStoppedTcpdumpEndsWholeAndCountsEveryFrame)
{
	REQUIRE_PROGRAM("/usr/bin/tcpdump");
	const struct {
		const char *name;
		std::vector<std::string> args;
	} formats[] = {
		{"pcap", {}},
		{"pcapng", {"--pcapng"}},
	};
	for (const auto &f : formats) {
		SCOPED_TRACE(f.name);
		netutil::ns_pair p;
		std::string why;
		ASSERT_TRUE(p.build("c", 10, 20, why)) << why;
		std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", p.ns_b,
						 testutil::tool_path("pktwatcher"), "-w", "-", "-i", p.dev_b};
		argv.insert(argv.end(), f.args.begin(), f.args.end());
		argv.push_back("ip");
		blocked_run tool, reader;
		testutil::temp_dir dir;
		ASSERT_TRUE(tool.start(argv, 0));
		ASSERT_TRUE(tool.wait_ready(30000)) << tool.err();
		ASSERT_TRUE(reader.start_reading({"/usr/bin/tcpdump", "-nn", "-r", "-"}, tool.read_end,
						 dir.path + "/lines"));
		// It names the link type once it has read the header.
		for (int i = 0; i < 1000 && reader.err().find("reading from file -") == std::string::npos; i++)
			usleep(10 * 1000);
		ASSERT_NE(reader.err().find("reading from file -"), std::string::npos) << reader.err();
		ASSERT_EQ(kill(reader.pid, SIGSTOP), 0);

		const long long before = settled_ip_receives(p.ns_b);
		ASSERT_GE(before, 0);
		netutil::bytes frame = netutil::ether(
			p.mac_b, p.mac_a, 0x0800,
			netutil::ipv4("10.79.0.1", "10.79.0.2", netutil::udp(40311, 5311)));
		// Until the full pipe holds the capture in a write (one at its
		// next flush), then a flood that stays in the ring or is lost.
		bool blocked = false;
		for (int i = 0; i < 200 && !blocked; i++) {
			ASSERT_TRUE(p.send_frame(frame, 100));
			blocked = testutil::wait_blocked_in(tool.pid, SYS_write, 50);
		}
		ASSERT_TRUE(blocked) << "never blocked writing: " << tool.err();
		ASSERT_TRUE(p.send_frame(frame, 3000));
		const long long received = settled_ip_receives(p.ns_b) - before;

		ASSERT_EQ(kill(tool.pid, SIGINT), 0);
		ASSERT_TRUE(tool.wait_exit(60000)) << "no end after the stop: " << tool.err();
		ASSERT_EQ(kill(reader.pid, SIGCONT), 0);
		ASSERT_TRUE(reader.wait_exit(60000)) << reader.err();

		const std::string err = tool.err();
		EXPECT_EQ(tool.status, 1) << err;
		EXPECT_EQ(err.find("write error"), std::string::npos) << err;
		EXPECT_EQ(reader.status, 0) << reader.err();
		EXPECT_EQ(reader.err().find("truncated"), std::string::npos) << reader.err();
		long captured = number_in(err, "([0-9]+) packets captured, [0-9]+ lost");
		long lost = number_in(err, "[0-9]+ packets captured, ([0-9]+) lost");
		long unwritten =
			number_in(err, "([0-9]+) packets? not written: stdout blocked at the stop");
		ASSERT_GE(captured, 0) << err;
		EXPECT_GT(unwritten, 0) << err;
		EXPECT_EQ(captured + lost + unwritten, received) << err;
		long lines = 0, flood = 0;
		for (const auto &l : testutil::split_lines(testutil::read_file(dir.path + "/lines"))) {
			lines++;
			flood += l.find("IP 10.79.0.1.40311 > 10.79.0.2.5311: UDP") != std::string::npos;
		}
		EXPECT_EQ(lines, captured);
		EXPECT_EQ(flood, lines);
	}
}

// tallier's report every second: the first report that finds the pipe full
// blocks; the stop ends the run and says the report was not written.
TEST_F(blocked_reader, TallierStopsAndSaysTheReportWasNotWritten)
{
	// Room for the banner only.
	const size_t prefill = 4000;
	blocked_run r;
	ASSERT_TRUE(r.start({testutil::tool_path("tallier"), "-i", "1"}, prefill));
	ASSERT_TRUE(r.wait_ready(30000)) << r.err();
	// The first report comes after a second, and blocks.
	ASSERT_TRUE(testutil::wait_blocked_in(r.pid, SYS_write, 10000))
		<< "never blocked writing: " << r.err();
	stop_within_a_second(r);
	EXPECT_EQ(number_in(r.err(), "([0-9]+) reports? not written: stdout blocked at the stop"), 1)
		<< r.err();
	EXPECT_EQ(r.written(prefill).rfind("Tracing syscalls, printing top 100...", 0), 0u);
}

} // namespace
