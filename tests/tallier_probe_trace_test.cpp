// The trace lines: the default probe writes two for every exit, the lean one
// none.
#include "tallier_probe.h"

#include <unistd.h>

#include <fstream>
#include <string>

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
		loaded_probe probe(&lean_probe);
		probe_opts_t o = only(child.pid);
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
		crowded = crowded || other_sys_exit_program(bpf_program__fd(probe.lean_skel()->progs.sys_exit));
		if (!crowded) {
			EXPECT_TRUE(found) << "the marker never came through the trace pipe";
			FAIL() << child_lines << " trace lines for the child";
		}
		if (attempt == 3)
			SKIP_OR_FAIL_UNLESS("another sys_exit program kept writing trace lines");
		sleep(1);
	}
}

TEST(TallierProbeTrace, WritesBothLinesForEveryExitEvenWhenNothingIsCounted)
{
	REQUIRE_KERNEL();
	const unsigned long long target = 5000000000ull; // matches no namespace
	syscall_child child;
	ASSERT_TRUE(child.start(nullptr, [] { return call_n(NR_A, 20) == 20 ? 0 : 1; }));
	unsigned long ns = pid_ns_for_children_inum(child.pid);
	ASSERT_NE(ns, 0u);

	testutil::clear_trace();
	loaded_default probe;
	probe_opts_t o = {};
	o.targetnamespace = target;
	ASSERT_TRUE(probe.load(o));

	// The child's lines come in pairs: its namespace, then the target.
	const std::string me = "-" + std::to_string(child.pid) + " ";
	const std::string ns_line = "bpf_trace_printk: curprcocess ns " + std::to_string(ns) + ".";
	const std::string target_line = "bpf_trace_printk: target ns " + std::to_string(target) + ".";
	// Another default probe loaded elsewhere on the machine writes its own
	// pairs for the child, with its own target: only ours are counted. The
	// child's exits: the read that waited for go, then its 20 calls; a
	// marker written after it ended comes behind all of their lines.
	const int exits = 1 + 20;
	const std::string marker = "tallier-every-exit-" + std::to_string(getpid());
	int pairs = 0;
	bool after_ns_line = false;
	bool found = testutil::trace_pipe_find([&](const std::string &line) {
		if (line.find(marker) != std::string::npos)
			return true;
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
		return false;
	}, 15000, [&] {
		child.go();
		EXPECT_EQ(child.wait(), 0);
		std::ofstream(testutil::tracing_dir() + "/trace_marker") << marker << "\n";
	});
	EXPECT_TRUE(found) << "the marker never came through the trace pipe";
	EXPECT_EQ(pairs, exits) << "pairs of the child's trace lines";
	EXPECT_TRUE(probe.entries().empty());
}
