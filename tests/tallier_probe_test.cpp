// tallier's probes loaded straight from their typed handles: each test starts
// a child of its own, points the filters at it, lets it make known system
// calls and then looks at the counters, the drain or the trace buffer. The
// counting tests run against both probes, the default one (hash maps "data"
// and "data32") and the lean one (per-CPU array "counts" and hash map
// "overflow"), through one view of what either counted.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "compat_calls.h"
#include "syscall_child.h"
#include "tallier.skel.h"
#include "tallier_core.h"
#include "tallier_drain.h"
#include "tallier_lean.skel.h"
#include "tallier_report.h"
#include "testutil.h"

namespace {

// Numbers far above the x86-64 table: the kernel answers ENOSYS and nothing
// else on the machine makes them.
constexpr long NR_A = 600, NR_B = 601, NR_C = 602;

enum class mode { standard, lean };

std::string mode_name(const testing::TestParamInfo<mode> &info)
{
	return info.param == mode::standard ? "Default" : "Lean";
}

struct probe_opts {
	pid_t filter_pid = 0;
	__u64 target_ns = 0;
	pid_t self_pid = 0;
	// Lean probe only.
	bool count_errors = false;
	bool measure_latency = false;
	bool per_process = false;
};

// What one probe counted under one ABI and number (or one process).
struct row {
	__u64 count = 0, errors = 0, total_ns = 0, timed = 0;
	std::string comm; // the default probe names the process per number
};

using abi_nr = std::pair<__u32, __u32>; // CALLMETER_ABI_*, number

std::string comm_of(const char *comm)
{
	return std::string(comm, strnlen(comm, CALLMETER_COMM_LEN));
}

// Lists the keys of a hash map, at most limit of them.
template <typename K> std::vector<K> keys_of(int fd, size_t limit = 2 * CALLMETER_MAX_ENTRIES)
{
	std::vector<K> out;
	K key, *prev = nullptr;
	while (out.size() < limit && bpf_map_get_next_key(fd, prev, &key) == 0) {
		out.push_back(key);
		prev = &out.back();
	}
	return out;
}

// Either probe, loaded and attached the way the driver does it.
struct loaded_probe {
	mode m;
	tallier_bpf *std_obj = nullptr;
	tallier_lean_bpf *lean_obj = nullptr;

	explicit loaded_probe(mode m_) : m(m_) {}
	loaded_probe(const loaded_probe &) = delete;
	~loaded_probe()
	{
		tallier_bpf__destroy(std_obj);
		tallier_lean_bpf__destroy(lean_obj);
	}

	bool open_and_load(const probe_opts &o)
	{
		if (m == mode::standard) {
			std_obj = tallier_bpf__open();
			if (!std_obj)
				return false;
			std_obj->rodata->filter_pid = o.filter_pid;
			std_obj->rodata->self_pid = o.self_pid;
			std_obj->bss->targetnamespace = o.target_ns;
			return tallier_bpf__load(std_obj) == 0;
		}
		lean_obj = tallier_lean_bpf__open();
		if (!lean_obj)
			return false;
		lean_obj->rodata->filter_pid = o.filter_pid;
		lean_obj->rodata->self_pid = o.self_pid;
		lean_obj->rodata->targetnamespace = o.target_ns;
		lean_obj->rodata->count_errors = o.count_errors;
		lean_obj->rodata->measure_latency = o.measure_latency;
		lean_obj->rodata->per_process = o.per_process;
		if (!o.measure_latency)
			bpf_program__set_autoload(lean_obj->progs.sys_enter, false);
		return tallier_lean_bpf__load(lean_obj) == 0;
	}

	bool attach()
	{
		if (m == mode::standard) {
			std_obj->links.sys_exit = bpf_program__attach(std_obj->progs.sys_exit);
			return std_obj->links.sys_exit != nullptr;
		}
		return tallier_lean_bpf__attach(lean_obj) == 0;
	}

	bool load(const probe_opts &o) { return open_and_load(o) && attach(); }

