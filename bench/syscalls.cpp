// The system-call figure: what each way of counting costs a workload that
// makes getppid calls, on one CPU and on several at once. Every condition is
// one record of syscall_conditions(); its run checks what it counted.
#include "driver.h"
#include "scrape.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cgroups.h"
#include "containers.h"
#include "support/cgroups.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace bench {

// Mean nanoseconds per call over the workload's threads, NaN when its
// output is not complete.
static double workload_ns_per_call(const std::string &out, long calls, size_t threads)
{
	double sum = 0;
	size_t n = 0;
	for (const auto &l : split_lines(out)) {
		int cpu;
		double ns;
		if (sscanf(l.c_str(), "thread %d %lf", &cpu, &ns) == 2) {
			sum += ns;
			n++;
		}
	}
	if (n != threads || calls <= 0)
		return NAN;
	return sum / n / calls;
}

static std::vector<std::string> workload_argv(long calls, const std::vector<int> &cpus, bool wait,
						  long fail = 0)
{
	std::vector<std::string> a = {bin("bench/bench_syscalls"), "--calls", std::to_string(calls),
				      "--cpus", join_cpus(cpus)};
	if (wait)
		a.push_back("--wait");
	if (fail)
		a.insert(a.end(), {"--fail", std::to_string(fail)});
	return a;
}
// The getppid row of a tallier report, -1 when there is none.
static long long report_count(const std::string &report, const std::string &name)
{
	for (const auto &l : split_lines(report)) {
		char n[64];
		long long c;
		if (sscanf(l.c_str(), "%63s %lld", n, &c) == 2 && name == n)
			return c;
	}
	return -1;
}

static double run_plain(long calls, const std::vector<int> &cpus, std::string &)
{
	child w;
	if (!spawn(w, workload_argv(calls, cpus, false)) || !w.wait_exit(300000) || w.status != 0) {
		check(false, "workload without tracer failed: " + w.err());
		return NAN;
	}
	return workload_ns_per_call(w.out, calls, cpus.size());
}

enum class target { workload, other, everyone, nothing };

// Starts the workload paused, attaches the tracer (started by start_tracer,
// ready when ready() says so), lets the calls run, stops the tracer with
// SIGINT and hands its output to count() for the check.
static double run_attached(long calls, const std::vector<int> &cpus, std::string &note,
			   const std::string &what, target t,
			   const std::function<std::vector<std::string>(pid_t)> &tracer_argv,
			   out_to tracer_out, const std::string &ready_text,
			   const std::function<long long(const std::string &)> &count, long fail = 0,
			   std::string *workload_out = nullptr)
{
	child w;
	spawn_opts wo;
	wo.stdin_pipe = true;
	if (!spawn(w, workload_argv(calls, cpus, true, fail), wo)) {
		check(false, what + ": workload cannot start");
		return NAN;
	}
	child tr;
	spawn_opts to;
	to.out = tracer_out;
	if (!spawn(tr, tracer_argv(w.pid), to) || !tr.wait_for(ready_text, 60000)) {
		check(false, what + ": did not get ready: " + tr.out + tr.err());
		return NAN;
	}
	if (write(w.in, "g", 1) != 1 || !w.wait_exit(300000) || w.status != 0) {
		check(false, what + ": workload failed: " + w.err());
		return NAN;
	}
	bool ended_early = tr.exited();
	tr.sigint();
	if (!tr.wait_exit(60000)) {
		check(false, what + ": did not exit after SIGINT");
		return NAN;
	}
	if (workload_out)
		*workload_out = w.out;
	check(!ended_early, what + ": its window closed before the workload was done");
	check(tr.status == 0, what + ": exit status " + std::to_string(tr.status) + ": " + tr.err());
	long long expected = calls * (long long)cpus.size();
	long long got = count(tr.out);
	if (t == target::workload) {
		check(got == expected, what + ": counted " + std::to_string(got) + " getppid calls of " +
					       std::to_string(expected));
		note = "counted " + std::to_string(got) + " of " + std::to_string(expected) + " getppid";
	} else if (t == target::everyone) {
		check(got >= expected, what + ": counted " + std::to_string(got) +
					       " getppid calls, fewer than the workload's " +
					       std::to_string(expected));
		note = "counted " + std::to_string(got) + " getppid (workload made " +
		       std::to_string(expected) + ")";
	} else if (t == target::other) {
		note = "the workload is not counted; the probe still runs for each of its calls";
	}
	return workload_ns_per_call(w.out, calls, cpus.size());
}

