// tallier's report forms and counter reading, linked directly: the exact
// table and JSON text for known rows, the interval arithmetic, and the reads
// of real BPF maps of the lean and default probes' shapes filled by the test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include "tallier_core.h"
#include "tallier_report.h"
#include "testutil.h"

namespace {

row_t row(__u32 abi, __u32 id, __u64 count, __u64 errors = 0, __u64 total_ns = 0,
	  __u64 timed = 0, const char *comm = "")
{
	row_t r = {};
	r.abi = abi;
	r.id = id;
	r.count = count;
	r.errors = errors;
	r.total_ns = total_ns;
	r.timed = timed;
	strncpy(r.comm, comm, sizeof(r.comm) - 1);
	return r;
}

std::string report_text(const report_opts_t &opts, std::vector<row_t> rows, double seconds = 10)
{
	char *buf = nullptr;
	size_t size = 0;
	FILE *f = open_memstream(&buf, &size);
	sort_rows(rows);
	print_report(f, opts, rows, {0, seconds});
	fclose(f);
	std::string s(buf, size);
	free(buf);
	return s;
}

// Every case runs in UTC with the built-in names only.
class tallier_report : public ::testing::Test {
protected:
	std::string saved_tz;
	bool had_tz = false;
	void SetUp() override
	{
		const char *tz = getenv("TZ");
		had_tz = tz != nullptr;
		saved_tz = tz ? tz : "";
		setenv("TZ", "UTC0", 1);
		tzset();
		free_syscall_names();
	}
	void TearDown() override
	{
		if (had_tz)
			setenv("TZ", saved_tz.c_str(), 1);
		else
			unsetenv("TZ");
		tzset();
	}
};

const report_opts_t PLAIN = {100, false, false, false, false};

TEST_F(tallier_report, table_forms)
{
	const std::vector<row_t> rows = {
		row(CALLMETER_ABI_64, 0, 5310, 3, 2500000000ull, 5000),
		row(CALLMETER_ABI_64, 1, 2208, 0, 0, 0),
		row(CALLMETER_ABI_32, 20, 917, 0, 917000, 917),
		row(CALLMETER_ABI_32, 5000, 12),
		row(CALLMETER_ABI_64, 604, 12),
	};
	const struct {
		const char *what;
		report_opts_t opts;
		std::string text;
	} cases[] = {
		{"plain: the long-standing layout", PLAIN,
		 "[00:00:00]\n"
		 "SYSCALL                   COUNT\n"
		 "read                       5310\n"
		 "write                      2208\n"
		 "getpid (32-bit)             917\n"
		 "[unknown: 604]               12\n"
		 "[unknown 32-bit: 5000]       12\n"
		 "\n"},
		{"top 2", {2, false, false, false, false},
		 "[00:00:00]\n"
		 "SYSCALL                   COUNT\n"
		 "read                       5310\n"
		 "write                      2208\n"
		 "\n"},
		{"errors and latency", {3, true, true, false, false},
		 "[00:00:00]\n"
		 "SYSCALL                   COUNT   ERRORS     TIME(ms)    AVG(us)\n"
		 "read                       5310        3     2500.000      500.0\n"
		 "write                      2208        0        0.000          -\n"
		 "getpid (32-bit)             917        0        0.917        1.0\n"
		 "\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(report_text(c.opts, rows), c.text);
	}
}

TEST_F(tallier_report, per_process_table)
{
	const std::vector<row_t> rows = {
		row(CALLMETER_ABI_64, 4242, 100, 1, 0, 0, "dd"),
		row(CALLMETER_ABI_32, 4242, 300, 0, 0, 0, "dd"),
		// A name of the kernel's full 15 characters still fits its column.
		row(CALLMETER_ABI_32, 1, 7, 0, 0, 0, "fifteen_chars_x"),
	};
	EXPECT_EQ(report_text({100, true, false, true, false}, rows),
		  "[00:00:00]\n"
		  "    PID COMM                        COUNT   ERRORS\n"
		  "   4242 dd (32-bit)                   300        0\n"
		  "   4242 dd                            100        1\n"
		  "      1 fifteen_chars_x (32-bit)        7        0\n"
		  "\n");
}

// A process chooses its own name: whatever its bytes, the table shows one
// line per row, no control byte and no invalid UTF-8; JSON escapes its own
// way. Names at the kernel's full 15 bytes.
TEST_F(tallier_report, per_process_names_are_escaped)
{
	const struct {
		const char *what, *comm, *shown;
	} cases[] = {
		{"newline forging a row", "x\n  31337 sshd", "x\\x0a  31337 sshd"},
		{"terminal escape", "a\x1b[2K\x1b]0;t\x07", "a\\x1b[2K\\x1b]0;t\\x07"},
		{"invalid UTF-8", "\xff\xfe\xc3(\xe2\x82", "\\xff\\xfe\\xc3(\\xe2\\x82"},
		{"C1 control", "csi\xc2\x9b""31m", "csi\\xc2\\x9b31m"},
		{"delete and tab", "d\x7f\tx", "d\\x7f\\x09x"},
		{"backslash stays unambiguous", "a\\x41", "a\\\\x41"},
		{"well-formed UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string text = report_text({100, false, false, true, false},
					       {row(CALLMETER_ABI_64, 77, 5, 0, 0, 0, c.comm)});
		char line[128];
		snprintf(line, sizeof(line), "%7u %-24s %8u\n", 77u, c.shown, 5u);
		EXPECT_EQ(text, std::string("[00:00:00]\n    PID COMM                        COUNT\n") +
					line + "\n");
		for (unsigned char ch : text.substr(0, text.size()))
			EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch != 0x7f)) << int(ch);

		auto j = nlohmann::json::parse(
			report_text({100, false, false, true, true}, {row(0, 77, 5, 0, 0, 0, c.comm)}));
		EXPECT_EQ(j["rows"][0]["pid"], 77);
	}
}

