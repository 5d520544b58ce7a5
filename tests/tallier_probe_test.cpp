// The syscall-exit probe loaded straight from its typed handle: each test
// starts a child of its own, points the filters at it, lets it make known
// system calls and then looks at the counter map, the drain or the trace
// buffer.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "syscall_child.h"
#include "tallier.skel.h"
#include "tallier_core.h"
#include "testutil.h"

namespace {

// Numbers far above the x86-64 table: the kernel answers ENOSYS and nothing
// else on the machine makes them.
constexpr long NR_A = 600, NR_B = 601, NR_C = 602;

struct loaded_probe {
	tallier_bpf *obj = nullptr;

	bool load(pid_t filter_pid, __u64 target_ns)
	{
		obj = tallier_bpf__open();
		if (!obj)
			return false;
		obj->rodata->filter_pid = filter_pid;
		obj->bss->targetnamespace = target_ns;
		if (tallier_bpf__load(obj))
			return false;
		obj->links.sys_exit = bpf_program__attach(obj->progs.sys_exit);
		return obj->links.sys_exit != nullptr;
	}

	// Loads with the filters, lets the child make its calls, waits for it.
	testing::AssertionResult count(syscall_child &child, pid_t filter_pid, __u64 target_ns)
	{
		if (!load(filter_pid, target_ns))
			return testing::AssertionFailure() << "probe not loaded and attached";
		child.go();
		int status = child.wait();
		if (status != 0)
			return testing::AssertionFailure() << "child exited with " << status;
		return testing::AssertionSuccess();
	}

	int fd() const { return bpf_map__fd(obj->maps.data); }

	std::map<__u32, data_t> entries() const
	{
		std::map<__u32, data_t> out;
		__u32 key, *prev = nullptr;
		while (bpf_map_get_next_key(fd(), prev, &key) == 0) {
			data_t val;
			if (bpf_map_lookup_elem(fd(), &key, &val) == 0)
				out[key] = val;
			prev = &key;
			if (out.size() > CALLMETER_MAX_ENTRIES)
				break;
		}
		return out;
	}

	~loaded_probe() { tallier_bpf__destroy(obj); }
};

std::string comm_of(const data_t &v)
{
	return std::string(v.comm, strnlen(v.comm, sizeof(v.comm)));
}

void set_name(const char *name)
{
	prctl(PR_SET_NAME, name);
}

} // namespace

TEST(TallierProbe, CountsEveryThreadOfTheProcessUnderTheLeadersName)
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
	loaded_probe probe;
	ASSERT_TRUE(probe.count(child, child.pid, 0));

	auto e = probe.entries();
	ASSERT_TRUE(e.count(NR_A) && e.count(NR_B));
	EXPECT_EQ(e[NR_A].count, 1000u);
	// Only the workers make NR_B, yet the leader's name is recorded.
	EXPECT_EQ(e[NR_B].count, 1000u);
	for (const auto &[key, val] : e) {
		EXPECT_EQ(comm_of(val), "tally-leader") << "key " << key;
		EXPECT_EQ(val.total_ns, 0u) << "key " << key;
	}
}

TEST(TallierProbe, InvalidNumberIsNeverCountedButItsNeighbourIs)
{
	REQUIRE_KERNEL();
	syscall_child child;
	// The kernel sign-extends the 32-bit number: 0xFFFFFFFF arrives as -1
	// and 0xFFFFFFFE as -2, whose key is 4294967294.
	ASSERT_TRUE(child.start(nullptr, [] {
		call_n(-1, 100);
		call_n(0xFFFFFFFFL, 100);
		call_n(0xFFFFFFFEL, 50);
		return 0;
	}));
	loaded_probe probe;
	ASSERT_TRUE(probe.count(child, child.pid, 0));

	auto e = probe.entries();
	EXPECT_EQ(e.count(0xFFFFFFFFu), 0u);
	ASSERT_EQ(e.count(0xFFFFFFFEu), 1u);
	EXPECT_EQ(e[0xFFFFFFFEu].count, 50u);
}

