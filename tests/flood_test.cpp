// The tools under sustained load in worlds of their own. pktwatcher watches
// one end of a veth pair while several threads send datagrams into it at full
// speed: it must keep running with a steady resident size, account for every
// IPv4 packet the interface received (printed or reported lost, exactly), and
// stop on SIGINT with status 0, also when its output is not read for part of
// the time. tallier counts a workload of 64 threads exactly.
//
// The soak lasts 30 s in CI; elsewhere CALLMETER_SOAK_SECONDS sets it
// (default 5).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netutil.h"
#include "pktwatcher_runner.h"
#include "syscall_child.h"
#include "testutil.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char *const START = support::PKTWATCHER_START;
const char *const LEAN_START = support::PKTWATCHER_LEAN_START;

// pktwatcher's modes: the default probe with its perf rings, and the lean
// probe's ring buffer as text and as JSON Lines.
struct mode {
	const char *name;
	std::vector<std::string> args;
	const char *start; // the start line on stdout, or null (JSON: on stderr)
	bool lean;         // lost records counted by the probe, summed up at exit
};
void PrintTo(const mode &m, std::ostream *os)
{
	*os << m.name;
}

const mode MODES[] = {
	{"default", {}, START, false},
	{"quiet", {"-q"}, LEAN_START, true},
	{"json", {"-j"}, nullptr, true},
};
const int SENDERS = 4;
const uint16_t FLOOD_SPORT = 5000, MARK_SPORT = 7000, FLOOD_DPORT = 5500, MARK_DPORT = 6000;

int soak_seconds()
{
	if (testutil::in_ci())
		return 30;
	const char *s = getenv("CALLMETER_SOAK_SECONDS");
	int n = s ? atoi(s) : 0;
	return n > 0 ? std::min(n, 120) : 5;
}

long rss_kib(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(in, line))
		if (line.rfind("VmRSS:", 0) == 0)
			return std::stol(line.substr(6));
	return -1;
}

// Whether the process is blocked in its wait, as the tool is between
// looks at its rings (and only once it has started).
bool waits_on_its_rings(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
	long nr = -1;
	in >> nr;
	// The tool waits in poll(2) on its rings and its link notifications
	// together; the epoll calls are libbpf's own wait.
	return nr == SYS_poll || nr == SYS_ppoll || nr == SYS_epoll_wait || nr == SYS_epoll_pwait ||
	       nr == SYS_epoll_pwait2;
}

// Whether it stays in that wait for a while: all its rings are empty.
bool idle(pid_t pid)
{
	for (int tries = 0; tries < 500; tries++) {
		int seen = 0;
		while (seen < 10 && waits_on_its_rings(pid)) {
			seen++;
			std::this_thread::sleep_for(milliseconds(20));
		}
		if (seen == 10)
			return true;
		std::this_thread::sleep_for(milliseconds(20));
	}
	return false;
}

using testutil::allowed_cpus;
using testutil::pin_to_cpu;

// The tool with stdout on a pipe that a thread of the test reads (or, while
// stalled, does not read) and stderr in a file.
struct watched_tool {
	support::child proc; // stdout on a pipe, read by reader alone
	pid_t pid = -1;
	std::thread reader;
	std::atomic<bool> stalled{false}, started{false};
	const char *start_line = START;
	bool json = false;
	std::atomic<long long> records{0}, other_lines{0};
	std::mutex mu;
	std::set<int> marks; // destination ports of the marks printed
	std::string first_other;

	bool start(const std::vector<std::string> &argv, const mode &m)
	{
		start_line = m.start;
		json = m.start == nullptr;
		started = json;
		if (!support::spawn(proc, argv))
			return false;
		pid = proc.pid;
		// The reader blocks in read: a stalled reader is the point.
		fcntl(proc.fd, F_SETFL, fcntl(proc.fd, F_GETFL) & ~O_NONBLOCK);
		reader = std::thread([this] { read_all(); });
		return true;
	}

	std::string err() const { return proc.err(); }