row_t cgroup_row(__u64 id, const std::string &path, __u64 count, __u64 errors = 0,
		 __u64 total_ns = 0, __u64 timed = 0)
{
	row_t r = row(CALLMETER_ABI_64, 0, count, errors, total_ns, timed);
	r.cgroup = id;
	r.cgroup_path = path;
	return r;
}

// Rows per cgroup: the path from the hierarchy's root in a column of 40
// (a longer one pushes the line), the id where no path could be read, and
// bytes that would break the line escaped as in process names.
TEST_F(tallier_report, per_cgroup_table)
{
	report_opts_t opts = {100, true, true, false, false, true};
	const std::vector<row_t> rows = {
		cgroup_row(1, "/", 5000, 2, 3000000, 4000),
		cgroup_row(44, "/system.slice/ssh.service", 300, 0, 0, 0),
		cgroup_row(77, "", 12, 1, 24000, 12),
		cgroup_row(78, "/a\nb\\c", 12),
		cgroup_row(90, "/kubepods.slice/kubepods-burstable.slice/pod-1234", 7),
	};
	EXPECT_EQ(report_text(opts, rows),
		  "[00:00:00]\n"
		  "CGROUP                                      COUNT   ERRORS     TIME(ms)    AVG(us)\n"
		  "/                                            5000        2        3.000        0.8\n"
		  "/system.slice/ssh.service                     300        0        0.000          -\n"
		  "[cgroup id: 77]                                12        1        0.024        2.0\n"
		  "/a\\x0ab\\\\c                                     12        0        0.000          -\n"
		  "/kubepods.slice/kubepods-burstable.slice/pod-1234        7        0        0.000          -\n"
		  "\n");
	opts = {2, false, false, false, false, true};
	EXPECT_EQ(report_text(opts, rows),
		  "[00:00:00]\n"
		  "CGROUP                                      COUNT\n"
		  "/                                            5000\n"
		  "/system.slice/ssh.service                     300\n"
		  "\n");

	// JSON carries the path as it is (null when unknown) and the id.
	opts = {100, true, false, false, true, true};
	EXPECT_EQ(report_text(opts, {cgroup_row(44, "/a\nb", 300), cgroup_row(77, "", 12, 1)}, 1),
		  "{\"time\":\"1970-01-01T00:00:00+00:00\",\"seconds\":1.0,\"rows\":["
		  "{\"cgroup\":\"/a\\nb\",\"cgroup_id\":44,\"count\":300,\"errors\":0},"
		  "{\"cgroup\":null,\"cgroup_id\":77,\"count\":12,\"errors\":1}]}\n");

	// Interval arithmetic keeps cgroups apart, and equal counts sort by id.
	auto d = rows_since({cgroup_row(5, "/x", 10), cgroup_row(6, "/y", 10)}, {cgroup_row(5, "/x", 4)});
	sort_rows(d);
	ASSERT_EQ(d.size(), 2u);
	EXPECT_EQ(d[0].cgroup, 6u);
	EXPECT_EQ(d[0].count, 10u);
	EXPECT_EQ(d[1].cgroup, 5u);
	EXPECT_EQ(d[1].count, 6u);
	EXPECT_EQ(d[1].cgroup_path, "/x");
}