// tallier with the given options, counting the workload, everyone or
// another process; its report must hold the workload's getppid calls.
static double run_tallier(long calls, const std::vector<int> &cpus, std::string &note, target t,
			  const std::vector<std::string> &flags = {})
{
	auto argv = [t, &flags](pid_t pid) {
		std::vector<std::string> a = {bin("tallier")};
		a.insert(a.end(), flags.begin(), flags.end());
		if (t == target::workload)
			a.insert(a.end(), {"-p", std::to_string(pid)});
		else if (t == target::other)
			a.insert(a.end(), {"-p", "1"});
		return a;
	};
	std::string what = "tallier";
	for (const auto &f : flags)
		what += " " + f;
	return run_attached(calls, cpus, note, what, t, argv, out_to::pty, TALLIER_BANNER,
			    [](const std::string &out) {
				    long long n = report_count(out, "getppid");
				    return n < 0 ? 0 : n;
			    });
}

// The value of the sample named series ("name{labels}") in a text
// exposition, -1 when there is none.
static long long exposition_value(const std::string &text, const std::string &series)
{
	for (const auto &l : split_lines(text))
		if (l.size() > series.size() + 1 && l.compare(0, series.size() + 1, series + " ") == 0)
			return atoll(l.c_str() + series.size() + 1);
	return -1;
}

static const char *const GETPPID_SERIES = "tallier_syscalls_total{syscall=\"getppid\",abi=\"x86_64\"}";

static std::string scrape_summary(const scraper &s)
{
	char b[128];
	std::vector<double> ms = s.ms;
	snprintf(b, sizeof b, "; %zu scrapes (median %.2f ms), %d failed", ms.size(),
		 ms.empty() ? NAN : median(ms), s.failed);
	return b;
}

// tallier --metrics on the workload, scraped every second meanwhile as
// Prometheus would; the text file written at its exit must hold every
// getppid. The file lies in the temporary directory, which the user nobody
// that a serving tallier becomes may write.
static double run_tallier_metrics(long calls, const std::vector<int> &cpus, std::string &note)
{
	int port = free_local_port();
	std::string textfile = temp_path("tallier-metrics") + ".prom";
	scraper s;
	s.start(port, 1000);
	auto argv = [&](pid_t pid) {
		return std::vector<std::string>{bin("tallier"), "--metrics", std::to_string(port), "--textfile",
						textfile, "-p", std::to_string(pid)};
	};
	double ns = run_attached(calls, cpus, note, "tallier --metrics", target::workload, argv, out_to::pty,
				 "Serving metrics on ", [&](const std::string &) {
					 return exposition_value(read_file(textfile), GETPPID_SERIES);
				 });
	s.stop();
	unlink(textfile.c_str());
	note += scrape_summary(s);
	return ns;
}

// tallier --live on the workload, its frames on a pipe: the lean probe's
// counters read every second without deleting them, for JSON frames. Ready
// at its first frame; stopped once a frame holds every getppid of the
// workload, which the last one must.
static double run_tallier_live(long calls, const std::vector<int> &cpus, std::string &note)
{
	const std::string what = "tallier --live";
	long long expected = calls * (long long)cpus.size();
	child w;
	spawn_opts wo;
	wo.stdin_pipe = true;
	if (!spawn(w, workload_argv(calls, cpus, true), wo)) {
		check(false, what + ": workload cannot start");
		return NAN;
	}
	child tr;
	if (!spawn(tr, {bin("tallier"), "--live", "-p", std::to_string(w.pid)}) ||
	    !tr.wait_for("{\"time\"", 60000)) {
		check(false, what + ": did not get ready: " + tr.out + tr.err());
		return NAN;
	}
	if (write(w.in, "g", 1) != 1 || !w.wait_exit(300000) || w.status != 0) {
		check(false, what + ": workload failed: " + w.err());
		return NAN;
	}
	// A frame a second: the one after the workload's end is at most two
	// intervals away, however slow the machine is to draw it.
	bool seen = tr.wait_for("\"total\":" + std::to_string(expected) + "}", 30000);
	size_t at = tr.out.rfind("\"call\":\"getppid\"");
	size_t t = at == std::string::npos ? at : tr.out.find("\"total\":", at);
	seen = seen && t != std::string::npos && atoll(tr.out.c_str() + t + 8) == expected;
	tr.sigint();
	check(tr.wait_exit(60000) && tr.status == 0,
	      what + ": exit status " + std::to_string(tr.status) + ": " + tr.err());
	check(seen, what + ": no frame counted the " + std::to_string(expected) + " getppid calls: " +
			    tr.out.substr(tr.out.size() > 400 ? tr.out.size() - 400 : 0));
	note = seen ? "a frame counted all " + std::to_string(expected) + " getppid" : "";
	return workload_ns_per_call(w.out, calls, cpus.size());
}