TEST(TallierProbe, NamespaceFilterCountsOnlyTheTasksOfThatNamespace)
{
	REQUIRE_KERNEL();
	syscall_child child;
	// The child's new children would live in a namespace of its own: it
	// and that namespace's first process are its only tasks.
	ASSERT_TRUE(child.start([] {
		set_name("tally-ns");
		enter_new_pid_namespace();
	}, [] { return call_n(NR_C, 777) == 777 ? 0 : 1; }));
	unsigned long ns = pid_ns_for_children(child.pid);
	ASSERT_NE(ns, 0u);
	ASSERT_NE(ns, pid_ns_for_children(getpid()));

	loaded_probe probe;
	ASSERT_TRUE(probe.count(child, 0, ns));

	auto e = probe.entries();
	ASSERT_EQ(e.count(NR_C), 1u);
	EXPECT_EQ(e[NR_C].count, 777u);
	for (const auto &[key, val] : e)
		EXPECT_EQ(comm_of(val), "tally-ns") << "key " << key;
}

TEST(TallierProbe, NamespaceAboveEveryInodeCountsNothing)
{
	REQUIRE_KERNEL();
	syscall_child child;
	ASSERT_TRUE(child.start(nullptr, [] { return call_n(NR_A, 100) == 100 ? 0 : 1; }));
	loaded_probe probe;
	ASSERT_TRUE(probe.count(child, 0, 4294967296ull));
	usleep(100 * 1000); // the rest of the machine goes on making calls

	EXPECT_TRUE(probe.entries().empty());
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

} // namespace

TEST(TallierProbeDrain, ReportsAndDeletesEveryKeyIncludingAllBitsSet)
{
	REQUIRE_KERNEL();
	syscall_child child;
	ASSERT_TRUE(child.start(nullptr, [] { return call_n(NR_A, 300) == 300 ? 0 : 1; }));
	loaded_probe probe;
	ASSERT_TRUE(probe.count(child, child.pid, 0));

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
		EXPECT_EQ(std::string(row->comm, strnlen(row->comm, 16)), comm_of(val));
	}
	EXPECT_EQ(find_row(rows, n, 0xFFFFFFFFu)->count, 40u);
	EXPECT_EQ(find_row(rows, n, NR_A)->count, 300u);
	EXPECT_TRUE(probe.entries().empty()) << "the drain left keys behind";
}

TEST(TallierProbeDrain, StopsAtTheRowCapacityAndLeavesTheRest)
{
	REQUIRE_KERNEL();
	loaded_probe probe;
	ASSERT_TRUE(probe.load(0, 4294967296ull)); // counts nothing itself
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
	loaded_probe probe;
	ASSERT_TRUE(probe.load(0, 4294967296ull));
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
	loaded_probe probe;
	ASSERT_TRUE(probe.load(0, target));

	// The child's lines come in pairs: its namespace, then the target.
	const std::string me = "-" + std::to_string(child.pid) + " ";
	const std::string ns_line = "bpf_trace_printk: curprcocess ns " + std::to_string(ns) + ".";
	const std::string target_line = "bpf_trace_printk: target ns " + std::to_string(target) + ".";
	int pairs = 0;
	bool expect_target = false;
	bool found = testutil::trace_pipe_find([&](const std::string &line) {
		if (line.find(me) == std::string::npos)
			return false;
		if (expect_target) {
			EXPECT_NE(line.find(target_line), std::string::npos) << line;
			expect_target = false;
			pairs++;
		} else if (line.find("curprcocess") != std::string::npos) {
			EXPECT_NE(line.find(ns_line), std::string::npos) << line;
			expect_target = true;
		}
		return pairs >= 20;
	}, 15000, [&] { child.go(); });
	EXPECT_EQ(child.wait(), 0);
	EXPECT_TRUE(found) << "saw " << pairs << " pairs of the child's trace lines";
	EXPECT_TRUE(probe.entries().empty());
}