	void line(const char *s, size_t n)
	{
		if (!started) {
			if (std::string(s, n) == start_line)
				started = true;
			return;
		}
		if (json) {
			json_line(std::string(s, n));
			return;
		}
		// "10.77.0.1:SPORT > 10.77.0.2:DPORT > IP UDP"
		static const char src[] = "10.77.0.1:", dst[] = " > 10.77.0.2:", tail[] = " > IP UDP";
		unsigned sport = 0, dport = 0;
		const char *p = s, *end = s + n;
		auto lit = [&](const char *t, size_t len) {
			if ((size_t)(end - p) < len || memcmp(p, t, len) != 0)
				return false;
			p += len;
			return true;
		};
		auto num = [&](unsigned &v) {
			const char *q = p;
			while (p < end && *p >= '0' && *p <= '9')
				v = v * 10 + (*p++ - '0');
			return p > q;
		};
		if (lit(src, sizeof(src) - 1) && num(sport) && lit(dst, sizeof(dst) - 1) && num(dport) &&
		    lit(tail, sizeof(tail) - 1) && p == end &&
		    ((sport >= FLOOD_SPORT && sport < FLOOD_SPORT + SENDERS && dport == FLOOD_DPORT) ||
		     (sport == MARK_SPORT && dport >= MARK_DPORT))) {
			record(sport, dport);
			return;
		}
		other(s, n);
	}

	// A packet line of the flood or one of its marks.
	void record(unsigned sport, unsigned dport)
	{
		records++;
		if (sport == MARK_SPORT) {
			std::lock_guard<std::mutex> g(mu);
			marks.insert(dport - MARK_DPORT);
		}
	}

	// Any other line: counted, the first one kept to show.
	void other(const char *s, size_t n)
	{
		if (other_lines++ == 0) {
			std::lock_guard<std::mutex> g(mu);
			first_other.assign(s, n);
		}
	}

	// {"if":"IF","src":"10.77.0.1","sport":N,"dst":"10.77.0.2","dport":N,...}
	void json_line(const std::string &l)
	{
		unsigned sport = 0, dport = 0;
		size_t a = l.find("\"sport\":"), b = l.find("\"dport\":");
		if (l.size() > 2 && l.front() == '{' && l.back() == '}' && a != std::string::npos &&
		    b != std::string::npos && l.find("\"src\":\"10.77.0.1\"") != std::string::npos &&
		    l.find("\"proto\":\"udp\"") != std::string::npos) {
			sport = (unsigned)atoi(l.c_str() + a + 8);
			dport = (unsigned)atoi(l.c_str() + b + 8);
			record(sport, dport);
			return;
		}
		other(l.data(), l.size());
	}

	void read_all()
	{
		std::vector<char> buf(1 << 16);
		std::string partial;
		for (;;) {
			while (stalled)
				std::this_thread::sleep_for(milliseconds(10));
			ssize_t n = read(proc.fd, buf.data(), buf.size());
			if (n <= 0)
				break;
			const char *s = buf.data(), *end = s + n;
			while (s < end) {
				const char *nl = (const char *)memchr(s, '\n', end - s);
				if (!nl) {
					partial.append(s, end);
					break;
				}
				if (!partial.empty()) {
					partial.append(s, nl);
					line(partial.data(), partial.size());
					partial.clear();
				} else {
					line(s, nl - s);
				}
				s = nl + 1;
			}
		}
	}

	bool has_mark(int cpu)
	{
		std::lock_guard<std::mutex> g(mu);
		return marks.count(cpu) != 0;
	}

	// Exit status after SIGINT, or -1 when it had to be killed. The reader
	// keeps the pipe to itself: the wait only reaps.
	int interrupt(int timeout_ms)
	{
		proc.sigint();
		auto until = clock_type::now() + milliseconds(timeout_ms);
		while (!proc.exited() && clock_type::now() < until)
			std::this_thread::sleep_for(milliseconds(20));
		if (!proc.done)
			proc.kill_now();
		stalled = false;
		if (reader.joinable())
			reader.join();
		return proc.status >= 0 && proc.status < 128 ? proc.status : -1;
	}

	~watched_tool()
	{
		stalled = false;
		proc.kill_now();
		if (reader.joinable())
			reader.join();
	}
};

// What the tool said on stderr, through the parser the run tests use.
using pwrun::lost_counts;
using pwrun::lost_reported;

struct flood_figures {
	long long sent = 0, received = 0, printed = 0, lost = 0;
	long rss_start = 0, rss_end = 0, rss_max = 0;
};

