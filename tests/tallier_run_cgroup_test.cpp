// tallier on cgroups and chosen calls, run as users run it: --cgroup counts
// the tasks of one cgroup v2 and of those below it, -G gives a row per
// cgroup, -s counts only the calls named. The cgroups are the test's own,
// made below the root of the cgroup2 hierarchy (wherever it is mounted, so
// that the tests run on hybrid and pure v2 hosts alike), and its children
// are moved into them through cgroup.procs. A cgroup's path in the reports is
// the kernel's own name for it, from /proc/PID/cgroup.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "compat_calls.h"
#include "support/cgroups.h"
#include "syscall_child.h"
#include "tallier_run.h"
#include "tally_report.h"
#include "testutil.h"

namespace {

constexpr long NR_CLOSE = 3;
constexpr long NR_BELOW = 605, NR_OUTSIDE = 606;

using counts = std::map<std::string, unsigned long long>;

// Every row of a report, label -> count.
counts rows_of(const tally_report &rep)
{
	counts c;
	for (const auto &row : rep.rows)
		c[row.label] += row.count;
	return c;
}

// The rows of every report of a run added up: interval reports together
// hold the whole count.
counts total_of(const tally_result &r, bool json)
{
	counts c;
	for (const auto &rep : json ? parse_json_lines(r.out) : parse_tables(r.out, 8192))
		for (const auto &row : rep.rows)
			c[row.label] += row.count;
	return c;
}

std::string shown_counts(const counts &c)
{
	std::string s;
	for (const auto &e : c)
		s += "  " + e.first + " " + std::to_string(e.second) + "\n";
	return s;
}

// The test's own cgroup below the hierarchy's root, removed with whatever
// is below it when the test ends, however it ends.
class TallierCgroup : public testing::Test {
protected:
	std::string mount;
	testutil::scratch_cgroup top;
	std::string rel; // top's path as tallier names it

	void SetUp() override
	{
		REQUIRE_KERNEL();
		mount = support::cgroup2_mount();
		ASSERT_FALSE(mount.empty()) << "no cgroup2 file system is mounted";
		std::string why;
		ASSERT_TRUE(top.make(mount, mount, "tallier-test-" + std::to_string(getpid()), &why))
			<< why;
		rel = named(top.path);
		ASSERT_FALSE(rel.empty());
	}

	// The path of a cgroup directory as the kernel names it.
	std::string named(const std::string &dir) const
	{
		std::string why, path = support::kernel_cgroup_path(dir, &why);
		EXPECT_FALSE(path.empty()) << why;
		return path;
	}

	std::string make_below(const std::string &name)
	{
		std::string why, dir = top.below(name);
		EXPECT_TRUE(support::make_cgroup_dir(dir, &why)) << why;
		return dir;
	}

	testing::AssertionResult put(const syscall_child &c, const std::string &dir)
	{
		std::string why;
		if (!support::move_to_cgroup(dir, c.pid, &why))
			return testing::AssertionFailure() << why;
		return testing::AssertionSuccess();
	}
};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

} // namespace