// tallier -e -P on the workload, which also makes `fails` calls that fail:
// its one row (PID COMM COUNT ERRORS) must hold every getppid, every failed
// call and every sched_yield of its start, plus no more than the workload's
// few calls of its own (reading the start byte, starting and joining the
// threads, printing, exiting).
static double run_tallier_procs(long calls, const std::vector<int> &cpus, std::string &note)
{
	const long fails = 1000, own = 100 + 20 * (long)cpus.size();
	pid_t workload = -1;
	long long count = -1, errors = -1;
	std::string wout;
	auto argv = [&workload](pid_t pid) {
		workload = pid;
		return std::vector<std::string>{bin("tallier"), "-e", "-P", "-p", std::to_string(pid)};
	};
	double ns = run_attached(
		calls, cpus, note, "tallier -e -P", target::nothing, argv, out_to::pty, TALLIER_BANNER,
		[&](const std::string &out) {
			for (const auto &l : split_lines(out)) {
				int pid;
				char comm[64];
				long long c, e;
				if (sscanf(l.c_str(), "%d %63s %lld %lld", &pid, comm, &c, &e) == 4 &&
				    pid == workload) {
					count = c;
					errors = e;
				}
			}
			return count;
		},
		fails, &wout);
	long long yields = -1;
	size_t at = wout.find("yields ");
	if (at != std::string::npos)
		yields = atoll(wout.c_str() + at + 7);
	check(yields >= 0, "tallier -e -P: the workload printed no yield count");
	long long expected = calls * (long long)cpus.size() + fails + std::max(0LL, yields);
	check(count >= expected && count <= expected + own,
	      "tallier -e -P: the workload's row counted " + std::to_string(count) + " calls, expected " +
		      std::to_string(expected) + " to " + std::to_string(expected + own));
	check(errors >= fails && errors <= fails + own,
	      "tallier -e -P: the workload's row counted " + std::to_string(errors) + " errors, expected " +
		      std::to_string(fails) + " to " + std::to_string(fails + own));
	note = "the workload's row: " + std::to_string(count) + " calls (" +
	       std::to_string(calls * (long long)cpus.size()) + " getppid, " + std::to_string(fails) +
	       " failing close, " + std::to_string(yields) + " sched_yield), " + std::to_string(errors) +
	       " errors";
	return ns;
}

// The workload's own cgroup v2 and an empty one beside it, made for one run
// below the hierarchy's root and removed after it; "" = made.
struct run_cgroups {
	cgroup2_mount_t m = find_cgroup2_mount();
	support::scratch_cgroup work, other;
	std::string why;

	bool make()
	{
		std::string stem = "bench-" + std::to_string(getpid());
		if (m.mount.empty()) {
			why = "no cgroup2 file system is mounted";
			return false;
		}
		return work.make(m.mount, m.mount, stem + "-work", &why) &&
		       other.make(m.mount, m.mount, stem + "-other", &why);
	}
	// A directory's path from the hierarchy's root, as tallier prints it.
	std::string named(const std::string &dir) const
	{
		std::string below = dir.substr(m.mount.size());
		return m.root == "/" ? below : m.root + below;
	}
};

// "" when the machine has a cgroup2 hierarchy the benchmark can make
// cgroups in, else why not.
static std::string unless_cgroups()
{
	run_cgroups c;
	return c.make() ? "" : "cannot make cgroups here: " + c.why;
}

// tallier --cgroup with the workload moved into a cgroup of its own before
// tallier starts: counting that cgroup (every getppid of the workload) or the
// empty one beside it (nothing).
static double run_tallier_cgroup(long calls, const std::vector<int> &cpus, std::string &note, target t,
				 const std::vector<std::string> &flags)
{
	run_cgroups cg;
	if (!cg.make()) {
		check(false, "tallier --cgroup: " + cg.why);
		return NAN;
	}
	std::string what = "tallier --cgroup";
	auto argv = [&](pid_t pid) {
		std::string why;
		check(cg.work.add(pid, &why), what + ": " + why);
		std::vector<std::string> a = {bin("tallier")};
		a.insert(a.end(), flags.begin(), flags.end());
		a.insert(a.end(), {"--cgroup", cg.named(t == target::workload ? cg.work.path : cg.other.path)});
		return a;
	};
	double ns = run_attached(calls, cpus, note, what, t, argv, out_to::pty, TALLIER_BANNER,
				 [](const std::string &out) {
					 long long n = report_count(out, "getppid");
					 return n < 0 ? 0 : n;
				 });
	if (t == target::other)
		note = "the workload is not counted: each of its calls stops at the cgroup test";
	return ns;
}