	// Loads, lets the child make its calls, waits for it.
	testing::AssertionResult count(syscall_child &child, const probe_opts &o)
	{
		if (!load(o))
			return testing::AssertionFailure() << "probe not loaded and attached";
		return run(child);
	}

	// The same, with a bystander process that makes its calls and ends
	// first: what the filters select must leave its calls out.
	testing::AssertionResult count_beside(syscall_child &child, syscall_child &bystander,
					      const probe_opts &o)
	{
		if (!load(o))
			return testing::AssertionFailure() << "probe not loaded and attached";
		testing::AssertionResult ran = run(bystander);
		if (!ran)
			return ran << " (the bystander)";
		return run(child);
	}

	// Every counter, by ABI and number: per-CPU slots summed, the hash maps
	// of either probe merged in.
	std::map<abi_nr, row> rows() const
	{
		std::map<abi_nr, row> out;
		if (m == mode::standard) {
			read_data(bpf_map__fd(std_obj->maps.data), CALLMETER_ABI_64, out);
			read_data(bpf_map__fd(std_obj->maps.data32), CALLMETER_ABI_32, out);
			return out;
		}
		for (__u32 abi = 0; abi < CALLMETER_ABIS; abi++)
			for (__u32 nr = 0; nr < CALLMETER_NR_BOUND; nr++) {
				row r = slot_sum(abi * CALLMETER_NR_BOUND + nr);
				if (r.count || r.errors || r.timed)
					out[{abi, nr}] = r;
			}
		int fd = bpf_map__fd(lean_obj->maps.overflow);
		for (__u64 k : keys_of<__u64>(fd)) {
			lean_count_t v;
			if (bpf_map_lookup_elem(fd, &k, &v) == 0)
				out[{__u32(k >> 32), __u32(k)}] = to_row(v);
		}
		return out;
	}

	// The lean probe's counter in one slot, per CPU.
	std::vector<lean_count_t> slot_per_cpu(__u32 slot) const
	{
		std::vector<lean_count_t> v(libbpf_num_possible_cpus());
		if (bpf_map_lookup_elem(bpf_map__fd(lean_obj->maps.counts), &slot, v.data()))
			v.clear();
		return v;
	}

	// Per-process rows of the lean probe.
	std::map<lean_proc_key_t, row, bool (*)(const lean_proc_key_t &, const lean_proc_key_t &)>
	procs() const
	{
		std::map<lean_proc_key_t, row, bool (*)(const lean_proc_key_t &, const lean_proc_key_t &)>
			out([](const lean_proc_key_t &a, const lean_proc_key_t &b) {
				return std::make_pair(a.tgid, a.abi) < std::make_pair(b.tgid, b.abi);
			});
		int fd = bpf_map__fd(lean_obj->maps.procs);
		for (const lean_proc_key_t &k : keys_of<lean_proc_key_t>(fd)) {
			lean_proc_t v;
			if (bpf_map_lookup_elem(fd, &k, &v) == 0) {
				row r = to_row(v.c);
				r.comm = comm_of(v.comm);
				out[k] = r;
			}
		}
		return out;
	}

	// Exits that found no room for a new key.
	__u64 not_counted() const
	{
		if (m == mode::standard)
			return std_obj->bss->not_counted;
		std::vector<__u64> v(libbpf_num_possible_cpus());
		__u32 zero = 0;
		if (bpf_map_lookup_elem(bpf_map__fd(lean_obj->maps.not_counted), &zero, v.data()))
			return ~0ull;
		__u64 sum = 0;
		for (__u64 n : v)
			sum += n;
		return sum;
	}

	// Keys in the hash map whose room runs out first when a process makes
	// up numbers: "data" of the default probe, "overflow" of the lean one.
	size_t wide_keys() const
	{
		const size_t limit = CALLMETER_MAX_ENTRIES + 10;
		if (m == mode::standard)
			return keys_of<__u32>(bpf_map__fd(std_obj->maps.data), limit).size();
		return keys_of<__u64>(bpf_map__fd(lean_obj->maps.overflow), limit).size();
	}