// A child in the cgroup, one in a cgroup below it and one outside: the first
// two are counted exactly, the third not at all, whichever way PATH is
// written and with every report option; -p and -c narrow it further.
TEST_F(TallierCgroup, CountsTheTasksOfTheCgroupAndBelowIt)
{
	const std::string sub = make_below("sub");
	const counts both = {{"getppid", 1234}, {"[unknown: 604]", 321}, {"[unknown: 605]", 200}, {"read", 2}};
	const counts only_in = {{"getppid", 1234}, {"[unknown: 604]", 321}, {"read", 1}};
	enum filter { none, pid_of_in, ns_of_in };
	const struct {
		std::vector<std::string> args; // before --cgroup PATH
		bool absolute;		       // PATH as a directory, else from the hierarchy's root
		filter also;
		counts expect;
	} cases[] = {
		{{}, false, none, both},
		{{}, true, none, both},
		{{"-q", "-j"}, false, none, both},
		{{"-d", "2"}, false, none, both},
		{{"-i", "1", "-d", "3"}, false, none, both},
		{{"-T", "2"}, false, none, {{"getppid", 1234}, {"[unknown: 604]", 321}}},
		{{"-e"}, false, none, both},
		{{"-L", "-j"}, true, none, both},
		{{}, false, pid_of_in, only_in},
		{{"-j"}, false, ns_of_in, only_in},
	};
	for (const auto &c : cases) {
		syscall_child in, below, outside;
		// With -c: the first process of a PID namespace of its own.
		in.new_pid_namespace = c.also == ns_of_in;
		ASSERT_TRUE(in.start(nullptr, child_work));
		ASSERT_TRUE(below.start(nullptr, [] { return call_n(NR_BELOW, 200) == 200 ? 0 : 1; }));
		ASSERT_TRUE(outside.start(nullptr, [] { return call_n(NR_OUTSIDE, 300) == 300 ? 0 : 1; }));
		ASSERT_TRUE(put(in, top.path));
		ASSERT_TRUE(put(below, sub));

		auto args = plus(c.args, {"--cgroup", c.absolute ? top.path : rel});
		if (c.also == pid_of_in)
			args = with_pid(args, in.pid);
		if (c.also == ns_of_in)
			args = plus(args, {"-c", std::to_string(pid_ns_for_children_inum(in.pid))});
		SCOPED_TRACE(shown(args));
		bool json = has_arg(args, "-j");
		auto r = tally(args, {&in, &below, &outside}, has_arg(args, "-d") ? 0 : SIGINT,
			       has_arg(args, "-T") ? 2 : 100);
		ASSERT_EQ(r.status, 0) << r.err;
		counts got = total_of(r, json);
		EXPECT_EQ(got, c.expect) << shown_counts(got);
		if (has_arg(args, "-i"))
			EXPECT_EQ(parse_tables(r.out).size(), 3u) << r.out;
		else
			EXPECT_EQ(json ? parse_json_lines(r.out).size() : parse_tables(r.out).size(), 1u);
		if (has_arg(args, "-e") || has_arg(args, "-L")) {
			auto rep = one_report(r, json);
			const tally_row *unknown = find_row(rep, "[unknown: 604]");
			ASSERT_NE(unknown, nullptr) << r.out;
			if (has_arg(args, "-e"))
				EXPECT_EQ(unknown->errors, 321u);
			if (has_arg(args, "-L") && json)
				EXPECT_EQ(unknown->timed, 321u);
		}
	}
}

// Tasks at every depth below the chosen cgroup are counted, whether the
// probe finds their ancestor by walking up through the parents or, deeper,
// asks the kernel; none above it or beside it is, however deep. Each child
// makes its own unnamed number, so that each row says whose calls it holds.
TEST_F(TallierCgroup, CountsTasksAtAnyDepthBelowTheCgroupOnly)
{
	// top/c is chosen; below it a chain c/l1/.../l13, beside it s/l1/.../l9.
	std::string chosen = make_below("c"), chain = chosen, side = make_below("s");
	std::map<int, std::string> at_depth;
	for (int d = 1; d <= 13; d++) {
		chain = make_below(chain.substr(top.path.size() + 1) + "/l" + std::to_string(d));
		at_depth[d] = chain;
		if (d <= 9)
			side = make_below(side.substr(top.path.size() + 1) + "/l" + std::to_string(d));
	}
	struct place {
		std::string dir;
		long nr;
		bool counted;
	};
	const place places[] = {
		{chosen, 611, true},	   {at_depth[1], 612, true},  {at_depth[8], 613, true},
		{at_depth[9], 614, true},  {at_depth[13], 615, true}, {top.path, 616, false},
		{side, 617, false},
	};
	for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"-L"}}) {
		syscall_child kids[7];
		counts expect = {{"read", 0}};
		for (int i = 0; i < 7; i++) {
			const place &p = places[i];
			long nr = p.nr, n = 100 + i;
			ASSERT_TRUE(kids[i].start(nullptr, [nr, n] { return call_n(nr, n) == n ? 0 : 1; }));
			ASSERT_TRUE(put(kids[i], p.dir)) << p.dir;
			if (p.counted) {
				expect["[unknown: " + std::to_string(nr) + "]"] = n;
				expect["read"]++;
			}
		}
		auto all = plus(args, {"--cgroup", named(chosen)});
		SCOPED_TRACE(shown(all));
		auto r = tally(all, {&kids[0], &kids[1], &kids[2], &kids[3], &kids[4], &kids[5], &kids[6]});
		ASSERT_EQ(r.status, 0) << r.err;
		counts got = total_of(r, false);
		EXPECT_EQ(got, expect) << shown_counts(got);
	}
}