// tallier -G machine-wide with the workload in a cgroup of its own: that
// cgroup's row must hold every getppid and sched_yield of the workload and
// no more than its few other calls besides.
static double run_tallier_per_cgroup(long calls, const std::vector<int> &cpus, std::string &note)
{
	const long own = 100 + 20 * (long)cpus.size();
	long long expected = calls * (long long)cpus.size(), got = -1;
	run_cgroups cg;
	if (!cg.make()) {
		check(false, "tallier -G: " + cg.why);
		return NAN;
	}
	const std::string row = cg.named(cg.work.path);
	auto argv = [&](pid_t pid) {
		std::string why;
		check(cg.work.add(pid, &why), "tallier -G: " + why);
		return std::vector<std::string>{bin("tallier"), "-G"};
	};
	std::string wout;
	double ns = run_attached(
		calls, cpus, note, "tallier -G", target::nothing, argv, out_to::pty, TALLIER_BANNER,
		[&](const std::string &out) {
			got = report_count(out, row);
			return got;
		},
		0, &wout);
	// The workload's sched_yield calls while its threads start count too.
	long long yields = -1;
	size_t at = wout.find("yields ");
	if (at != std::string::npos)
		yields = atoll(wout.c_str() + at + 7);
	check(yields >= 0, "tallier -G: the workload printed no yield count");
	long long least = expected + std::max(0LL, yields);
	check(got >= least && got <= least + own,
	      "tallier -G: the workload's cgroup counted " + std::to_string(got) + " calls, expected " +
		      std::to_string(least) + " to " + std::to_string(least + own));
	note = "the workload's cgroup: " + std::to_string(got) + " calls (" + std::to_string(expected) +
	       " getppid, " + std::to_string(yields) + " sched_yield); a row per cgroup of the machine";
	return ns;
}

// One of bench_hook's programs: the floors (one hook, or both ends of a
// call) count every exit on the machine (at least the workload's); the
// empty programs count nothing, their detach time goes into the note.
static double run_hook(long calls, const std::vector<int> &cpus, std::string &note, const std::string &hook)
{
	std::string out;
	auto argv = [&hook](pid_t) { return std::vector<std::string>{bin("bench/bench_hook"), hook}; };
	bool floor = hook == "floor" || hook == "floor2";
	long long exits = -1;
	double ns = run_attached(calls, cpus, note, "bench_hook " + hook, target::nothing, argv, out_to::pipe,
				 "attached\n", [&](const std::string &text) {
					 out = text;
					 size_t at = text.find("exits ");
					 exits = at == std::string::npos ? -1 : atoll(text.c_str() + at + 6);
					 return exits;
				 });
	long long expected = calls * (long long)cpus.size();
	if (floor) {
		check(exits >= expected, "the floor counted " + std::to_string(exits) +
						 " exits, fewer than the workload's " + std::to_string(expected));
		note = "counted " + std::to_string(exits) + " exits of all system calls (" +
		       std::to_string(expected) + " getppid)";
	}
	double ms = NAN;
	size_t at = out.find("detach_ms ");
	if (at != std::string::npos)
		ms = atof(out.c_str() + at + 10);
	check(!std::isnan(ms), "bench_hook " + hook + ": printed no detach time");
	char b[64];
	snprintf(b, sizeof b, "detach took %.1f ms", ms);
	note = floor ? note + "; " + b : std::string("counts nothing; ") + b;
	return ns;
}

static double run_quiet(long calls, const std::vector<int> &cpus, std::string &note)
{
	auto argv = [](pid_t pid) {
		return std::vector<std::string>{bin("bench/bench_quiet"), "tallier", std::to_string(pid)};
	};
	return run_attached(calls, cpus, note, "probe without trace lines", target::workload, argv,
			    out_to::pipe, "attached\n", [](const std::string &out) {
				    // bench_quiet prints "KEY COUNT" per system call.
				    return report_count(out, "110");
			    });
}

// Runs a peer tool (argv up to "-o") on the workload with its report in a
// temporary file; false when it failed.
static bool run_peer(const std::string &name, std::vector<std::string> argv, long calls,
		     const std::vector<int> &cpus, child &p, std::string &report)
{
	std::string f = temp_path(name);
	argv.insert(argv.end(), {"-o", f, "--"});
	auto w = workload_argv(calls, cpus, false);
	argv.insert(argv.end(), w.begin(), w.end());
	bool ok = spawn(p, argv) && p.wait_exit(300000) && p.status == 0;
	report = read_file(f);
	unlink(f.c_str());
	if (!ok)
		check(false, name + " failed: " + p.err());
	return ok;
}

// perf stat counts the tracepoint through the kernel's perf events, which
// the kernel skips for an event that a classic-tracepoint BPF program on the
// same tracepoint (any tool on the machine, tallier among them) has
// filtered out by returning 0. Then perf counts less than the workload made:
// such a run is repeated, up to three times, and if every try comes up
// short the repetition is left out (its time is of less work) and said so.
static double run_perf(long calls, const std::vector<int> &cpus, std::string &note)
{
	long long expected = calls * (long long)cpus.size();
	long long n = -1;
	int tries = 0;
	double ns = NAN;
	while (tries < 3 && n < expected) {
		tries++;
		child p;
		std::string out;
		if (!run_peer("perf", {which("perf"), "stat", "-x,", "-e", "raw_syscalls:sys_exit"}, calls,
			      cpus, p, out))
			return NAN;
		n = -1;
		for (const auto &l : split_lines(out))
			if (l.find("raw_syscalls:sys_exit") != std::string::npos)
				n = atoll(l.c_str());
		ns = workload_ns_per_call(p.out, calls, cpus.size());
	}
	check(n >= 0, "perf stat printed no count");
	note = "counted " + std::to_string(n) + " exits of all system calls (" + std::to_string(expected) +
	       " getppid)";
	if (n < expected) {
		note += "; left out: short in " + std::to_string(tries) +
			" tries, another program on the tracepoint filtered its events";
		return NAN;
	}
	if (tries > 1)
		note += "; took " + std::to_string(tries) + " tries, another program on the tracepoint filtered "
							  "the events of the others";
	return ns;
}