// The CPUs a flood may use. The suite runs two floods at a time, each told
// its share of the machine by CALLMETER_CPU_SHARE ("K/N": the K-th of N equal
// parts of the allowed CPUs), so that their senders never compete for a CPU.
// A part too small for the senders and the tool gives way to all CPUs: on
// such a machine the suite runs one flood at a time.
std::vector<int> flood_cpus()
{
	const std::vector<int> all = allowed_cpus();
	const char *s = getenv("CALLMETER_CPU_SHARE");
	unsigned k = 0, n = 0;
	if (!s || sscanf(s, "%u/%u", &k, &n) != 2 || n == 0 || k >= n ||
	    all.size() < size_t(n) * (SENDERS + 1))
		return all;
	return std::vector<int>(all.begin() + all.size() * k / n, all.begin() + all.size() * (k + 1) / n);
}

// Confines the calling thread, and so the tool it starts, to a set of CPUs
// for the guard's lifetime.
struct confined_to {
	cpu_set_t saved;
	bool ok = false;
	explicit confined_to(const std::vector<int> &cpus)
	{
		cpu_set_t set;
		CPU_ZERO(&set);
		for (int c : cpus)
			CPU_SET(c, &set);
		ok = sched_getaffinity(0, sizeof(saved), &saved) == 0 &&
		     sched_setaffinity(0, sizeof(set), &set) == 0;
	}
	~confined_to()
	{
		if (ok)
			sched_setaffinity(0, sizeof(saved), &saved);
	}
};

// The CPU of sender i: past the first CPU (left to the tool) when there
// are more CPUs than senders; on fewer, every CPU floods, so that each of
// the rings is filled and read under load, two CPUs as well.
int sender_cpu(const std::vector<int> &cpus, int i)
{
	if (cpus.size() > size_t(SENDERS))
		return cpus[1 + i % (cpus.size() - 1)];
	return cpus[i % cpus.size()];
}

class pktwatcher_flood : public netutil::world_test {
protected:
	testutil::temp_dir dir;
	std::vector<int> receivers;

	void SetUp() override
	{
		netutil::world_test::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		// Sockets in B for every port used, never read: no port-unreachable
		// replies (and their ARP) come back onto the watched interface.
		netutil::in_netns in_b(w.ns_b);
		ASSERT_TRUE(in_b.ok);
		std::vector<uint16_t> ports = {FLOOD_DPORT};
		for (int c : allowed_cpus())
			ports.push_back(MARK_DPORT + c);
		for (uint16_t port : ports) {
			int sk = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
			ASSERT_GE(sk, 0);
			receivers.push_back(sk);
			sockaddr_in a = {};
			a.sin_family = AF_INET;
			a.sin_port = htons(port);
			inet_pton(AF_INET, w.addr_b, &a.sin_addr);
			ASSERT_EQ(bind(sk, (sockaddr *)&a, sizeof(a)), 0) << strerror(errno);
		}
	}

	void TearDown() override
	{
		for (int sk : receivers)
			close(sk);
	}

	long long received_in_b() { return netutil::ip_in_receives(w.ns_b); }

	// Full-speed senders from A for the soak; the output is not read in
	// the middle third when stall is set.
	void run(const mode &m, bool stall, flood_figures &f)
	{
		std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", w.ns_b,
						 testutil::tool_path("pktwatcher"), "-i", w.veth_b};
#ifdef __SANITIZE_ADDRESS__
		// AddressSanitizer keeps freed blocks aside to catch late uses,
		// 256 MiB of them by default: a bounded part of the resident size
		// that the JSON form, which allocates per record, would fill.
		argv.insert(argv.begin(), {"/usr/bin/env", "ASAN_OPTIONS=quarantine_size_mb=16"});
#endif
		argv.insert(argv.end(), m.args.begin(), m.args.end());
		const std::vector<int> cpus = flood_cpus();
		ASSERT_FALSE(cpus.empty());
		confined_to share(cpus);
		ASSERT_TRUE(share.ok) << strerror(errno);
		watched_tool tool;
		ASSERT_TRUE(tool.start(argv, m));
		// Its start line waits in the output buffer of the pipe; the tool
		// is ready once it waits on its rings.
		bool waiting = false;
		for (int i = 0; i < 300 && !(waiting = waits_on_its_rings(tool.pid)); i++)
			std::this_thread::sleep_for(milliseconds(100));
		ASSERT_TRUE(waiting) << tool.err();
		const long long before = received_in_b();
		ASSERT_GE(before, 0);
		f.rss_start = f.rss_max = rss_kib(tool.pid);

