// tallier's probes loaded as the tool loads them, each test run against both
// the default probe (hash maps "data" and "data32") and the lean one (per-CPU
// array "counts" and hash map "overflow"): each starts a child of its own,
// points the filters at it, lets it make known system calls and then looks at
// what the probe counted.
#include "tallier_probe.h"

#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

class TallierProbeModes : public testing::TestWithParam<const probe_ops_t *> {};

} // namespace

INSTANTIATE_TEST_SUITE_P(Probe, TallierProbeModes,
			 testing::Values(&default_probe, &lean_probe), probe_name);

TEST_P(TallierProbeModes, CountsEveryThreadOfTheProcessUnderTheLeadersName)
{
	REQUIRE_KERNEL();
	syscall_child child;
	ASSERT_TRUE(child.start([] { set_name("tally-leader"); }, [] {
		call_n(NR_A, 1000);
		std::vector<std::thread> workers;
		for (int i = 0; i < 4; i++)
			workers.emplace_back([] {
				pthread_setname_np(pthread_self(), "tally-worker");
				call_n(NR_B, 250);
			});
		for (auto &w : workers)
			w.join();
		return 0;
	}));
	loaded_probe probe(GetParam());
	ASSERT_TRUE(probe.count(child, only(child.pid)));

	auto r = probe.rows();
	EXPECT_TRUE(counted(r, k64(NR_A), 1000));
	// Only the workers make NR_B, yet the leader's name is recorded.
	EXPECT_TRUE(counted(r, k64(NR_B), 1000));
	for (const auto &[key, val] : r) {
		EXPECT_EQ(key.first, __u32(CALLMETER_ABI_64)) << "number " << key.second;
		if (probe.names_per_number())
			EXPECT_EQ(val.comm, "tally-leader") << "number " << key.second;
		EXPECT_EQ(val.total_ns, 0u) << "number " << key.second;
		EXPECT_EQ(val.errors, 0u) << "number " << key.second;
	}
}

// Threads pinned to different CPUs count into different per-CPU slots (lean
// probe) or into one shared entry (default probe); either way the sum is
// exact.
TEST_P(TallierProbeModes, SumsCallsMadeOnDifferentCpus)
{
	REQUIRE_KERNEL();
	std::vector<int> cpus = testutil::allowed_cpus();
	SKIP_OR_FAIL_UNLESS(cpus.size() < 2 ? "needs two CPUs to pin threads to" : "");
	cpus.resize(std::min<size_t>(cpus.size(), 4));
	constexpr long per_thread = 700;

	syscall_child child;
	ASSERT_TRUE(child.start(nullptr, [cpus] {
		std::vector<std::thread> workers;
		std::vector<int> ok(cpus.size(), 0);
		for (size_t i = 0; i < cpus.size(); i++)
			workers.emplace_back([&, i] {
				if (!testutil::pin_to_cpu(cpus[i]))
					return;
				ok[i] = sched_getcpu() == cpus[i] &&
					call_n(NR_C, per_thread) == per_thread &&
					sched_getcpu() == cpus[i];
			});
		for (auto &w : workers)
			w.join();
		for (int v : ok)
			if (!v)
				return 1;
		return 0;
	}));
	loaded_probe probe(GetParam());
	ASSERT_TRUE(probe.count(child, only(child.pid)));

	auto r = probe.rows();
	EXPECT_TRUE(counted(r, k64(NR_C), __u64(per_thread * cpus.size())));
	if (GetParam() == &lean_probe) {
		auto per_cpu = probe.slot_per_cpu(CALLMETER_ABI_64 * CALLMETER_NR_BOUND + NR_C);
		ASSERT_FALSE(per_cpu.empty());
		for (size_t c = 0; c < per_cpu.size(); c++) {
			bool pinned = std::find(cpus.begin(), cpus.end(), int(c)) != cpus.end();
			EXPECT_EQ(per_cpu[c].count, pinned ? __u64(per_thread) : 0u) << "CPU " << c;
		}
	}
}

TEST_P(TallierProbeModes, InvalidNumberIsNeverCountedButItsNeighbourIs)
{
	REQUIRE_KERNEL();
	syscall_child child;
	// The kernel takes the low 32 bits as a signed number: 0xFFFFFFFF
	// arrives as -1 and 0xFFFFFFFE as -2, whose key is 4294967294.
	ASSERT_TRUE(child.start(nullptr, [] {
		call_n(-1, 100);
		call_n(0xFFFFFFFFL, 100);
		call_n(0xFFFFFFFFFFFFFFFEL, 30);
		call_n(0xFFFFFFFEL, 20);
		return 0;
	}));
	loaded_probe probe(GetParam());
	ASSERT_TRUE(probe.count(child, only(child.pid)));

	auto r = probe.rows();
	EXPECT_EQ(r.count(k64(0xFFFFFFFFu)), 0u);
	EXPECT_TRUE(counted(r, k64(0xFFFFFFFEu), 50u));
	EXPECT_EQ(probe.not_counted(), 0u);
}