static double run_strace(long calls, const std::vector<int> &cpus, std::string &note)
{
	child p;
	std::string out;
	if (!run_peer("strace", {which("strace"), "-c", "-f"}, calls, cpus, p, out))
		return NAN;
	long long n = -1;
	for (const auto &l : split_lines(out)) {
		std::stringstream ss(l);
		std::vector<std::string> fields;
		std::string x;
		while (ss >> x)
			fields.push_back(x);
		if (fields.size() >= 5 && fields.back() == "getppid")
			n = atoll(fields[3].c_str());
	}
	long long expected = calls * (long long)cpus.size();
	check(n == expected, "strace counted " + std::to_string(n) + " getppid calls of " +
				     std::to_string(expected));
	note = "counted " + std::to_string(n) + " of " + std::to_string(expected) +
	       " getppid; " + std::to_string(calls) + " calls per thread";
	return workload_ns_per_call(p.out, calls, cpus.size());
}


// One run of a condition with `calls` calls per thread on these CPUs.
using syscall_run = std::function<double(long calls, const std::vector<int> &cpus, std::string &note)>;

struct syscall_cond {
	std::string name;
	syscall_run run;
	std::string skipped; // why it cannot run here; "" = it runs
	bool peer = false;   // the table's "ratio to" column compares with this row
};

// A Docker container's cgroup and files for the benchmark's workload: the
// scope docker-<ID>.scope below the workload's cgroup, and a Docker state
// directory of the benchmark's own (CALLMETER_RUNTIME_DIR) whose
// containers/<ID>/config.v2.json names it. tallier --container resolves the
// name as on a Docker host and chooses the scope's cgroup in the kernel.
struct bench_container {
	std::string id, name, state, scope, why;

	bool make(const support::scratch_cgroup &parent)
	{
		char hex[65];
		snprintf(hex, sizeof(hex), "%064llx", (unsigned long long)getpid() * 7919ull);
		id = hex;
		name = "bench-web-" + std::to_string(getpid());
		state = temp_path("bench-runtime");
		scope = parent.below("docker-" + id + ".scope");
		std::string dir = state + "/containers/" + id;
		if (!support::make_cgroup_dir(scope, &why))
			return false;
		std::error_code ec;
		if (!std::filesystem::create_directories(dir, ec)) {
			why = "cannot make " + dir + ": " + ec.message();
			return false;
		}
		FILE *f = fopen((dir + "/config.v2.json").c_str(), "w");
		if (!f || fprintf(f, "{\"Name\":\"/%s\",\"Config\":{\"Labels\":{}}}", name.c_str()) < 0 ||
		    fclose(f) != 0) {
			why = "cannot write " + dir + "/config.v2.json";
			return false;
		}
		setenv(CONTAINER_DIRS_ENV, state.c_str(), 1);
		return true;
	}
	~bench_container()
	{
		unsetenv(CONTAINER_DIRS_ENV);
		std::error_code ec;
		if (!state.empty())
			std::filesystem::remove_all(state, ec);
	}
};

// tallier -q --container NAME with the workload in that container's cgroup:
// the same kernel test as -q --cgroup, of a cgroup chosen by its container.
static double run_tallier_container(long calls, const std::vector<int> &cpus, std::string &note)
{
	run_cgroups cg;
	bench_container c;
	std::string what = "tallier -q --container";
	if (!cg.make() || !c.make(cg.work)) {
		check(false, what + ": " + cg.why + c.why);
		return NAN;
	}
	auto argv = [&](pid_t pid) {
		std::string why;
		check(support::move_to_cgroup(c.scope, pid, &why), what + ": " + why);
		return std::vector<std::string>{bin("tallier"), "-q", "--container", c.name};
	};
	return run_attached(calls, cpus, note, what, target::workload, argv, out_to::pty, TALLIER_BANNER,
			    [](const std::string &out) {
				    long long n = report_count(out, "getppid");
				    return n < 0 ? 0 : n;
			    });
}

static syscall_run tallier(target t, std::vector<std::string> flags = {})
{
	return [t, flags](long c, const std::vector<int> &p, std::string &n) { return run_tallier(c, p, n, t, flags); };
}

static syscall_run tallier_cgroup(target t, std::vector<std::string> flags)
{
	return [t, flags](long c, const std::vector<int> &p, std::string &n) {
		return run_tallier_cgroup(c, p, n, t, flags);
	};
}