		const int seconds = soak_seconds();
		std::atomic<bool> stop{false};
		std::atomic<long long> sent{0};
		std::vector<std::thread> senders;
		for (int i = 0; i < SENDERS; i++)
			senders.emplace_back([&, i] {
				pin_to_cpu(sender_cpu(cpus, i));
				netutil::in_netns in_a(w.ns_a);
				int sk = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
				if (!in_a.ok || sk < 0)
					return;
				sockaddr_in from = {}, to = {};
				from.sin_family = to.sin_family = AF_INET;
				from.sin_port = htons(FLOOD_SPORT + i);
				to.sin_port = htons(FLOOD_DPORT);
				inet_pton(AF_INET, w.addr_a, &from.sin_addr);
				inet_pton(AF_INET, w.addr_b, &to.sin_addr);
				if (bind(sk, (sockaddr *)&from, sizeof(from)) == 0 &&
				    connect(sk, (sockaddr *)&to, sizeof(to)) == 0) {
					const char payload[16] = "flood";
					// Bounded in count as well as in time.
					for (long long n = 0; n < 200000000 && !stop; n++)
						if (send(sk, payload, sizeof(payload), 0) == sizeof(payload))
							sent++;
				}
				close(sk);
			});

		const auto begin = clock_type::now();
		const auto end = begin + std::chrono::seconds(seconds);
		while (clock_type::now() < end) {
			auto elapsed = clock_type::now() - begin;
			tool.stalled = stall && elapsed > std::chrono::seconds(seconds) / 3 &&
				       elapsed < std::chrono::seconds(seconds) * 2 / 3;
			f.rss_max = std::max(f.rss_max, rss_kib(tool.pid));
			std::this_thread::sleep_for(milliseconds(100));
		}
		tool.stalled = false;
		stop = true;
		for (auto &t : senders)
			t.join();
		f.sent = sent;

		// A CPU's report of lost records is written into its ring with the
		// next record that fits. Once the tool has emptied its rings, one
		// mark from every CPU brings every report out; the marks show when
		// the tool flushes its output at exit.
		EXPECT_TRUE(idle(tool.pid)) << "the tool did not catch up";
		for (int cpu : cpus)
			std::thread([&] {
				pin_to_cpu(cpu);
				w.send_udp(MARK_SPORT, MARK_DPORT + cpu, netutil::bytes(16, 'm'));
			}).join();
		EXPECT_TRUE(idle(tool.pid)) << "the tool did not catch up";
		f.rss_end = rss_kib(tool.pid);
		f.rss_max = std::max(f.rss_max, f.rss_end);
		EXPECT_EQ(tool.interrupt(10000), 0) << tool.err();

		for (int cpu : cpus)
			EXPECT_TRUE(tool.has_mark(cpu)) << "no mark printed from CPU " << cpu;
		f.received = received_in_b() - before;
		EXPECT_TRUE(tool.started) << "no start line";
		f.printed = tool.records;
		lost_counts lost = lost_reported(tool.err(), LEAN_START);
		EXPECT_EQ(lost.odd, "") << "unexpected message on stderr";
		f.lost = lost.in_lines;
		if (m.lean) {
			EXPECT_EQ(lost.captured, f.printed) << "the summary counts other lines";
			EXPECT_EQ(lost.in_summary, lost.in_lines) << "the summary and the reports differ";
		} else {
			EXPECT_EQ(lost.captured, -1) << "a summary from the default mode";
		}
		EXPECT_EQ(tool.other_lines, 0) << "first unexpected line: " << tool.first_other;
	}

	void check(const mode &m, const flood_figures &f, bool stall)
	{
		printf("flood, %s mode%s: %lld sent, %lld received, %lld printed, %lld lost; "
		       "RSS %ld KiB at start, %ld at end, %ld at most\n",
		       m.name, stall ? " (stalled output)" : "", f.sent, f.received, f.printed, f.lost,
		       f.rss_start, f.rss_end, f.rss_max);
		EXPECT_GT(f.received, 0);
		EXPECT_EQ(f.printed + f.lost, f.received)
			<< f.printed << " printed, " << f.lost << " lost";
		// Its rings (64 pages per CPU, or one ring buffer) fill as they are
		// first used; beyond that the tool must not grow.
		const long rings_kib = m.lean ? 4096 : 64 * 4 * (long)sysconf(_SC_NPROCESSORS_CONF);
#ifdef __SANITIZE_ADDRESS__
		const long aside_kib = 48 * 1024; // the freed blocks kept aside, with their shadow
#else
		const long aside_kib = 0;
#endif
		EXPECT_LE(f.rss_max - f.rss_start, rings_kib + aside_kib + 4096);
		if (stall)
			EXPECT_GT(f.lost, 0) << "the rings should have overflowed while nobody read";
	}
};