TEST_P(TallierProbeModes, NamespaceFilterCountsOnlyTheTasksOfThatNamespace)
{
	REQUIRE_KERNEL();
	REQUIRE_COMPAT_CALLS();
	syscall_child child;
	// The child is the first process of a namespace of its own, and its
	// only task. Its 32-bit calls are filtered like its 64-bit ones.
	child.new_pid_namespace = true;
	ASSERT_TRUE(child.start([] { set_name("tally-ns"); },
				[] { return call_n(NR_C, 777) == 777 ? make_mixed_calls(55, 0) : 1; }));
	unsigned long ns = pid_ns_for_children_inum(child.pid);
	ASSERT_NE(ns, 0u);
	ASSERT_NE(ns, pid_ns_for_children_inum(getpid()));
	// Another process outside the namespace makes the same calls.
	syscall_child other;
	ASSERT_TRUE(other.start(nullptr, [] {
		return call_n(NR_C, 100) == 100 ? make_mixed_calls(10, 0) : 1;
	}));

	loaded_probe probe(GetParam());
	probe_opts_t o = {};
	o.targetnamespace = ns;
	ASSERT_TRUE(probe.count_beside(child, other, o));

	auto r = probe.rows();
	EXPECT_TRUE(counted(r, k64(NR_C), 777u));
	EXPECT_TRUE(counted(r, k32(COMPAT_NR_GETPID), 55u));
	if (probe.names_per_number())
		for (const auto &[key, val] : r)
			EXPECT_EQ(val.comm, "tally-ns") << "number " << key.second;
}

// A namespace is every task that lives in it or in a namespace nested inside
// it, whatever namespace the task has chosen for its future children: a
// process that unshares a user and a PID namespace stays counted, and so does
// one in a nested namespace. A process outside makes the same calls.
TEST_P(TallierProbeModes, NamespaceFilterCountsTheNamespaceAndThoseNestedInIt)
{
	REQUIRE_KERNEL();
	syscall_child container, outside;
	container.new_pid_namespace = true;
	ASSERT_TRUE(container.start(nullptr, [] {
		auto in_child = [](const std::function<int()> &f) {
			pid_t pid = fork();
			if (pid == 0)
				_exit(f());
			int status = 1;
			return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)
				       ? WEXITSTATUS(status)
				       : 1;
		};
		int unshared = in_child([] {
			if (unshare(CLONE_NEWUSER | CLONE_NEWPID))
				return 2;
			return call_n(NR_A, 300) == 300 ? 0 : 1;
		});
		int nested = in_child([&] {
			if (unshare(CLONE_NEWPID))
				return 3;
			return in_child([] { return call_n(NR_B, 400) == 400 ? 0 : 1; });
		});
		return unshared || nested || call_n(NR_C, 50) != 50;
	}));
	ASSERT_TRUE(outside.start(nullptr, [] {
		return call_n(NR_A, 100) + call_n(NR_B, 100) + call_n(NR_C, 100) == 300 ? 0 : 1;
	}));
	unsigned long ns = pid_ns_inum(container.pid);
	ASSERT_NE(ns, 0u);
	ASSERT_NE(ns, pid_ns_inum(getpid()));

	loaded_probe probe(GetParam());
	probe_opts_t o = {};
	o.targetnamespace = ns;
	ASSERT_TRUE(probe.count_beside(container, outside, o));

	auto r = probe.rows();
	const struct {
		const char *who;
		long nr;
		__u64 calls;
	} cases[] = {
		{"unshared a user and a PID namespace", NR_A, 300},
		{"lives in a nested namespace", NR_B, 400},
		{"the namespace's first process", NR_C, 50},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.who);
		EXPECT_TRUE(counted(r, k64(c.nr), c.calls));
	}
}