// -G: a row per cgroup, each with its exact count, as a table and in JSON
// (with the cgroup's id, the inode number of its directory), alone or with
// the other options.
TEST_F(TallierCgroup, PerCgroupRowsCountEachCgroup)
{
	const std::string sub = make_below("sub");
	const std::string rel_sub = named(sub);
	struct stat top_st, sub_st;
	ASSERT_EQ(stat(top.path.c_str(), &top_st), 0);
	ASSERT_EQ(stat(sub.c_str(), &sub_st), 0);
	const struct {
		std::vector<std::string> args;
		bool machine_wide; // other cgroups have rows too
		bool only_a;	   // -p names a's process
		unsigned long long a, b;
	} cases[] = {
		{{"-G", "-s", "getppid"}, false, false, 3000, 5000},
		{{"-G"}, false, false, 3001, 5001},
		{{"-G", "-j", "-s", "getppid"}, false, false, 3000, 5000},
		{{"-G", "-T", "8192"}, true, false, 3001, 5001},
		{{"--per-cgroup", "-e", "-L"}, false, false, 3001, 5001},
		{{"-G", "-i", "1", "-d", "3"}, false, false, 3001, 5001},
		{{"-G", "-j"}, false, true, 3001, 0},
		{{"-G", "-q", "-d", "2"}, false, false, 3001, 5001},
	};
	for (const auto &c : cases) {
		syscall_child a, b, outside;
		ASSERT_TRUE(a.start(nullptr, [] { return call_n(NR_GETPPID, 3000) == 3000 ? 0 : 1; }));
		ASSERT_TRUE(b.start(nullptr, [] { return call_n(NR_GETPPID, 5000) == 5000 ? 0 : 1; }));
		ASSERT_TRUE(outside.start(nullptr, [] { return call_n(NR_GETPPID, 700) == 700 ? 0 : 1; }));
		ASSERT_TRUE(put(a, top.path));
		ASSERT_TRUE(put(b, sub));
		auto args = c.args;
		if (!c.machine_wide)
			args = plus(args, {"--cgroup", rel});
		if (c.only_a)
			args = with_pid(args, a.pid);
		SCOPED_TRACE(shown(args));
		bool json = has_arg(args, "-j");
		auto r = tally(args, {&a, &b, &outside}, has_arg(args, "-d") ? 0 : SIGINT,
			       c.machine_wide ? 8192 : 100);
		ASSERT_EQ(r.status, 0) << r.err;
		counts got = total_of(r, json);
		if (c.machine_wide) {
			EXPECT_EQ(got[rel], c.a) << shown_counts(got);
			EXPECT_EQ(got[rel_sub], c.b) << shown_counts(got);
		} else {
			counts expect = {{rel, c.a}};
			if (c.b)
				expect[rel_sub] = c.b;
			EXPECT_EQ(got, expect) << shown_counts(got);
		}
		if (json) {
			auto rep = one_report(r, true);
			for (const auto &row : rep.rows) {
				if (row.label == rel)
					EXPECT_EQ(row.cgroup_id, (unsigned long long)top_st.st_ino);
				if (row.label == rel_sub)
					EXPECT_EQ(row.cgroup_id, (unsigned long long)sub_st.st_ino);
			}
			EXPECT_NE(r.out.find("{\"cgroup\":\"" + rel + "\",\"cgroup_id\":" +
					     std::to_string(top_st.st_ino) + ",\"count\":"),
				  std::string::npos)
				<< r.out;
		}
		if (has_arg(args, "-e")) {
			auto rep = one_report(r, false);
			ASSERT_FALSE(rep.rows.empty());
			EXPECT_EQ(rep.header.rfind("CGROUP", 0), 0u);
			for (const auto &row : rep.rows) {
				EXPECT_EQ(row.errors, 0u) << row.label;
				EXPECT_NE(row.avg_us, "-") << row.label;
			}
		}
	}
}

