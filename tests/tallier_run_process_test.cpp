// tallier's rows per process and its error column as users meet them: more
// processes over a run than the table holds, names that a process chose to
// forge rows with, and calls whose large results are not errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "callmeter.h"
#include "support/cgroups.h"
#include "syscall_child.h"
#include "tallier_run.h"
#include "tally_report.h"
#include "testutil.h"

namespace {

constexpr long NR_LSEEK = 8;

// fork without the C library's work in the child, so that the child's
// calls are exactly those it makes: it returns from clone, which is counted.
pid_t bare_fork()
{
	return (pid_t)syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0);
}

int wait_status(pid_t pid)
{
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return 1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

// More processes start and end within one run than the table of processes
// holds. Each leaves it once it has ended, so a process started after all
// of them is still counted, exactly, in one window and across interval
// reports, and nothing is said to be missing. The processes are those of a
// cgroup of the test's own, so that nothing else on the machine takes room.
TEST(TallierRun, EndedProcessesLeaveRoomForLaterOnes)
{
	REQUIRE_KERNEL();
	constexpr int CHURN = CALLMETER_MAX_ENTRIES + 1000;
	constexpr long LATE_CALLS = 321, REF_CALLS = 50;
	// What each of the last two children makes besides its getppid calls:
	// its return from clone and its prctl (its exit_group never returns).
	// Both through syscall(), so that no runtime adds a call of its own.
	constexpr long OWN_CALLS = 2;
	const std::string mount = support::cgroup2_mount();
	ASSERT_FALSE(mount.empty()) << "no cgroup2 file system is mounted";
	testutil::scratch_cgroup cg;
	std::string why;
	ASSERT_TRUE(cg.make(mount, mount, "tallier-churn-" + std::to_string(getpid()), &why)) << why;
	auto work = [] {
		// vfork: no copy of the address space, which makes a churn
		// this long quick also in a sanitizer's build.
		for (int i = 0; i < CHURN; i++) {
			// Ended processes leave the table at the tool's next sweep,
			// which comes four times a second but, with interval
			// reports of thousands of rows on a loaded machine (or in
			// a sanitizer's build), only after each report. Unpaced,
			// the vforks alone could fill the table before it comes,
			// so the churn pauses every 1024 processes: the table holds
			// eight such steps. Without the sweep it still fills.
			if (i && i % 1024 == 0)
				usleep(1500 * 1000);
			pid_t pid = vfork();
			if (pid == 0)
				_exit(0);
			if (wait_status(pid))
				return 1;
		}
		// Two more of the same start, each with calls of its own: more
		// than any vforked child makes (a sanitizer's runtime adds some
		// to those), so that the rows -T leaves out of a report of all
		// of them are never these two.
		for (const char *name : {"tally_ref", "tally_late"}) {
			pid_t pid = bare_fork();
			if (pid == 0) {
				syscall(SYS_prctl, PR_SET_NAME, name, 0, 0, 0);
				long n = name[6] == 'l' ? LATE_CALLS : REF_CALLS;
				syscall(SYS_exit_group, call_n(NR_GETPPID, n) == n ? 0 : 1);
			}
			if (wait_status(pid))
				return 1;
		}
		return 0;
	};
	for (auto args : std::vector<std::vector<std::string>>{
		     {"-P", "-T", "8192", "-j", "-d", "300"},
		     {"-P", "-T", "8192", "-j", "-i", "1", "-d", "300"}}) {
		args.insert(args.end(), {"--cgroup", cg.path});
		SCOPED_TRACE(shown(args));
		syscall_child churner;
		ASSERT_TRUE(churner.start([] { prctl(PR_SET_NAME, "tally_churn"); }, work));
		ASSERT_TRUE(cg.add(churner.pid, &why)) << why;
		auto r = tally(args, churner, SIGINT, 8192);
		ASSERT_EQ(r.status, 0) << r.err;
		unsigned long long late = 0, ref = 0, churned = 0;
		for (const auto &rep : parse_json_lines(r.out))
			for (const auto &row : rep.rows) {
				if (row.label == "tally_late")
					late += row.count;
				else if (row.label == "tally_ref")
					ref += row.count;
				else if (row.label == "tally_churn")
					churned++;
			}
		EXPECT_EQ(ref, (unsigned long long)(OWN_CALLS + REF_CALLS)) << r.err;
		EXPECT_EQ(late, (unsigned long long)(OWN_CALLS + LATE_CALLS)) << r.err;
		// The ended ones were reported too, as far as the rows shown go.
		EXPECT_GE(churned, (unsigned long long)CHURN / 2);
		EXPECT_EQ(r.err.find("not counted"), std::string::npos) << r.err;
	}
}

// A process names itself: in the table its name is one cell of one row,
// escaped, whatever its bytes; the terminal never sees them.
TEST(TallierRun, ProcessNamesAreShownEscaped)
{
	REQUIRE_KERNEL();
	const struct {
		const char *what, *name, *shown;
	} cases[] = {
		{"a newline forging a row", "x\n  31337 sshd", "x\\x0a  31337 sshd"},
		{"terminal escapes", "\x1b[2K\x1b]0;pwn\x07", "\\x1b[2K\\x1b]0;pwn\\x07"},
		{"invalid UTF-8", "\xff\xfe ok \xc3", "\\xff\\xfe ok \\xc3"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		syscall_child child;
		const char *name = c.name;
		ASSERT_TRUE(child.start([name] { prctl(PR_SET_NAME, name); },
					[] { return call_n(NR_GETPPID, 50) == 50 ? 0 : 1; }));
		const pid_t pid = child.pid;
		auto r = tally(with_pid({"-P"}, pid), child);
		ASSERT_EQ(r.status, 0) << r.err;
		auto rep = one_report(r, false);
		ASSERT_EQ(rep.rows.size(), 1u) << r.out;
		EXPECT_EQ(rep.rows[0].pid, pid);
		EXPECT_EQ(rep.rows[0].label, c.shown);
		EXPECT_EQ(rep.rows[0].count, 51u);
		for (unsigned char ch : r.out)
			EXPECT_TRUE(ch == '\n' || ch == '\r' || (ch >= 0x20 && ch < 0x7f))
				<< "byte " << int(ch) << " in " << r.out;
	}
}

// An error is a return value from -4095 to -1. An lseek of /proc/PID/mem to
// an offset at or above 2^63 succeeds with that offset, which reads as a
// negative number and is not an error; a descriptor that is not open is
// one. Per call and per process alike.
TEST(TallierRun, LargeResultsAreNotErrors)
{
	REQUIRE_KERNEL();
	constexpr int FAR = 200, TOP = 100, BAD = 70;
	auto work = [] {
		int fd = open("/proc/self/mem", O_RDONLY);
		if (fd < 0)
			return 2;
		// 2^63 + 4096, and 2^64 - 4096, the last offset before the
		// error numbers.
		const unsigned long long offsets[] = {0x8000000000001000ull, 0xfffffffffffff000ull};
		for (int i = 0; i < FAR + TOP; i++) {
			long off = (long)offsets[i < FAR ? 0 : 1];
			if (syscall(NR_LSEEK, fd, off, SEEK_SET) != off)
				return 3;
		}
		for (int i = 0; i < BAD; i++)
			if (syscall(NR_LSEEK, -1, 0L, SEEK_SET) != -1)
				return 4;
		return 0;
	};
	for (const auto &args : std::vector<std::vector<std::string>>{
		     {"-e"}, {"-e", "-j"}, {"-e", "-P"}, {"-e", "-P", "-j"}}) {
		SCOPED_TRACE(shown(args));
		syscall_child child;
		ASSERT_TRUE(child.start(nullptr, work));
		const pid_t pid = child.pid;
		auto r = tally(with_pid(args, pid), child);
		ASSERT_EQ(r.status, 0) << r.err;
		auto rep = one_report(r, has_arg(args, "-j"));
		const tally_row *row = has_arg(args, "-P") ? find_pid(rep, pid) : find_row(rep, "lseek");
		ASSERT_NE(row, nullptr) << r.out;
		// With -P also the read that let it go and the open.
		EXPECT_EQ(row->count, FAR + TOP + BAD + (has_arg(args, "-P") ? 2u : 0u));
		EXPECT_EQ(row->errors, (unsigned long long)BAD);
	}
}