// A process that has just unshared a PID namespace still lives in the one it
// came from, yet its new children go into the target: it is counted, as is
// the first process of the new namespace. A process outside makes the same
// calls.
TEST_P(TallierProbeModes, NamespaceFilterCountsTheProcessThatJustUnsharedIt)
{
	REQUIRE_KERNEL();
	syscall_child unshared, outside;
	first_in_namespace first;
	ASSERT_TRUE(unshared.start([&first] {
		if (!start_first_in_new_namespace(first, [] { return call_n(NR_B, 400) == 400 ? 0 : 1; }))
			perror("unshare");
	}, [&first] { return call_n(NR_A, 300) == 300 && first_in_namespace_go(first) ? 0 : 1; }));
	ASSERT_TRUE(outside.start(nullptr, [] {
		return call_n(NR_A, 100) + call_n(NR_B, 100) == 200 ? 0 : 1;
	}));
	unsigned long ns = pid_ns_for_children_inum(unshared.pid);
	ASSERT_NE(ns, 0u);
	ASSERT_NE(ns, pid_ns_inum(unshared.pid)) << "the child did not unshare";

	loaded_probe probe(GetParam());
	probe_opts_t o = {};
	o.targetnamespace = ns;
	ASSERT_TRUE(probe.count_beside(unshared, outside, o));

	auto r = probe.rows();
	EXPECT_TRUE(counted(r, k64(NR_A), 300u)) << "the process that unshared it";
	EXPECT_TRUE(counted(r, k64(NR_B), 400u)) << "the first process in it";
}

TEST_P(TallierProbeModes, NamespaceAboveEveryInodeCountsNothing)
{
	REQUIRE_KERNEL();
	syscall_child child;
	ASSERT_TRUE(child.start(nullptr, [] { return call_n(NR_A, 100) == 100 ? 0 : 1; }));
	loaded_probe probe(GetParam());
	probe_opts_t o = {};
	o.targetnamespace = 4294967296ull;
	ASSERT_TRUE(probe.count(child, o));
	// Calls of another process too: the probe runs in each exit before
	// the call returns, so no wait is needed to know it saw them.
	ASSERT_EQ(call_n(NR_A, 500), 500);

	EXPECT_TRUE(probe.rows().empty());
}

// int $0x80 getpid is number 20 like the 64-bit writev: each is counted under
// its own ABI, and the process filter holds for 32-bit calls as well.
TEST_P(TallierProbeModes, CountsThirtyTwoBitCallsUnderKeysOfTheirOwn)
{
	REQUIRE_KERNEL();
	REQUIRE_COMPAT_CALLS();
	syscall_child child, other;
	ASSERT_TRUE(child.start(nullptr, [] {
		// The invalid number and its neighbour, as 32-bit calls.
		for (int i = 0; i < 15; i++)
			if (compat_call(0xFFFFFFFFL) != -ENOSYS || compat_call(0xFFFFFFFEL) != -ENOSYS)
				return 1;
		return make_mixed_calls(1000, 300);
	}));
	ASSERT_TRUE(other.start(nullptr, [] { return make_mixed_calls(70, 70); }));
	loaded_probe probe(GetParam());
	probe_opts_t o = only(child.pid);
	ASSERT_TRUE(probe.count_beside(child, other, o));

	auto r = probe.rows();
	EXPECT_TRUE(counted(r, k32(COMPAT_NR_GETPID), 1000u));
	EXPECT_TRUE(counted(r, k64(COMPAT_NR_GETPID), 300u));
	EXPECT_TRUE(counted(r, k32(0xFFFFFFFEu), 15u));
	// Every other exit of the child (the read that let it go) is 64-bit.
	for (const auto &[key, val] : r)
		if (key.first == CALLMETER_ABI_32)
			EXPECT_TRUE(key.second == __u32(COMPAT_NR_GETPID) || key.second == 0xFFFFFFFEu)
				<< "32-bit number " << key.second;
}

// The tool's own process is never counted, even when every filter selects it.
TEST_P(TallierProbeModes, LeavesTheToolsOwnProcessOut)
{
	REQUIRE_KERNEL();
	// The child stands for the tool; its grandchild, in the same namespace,
	// for a process that is counted.
	syscall_child child;
	child.new_pid_namespace = true;
	ASSERT_TRUE(child.start(nullptr, [] {
		pid_t worker = fork();
		if (worker == 0)
			_exit(call_n(NR_B, 400) == 400 ? 0 : 1);
		call_n(NR_A, 300);
		int status = 1;
		waitpid(worker, &status, 0);
		return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
	}));
	unsigned long ns = pid_ns_for_children_inum(child.pid);
	ASSERT_NE(ns, 0u);

	loaded_probe probe(GetParam());
	probe_opts_t o = {};
	o.targetnamespace = ns;
	o.self_pid = child.pid;
	ASSERT_TRUE(probe.count(child, o));

	auto r = probe.rows();
	EXPECT_EQ(r.count(k64(NR_A)), 0u) << "the own process was counted";
	EXPECT_TRUE(counted(r, k64(NR_B), 400u));
}