	bool names_per_number() const { return m == mode::standard; }

private:
	static testing::AssertionResult run(syscall_child &child)
	{
		child.go();
		int status = child.wait();
		if (status != 0)
			return testing::AssertionFailure() << "child exited with " << status;
		return testing::AssertionSuccess();
	}

	static row to_row(const lean_count_t &v)
	{
		row r;
		r.count = v.count;
		r.errors = v.errors;
		r.total_ns = v.total_ns;
		r.timed = v.timed;
		return r;
	}

	static void read_data(int fd, __u32 abi, std::map<abi_nr, row> &out)
	{
		for (__u32 k : keys_of<__u32>(fd)) {
			data_t v;
			if (bpf_map_lookup_elem(fd, &k, &v) == 0) {
				row r;
				r.count = v.count;
				r.total_ns = v.total_ns;
				r.comm = comm_of(v.comm);
				out[{abi, k}] = r;
			}
		}
	}

	row slot_sum(__u32 slot) const
	{
		row r;
		for (const lean_count_t &v : slot_per_cpu(slot)) {
			r.count += v.count;
			r.errors += v.errors;
			r.total_ns += v.total_ns;
			r.timed += v.timed;
		}
		return r;
	}
};

// The options of a probe that counts one process and nothing else.
probe_opts only(pid_t pid)
{
	probe_opts o;
	o.filter_pid = pid;
	return o;
}

abi_nr k64(long nr)
{
	return {CALLMETER_ABI_64, __u32(nr)};
}

abi_nr k32(long nr)
{
	return {CALLMETER_ABI_32, __u32(nr)};
}

// Exactly n exits counted under key, and a message naming the key when not.
testing::AssertionResult counted(const std::map<abi_nr, row> &r, abi_nr key, __u64 n)
{
	const char *abi = key.first == CALLMETER_ABI_32 ? "32-bit" : "64-bit";
	auto it = r.find(key);
	if (it == r.end())
		return testing::AssertionFailure() << abi << " number " << key.second
						   << " never counted, expected " << n;
	if (it->second.count != n)
		return testing::AssertionFailure() << abi << " number " << key.second << " counted "
						   << it->second.count << " times, expected " << n;
	return testing::AssertionSuccess();
}

void set_name(const char *name)
{
	prctl(PR_SET_NAME, name);
}

// Waits until the process sleeps in the system call nr, so that every exit
// it made before is over. /proc/PID/syscall starts with the number of the
// call a blocked task is in.
bool wait_blocked_in(pid_t pid, long nr, int timeout_ms = 5000)
{
	const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
	for (int waited = 0; waited < timeout_ms; waited += 5) {
		std::ifstream in(path);
		long cur = -100;
		if (in >> cur && cur == nr)
			return true;
		usleep(5000);
	}
	return false;
}

#define REQUIRE_COMPAT_CALLS()                                                 \
	do {                                                                   \
		std::string why_ = compat_calls_unavailable_reason();          \
		if (!why_.empty()) {                                           \
			if (testutil::in_ci())                                 \
				FAIL() << why_;                                \
			GTEST_SKIP() << why_;                                  \
		}                                                              \
	} while (0)

// How often the loaded program fd calls each of the named helpers. A loaded
// program's helper calls carry the helper's address less that of
// __bpf_call_base, both found in /proc/kallsyms.
testing::AssertionResult helper_calls(int fd, const std::vector<std::string> &names,
				      std::map<std::string, int> &calls)
{
	std::map<std::string, long long> addr;
	std::ifstream syms("/proc/kallsyms");
	std::string line;
	while (std::getline(syms, line)) {
		char type;
		char name[256];
		unsigned long long a;
		if (sscanf(line.c_str(), "%llx %c %255s", &a, &type, name) != 3)
			continue;
		if (!strcmp(name, "__bpf_call_base") ||
		    std::find(names.begin(), names.end(), name) != names.end())
			addr[name] = (long long)a;
	}
	if (addr.size() != names.size() + 1 || !addr["__bpf_call_base"])
		return testing::AssertionFailure() << "helper addresses not in /proc/kallsyms";

	bpf_prog_info info = {};
	__u32 len = sizeof(info);
	if (bpf_obj_get_info_by_fd(fd, &info, &len))
		return testing::AssertionFailure() << "program info: " << strerror(errno);
	std::vector<bpf_insn> insns(info.xlated_prog_len / sizeof(bpf_insn));
	if (insns.empty())
		return testing::AssertionFailure() << "no instructions to read";
	info = {};
	info.xlated_prog_len = insns.size() * sizeof(bpf_insn);
	info.xlated_prog_insns = (__u64)(uintptr_t)insns.data();
	len = sizeof(info);
	if (bpf_obj_get_info_by_fd(fd, &info, &len))
		return testing::AssertionFailure() << "program instructions: " << strerror(errno);

	const long long base = addr["__bpf_call_base"];
	int helpers = 0;
	calls.clear();
	for (const std::string &n : names)
		calls[n] = 0;
	for (const bpf_insn &in : insns) {
		if (in.code != (BPF_JMP | BPF_CALL) || in.src_reg != 0)
			continue;
		helpers++;
		for (const std::string &n : names)
			if (in.imm == (__s32)(addr[n] - base))
				calls[n]++;
	}
	if (!helpers)
		return testing::AssertionFailure() << "no helper call found at all";
	return testing::AssertionSuccess();
}

// Another loaded program called sys_exit besides ours (ours < 0: any at all):
// someone else's copy of the default probe, which writes trace lines for
// every task.
bool other_sys_exit_program(int ours)
{
	bpf_prog_info mine = {};
	__u32 len = sizeof(mine);
	if (ours >= 0 && bpf_obj_get_info_by_fd(ours, &mine, &len))
		return true;
	for (__u32 id = 0; bpf_prog_get_next_id(id, &id) == 0;) {
		int fd = bpf_prog_get_fd_by_id(id);
		if (fd < 0)
			continue;
		bpf_prog_info info = {};
		len = sizeof(info);
		bool other = bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && info.id != mine.id &&
			     !strcmp(info.name, "sys_exit");
		close(fd);
		if (other)
			return true;
	}
	return false;
}

class TallierProbeModes : public testing::TestWithParam<mode> {};

} // namespace