// A cgroup whose tasks made calls and that is removed before the report is
// still a row, under the path it had, in a single window and in interval
// reports, whether or not a report saw it while it lived.
TEST_F(TallierCgroup, RemovedCgroupKeepsItsRowAndPath)
{
	const struct {
		std::vector<std::string> args;
		int live_ms; // how long the cgroup lives on after its task's calls
	} cases[] = {
		{{"-G"}, 0},
		{{"-G", "-j"}, 0},
		{{"-G", "-i", "60"}, 0},
		{{"-G", "-i", "1"}, 1500},
	};
	int n = 0;
	for (const auto &c : cases) {
		const std::string gone = make_below("gone" + std::to_string(n++));
		const std::string rel_gone = named(gone);
		syscall_child g;
		ASSERT_TRUE(g.start(nullptr, [] { return call_n(NR_GETPPID, 4321) == 4321 ? 0 : 1; }));
		ASSERT_TRUE(put(g, gone));
		auto args = plus(c.args, {"--cgroup", rel});
		SCOPED_TRACE(shown(args));
		bool removed = false;
		auto r = tally(args, {&g}, SIGINT, 100, [&] {
			usleep(c.live_ms * 1000);
			// The child has been reaped; the kernel lets its cgroup
			// go a moment later.
			for (int i = 0; i < 200 && !removed; i++) {
				removed = rmdir(gone.c_str()) == 0;
				if (!removed)
					usleep(10 * 1000);
			}
			usleep(c.live_ms * 1000);
		});
		ASSERT_TRUE(removed) << gone;
		ASSERT_EQ(r.status, 0) << r.err;
		bool json = has_arg(args, "-j");
		counts got = total_of(r, json);
		EXPECT_EQ(got, (counts{{rel_gone, 4322}})) << shown_counts(got) << r.out;
	}
}

// A symbolic link to the cgroup's directory, and a link to that link, name
// the cgroup as the kernel resolves them.
TEST_F(TallierCgroup, SymbolicLinkToTheCgroupNamesIt)
{
	testutil::temp_dir dir;
	const std::string link = dir.path + "/service", link2 = dir.path + "/again";
	ASSERT_EQ(symlink(top.path.c_str(), link.c_str()), 0);
	ASSERT_EQ(symlink(link.c_str(), link2.c_str()), 0);
	for (const std::string &path : {link, link2}) {
		syscall_child in, outside;
		ASSERT_TRUE(in.start(nullptr, child_work));
		ASSERT_TRUE(outside.start(nullptr, [] { return call_n(NR_OUTSIDE, 300) == 300 ? 0 : 1; }));
		ASSERT_TRUE(put(in, top.path));
		std::vector<std::string> args = {"-G", "--cgroup", path};
		SCOPED_TRACE(shown(args));
		auto r = tally(args, {&in, &outside});
		ASSERT_EQ(r.status, 0) << r.err;
		counts got = total_of(r, false);
		EXPECT_EQ(got, (counts{{rel, 1234 + 321 + 1}})) << shown_counts(got);
	}
}

// A service restarted: its cgroup removed and made again at the same path.
// --cgroup follows the path, so the tasks of the new cgroup are counted from
// its creation, as a fresh run would count them; in a report and exported.
TEST_F(TallierCgroup, CgroupMadeAgainAtThePathIsCounted)
{
	const struct {
		std::vector<std::string> args;
	} cases[] = {{{}}, {{"-G"}}, {{"-i", "1"}}};
	int n = 0;
	for (const auto &c : cases) {
		const std::string svc = make_below("svc" + std::to_string(n++));
		syscall_child first;
		ASSERT_TRUE(first.start(nullptr, child_work));
		ASSERT_TRUE(put(first, svc));
		auto args = plus(c.args, {"--cgroup", named(svc)});
		SCOPED_TRACE(shown(args));
		int second_status = -1;
		auto r = tally(args, {&first}, SIGINT, 100, [&] {
			bool removed = false;
			for (int i = 0; i < 200 && !removed; i++) {
				removed = rmdir(svc.c_str()) == 0;
				if (!removed)
					usleep(10 * 1000);
			}
			ASSERT_TRUE(removed) << svc;
			std::string why;
			ASSERT_TRUE(support::make_cgroup_dir(svc, &why)) << why;
			syscall_child second;
			ASSERT_TRUE(second.start(nullptr, child_work));
			ASSERT_TRUE(put(second, svc));
			second.go();
			second_status = second.wait();
		});
		ASSERT_EQ(r.status, 0) << r.err;
		ASSERT_EQ(second_status, 0);
		counts got = total_of(r, false);
		if (has_arg(args, "-G"))
			EXPECT_EQ(got, (counts{{named(svc), 2 * (1234 + 321 + 1)}})) << shown_counts(got);
		else
			EXPECT_EQ(got, (counts{{"getppid", 2 * 1234}, {"[unknown: 604]", 2 * 321}, {"read", 2}}))
				<< shown_counts(got);
	}
}