// Once the hash map is full, every exit with a number it does not hold yet is
// not counted, but known: counted + not counted = every exit of the child.
TEST_P(TallierProbeModes, CountsTheExitsThatFoundTheMapFull)
{
	REQUIRE_KERNEL();
	constexpr long fill = CALLMETER_MAX_ENTRIES + 100, late = 5, late_calls = 300;
	constexpr long first = 1000000; // above the lean probe's bound as well
	syscall_child child;
	ASSERT_TRUE(child.start(nullptr, [] {
		for (long nr = first; nr < first + fill; nr++)
			syscall(nr);
		for (long nr = first + fill; nr < first + fill + late; nr++)
			call_n(nr, late_calls);
		return 0;
	}));
	ASSERT_TRUE(wait_blocked_in(child.pid, SYS_read));
	loaded_probe probe(GetParam());
	ASSERT_TRUE(probe.count(child, only(child.pid)));

	// The child's exits: the read that let it go, then its own calls.
	const __u64 exits = 1 + fill + late * late_calls;
	auto r = probe.rows();
	__u64 counted = 0;
	for (const auto &[key, val] : r)
		counted += val.count;
	EXPECT_EQ(probe.wide_keys(), size_t(CALLMETER_MAX_ENTRIES));
	EXPECT_GE(counted, __u64(CALLMETER_MAX_ENTRIES));
	EXPECT_EQ(probe.not_counted(), exits - counted);
	for (long nr = first + fill; nr < first + fill + late; nr++)
		EXPECT_EQ(r.count(k64(nr)), 0u) << "number " << nr;
}

// The drain that ends a single window of either probe gives every counter
// exactly, and the report keeps the 100 highest counts.
TEST_P(TallierProbeModes, DrainGivesEveryCounterAndTheReportTheTopHundred)
{
	REQUIRE_KERNEL();
	REQUIRE_COMPAT_CALLS();
	constexpr long first = 700, numbers = 150; // unassigned, below the array bound
	constexpr long wide = 5000000;		     // above it
	syscall_child child;
	ASSERT_TRUE(child.start(nullptr, [] {
		for (long i = 0; i < numbers; i++)
			call_n(first + i, i + 1);
		call_n(wide, 7);
		for (int i = 0; i < 3; i++)
			if (compat_call(COMPAT_NR_GETPID) <= 0)
				return 1;
		return 0;
	}));
	loaded_probe probe(GetParam());
	ASSERT_TRUE(probe.count(child, only(child.pid)));

	std::vector<row_t> rows;
	ASSERT_TRUE(probe.p.ops->drain(&probe.p, rows));
	std::map<abi_nr, __u64> got;
	for (const row_t &r : rows) {
		EXPECT_EQ(got.count({r.abi, r.id}), 0u) << "two rows for " << r.abi << "/" << r.id;
		got[{r.abi, r.id}] = r.count;
	}
	for (long i = 0; i < numbers; i++)
		EXPECT_EQ(got[k64(first + i)], __u64(i + 1)) << "number " << first + i;
	EXPECT_EQ(got[k64(wide)], 7u);
	EXPECT_EQ(got[k32(COMPAT_NR_GETPID)], 3u);

	// The report: time stamp, header, the 100 highest counts, empty line.
	sort_rows(rows);
	char *text = nullptr;
	size_t size = 0;
	FILE *out = open_memstream(&text, &size);
	ASSERT_NE(out, nullptr);
	report_opts_t ropts = {};
	ropts.top = REPORT_MAX_ROWS;
	print_report(out, ropts, rows, report_time_t{time(nullptr), 1.0});
	fclose(out);
	auto lines = testutil::split_lines(std::string(text, size));
	free(text);
	ASSERT_EQ(lines.size(), size_t(2 + REPORT_MAX_ROWS + 1));
	EXPECT_EQ(lines.back(), "");
	// Counts 150 down to 51 of the made-up numbers fill the 100 rows, each
	// row ending in its count.
	for (int i = 0; i < REPORT_MAX_ROWS; i++) {
		const std::string &line = lines[2 + i];
		std::string last = line.substr(line.find_last_of(' ') + 1);
		EXPECT_EQ(last, std::to_string(numbers - i)) << line;
	}
}

// The default probe writes its two lines per exit; the lean one writes none.
TEST_P(TallierProbeModes, OnlyTheDefaultProbeCallsTheTraceHelper)
{
	REQUIRE_KERNEL();
	loaded_probe probe(GetParam());
	probe_opts_t o = {};
	ASSERT_TRUE(probe.open_and_load(o));
	bpf_program *prog = GetParam() == &default_probe ? probe.default_skel()->progs.sys_exit
							 : probe.lean_skel()->progs.sys_exit;
	std::map<std::string, int> calls;
	ASSERT_TRUE(helper_calls(bpf_program__fd(prog), {"bpf_trace_printk", "bpf_trace_vprintk"},
				 calls));
	EXPECT_EQ(calls["bpf_trace_printk"] + calls["bpf_trace_vprintk"] > 0,
		  GetParam() == &default_probe);
}