static syscall_run hook(const std::string &h)
{
	return [h](long c, const std::vector<int> &p, std::string &n) { return run_hook(c, p, n, h); };
}

// The main table, baseline first; a row whose tool or option is missing
// keeps its place with a note.
static std::vector<syscall_cond> syscall_conditions()
{
	std::string no_lean = unless_tool_has("tallier", "--quiet", "this build of tallier has no -q");
	std::string no_cgroups = unless_tool_has("tallier", "--per-cgroup", "this build of tallier has no -G or no --cgroup");
	if (no_cgroups.empty())
		no_cgroups = unless_tool_has("tallier", "--cgroup", "this build of tallier has no -G or no --cgroup");
	if (no_cgroups.empty())
		no_cgroups = unless_cgroups();
	std::string no_containers = unless_tool_has("tallier", "--container",
						     "this build of tallier has no --container");
	if (no_containers.empty())
		no_containers = no_cgroups;
	std::string no_errors_procs = unless_tool_has("tallier", "--errors", "this build of tallier has no -e or no -P");
	if (no_errors_procs.empty())
		no_errors_procs = unless_tool_has("tallier", "--process", "this build of tallier has no -e or no -P");
	return {
		{"nothing attached", run_plain, ""},
		{"`tallier -p <workload>`", tallier(target::workload), ""},
		{"`tallier` (all processes)", tallier(target::everyone), ""},
		{"`tallier -p 1` (another process)", tallier(target::other), ""},
		{"tallier's probe without its trace lines, `-p <workload>` (bench-only build)", run_quiet, ""},
		{"`tallier -q -p <workload>`", tallier(target::workload, {"-q"}), no_lean},
		{"`tallier -q` (all processes)", tallier(target::everyone, {"-q"}), no_lean},
		{"`tallier -q -p 1` (another process)", tallier(target::other, {"-q"}), no_lean},
		{"`tallier --live -p <workload>` (frames on a pipe)", run_tallier_live,
		 unless_tool_has("tallier", "--live", "this build of tallier has no --live")},
		{"`tallier -L -p <workload>` (latency)", tallier(target::workload, {"-L"}),
		 unless_tool_has("tallier", "--latency", "this build of tallier has no -L")},
		{"`tallier -e -P -p <workload>` (errors, rows per process)", run_tallier_procs, no_errors_procs},
		{"`tallier --metrics PORT -p <workload>`, scraped every second", run_tallier_metrics,
		 unless_tool_has("tallier", "--metrics", "this build of tallier has no --metrics")},
		{"`tallier -q --cgroup <workload's cgroup>`", tallier_cgroup(target::workload, {"-q"}), no_cgroups},
		{"`tallier -q --cgroup <another cgroup>` (workload not counted)",
		 tallier_cgroup(target::other, {"-q"}), no_cgroups},
		{"`tallier -q --container <workload's container>` (a Docker container's cgroup)",
		 run_tallier_container, no_containers},
		{"`tallier -q -s getppid` (all processes, one call)", tallier(target::everyone, {"-q", "-s", "getppid"}),
		 unless_tool_has("tallier", "--syscall", "this build of tallier has no -s")},
		{"`tallier -G` (all processes, rows per cgroup)", run_tallier_per_cgroup, no_cgroups},
		{"floor: one per-CPU counter on tp_btf/sys_exit (bench-only probe)", hook("floor"), ""},
		{"two-hook floor (for -L): empty program on tp_btf/sys_enter, one per-CPU counter on "
		 "tp_btf/sys_exit (bench-only probe)",
		 hook("floor2"), ""},
		{"empty program on classic tracepoint raw_syscalls:sys_exit (bench-only probe)", hook("tracepoint"), ""},
		{"empty program on raw_tp/sys_exit (bench-only probe)", hook("raw_tp"), ""},
		{"empty program on tp_btf/sys_exit (bench-only probe)", hook("tp_btf"), ""},
		{"`perf stat -e raw_syscalls:sys_exit`", run_perf, unless_installed("perf"), true},
	};
}

// strace stops the workload twice per call; the same count would take
// minutes, and a per-call cost needs far fewer calls to be stable. It has a
// table of its own, with a baseline of the same smaller count.
static std::vector<syscall_cond> strace_conditions()
{
	return {
		{"nothing attached, strace's count", run_plain, ""},
		{"`strace -c -f`", run_strace, unless_installed("strace")},
	};
}

// With --rows TEXT,TEXT...: the baseline and the rows whose name holds one
// of the texts, to measure a few rows again without the whole figure.
static std::vector<syscall_cond> only_rows(std::vector<syscall_cond> conds)
{
	std::string rows = opt_str("rows");
	if (rows.empty())
		return conds;
	std::vector<std::string> texts;
	for (size_t from = 0;;) {
		size_t comma = rows.find(',', from);
		texts.push_back(rows.substr(from, comma == std::string::npos ? comma : comma - from));
		if (comma == std::string::npos)
			break;
		from = comma + 1;
	}
	std::vector<syscall_cond> kept = {conds[0]};
	for (size_t i = 1; i < conds.size(); i++)
		for (const auto &t : texts)
			if (!t.empty() && conds[i].name.find(t) != std::string::npos) {
				kept.push_back(conds[i]);
				break;
			}
	return kept;
}