TEST_F(tallier_report, json_lines)
{
	using json = nlohmann::json;
	const std::vector<row_t> rows = {
		row(CALLMETER_ABI_64, 0, 5310, 3, 2500, 4),
		row(CALLMETER_ABI_32, 20, 917),
	};
	const struct {
		const char *what;
		report_opts_t opts;
		std::string text;
	} cases[] = {
		{"plain", {100, false, false, false, true},
		 "{\"time\":\"1970-01-01T00:00:00+00:00\",\"seconds\":2.5,\"rows\":["
		 "{\"nr\":0,\"syscall\":\"read\",\"count\":5310},"
		 "{\"nr\":20,\"syscall\":\"getpid\",\"abi\":\"i386\",\"count\":917}]}\n"},
		{"errors, times, top 1", {1, true, true, false, true},
		 "{\"time\":\"1970-01-01T00:00:00+00:00\",\"seconds\":2.5,\"rows\":["
		 "{\"nr\":0,\"syscall\":\"read\",\"count\":5310,\"errors\":3,"
		 "\"time_ns\":2500,\"timed\":4}]}\n"},
		{"nothing counted", {100, false, false, false, true},
		 "{\"time\":\"1970-01-01T00:00:00+00:00\",\"seconds\":2.5,\"rows\":[]}\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto text = report_text(c.opts, std::string(c.what) == "nothing counted"
							? std::vector<row_t>{} : rows, 2.5);
		EXPECT_EQ(text, c.text);
		EXPECT_FALSE(json::parse(text, nullptr, false).is_discarded());
	}

	// Process names are any bytes: the line stays valid JSON.
	auto text = report_text({100, false, false, true, true},
				{row(CALLMETER_ABI_64, 7, 1, 0, 0, 0, "a\xff\"b\n"),
				 row(CALLMETER_ABI_32, 7, 2, 0, 0, 0, "sh")},
				0.0004);
	auto j = json::parse(text, nullptr, false);
	ASSERT_FALSE(j.is_discarded()) << text;
	EXPECT_EQ(j["seconds"], 0.0);
	ASSERT_EQ(j["rows"].size(), 2u);
	EXPECT_EQ(j["rows"][0]["pid"], 7);
	EXPECT_EQ(j["rows"][0]["comm"], "sh");
	EXPECT_EQ(j["rows"][0]["abi"], "i386");
	EXPECT_EQ(j["rows"][1]["comm"], "a\xef\xbf\xbd\"b\n");
	EXPECT_FALSE(j["rows"][1].contains("abi"));
	EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line per report";
}