INSTANTIATE_TEST_SUITE_P(Probe, TallierProbeModes,
			 testing::Values(mode::standard, mode::lean), mode_name);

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
	cpu_set_t allowed;
	ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
	std::vector<int> cpus;
	for (int c = 0; c < CPU_SETSIZE && cpus.size() < 4; c++)
		if (CPU_ISSET(c, &allowed))
			cpus.push_back(c);
	ASSERT_GE(cpus.size(), 2u) << "needs two CPUs to pin threads to";
	constexpr long per_thread = 700;

	syscall_child child;
	ASSERT_TRUE(child.start(nullptr, [cpus] {
		std::vector<std::thread> workers;
		std::vector<int> ok(cpus.size(), 0);
		for (size_t i = 0; i < cpus.size(); i++)
			workers.emplace_back([&, i] {
				cpu_set_t one;
				CPU_ZERO(&one);
				CPU_SET(cpus[i], &one);
				if (pthread_setaffinity_np(pthread_self(), sizeof(one), &one))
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
	if (GetParam() == mode::lean) {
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
	// The child's new children would live in a namespace of its own: it
	// and that namespace's first process are its only tasks. Its 32-bit
	// calls are filtered like its 64-bit ones.
	ASSERT_TRUE(child.start([] {
		set_name("tally-ns");
		enter_new_pid_namespace();
	}, [] { return call_n(NR_C, 777) == 777 ? make_mixed_calls(55, 0) : 1; }));
	unsigned long ns = pid_ns_for_children(child.pid);
	ASSERT_NE(ns, 0u);
	ASSERT_NE(ns, pid_ns_for_children(getpid()));
	// Another process outside the namespace makes the same calls.
	syscall_child other;
	ASSERT_TRUE(other.start(nullptr, [] {
		return call_n(NR_C, 100) == 100 ? make_mixed_calls(10, 0) : 1;
	}));

	loaded_probe probe(GetParam());
	probe_opts o;
	o.target_ns = ns;
	ASSERT_TRUE(probe.count_beside(child, other, o));

	auto r = probe.rows();
	EXPECT_TRUE(counted(r, k64(NR_C), 777u));
	EXPECT_TRUE(counted(r, k32(COMPAT_NR_GETPID), 55u));
	if (probe.names_per_number())
		for (const auto &[key, val] : r)
			EXPECT_EQ(val.comm, "tally-ns") << "number " << key.second;
}

TEST_P(TallierProbeModes, NamespaceAboveEveryInodeCountsNothing)
{
	REQUIRE_KERNEL();
	syscall_child child;
	ASSERT_TRUE(child.start(nullptr, [] { return call_n(NR_A, 100) == 100 ? 0 : 1; }));
	loaded_probe probe(GetParam());
	probe_opts o;
	o.target_ns = 4294967296ull;
	ASSERT_TRUE(probe.count(child, o));
	usleep(100 * 1000); // the rest of the machine goes on making calls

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
	probe_opts o = only(child.pid);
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
	// The child stands for the tool; its grandchild, in the same namespace
	// for new children, for a process that is counted.
	syscall_child child;
	ASSERT_TRUE(child.start([] { enter_new_pid_namespace(); }, [] {
		pid_t worker = fork();
		if (worker == 0)
			_exit(call_n(NR_B, 400) == 400 ? 0 : 1);
		call_n(NR_A, 300);
		int status = 1;
		waitpid(worker, &status, 0);
		return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
	}));
	unsigned long ns = pid_ns_for_children(child.pid);
	ASSERT_NE(ns, 0u);

	loaded_probe probe(GetParam());
	probe_opts o;
	o.target_ns = ns;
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

// The driver's reading of either probe gives every counter exactly, and the
// report keeps the 100 highest counts.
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
	if (GetParam() == mode::standard) {
		static data_ext_t vals[CALLMETER_MAX_ENTRIES];
		__u32 n = CALLMETER_MAX_ENTRIES;
		ASSERT_TRUE(read_vals(bpf_map__fd(probe.std_obj->maps.data), vals, &n));
		rows_from_vals(vals, n, CALLMETER_ABI_64, rows);
		n = CALLMETER_MAX_ENTRIES;
		ASSERT_TRUE(read_vals(bpf_map__fd(probe.std_obj->maps.data32), vals, &n));
		rows_from_vals(vals, n, CALLMETER_ABI_32, rows);
	} else {
		lean_fds_t fds = {bpf_map__fd(probe.lean_obj->maps.counts),
				  bpf_map__fd(probe.lean_obj->maps.overflow),
				  bpf_map__fd(probe.lean_obj->maps.procs),
				  bpf_map__fd(probe.lean_obj->maps.not_counted)};
		ASSERT_TRUE(snapshot_lean(fds, false, rows));
	}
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
	probe_opts o;
	ASSERT_TRUE(probe.open_and_load(o));
	bpf_program *prog = GetParam() == mode::standard ? probe.std_obj->progs.sys_exit
							 : probe.lean_obj->progs.sys_exit;
	std::map<std::string, int> calls;
	ASSERT_TRUE(helper_calls(bpf_program__fd(prog), {"bpf_trace_printk", "bpf_trace_vprintk"},
				 calls));
	EXPECT_EQ(calls["bpf_trace_printk"] + calls["bpf_trace_vprintk"] > 0,
		  GetParam() == mode::standard);
}

// What the verifier keeps of the lean probe: kernel reads through probe-read
// calls only for the options that need them (the namespace chain, the name of
// the process); the number and the ABI are plain loads.
TEST(TallierProbeLean, ReadsKernelMemoryOnlyForTheOptionsThatNeedIt)
{
	REQUIRE_KERNEL();
	struct {
		const char *what;
		probe_opts o;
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
		loaded_probe probe(mode::lean);
		ASSERT_TRUE(probe.open_and_load(c.o));
		std::map<std::string, int> calls;
		ASSERT_TRUE(helper_calls(bpf_program__fd(probe.lean_obj->progs.sys_exit),
					 {"bpf_probe_read_kernel", "bpf_probe_read_kernel_str"}, calls));
		EXPECT_EQ(calls["bpf_probe_read_kernel"] + calls["bpf_probe_read_kernel_str"] > 0,
			  c.reads);
	}
}

TEST(TallierProbeTrace, LeanProbeWritesNoLine)
{
	REQUIRE_KERNEL();
	// Other work on the machine may load the default probe, whose lines
	// name every task, ours included, and whose flood may overwrite the
	// marker before it is read: then the run is repeated.
	for (int attempt = 0;; attempt++) {
		// Such a probe may come and go while the child runs: one seen
		// before or after the reading may have written the lines.
		bool crowded = other_sys_exit_program(-1);
		syscall_child child;
		ASSERT_TRUE(child.start(nullptr, [] { return call_n(NR_A, 200) == 200 ? 0 : 1; }));
		loaded_probe probe(mode::lean);
		probe_opts o = only(child.pid);
		ASSERT_TRUE(probe.load(o));

		// A marker written after the child's calls: every line the probe
		// could have written for them is in the buffer before it.
		const std::string marker = "tallier-lean-done-" + std::to_string(getpid());
		const std::string me = "-" + std::to_string(child.pid) + " ";
		int child_lines = 0;
		bool found = testutil::trace_pipe_find([&](const std::string &line) {
			if (line.find(me) != std::string::npos &&
			    line.find("bpf_trace_printk") != std::string::npos)
				child_lines++;
			return line.find(marker) != std::string::npos;
		}, 5000, [&] {
			child.go();
			EXPECT_EQ(child.wait(), 0);
			std::ofstream(testutil::tracing_dir() + "/trace_marker") << marker << "\n";
		});
		auto r = probe.rows();
		EXPECT_TRUE(counted(r, k64(NR_A), 200u));
		if (found && child_lines == 0)
			return;
		crowded = crowded || other_sys_exit_program(bpf_program__fd(probe.lean_obj->progs.sys_exit));
		if (!crowded) {
			EXPECT_TRUE(found) << "the marker never came through the trace pipe";
			FAIL() << child_lines << " trace lines for the child";
		}
		if (attempt == 3) {
			if (testutil::in_ci())
				FAIL() << "another sys_exit program kept writing lines";
			GTEST_SKIP() << "another sys_exit program kept writing trace lines";
		}
		sleep(1);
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
		loaded_probe probe(mode::lean);
		probe_opts o = only(child.pid);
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

TEST(TallierProbeLean, TimesEachCallFromEntryToExit)
{
	REQUIRE_KERNEL();
	constexpr int sleeps = 8;
	constexpr __u64 sleep_ns = 20 * 1000 * 1000;
	syscall_child child;
	ASSERT_TRUE(child.start(nullptr, [] {
		struct timespec ts = {0, long(sleep_ns)};
		int bad = 0;
		for (int i = 0; i < sleeps; i++)
			bad |= syscall(SYS_nanosleep, &ts, nullptr) != 0;
		return bad;
	}));
	ASSERT_TRUE(wait_blocked_in(child.pid, SYS_read));
	loaded_probe probe(mode::lean);
	probe_opts o = only(child.pid);
	o.measure_latency = true;
	ASSERT_TRUE(probe.count(child, o));

	auto r = probe.rows();
	ASSERT_EQ(r.count(k64(SYS_nanosleep)), 1u);
	const row &s = r[k64(SYS_nanosleep)];
	EXPECT_EQ(s.count, __u64(sleeps));
	EXPECT_EQ(s.timed, __u64(sleeps));
	EXPECT_GE(s.total_ns, sleeps * sleep_ns);
	EXPECT_LT(s.total_ns, sleeps * sleep_ns + 5000000000ull) << "more than 5 s over";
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
	loaded_probe probe(mode::lean);
	probe_opts o;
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
	loaded_probe probe(mode::lean);
	probe_opts o;
	o.per_process = true;
	o.filter_pid = child.pid;
	ASSERT_TRUE(probe.open_and_load(o));
	int fd = bpf_map__fd(probe.lean_obj->maps.procs);
	// Process ids no process has.
	for (__u32 i = 0; i < CALLMETER_MAX_ENTRIES; i++) {
		lean_proc_key_t k = {0x7fff0000u + i, CALLMETER_ABI_64};
		lean_proc_t v{};
		ASSERT_EQ(bpf_map_update_elem(fd, &k, &v, BPF_NOEXIST), 0) << i;
	}
	ASSERT_TRUE(probe.attach());
	child.go();
	ASSERT_EQ(child.wait(), 0);

	EXPECT_EQ(probe.not_counted(), 301u); // its calls and the read before them
	auto p = probe.procs();
	EXPECT_EQ(p.size(), size_t(CALLMETER_MAX_ENTRIES));
	EXPECT_EQ(p.count(lean_proc_key_t{__u32(child.pid), CALLMETER_ABI_64}), 0u);
}

namespace {

data_t injected(__u64 count)
{
	data_t v{};
	v.count = count;
	strcpy(v.comm, "injected");
	return v;
}

data_ext_t *find_row(data_ext_t *rows, __u32 n, __u32 key)
{
	for (__u32 i = 0; i < n; i++)
		if (rows[i].key == key)
			return &rows[i];
	return nullptr;
}

data_ext_t rows[CALLMETER_MAX_ENTRIES];

struct loaded_default : loaded_probe {
	loaded_default() : loaded_probe(mode::standard) {}
	int fd() const { return bpf_map__fd(std_obj->maps.data); }
	std::map<__u32, data_t> entries() const
	{
		std::map<__u32, data_t> out;
		for (__u32 k : keys_of<__u32>(fd())) {
			data_t v;
			if (bpf_map_lookup_elem(fd(), &k, &v) == 0)
				out[k] = v;
		}
		return out;
	}
	bool load_counting_nothing()
	{
		probe_opts o;
		o.target_ns = 4294967296ull;
		return load(o);
	}
};

} // namespace

TEST(TallierProbeDrain, ReportsAndDeletesEveryKeyIncludingAllBitsSet)
{
	REQUIRE_KERNEL();
	syscall_child child;
	ASSERT_TRUE(child.start(nullptr, [] { return call_n(NR_A, 300) == 300 ? 0 : 1; }));
	loaded_default probe;
	ASSERT_TRUE(probe.count(child, only(child.pid)));

	// Older kernels produce key 4294967295. Wherever the kernel happens to
	// list it among many keys, it must not hide any of them.
	std::vector<__u32> extra = {0xFFFFFFFFu, 0x80000000u};
	for (__u32 k = 0; k < 60; k++)
		extra.push_back(100000u + k * 7919u);
	for (size_t i = 0; i < extra.size(); i++) {
		data_t v = injected(40 + i);
		ASSERT_EQ(bpf_map_update_elem(probe.fd(), &extra[i], &v, BPF_NOEXIST), 0);
	}
	auto before = probe.entries();
	ASSERT_GE(before.size(), extra.size() + 1);

	__u32 n = CALLMETER_MAX_ENTRIES;
	ASSERT_TRUE(read_vals(probe.fd(), rows, &n));
	ASSERT_EQ(n, before.size());
	for (const auto &[key, val] : before) {
		data_ext_t *row = find_row(rows, n, key);
		ASSERT_NE(row, nullptr) << "key " << key << " not reported";
		EXPECT_EQ(row->count, val.count) << "key " << key;
		EXPECT_EQ(comm_of(row->comm), comm_of(val.comm));
	}
	EXPECT_EQ(find_row(rows, n, 0xFFFFFFFFu)->count, 40u);
	EXPECT_EQ(find_row(rows, n, NR_A)->count, 300u);
	EXPECT_TRUE(probe.entries().empty()) << "the drain left keys behind";
}

TEST(TallierProbeDrain, StopsAtTheRowCapacityAndLeavesTheRest)
{
	REQUIRE_KERNEL();
	loaded_default probe;
	ASSERT_TRUE(probe.load_counting_nothing());
	for (__u32 key = 1; key <= 5; key++) {
		data_t v = injected(key);
		ASSERT_EQ(bpf_map_update_elem(probe.fd(), &key, &v, BPF_NOEXIST), 0);
	}

	__u32 n = 2;
	ASSERT_TRUE(read_vals(probe.fd(), rows, &n));
	EXPECT_EQ(n, 2u);
	auto left = probe.entries();
	EXPECT_EQ(left.size(), 3u);
	for (__u32 i = 0; i < n; i++)
		EXPECT_EQ(left.count(rows[i].key), 0u) << "reported key still there";

	n = CALLMETER_MAX_ENTRIES;
	ASSERT_TRUE(read_vals(probe.fd(), rows, &n));
	EXPECT_EQ(n, 3u);
	EXPECT_TRUE(probe.entries().empty());
}

TEST(TallierProbeDrain, EmptyMapYieldsNoRows)
{
	REQUIRE_KERNEL();
	loaded_default probe;
	ASSERT_TRUE(probe.load_counting_nothing());
	__u32 n = CALLMETER_MAX_ENTRIES;
	ASSERT_TRUE(read_vals(probe.fd(), rows, &n));
	EXPECT_EQ(n, 0u);
}

TEST(TallierProbeTrace, WritesBothLinesForEveryExitEvenWhenNothingIsCounted)
{
	REQUIRE_KERNEL();
	const unsigned long long target = 5000000000ull; // matches no namespace
	syscall_child child;
	ASSERT_TRUE(child.start(nullptr, [] { return call_n(NR_A, 20) == 20 ? 0 : 1; }));
	unsigned long ns = pid_ns_for_children(child.pid);
	ASSERT_NE(ns, 0u);

	testutil::clear_trace();
	loaded_default probe;
	probe_opts o;
	o.target_ns = target;
	ASSERT_TRUE(probe.load(o));

	// The child's lines come in pairs: its namespace, then the target.
	const std::string me = "-" + std::to_string(child.pid) + " ";
	const std::string ns_line = "bpf_trace_printk: curprcocess ns " + std::to_string(ns) + ".";
	const std::string target_line = "bpf_trace_printk: target ns " + std::to_string(target) + ".";
	// Another default probe loaded elsewhere on the machine writes its own
	// pairs for the child, with its own target: only ours are counted.
	int pairs = 0;
	bool after_ns_line = false;
	bool found = testutil::trace_pipe_find([&](const std::string &line) {
		if (line.find(me) == std::string::npos)
			return false;
		if (line.find("curprcocess") != std::string::npos) {
			EXPECT_NE(line.find(ns_line), std::string::npos) << line;
			after_ns_line = true;
			return false;
		}
		if (line.find(target_line) != std::string::npos) {
			EXPECT_TRUE(after_ns_line) << "target line without its namespace line: " << line;
			pairs++;
		}
		after_ns_line = false;
		return pairs >= 20;
	}, 15000, [&] { child.go(); });
	EXPECT_EQ(child.wait(), 0);
	EXPECT_TRUE(found) << "saw " << pairs << " pairs of the child's trace lines";
	EXPECT_TRUE(probe.entries().empty());
}
