// read_vals, the drain of the default probe's map "data" (the tool drains the
// same way into its report rows): every key listed, read and deleted.
#include "tallier_probe.h"

#include <cstring>
#include <map>
#include <vector>

namespace {

// Compares the rows read_vals returns with the map's contents before and after it. Entries are put
// in by hand, either beside a child's real counts or alone in a probe that matches no task.
// entries() reads without deleting, so it gives both the expected rows and what a drain left. n
// goes in as the room in rows and comes out as the number filled; the tests share that array, so
// rows past n may be old.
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
	loaded_default probe;
	// The child has ended by now and the filter admits no other process, so the map stays still
	// while it is compared.
	ASSERT_TRUE(probe.count(child, only(child.pid)));

	// Older kernels produce key 4294967295. Wherever the kernel happens to
	// list it among many keys, it must not hide any of them.
	std::vector<__u32> extra = {0xFFFFFFFFu, 0x80000000u};
	for (__u32 k = 0; k < 60; k++)
		extra.push_back(100000u + k * 7919u);
	for (size_t i = 0; i < extra.size(); i++) {
		// Counts follow the position: 0xFFFFFFFF gets 40, 0x80000000 gets 41.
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
	// Which two keys went first depends on the hash order, so the reported ones are looked up.
	for (__u32 i = 0; i < n; i++)
		EXPECT_EQ(left.count(rows[i].key), 0u) << "reported key still there";

	// n came back as 2 and has to be set to the full room again.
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