// The baseline's note names its count.
static table make_table(const std::vector<syscall_cond> &conds, long calls, const std::vector<int> &cpus)
{
	table t;
	for (const auto &c : conds) {
		syscall_run run = c.run;
		t.conds.push_back({c.name, [run, calls, cpus](std::string &note) { return run(calls, cpus, note); },
				   c.skipped, {}});
	}
	syscall_run baseline = conds[0].run;
	t.conds[0].run = [baseline, calls, cpus](std::string &note) {
		std::string unused;
		double ns = baseline(calls, cpus, unused);
		note = std::to_string(calls) + " calls per thread";
		return ns;
	};
	return t;
}

static void syscall_figure(const std::string &title, const std::vector<int> &cpus)
{
	long calls = opt_long("calls", 1000000);
	long strace_calls = opt_long("strace-calls", calls / 10);
	int reps = (int)opt_long("reps", 5);

	std::vector<syscall_cond> main_conds = only_rows(syscall_conditions()),
				  strace_conds = only_rows(strace_conditions());
	int perf_row = -1;
	for (size_t i = 0; i < main_conds.size(); i++)
		if (main_conds[i].peer && main_conds[i].skipped.empty())
			perf_row = (int)i;
	table main_table = make_table(main_conds, calls, cpus);
	table strace_table = make_table(strace_conds, strace_calls, cpus);
	bool strace = strace_conds.size() > 1 && strace_conds.back().skipped.empty();
	std::vector<table *> tables = {&main_table};
	if (strace)
		tables.push_back(&strace_table);
	run_interleaved(tables, reps);

	std::string where = std::to_string(cpus.size()) + (cpus.size() == 1 ? " CPU" : " CPUs") +
			    " (" + join_cpus(cpus) + "), " + std::to_string(reps) + " repetitions";
	std::string chart = cpus.size() == 1 ? "syscalls-1cpu" : "syscalls-" + std::to_string(cpus.size()) + "cpus";
	print_table(title + ", " + where, "ns/call", main_table.rows, 0, 1,
		    "Ratio: the run's ns per call over the mean of two baseline runs made right before and "
		    "after it (1 = no cost); the ratio to perf stat divides that by perf stat's ratio of the "
		    "same repetition (below 1: cheaper than perf stat).",
		    chart, {perf_row, "perf stat"});
	if (strace)
		print_table(title + ", strace against the same smaller count, " + where, "ns/call",
			    strace_table.rows, 0, 1, "", chart + "-strace");
	else if (strace_conds.size() > 1)
		printf("%s: skipped: %s\n\n", strace_conds.back().name.c_str(), strace_conds.back().skipped.c_str());
}

// The scaling figure: the same few rows with the workload on 1, 4, 8 and 14
// CPUs at once, one table per count run interleaved with the others, shown
// as one table grouped by row so that each row's cost reads as it grows with
// the machine. The baseline of every count is shown against the one of 1 CPU:
// how the bare machine itself moves with the count. A count that does not fit
// on this machine keeps its rows, each saying why it was left out.
static const size_t SCALING_CPUS[] = {1, 4, 8, 14};

static void scaling_figure()
{
	long calls = opt_long("calls", 1000000);
	int reps = (int)opt_long("reps", 5);
	std::string no_lean = unless_tool_has("tallier", "--quiet", "this build of tallier has no -q");
	const std::vector<syscall_cond> conds = {
		{"nothing attached", run_plain, ""},
		{"floor: one per-CPU counter on tp_btf/sys_exit (bench-only probe)", hook("floor"), ""},
		{"`tallier -q` (all processes)", tallier(target::everyone, {"-q"}), no_lean},
		{"`perf stat -e raw_syscalls:sys_exit`", run_perf, unless_installed("perf")},
	};
	std::vector<table> tables;
	std::vector<std::string> left_out;
	for (size_t n : SCALING_CPUS) {
		std::vector<int> cpus = take_cpus(n);
		std::vector<syscall_cond> these = conds;
		std::string why = unless_cpus(n);
		for (auto &c : these)
			if (!why.empty())
				c.skipped = why;
		tables.push_back(make_table(these, calls, cpus));
		if (!why.empty())
			left_out.push_back(std::to_string(n));
	}
	std::vector<table *> run;
	for (auto &t : tables)
		run.push_back(&t);
	run_interleaved(run, reps);

	std::vector<row> rows;
	for (size_t c = 0; c < conds.size(); c++)
		for (size_t i = 0; i < tables.size(); i++) {
			size_t n = SCALING_CPUS[i];
			row x = tables[i].rows[c];
			std::vector<int> cpus = take_cpus(n);
			x.name += ", " + std::to_string(n) + (n == 1 ? " CPU" : " CPUs") +
				  (cpus.empty() ? "" : " (" + join_cpus(cpus) + ")");
			rows.push_back(x);
		}
	std::string title = "Scaling: cost per system call with the workload on 1, 4, 8 and 14 CPUs at once, " +
			    std::to_string(reps) + " repetitions";
	if (!left_out.empty()) {
		std::string list;
		for (const auto &n : left_out)
			list += (list.empty() ? "" : ", ") + n;
		title += " (left out: " + list + " CPUs, more than this machine offers)";
	}
	print_table(title, "ns/call", rows, 0, 1,
		    "Ratio: the run's ns per call over the mean of two baseline runs on the same CPUs made right "
		    "before and after it; for the baselines, their ns per call over that of 1 CPU in the same "
		    "repetition (how the bare machine moves with the count).",
		    "syscalls-scaling");
}