TEST_F(tallier_report, local_time_with_its_offset)
{
	const struct {
		const char *tz;
		time_t t;
		const char *text;
	} cases[] = {
		{"UTC0", 0, "1970-01-01T00:00:00+00:00"},
		{"CET-1", 1797771807, "2026-12-20T14:03:27+01:00"},
		{"EST5", 0, "1969-12-31T19:00:00-05:00"},
		{"IST-5:30", 0, "1970-01-01T05:30:00+05:30"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.tz);
		setenv("TZ", c.tz, 1);
		tzset();
		EXPECT_EQ(iso_local_time(c.t), c.text);
	}
}

TEST(tallier_report_rows, rows_since_the_previous_report)
{
	const struct {
		const char *what;
		std::vector<row_t> now, prev;
		std::vector<std::pair<__u32, __u64>> expect; // abi << 16 | id, count
	} cases[] = {
		{"first report: everything", {row(0, 1, 5), row(1, 1, 7)}, {}, {{1, 5}, {1 << 16 | 1, 7}}},
		{"growth only", {row(0, 1, 5), row(0, 2, 9)}, {row(0, 1, 5), row(0, 2, 4)}, {{2, 5}}},
		{"same number, other table", {row(1, 2, 9)}, {row(0, 2, 4)}, {{1 << 16 | 2, 9}}},
		{"a row that vanished is ignored", {row(0, 1, 3)}, {row(0, 9, 4), row(0, 1, 1)}, {{1, 2}}},
		{"never below zero", {row(0, 1, 3)}, {row(0, 1, 8)}, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto got = rows_since(c.now, c.prev);
		std::vector<std::pair<__u32, __u64>> seen;
		for (const auto &r : got)
			seen.push_back({r.abi << 16 | r.id, r.count});
		std::sort(seen.begin(), seen.end());
		EXPECT_EQ(seen, c.expect);
	}
	auto d = rows_since({row(0, 1, 10, 4, 900, 6, "new")}, {row(0, 1, 3, 1, 100, 2, "old")});
	ASSERT_EQ(d.size(), 1u);
	EXPECT_EQ(d[0].count, 7u);
	EXPECT_EQ(d[0].errors, 3u);
	EXPECT_EQ(d[0].total_ns, 800u);
	EXPECT_EQ(d[0].timed, 4u);
	EXPECT_STREQ(d[0].comm, "new");
}

// Rows of processes that ended between reports: what the next report shows
// of them is their final figures less what earlier reports showed, and they
// leave the previous reading, so that a later process given the same id
// starts from nothing.
TEST(tallier_report_rows, departed_processes_in_the_next_report)
{
	auto proc = [](__u32 pid, __u64 birth, __u64 count) {
		row_t r = row(CALLMETER_ABI_64, pid, count);
		r.birth = birth;
		return r;
	};
	const struct {
		const char *what;
		std::vector<row_t> prev, final_rows;
		std::vector<std::pair<__u32, __u64>> gone; // pid, count
		size_t prev_left;
	} cases[] = {
		{"ended before any report", {}, {proc(7, 1, 30)}, {{7, 30}}, 0},
		{"shown in part already", {proc(7, 1, 10), proc(8, 2, 4)}, {proc(7, 1, 30)}, {{7, 20}}, 1},
		{"nothing since the last report", {proc(7, 1, 30)}, {proc(7, 1, 30)}, {}, 0},
		{"same id, another process", {proc(7, 1, 10)}, {proc(7, 2, 5)}, {{7, 5}}, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<row_t> prev = c.prev, gone;
		note_departed(prev, gone, c.final_rows);
		std::vector<std::pair<__u32, __u64>> seen;
		for (const auto &r : gone)
			seen.push_back({r.id, r.count});
		EXPECT_EQ(seen, c.gone);
		EXPECT_EQ(prev.size(), c.prev_left);
	}
	// Two processes with one id in one reading are two rows.
	auto d = rows_since({proc(7, 1, 10), proc(7, 2, 3)}, {proc(7, 1, 4)});
	ASSERT_EQ(d.size(), 2u);
}

// Maps of the probes' shapes, created and filled by the test: the reads
// must sum the CPUs, merge the maps and leave every value in place.
struct map_fds {
	int counts = -1, overflow = -1, procs = -1, not_counted = -1, data = -1;
	~map_fds()
	{
		for (int fd : {counts, overflow, procs, not_counted, data})
			if (fd >= 0)
				close(fd);
	}
};

TEST(tallier_report_maps, lean_maps_summed_over_cpus_and_merged)
{
	REQUIRE_KERNEL();
	int cpus = libbpf_num_possible_cpus();
	ASSERT_GT(cpus, 0);
	map_fds m;
	m.counts = bpf_map_create(BPF_MAP_TYPE_PERCPU_ARRAY, "t_counts", 4, sizeof(lean_count_t),
				  CALLMETER_ABIS * CALLMETER_NR_BOUND, nullptr);
	m.overflow = bpf_map_create(BPF_MAP_TYPE_HASH, "t_overflow", 8, sizeof(lean_count_t), 64,
				    nullptr);
	m.procs = bpf_map_create(BPF_MAP_TYPE_PERCPU_HASH, "t_procs", sizeof(lean_proc_key_t),
				 sizeof(lean_proc_t), 64, nullptr);
	m.not_counted = bpf_map_create(BPF_MAP_TYPE_PERCPU_ARRAY, "t_lost", 4, 8, 1, nullptr);
	ASSERT_GE(m.counts, 0) << strerror(errno);
	ASSERT_GE(m.overflow, 0) << strerror(errno);
	ASSERT_GE(m.procs, 0) << strerror(errno);
	ASSERT_GE(m.not_counted, 0) << strerror(errno);

	// Slot 0 (read) on every CPU, slot BOUND + 20 (32-bit getpid) on the
	// last CPU only, the last slot of the array on CPU 0.
	auto put = [&](__u32 slot, int cpu, lean_count_t c) {
		std::vector<lean_count_t> v(cpus);
		ASSERT_EQ(bpf_map_lookup_elem(m.counts, &slot, v.data()), 0);
		if (cpu < 0)
			std::fill(v.begin(), v.end(), c);
		else
			v[cpu] = c;
		ASSERT_EQ(bpf_map_update_elem(m.counts, &slot, v.data(), BPF_ANY), 0);
	};
	put(0, -1, {10, 1, 100, 2});
	put(CALLMETER_NR_BOUND + 20, cpus - 1, {7, 0, 0, 0});
	put(2 * CALLMETER_NR_BOUND - 1, 0, {3, 3, 0, 0});
	__u64 wide = CALLMETER_WIDE_KEY(CALLMETER_ABI_64, 5000);
	lean_count_t big = {11, 2, 0, 0};
	ASSERT_EQ(bpf_map_update_elem(m.overflow, &wide, &big, BPF_ANY), 0);
	wide = CALLMETER_WIDE_KEY(CALLMETER_ABI_32, 4294967295u);
	lean_count_t big32 = {4, 0, 0, 0};
	ASSERT_EQ(bpf_map_update_elem(m.overflow, &wide, &big32, BPF_ANY), 0);
	// A process's row: copies on the first and the last CPU, named by the
	// one with more calls.
	lean_proc_key_t pk = {4242, CALLMETER_ABI_32, 777};
	std::vector<lean_proc_t> pv(cpus);
	pv[0] = {{4, 1, 20, 4}, "old", 0};
	pv[cpus - 1].c.count += 5;
	pv[cpus - 1].c.total_ns += 30;
	pv[cpus - 1].c.timed += 5;
	strcpy(pv[cpus - 1].comm, cpus > 1 ? "dd" : "old");
	ASSERT_EQ(bpf_map_update_elem(m.procs, &pk, pv.data(), BPF_ANY), 0);
	std::vector<__u64> lost(cpus, 0);
	lost[0] = 5;
	lost[cpus - 1] += 6;
	__u32 zero = 0;
	ASSERT_EQ(bpf_map_update_elem(m.not_counted, &zero, lost.data(), BPF_ANY), 0);

	lean_fds_t fds = {m.counts, m.overflow, m.procs, m.not_counted};
	std::vector<row_t> rows;
	ASSERT_TRUE(snapshot_lean(fds, false, rows));
	sort_rows(rows);
	std::vector<std::tuple<__u32, __u32, __u64, __u64, __u64, __u64>> got, want = {
		{0, 0, 10ull * cpus, 1ull * cpus, 100ull * cpus, 2ull * cpus},
		{0, 5000, 11, 2, 0, 0},
		{1, 20, 7, 0, 0, 0},
		{1, 4294967295u, 4, 0, 0, 0},
		{1, CALLMETER_NR_BOUND - 1, 3, 3, 0, 0},
	};
	for (const auto &r : rows)
		got.push_back({r.abi, r.id, r.count, r.errors, r.total_ns, r.timed});
	std::sort(got.begin(), got.end());
	std::sort(want.begin(), want.end());
	EXPECT_EQ(got, want);

	rows.clear();
	ASSERT_TRUE(snapshot_lean(fds, true, rows));
	ASSERT_EQ(rows.size(), 1u);
	EXPECT_EQ(rows[0].abi, (__u32)CALLMETER_ABI_32);
	EXPECT_EQ(rows[0].id, 4242u);
	EXPECT_EQ(rows[0].birth, 777u);
	EXPECT_EQ(rows[0].count, 9u);
	EXPECT_EQ(rows[0].total_ns, 50u);
	EXPECT_STREQ(rows[0].comm, cpus > 1 ? "dd" : "old");

	// A sweep takes only the rows marked as ended, with the name of the
	// copy that marked it; the live one stays.
	lean_proc_key_t ended = {4243, CALLMETER_ABI_64, 778};
	std::vector<lean_proc_t> ev(cpus);
	ev[0] = {{50, 0, 0, 0}, "busy", 0};
	ev[cpus - 1].c.count += 2;
	strcpy(ev[cpus - 1].comm, "final");
	ev[cpus - 1].exited = 1;
	ASSERT_EQ(bpf_map_update_elem(m.procs, &ended, ev.data(), BPF_ANY), 0);
	std::vector<row_t> gone;
	ASSERT_TRUE(sweep_procs(m.procs, gone));
	ASSERT_EQ(gone.size(), 1u);
	EXPECT_EQ(gone[0].id, 4243u);
	EXPECT_EQ(gone[0].count, 52u);
	EXPECT_STREQ(gone[0].comm, "final");
	rows.clear();
	ASSERT_TRUE(snapshot_lean(fds, true, rows));
	ASSERT_EQ(rows.size(), 1u);
	EXPECT_EQ(rows[0].id, 4242u);

	__u64 n = 0;
	ASSERT_TRUE(lean_not_counted(m.not_counted, &n));
	EXPECT_EQ(n, 11u);

	// Nothing was taken out: a second reading is the same.
	std::vector<row_t> again;
	ASSERT_TRUE(snapshot_lean(fds, false, again));
	decltype(got) again_got;
	for (const auto &r : again)
		again_got.push_back({r.abi, r.id, r.count, r.errors, r.total_ns, r.timed});
	std::sort(again_got.begin(), again_got.end());
	EXPECT_EQ(again_got, want);

	// A closed descriptor is a failure with its message.
	lean_fds_t bad = {-1, -1, -1, -1};
	testing::internal::CaptureStderr();
	EXPECT_FALSE(snapshot_lean(bad, false, rows));
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to lookup element: Bad file descriptor\n");
	testing::internal::CaptureStderr();
	EXPECT_FALSE(snapshot_lean(bad, true, rows));
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to get next key: Bad file descriptor\n");
}

// The per-CPU map of rows per cgroup, summed over the CPUs; each row named
// by the live cgroup's path, or the path the probe kept for a removed one,
// or by nothing (the report shows the id) when neither is known.
TEST(tallier_report_maps, cgroup_rows_summed_and_named)
{
	REQUIRE_KERNEL();
	int cpus = libbpf_num_possible_cpus();
	ASSERT_GT(cpus, 0);
	map_fds m;
	m.counts = bpf_map_create(BPF_MAP_TYPE_PERCPU_HASH, "t_cgroups", 8, sizeof(lean_count_t), 16,
				  nullptr);
	m.procs = bpf_map_create(BPF_MAP_TYPE_HASH, "t_removed", 8, sizeof(lean_cgroup_path_t), 16,
				 nullptr);
	ASSERT_GE(m.counts, 0) << strerror(errno);
	ASSERT_GE(m.procs, 0) << strerror(errno);
	// 1 is the root cgroup; ids this large belong to no cgroup yet.
	const __u64 root = 1, removed = 1ull << 60, unknown = (1ull << 60) + 1;
	for (__u64 id : {root, removed, unknown}) {
		std::vector<lean_count_t> v(cpus, lean_count_t{(__u64)id % 7 + 1, 1, 10, 1});
		v[0].count += 100;
		ASSERT_EQ(bpf_map_update_elem(m.counts, &id, v.data(), BPF_ANY), 0);
	}
	lean_cgroup_path_t p = {};
	strcpy(p.path, "/was/here");
	ASSERT_EQ(bpf_map_update_elem(m.procs, &removed, &p, BPF_ANY), 0);

	std::vector<row_t> rows;
	ASSERT_TRUE(snapshot_cgroups(m.counts, m.procs, rows));
	// Reading the maps names no live cgroup: that is the report's part.
	for (const auto &r : rows)
		EXPECT_EQ(r.cgroup_path, r.cgroup == removed ? "/was/here" : "") << r.cgroup;
	name_cgroup_rows(rows);
	std::map<__u64, std::pair<std::string, __u64>> got;
	for (const auto &r : rows) {
		got[r.cgroup] = {r.cgroup_path, r.count};
		EXPECT_EQ(r.errors, (__u64)cpus);
		EXPECT_EQ(r.total_ns, 10ull * cpus);
	}
	std::map<__u64, std::pair<std::string, __u64>> want = {
		{root, {"/", (root % 7 + 1) * cpus + 100}},
		{removed, {"/was/here", (removed % 7 + 1) * cpus + 100}},
		{unknown, {"", (unknown % 7 + 1) * cpus + 100}},
	};
	EXPECT_EQ(got, want);

	testing::internal::CaptureStderr();
	EXPECT_FALSE(snapshot_cgroups(-1, -1, rows));
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to get next key: Bad file descriptor\n");
}

TEST(tallier_report_maps, default_map_read_without_deleting)
{
	REQUIRE_KERNEL();
	map_fds m;
	m.data = bpf_map_create(BPF_MAP_TYPE_HASH, "t_data", 4, sizeof(data_t),
				CALLMETER_MAX_ENTRIES, nullptr);
	ASSERT_GE(m.data, 0) << strerror(errno);
	for (__u32 key : {0u, 39u, 4294967295u}) {
		data_t v = {key == 39 ? 5ull : 2ull, 0, "proc"};
		ASSERT_EQ(bpf_map_update_elem(m.data, &key, &v, BPF_ANY), 0);
	}
	std::vector<row_t> first, second;
	// Every key, the largest one included, in one table.
	ASSERT_TRUE(snapshot_data(m.data, CALLMETER_ABI_32, first));
	ASSERT_EQ(first.size(), 3u);
	for (const auto &r : first) {
		EXPECT_EQ(r.abi, (__u32)CALLMETER_ABI_32);
		EXPECT_EQ(r.count, r.id == 39 ? 5u : 2u);
		EXPECT_STREQ(r.comm, "proc");
	}
	__u32 key = 39;
	data_t v = {12, 0, "proc"};
	ASSERT_EQ(bpf_map_update_elem(m.data, &key, &v, BPF_ANY), 0);
	ASSERT_TRUE(snapshot_data(m.data, CALLMETER_ABI_32, second));
	auto d = rows_since(second, first);
	ASSERT_EQ(d.size(), 1u);
	EXPECT_EQ(d[0].id, 39u);
	EXPECT_EQ(d[0].count, 7u);
}

} // namespace
