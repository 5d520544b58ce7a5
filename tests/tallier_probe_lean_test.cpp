// What only the lean probe does: the code the verifier keeps for each set of
// options, failed calls, entry-to-exit times and rows per process.
#include "tallier_probe.h"

#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

// What the verifier keeps of the lean probe: kernel reads through probe-read
// calls only for the options that need them (the namespace chain, the name of
// the process); the number and the ABI are plain loads.
TEST(TallierProbeLean, ReadsKernelMemoryOnlyForTheOptionsThatNeedIt)
{
	REQUIRE_KERNEL();
	struct {
		const char *what;
		probe_opts_t o = {};
		bool reads;
	} cases[] = {
		{"machine-wide", {}, false},
		{"one process", {1, 0, 0, false, false, false}, false},
		{"errors and times", {0, 0, 0, true, true, false}, false},
		{"a namespace", {0, 4026531836ull, 0, false, false, false}, true},
		{"rows per process", {0, 0, 0, false, false, true}, true},
		{"every option", {1, 4026531836ull, 2, true, true, true}, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		loaded_probe probe(&lean_probe);
		ASSERT_TRUE(probe.open_and_load(c.o));
		std::map<std::string, int> calls;
		ASSERT_TRUE(helper_calls(bpf_program__fd(probe.lean_skel()->progs.sys_exit),
					 {"bpf_probe_read_kernel", "bpf_probe_read_kernel_str"}, calls));
		EXPECT_EQ(calls["bpf_probe_read_kernel"] + calls["bpf_probe_read_kernel_str"] > 0,
			  c.reads);
	}
}

// The filters read the task's ids and cgroups through its own pointers, not
// with the helpers that return them, which cost about as much as a whole
// empty program's run on this path: the first helper called is the one that
// gives the task, and the only other before the counting is, with a cgroup,
// the ancestor's for a task too deep below it for the walk. Without a cgroup
// the verifier keeps no call of it.
TEST(TallierProbeLean, TestsTheCgroupBeforeAnythingElse)
{
	REQUIRE_KERNEL();
	const std::vector<std::string> helpers = {"bpf_get_current_task_btf", "bpf_get_current_ancestor_cgroup_id",
						  "bpf_get_current_pid_tgid", "bpf_get_current_cgroup_id",
						  "bpf_ktime_get_ns"};
	const struct {
		const char *what;
		__u64 cgroup_id;
		bool per_cgroup, latency;
	} cases[] = {
		{"no cgroup", 0, false, true},
		{"a cgroup", 1, false, true},
		{"a cgroup, rows per cgroup", 1, true, false},
		{"rows per cgroup", 0, true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		probe_opts_t o = {};
		o.self_pid = getpid();
		o.cgroup_id = c.cgroup_id;
		o.cgroup_level = 1;
		o.cgroup_path = c.cgroup_id ? "/a-cgroup" : nullptr;
		o.per_cgroup = c.per_cgroup;
		o.measure_latency = c.latency;
		loaded_probe probe(&lean_probe);
		ASSERT_TRUE(probe.open_and_load(o));
		std::vector<bpf_program *> progs = {probe.lean_skel()->progs.sys_exit};
		if (c.latency)
			progs.push_back(probe.lean_skel()->progs.sys_enter);
		for (bpf_program *prog : progs) {
			SCOPED_TRACE(bpf_program__name(prog));
			std::map<std::string, int> calls;
			std::vector<std::string> order;
			ASSERT_TRUE(helper_calls(bpf_program__fd(prog), helpers, calls, &order));
			ASSERT_FALSE(order.empty());
			EXPECT_EQ(order[0], "bpf_get_current_task_btf");
			EXPECT_EQ(calls["bpf_get_current_task_btf"], 1);
			EXPECT_EQ(calls["bpf_get_current_pid_tgid"], 0);
			EXPECT_EQ(calls["bpf_get_current_cgroup_id"], 0);
			EXPECT_EQ(calls["bpf_get_current_ancestor_cgroup_id"], c.cgroup_id ? 1 : 0);
			if (c.cgroup_id) {
				ASSERT_GE(order.size(), 2u);
				EXPECT_EQ(order[1], "bpf_get_current_ancestor_cgroup_id");
			}
			EXPECT_EQ(calls["bpf_ktime_get_ns"], c.latency ? 1 : 0);
		}
		// The removal watcher is loaded only for rows per cgroup.
		EXPECT_EQ(bpf_program__fd(probe.lean_skel()->progs.cgroup_rmdir) >= 0, c.per_cgroup);
		// The watcher of new cgroups only with a cgroup (whose path it
		// follows) or rows per cgroup (whose paths it keeps).
		EXPECT_EQ(bpf_program__fd(probe.lean_skel()->progs.cgroup_mkdir) >= 0,
			  c.cgroup_id != 0 || c.per_cgroup);
	}
}

TEST(TallierProbeLean, CountsFailedCallsOnlyWhenAsked)
{
	REQUIRE_KERNEL();
	REQUIRE_COMPAT_CALLS();
	for (bool count_errors : {false, true}) {
		SCOPED_TRACE(count_errors ? "errors counted" : "errors not counted");
		syscall_child child;
		ASSERT_TRUE(child.start(nullptr, [] {
			int bad = 0;
			for (int i = 0; i < 250; i++)
				bad |= close(-1) != -1 || errno != EBADF;
			for (int i = 0; i < 40; i++)
				bad |= compat_call(COMPAT_NR_CLOSE, -1) != -EBADF;
			for (int i = 0; i < 100; i++)
				bad |= syscall(SYS_getppid) <= 0;
			return bad;
		}));
		loaded_probe probe(&lean_probe);
		probe_opts_t o = only(child.pid);
		o.count_errors = count_errors;
		ASSERT_TRUE(probe.count(child, o));

		auto r = probe.rows();
		EXPECT_TRUE(counted(r, k64(SYS_close), 250));
		EXPECT_EQ(r[k64(SYS_close)].errors, count_errors ? 250u : 0u);
		EXPECT_TRUE(counted(r, k32(COMPAT_NR_CLOSE), 40));
		EXPECT_EQ(r[k32(COMPAT_NR_CLOSE)].errors, count_errors ? 40u : 0u);
		EXPECT_TRUE(counted(r, k64(SYS_getppid), 100));
		EXPECT_EQ(r[k64(SYS_getppid)].errors, 0u);
	}
}

// Each call is timed from its own entry to its own exit, whether its task
// stays on its CPU all along, leaves it in the call (sleeps, and yields that
// let another thread of the same CPU make calls meanwhile) or comes back on
// another CPU: every call counted has its time, the sleeps at least what
// they slept, and no thread's calls add up to more than the run lasted.
TEST(TallierProbeLean, TimesEachCallFromEntryToExit)
{
	REQUIRE_KERNEL();
	std::vector<int> cpus = testutil::allowed_cpus();
	SKIP_OR_FAIL_UNLESS(cpus.size() < 2 ? "needs two CPUs to move a call between" : "");
	constexpr int sleeps = 8;
	constexpr __u64 sleep_ns = 20 * 1000 * 1000;
	constexpr long quick = 20000, yield_every = 100, hops = 200;
	const int a = cpus[0], b = cpus[1];
	syscall_child child;
	ASSERT_TRUE(child.start(nullptr, [a, b] {
		std::atomic<int> bad{0};
		// Both threads on CPU a: their calls take turns on one CPU.
		std::thread sleeper([&] {
			struct timespec ts = {0, long(sleep_ns)};
			bad += !testutil::pin_to_cpu(a);
			for (int i = 0; i < sleeps; i++)
				bad += syscall(SYS_nanosleep, &ts, nullptr) != 0;
		});
		std::thread caller([&] {
			bad += !testutil::pin_to_cpu(a);
			for (long i = 0; i < quick; i++) {
				bad += syscall(SYS_getppid) <= 0;
				if (i % yield_every == 0)
					bad += syscall(SYS_sched_yield) != 0;
			}
		});
		sleeper.join();
		caller.join();
		// Each of these calls ends on the other CPU than it began on.
		for (long i = 0; i < hops; i++) {
			cpu_set_t set;
			CPU_ZERO(&set);
			CPU_SET(i % 2 ? a : b, &set);
			bad += sched_setaffinity(0, sizeof set, &set) != 0;
		}
		return bad.load() ? 1 : 0;
	}));
	ASSERT_TRUE(wait_blocked_in(child.pid, SYS_read));
	loaded_probe probe(&lean_probe);
	probe_opts_t o = only(child.pid);
	o.measure_latency = true;
	// The test's own clock around the child's whole run bounds the time
	// the calls of any one of its threads can have taken.
	const auto before = std::chrono::steady_clock::now();
	ASSERT_TRUE(probe.count(child, o));
	const __u64 run_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
				     std::chrono::steady_clock::now() - before).count();

	auto r = probe.rows();
	const struct {
		long nr;
		__u64 count, at_least_ns;
	} calls[] = {
		{SYS_nanosleep, sleeps, sleeps * sleep_ns},
		{SYS_getppid, quick, 0},
		{SYS_sched_yield, quick / yield_every, 0},
		{SYS_sched_setaffinity, hops + 2, 0}, // and the two threads' pinning
	};
	for (const auto &c : calls) {
		SCOPED_TRACE("call " + std::to_string(c.nr));
		ASSERT_EQ(r.count(k64(c.nr)), 1u);
		const row &s = r[k64(c.nr)];
		EXPECT_EQ(s.count, c.count);
		EXPECT_EQ(s.timed, c.count);
		EXPECT_GE(s.total_ns, c.at_least_ns);
		EXPECT_LE(s.total_ns, run_ns) << "longer than the child ran";
	}
	// The read the child was in when counting began has no entry time: it
	// is counted, without time.
	EXPECT_TRUE(counted(r, k64(SYS_read), 1u));
	EXPECT_EQ(r[k64(SYS_read)].timed, 0u);
	EXPECT_EQ(r[k64(SYS_read)].total_ns, 0u);
}

TEST(TallierProbeLean, KeepsOneRowPerProcessAndAbi)
{
	REQUIRE_KERNEL();
	REQUIRE_COMPAT_CALLS();
	syscall_child one, two;
	ASSERT_TRUE(one.start([] { set_name("tally-one"); }, [] {
		return call_n(NR_A, 200) == 200 ? make_mixed_calls(30, 0) : 1;
	}));
	ASSERT_TRUE(two.start([] { set_name("tally-two"); }, [] {
		return call_n(NR_B, 450) == 450 ? 0 : 1;
	}));
	ASSERT_TRUE(wait_blocked_in(one.pid, SYS_read));
	ASSERT_TRUE(wait_blocked_in(two.pid, SYS_read));
	const pid_t pid_one = one.pid, pid_two = two.pid;

	// Counting machine-wide; each test child has rows of its own.
	loaded_probe probe(&lean_probe);
	probe_opts_t o = {};
	o.per_process = true;
	o.self_pid = getpid();
	ASSERT_TRUE(probe.load(o));
	one.go();
	two.go();
	ASSERT_EQ(one.wait(), 0);
	ASSERT_EQ(two.wait(), 0);

	auto p = probe.procs();
	auto at = [&](pid_t pid, __u32 abi) -> const row * {
		auto it = p.find(lean_proc_key_t{__u32(pid), abi});
		return it == p.end() ? nullptr : &it->second;
	};
	const row *one64 = at(pid_one, CALLMETER_ABI_64), *one32 = at(pid_one, CALLMETER_ABI_32);
	const row *two64 = at(pid_two, CALLMETER_ABI_64);
	ASSERT_TRUE(one64 && one32 && two64);
	EXPECT_EQ(at(pid_two, CALLMETER_ABI_32), nullptr);
	EXPECT_EQ(at(getpid(), CALLMETER_ABI_64), nullptr) << "the own process was counted";
	// Besides its calls, each made the read that let it go; the first
	// also the getpid its 32-bit getpid calls are checked against.
	EXPECT_EQ(one64->count, 202u);
	EXPECT_EQ(one32->count, 30u);
	EXPECT_EQ(two64->count, 451u);
	EXPECT_EQ(one64->comm, "tally-one");
	EXPECT_EQ(one32->comm, "tally-one");
	EXPECT_EQ(two64->comm, "tally-two");
	// Nothing per number in this mode.
	EXPECT_TRUE(probe.rows().empty());
}

TEST(TallierProbeLean, CountsTheExitsThatFoundTheProcessTableFull)
{
	REQUIRE_KERNEL();
	syscall_child child;
	ASSERT_TRUE(child.start(nullptr, [] { return call_n(NR_A, 300) == 300 ? 0 : 1; }));
	ASSERT_TRUE(wait_blocked_in(child.pid, SYS_read));
	loaded_probe probe(&lean_probe);
	probe_opts_t o = {};
	o.per_process = true;
	o.filter_pid = child.pid;
	ASSERT_TRUE(probe.open_and_load(o));
	int fd = bpf_map__fd(probe.lean_skel()->maps.procs);
	// Process ids no process has. The kernel allocates the per-CPU values
	// from caches it refills in the background: a burst this long may
	// find one empty for a moment.
	std::vector<lean_proc_t> v(libbpf_num_possible_cpus());
	for (__u32 i = 0; i < CALLMETER_MAX_ENTRIES; i++) {
		lean_proc_key_t k = {0x7fff0000u + i, CALLMETER_ABI_64, 0};
		int err = bpf_map_update_elem(fd, &k, v.data(), BPF_NOEXIST);
		for (int retry = 0; err == -ENOMEM && retry < 100; retry++) {
			usleep(1000);
			err = bpf_map_update_elem(fd, &k, v.data(), BPF_NOEXIST);
		}
		ASSERT_EQ(err, 0) << i;
	}
	ASSERT_TRUE(probe.attach());
	child.go();
	ASSERT_EQ(child.wait(), 0);

	EXPECT_EQ(probe.not_counted(), 301u); // its calls and the read before them
	auto p = probe.procs();
	EXPECT_EQ(p.size(), size_t(CALLMETER_MAX_ENTRIES));
	EXPECT_EQ(p.count(lean_proc_key_t{__u32(child.pid), CALLMETER_ABI_64}), 0u);
}

// A table of 16 rows and 40 processes that start and end one after another
// in a namespace of their own: each ended process is marked in the probe
// and its row taken out by the sweep, with its final count, so that the
// last one still finds room. A thread that ends leaves its process's row in
// place: the process's row is taken out once, after the process ended.
TEST(TallierProbeLean, EndedProcessesLeaveTheTableAtTheSweep)
{
	REQUIRE_KERNEL();
	constexpr int CHURN = 40;
	syscall_child container;
	container.new_pid_namespace = true;
	ASSERT_TRUE(container.start(nullptr, [] {
		std::thread t([] { call_n(NR_C, 10); });
		t.join();
		for (int i = 0; i <= CHURN; i++) {
			// Without the C library's fork, so that the child's calls
			// are its return from clone and its own.
			pid_t pid = (pid_t)syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0);
			if (pid == 0)
				_exit(call_n(i < CHURN ? NR_A : NR_B, i < CHURN ? 1 : 300) ? 0 : 1);
			int status = 1;
			if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0)
				return 1;
			usleep(20 * 1000);
		}
		return 0;
	}));
	const pid_t pid = container.pid;
	unsigned long ns = pid_ns_inum(pid);
	ASSERT_NE(ns, 0u);

	loaded_probe probe(&lean_probe);
	probe_opts_t o = {};
	o.per_process = true;
	o.targetnamespace = ns;
	o.procs_max = 16;
	ASSERT_TRUE(probe.load(o));
	std::vector<row_t> gone;
	container.go();
	int status = -1;
	bool reaped = false;
	for (int i = 0; i < 5000 && !reaped; i++) {
		reaped = waitpid(pid, &status, WNOHANG) == pid;
		ASSERT_TRUE(probe.p.ops->sweep(&probe.p, gone));
		usleep(2000);
	}
	ASSERT_TRUE(reaped) << "the container did not end"; // its destructor kills it
	container.pid = -1;
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	ASSERT_TRUE(probe.p.ops->sweep(&probe.p, gone));

	EXPECT_EQ(probe.not_counted(), 0u);
	EXPECT_TRUE(probe.procs().empty()) << "every process ended, none is left";
	// Each child's calls: its own, its return from clone, and whatever the
	// runtime of the build adds to every child alike (a sanitizer's): the
	// same for all, so the last one makes 299 more than the others.
	std::map<__u64, int> by_count;
	for (const auto &r : gone)
		if ((pid_t)r.id != pid)
			by_count[r.count]++;
	ASSERT_FALSE(by_count.empty());
	const __u64 each = std::max_element(by_count.begin(), by_count.end(), [](auto &a, auto &b) {
				   return a.second < b.second;
			   })->first;
	int churned = 0, late = 0, own = 0;
	for (const auto &r : gone) {
		if ((pid_t)r.id == pid)
			own++;
		else if (r.count == each)
			churned++;
		else if (r.count == each + 299)
			late++;
		else
			ADD_FAILURE() << "process " << r.id << " with " << r.count << " calls";
	}
	EXPECT_EQ(churned, CHURN);
	EXPECT_EQ(late, 1);
	EXPECT_EQ(own, 1) << "the row of the process whose thread ended was taken out early";
}