// Makes every number from 512 to 1023 once: x32's numbers and unassigned
// ones, which all fail with ENOSYS in a 64-bit process and harm nothing.
static bool call_unassigned_numbers(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		for (long nr = 512; nr < 1024; nr++)
			syscall(nr, 0, 0, 0);
		_exit(0);
	}
	int status;
	return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The time one scrape takes: tallier --metrics -e -L machine-wide, with the
// machine's own calls, then with 512 numbers more (each with its errors and
// its 25 buckets). Each repetition starts tallier afresh and times 10 scrapes.
static void scrape_figure()
{
	int reps = (int)opt_long("reps", 5);
	std::vector<row> rows = {{"one scrape of `tallier --metrics PORT -e -L` (all processes)", {}, ""},
				 {"the same after 512 more numbers (512-1023, failing with ENOSYS)", {}, ""}};
	std::string missing = unless_tool_has("tallier", "--metrics", "this build of tallier has no --metrics");
	if (!missing.empty()) {
		printf("Scrape time: skipped: %s\n\n", missing.c_str());
		return;
	}
	for (int rep = 0; rep < reps; rep++) {
		for (size_t r = 0; r < rows.size(); r++) {
			int port = free_local_port();
			child t;
			if (!spawn(t, {bin("tallier"), "--metrics", std::to_string(port), "-e", "-L"},
				   {out_to::pty, "", false}) ||
			    !t.wait_for("Serving metrics on ", 60000)) {
				check(false, "tallier --metrics did not start: " + t.err());
				return;
			}
			if (r == 1)
				check(call_unassigned_numbers(), "the calls of numbers 512-1023 failed");
			std::vector<double> ms;
			std::string body;
			for (int i = 0; i < 10; i++) {
				auto t0 = clk::now();
				body = scrape_once(port);
				if (!body.empty())
					ms.push_back(since_ms(t0));
			}
			t.sigint();
			check(t.wait_exit(30000) && t.status == 0, "tallier --metrics: exit status " +
									   std::to_string(t.status) + ": " + t.err());
			check(ms.size() == 10, "tallier --metrics answered " + std::to_string(ms.size()) +
						       " of 10 scrapes");
			long long series = 0, buckets = 0;
			for (const auto &l : split_lines(body)) {
				series += l.rfind("tallier_syscalls_total{", 0) == 0;
				buckets += l.rfind("tallier_syscall_duration_seconds_bucket{", 0) == 0;
			}
			// The numbers of no call are one series, however many.
			if (r == 1) {
				check(exposition_value(body, "tallier_syscalls_total{syscall=\"[invalid]\",abi=\"x86_64\"}") >= 1,
				      "the scrape does not count the numbers of no call as [invalid]");
				check(series < 512, "the numbers of no call add a series each");
			}
			rows[r].vals.push_back(ms.empty() ? NAN : median(ms));
			rows[r].note = std::to_string(series) + " calls, " + std::to_string(buckets) +
				       " bucket samples, " + std::to_string(body.size()) + " bytes";
		}
	}
	print_table("Time of one scrape, median of 10 per repetition, " + std::to_string(reps) + " repetitions",
		    "ms/scrape", rows, 0, 2,
		    "Ratio: the larger table's time over that of the machine's own calls alone.");
}

int figure_syscalls()
{
	const cpu_choice cpus = choose_cpus();
	syscall_figure("Cost per system call, one workload", cpus.one);
	if (!cpus.several.empty()) {
		syscall_figure("Cost per system call, one thread per CPU at once (shared counter)",
			       cpus.several);
	} else {
		// A figure left out is a failure where every figure must be made.
		const char *ci = getenv("CI");
		check(!(ci && std::string(ci) == "true"),
		      "several CPUs at once: this machine offers one CPU");
		printf("Several CPUs at once: skipped, this machine offers one CPU.\n\n");
	}
	scaling_figure();
	scrape_figure();
	return finish();
}

} // namespace bench