// -s: only the calls named are rows, named as the report prints them or by
// number, with each option; a 32-bit call by its marked name.
TEST_F(TallierCgroup, ChosenCallsAreTheOnlyRows)
{
	auto work = [] {
		int failed = 0;
		for (int i = 0; i < 300; i++)
			failed += syscall(NR_CLOSE, -1) < 0;
		return failed == 300 && call_n(NR_GETPPID, 1234) == 1234 && call_n(NR_UNKNOWN, 321) == 321
			       ? 0
			       : 1;
	};
	const counts two = {{"getppid", 1234}, {"close", 300}};
	const struct {
		std::vector<std::string> args;
		counts expect; // "" stands for the child's process row
	} cases[] = {
		{{"-s", "getppid,close"}, two},
		{{"--syscall=110,3"}, two},
		{{"-s", " getppid , close "}, two},
		{{"-s", "getppid", "-s", "close"}, two},
		{{"-q", "-j", "-s", "close,getppid"}, two},
		{{"-s", "getppid,close", "-e"}, two},
		{{"-s", "getppid,close", "-L"}, two},
		{{"-s", "getppid,close", "-i", "1", "-d", "3"}, two},
		{{"-s", "getppid,close", "-T", "1"}, {{"getppid", 1234}}},
		{{"-s", "[unknown: 604],read"}, {{"[unknown: 604]", 321}, {"read", 1}}},
		{{"-s", "getppid,close", "-P"}, {{"tally_s", 1534}}},
		{{"-s", "getppid,close", "--cgroup", "@"}, two},
	};
	for (const auto &c : cases) {
		syscall_child child;
		ASSERT_TRUE(child.start([] { prctl(PR_SET_NAME, "tally_s"); }, work));
		auto args = c.args;
		if (args.back() == "@")
			args.back() = rel;
		ASSERT_TRUE(put(child, top.path));
		args = with_pid(args, child.pid);
		SCOPED_TRACE(shown(args));
		bool json = has_arg(args, "-j");
		auto r = tally(args, {&child}, has_arg(args, "-d") ? 0 : SIGINT, has_arg(args, "-T") ? 1 : 100);
		ASSERT_EQ(r.status, 0) << r.err;
		counts got = total_of(r, json);
		EXPECT_EQ(got, c.expect) << shown_counts(got);
		if (has_arg(args, "-e")) {
			auto rep = one_report(r, false);
			ASSERT_NE(find_row(rep, "close"), nullptr);
			EXPECT_EQ(find_row(rep, "close")->errors, 300u);
		}
	}

	// The 32-bit table: getpid is 20 there, writev 20 in the 64-bit one.
	SKIP_OR_FAIL_UNLESS(compat_calls_unavailable_reason());
	constexpr int N32 = 700, M64 = 400;
	const struct {
		const char *list;
		counts expect;
	} abi_cases[] = {
		{"getpid (32-bit)", {{"getpid (32-bit)", N32}}},
		{"getpid", {{"getpid", 1}}},
		{"20 (32-bit),20", {{"getpid (32-bit)", N32}, {"writev", M64}}},
	};
	for (const auto &c : abi_cases) {
		SCOPED_TRACE(c.list);
		syscall_child child;
		ASSERT_TRUE(child.start(nullptr, [] { return make_mixed_calls(N32, M64); }));
		auto r = tally(with_pid({"-s", c.list}, child.pid), child);
		ASSERT_EQ(r.status, 0) << r.err;
		counts got = rows_of(one_report(r, false));
		EXPECT_EQ(got, c.expect) << shown_counts(got);
	}
}