class pktwatcher_flood_in : public pktwatcher_flood,
			    public ::testing::WithParamInterface<mode> {};

TEST_P(pktwatcher_flood_in, EveryPacketPrintedOrCountedLost)
{
	flood_figures f;
	run(GetParam(), false, f);
	if (HasFatalFailure())
		return;
	check(GetParam(), f, false);
}

TEST_P(pktwatcher_flood_in, StalledOutputIsCoveredByTheLostCount)
{
	flood_figures f;
	run(GetParam(), true, f);
	if (HasFatalFailure())
		return;
	check(GetParam(), f, true);
}

INSTANTIATE_TEST_SUITE_P(modes, pktwatcher_flood_in, ::testing::ValuesIn(MODES),
			 [](const ::testing::TestParamInfo<mode> &i) {
				 return std::string(i.param.name);
			 });

// 64 threads of one process make an unassigned system call a known number of
// times each within tallier's window; the report's count for that number
// is their total, exactly.
class tallier_flood : public ::testing::TestWithParam<const char *> {};

TEST_P(tallier_flood, SixtyFourThreadsCountedExactly)
{
	REQUIRE_KERNEL();
	constexpr long NR = 777; // unassigned on x86-64: ENOSYS, yet a real exit
	constexpr int THREADS = 64;
	constexpr long CALLS = 20000;
	syscall_child child;
	ASSERT_TRUE(child.start(nullptr, [] {
		std::atomic<long> done{0};
		std::vector<std::thread> threads;
		for (int i = 0; i < THREADS; i++)
			threads.emplace_back([&] { done += call_n(NR, CALLS); });
		for (auto &t : threads)
			t.join();
		return done == THREADS * CALLS ? 0 : 1;
	}));
	std::vector<std::string> argv = {testutil::tool_path("tallier"), "-p",
					 std::to_string(child.pid)};
	if (*GetParam())
		argv.push_back(GetParam());
	testutil::pty_child tool;
	ASSERT_TRUE(testutil::start_pty(tool, argv, {"PATH=/nonexistent", "LC_ALL=C"}));
	ASSERT_TRUE(tool.wait_for(support::tally_banner(), 20000))
		<< tool.err();
	const auto go = clock_type::now();
	child.go();
	ASSERT_EQ(child.wait(), 0);
	const double took = std::chrono::duration<double>(clock_type::now() - go).count();
	ASSERT_LT(took, 8.0) << "the workload must end inside the 10 s window";
	ASSERT_EQ(tool.finish(30000), 0) << tool.err();

	unsigned long long counted = 0;
	const std::string row = "[unknown: " + std::to_string(NR) + "]";
	for (const auto &l : testutil::split_lines(tool.out))
		if (l.rfind(row, 0) == 0)
			counted = std::stoull(l.substr(22));
	printf("tallier %s: %d threads x %ld calls in %.2f s, counted %llu\n", GetParam(), THREADS,
	       CALLS, took, counted);
	EXPECT_EQ(counted, (unsigned long long)THREADS * CALLS) << tool.out;
}

INSTANTIATE_TEST_SUITE_P(probes, tallier_flood, ::testing::Values("", "-q"),
			 [](const ::testing::TestParamInfo<const char *> &i) {
				 return std::string(*i.param ? "quiet" : "default");
			 });

} // namespace
