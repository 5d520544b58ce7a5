// The benchmark's measuring driver. Each figure is one subcommand:
//   bench_driver syscalls --bin DIR --calls N --strace-calls N --reps R
//   bench_driver packets  --bin DIR --count N --reps R --ns-tx A --ns-rx B
//                         --if-rx IF --src ADDR --dst ADDR
//   bench_driver startup  --bin DIR --reps R
// DIR is the build directory (tools in DIR, bench programs in DIR/bench).
// Conditions run interleaved (A, B, C, A, B, C, ...), so that drifts of a
// shared machine hit every condition alike and each repetition has its own
// baseline. Every figure checks its counts; a mismatch is a failure.
#include "common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

using namespace bench;

static std::map<std::string, std::string> opt;

static long opt_long(const std::string &k, long def)
{
	auto it = opt.find(k);
	return it == opt.end() ? def : atol(it->second.c_str());
}

static std::string opt_str(const std::string &k, const std::string &def = "")
{
	auto it = opt.find(k);
	return it == opt.end() ? def : it->second;
}

static std::string bin(const std::string &name)
{
	return opt_str("bin", ".output") + "/" + name;
}

static const char *const TALLIER_BANNER = "Tracing syscalls, printing top 100... Ctrl+C to quit.";
static const char *const PKTWATCHER_START = "Successfully started!";

// Waits, polling, until cond() holds, the process exits or the time runs out.
static bool wait_until(child &c, const std::function<bool()> &cond, int timeout_ms)
{
	auto t0 = clk::now();
	while (since_ms(t0) < timeout_ms) {
		if (cond())
			return true;
		if (c.exited())
			return false;
		usleep(500);
	}
	return false;
}

static std::string join_cpus(const std::vector<int> &cpus)
{
	std::string s;
	for (int c : cpus)
		s += (s.empty() ? "" : ",") + std::to_string(c);
	return s;
}

// One run of a tool between two baseline runs. Other work on a shared
// machine comes and goes within seconds; when the baselines before and
// after disagree by more than `tolerance` (their ratio), the machine changed
// during the run and the three runs are made again, up to `tries` times in
// all. The row gets the tool's value and the mean of the two baselines; the
// note counts the repeated runs.
struct paired {
	double val = NAN, base = NAN;
	int repeated = 0;
};

static paired sandwich(const std::function<double()> &baseline, const std::function<double()> &tool,
		       double tolerance, int tries)
{
	paired p;
	for (int t = 0; t < tries; t++) {
		double before = baseline();
		p.val = tool();
		double after = baseline();
		p.base = (before + after) / 2;
		double lo = std::min(before, after), hi = std::max(before, after);
		if (!(lo > 0) || hi / lo <= tolerance)
			break;
		if (t + 1 < tries)
			p.repeated++;
	}
	return p;
}

static void note_repeated(row &x, int repeated)
{
	if (repeated > 0)
		x.note += "; " + std::to_string(repeated) + " run(s) made again, the machine changed under them";
}

// ---------------------------------------------------------------- syscalls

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

// True when the tool's --help names the option. A row of an option that
// this build of a tool lacks keeps its place with a note, and the run fails
// (the benchmark covers every mode of the tools); set BENCH_ALLOW_MISSING=1
// to run a tree whose tools predate an option.
static bool tool_has(const std::string &tool, const std::string &option)
{
	static std::map<std::string, bool> said;
	static std::map<std::string, std::string> help;
	auto it = help.find(tool);
	if (it == help.end()) {
		child c;
		std::string text;
		if (spawn(c, {bin(tool), "--help"}) && c.wait_exit(30000))
			text = c.text;
		it = help.emplace(tool, text).first;
	}
	bool has = it->second.find(option) != std::string::npos;
	const char *allow = getenv("BENCH_ALLOW_MISSING");
	if (!has && !said[tool + option] && !(allow && strcmp(allow, "1") == 0))
		check(false, tool + " has no " + option + ": its rows were skipped");
	said[tool + option] = true;
	return has;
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

struct syscall_cond {
	std::string name;
	std::function<double(long calls, const std::vector<int> &cpus, std::string &note)> run;
	bool reduced = false; // runs the smaller strace count
};

static double run_plain(long calls, const std::vector<int> &cpus, std::string &)
{
	child w;
	if (!spawn(w, workload_argv(calls, cpus, false)) || !w.wait_exit(300000) || w.status != 0) {
		check(false, "workload without tracer failed: " + w.err());
		return NAN;
	}
	return workload_ns_per_call(w.text, calls, cpus.size());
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
		check(false, what + ": did not get ready: " + tr.text + tr.err());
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
		*workload_out = w.text;
	check(!ended_early, what + ": its window closed before the workload was done");
	check(tr.status == 0, what + ": exit status " + std::to_string(tr.status) + ": " + tr.err());
	long long expected = calls * (long long)cpus.size();
	long long got = count(tr.text);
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
	return workload_ns_per_call(w.text, calls, cpus.size());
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

// One of bench_hook's programs: the floor counts every exit on the machine
// (at least the workload's); the empty programs count nothing, their
// detach time goes into the note.
static double run_hook(long calls, const std::vector<int> &cpus, std::string &note, const std::string &hook)
{
	std::string out;
	auto argv = [&hook](pid_t) { return std::vector<std::string>{bin("bench/bench_hook"), hook}; };
	bool floor = hook == "floor";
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
		ns = workload_ns_per_call(p.text, calls, cpus.size());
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
	return workload_ns_per_call(p.text, calls, cpus.size());
}

static void syscall_figure(const std::string &title, const std::vector<int> &cpus)
{
	long calls = opt_long("calls", 1000000);
	long strace_calls = opt_long("strace-calls", calls / 10);
	int reps = (int)opt_long("reps", 5);

	std::vector<syscall_cond> conds;
	std::vector<row> rows;
	// A row whose tool or option is missing keeps its place with a note.
	auto add = [&](const std::string &name, bool present, const std::string &missing,
		       std::function<double(long, const std::vector<int> &, std::string &)> fn) {
		if (present)
			conds.push_back({name, fn});
		rows.push_back({name, {}, present ? "" : "skipped: " + missing});
	};
	auto tallier = [](target t, std::vector<std::string> flags) {
		return [t, flags](long c, const std::vector<int> &p, std::string &n) {
			return run_tallier(c, p, n, t, flags);
		};
	};
	bool lean = tool_has("tallier", "--quiet");
	std::string no_lean = "this build of tallier has no -q";
	add("nothing attached", true, "", run_plain);
	add("`tallier -p <workload>`", true, "", tallier(target::workload, {}));
	add("`tallier` (all processes)", true, "", tallier(target::everyone, {}));
	add("`tallier -p 1` (another process)", true, "", tallier(target::other, {}));
	add("tallier's probe without its trace lines, `-p <workload>` (bench-only build)", true, "", run_quiet);
	add("`tallier -q -p <workload>`", lean, no_lean, tallier(target::workload, {"-q"}));
	add("`tallier -q` (all processes)", lean, no_lean, tallier(target::everyone, {"-q"}));
	add("`tallier -q -p 1` (another process)", lean, no_lean, tallier(target::other, {"-q"}));
	add("`tallier -L -p <workload>` (latency)", tool_has("tallier", "--latency"),
	    "this build of tallier has no -L", tallier(target::workload, {"-L"}));
	add("`tallier -e -P -p <workload>` (errors, rows per process)",
	    tool_has("tallier", "--errors") && tool_has("tallier", "--process"),
	    "this build of tallier has no -e or no -P", run_tallier_procs);
	add("floor: one per-CPU counter on tp_btf/sys_exit (bench-only probe)", true, "",
	    [](long c, const std::vector<int> &p, std::string &n) { return run_hook(c, p, n, "floor"); });
	for (const char *hook : {"tracepoint", "raw_tp", "tp_btf"}) {
		std::string h = hook;
		std::string name = h == "tracepoint" ? "classic tracepoint raw_syscalls:sys_exit"
						     : h + "/sys_exit";
		add("empty program on " + name + " (bench-only probe)", true, "",
		    [h](long c, const std::vector<int> &p, std::string &n) { return run_hook(c, p, n, h); });
	}
	add("`perf stat -e raw_syscalls:sys_exit`", !which("perf").empty(), "perf is not installed", run_perf);
	int perf_row = which("perf").empty() ? -1 : (int)rows.size() - 1;
	// strace stops the workload twice per call; the same count would take
	// minutes, and a per-call cost needs far fewer calls to be stable. Its
	// own baseline runs the same smaller count.
	if (!which("strace").empty()) {
		conds.push_back({"nothing attached, strace's count", run_plain, true});
		rows.push_back({conds.back().name, {}, ""});
		conds.push_back({"`strace -c -f`", run_strace, true});
		rows.push_back({conds.back().name, {}, ""});
	} else {
		rows.push_back({"`strace -c -f`", {}, "skipped: strace is not installed"});
	}

	std::vector<int> repeated(rows.size());
	for (int r = 0; r < reps; r++)
		for (size_t i = 0; i < conds.size(); i++) {
			size_t row_i = i;
			// rows hold skipped peers at the place where they would be
			while (rows[row_i].name != conds[i].name)
				row_i++;
			std::string note;
			long n = conds[i].reduced ? strace_calls : calls;
			if (conds[i].name.rfind("nothing attached", 0) == 0) {
				rows[row_i].vals.push_back(conds[i].run(n, cpus, note));
				continue;
			}
			// Each tool's run sits between two baseline runs of its own.
			paired p = sandwich(
				[&] {
					std::string unused;
					return run_plain(n, cpus, unused);
				},
				[&] { return conds[i].run(n, cpus, note); }, 1.2, 3);
			rows[row_i].vals.push_back(p.val);
			rows[row_i].base.push_back(p.base);
			repeated[row_i] += p.repeated;
			if (!note.empty())
				rows[row_i].note = note;
		}
	for (size_t i = 0; i < rows.size(); i++)
		note_repeated(rows[i], repeated[i]);
	for (auto &x : rows)
		if (x.name == "nothing attached" || x.name == "nothing attached, strace's count")
			x.note = std::to_string(x.name == "nothing attached" ? calls : strace_calls) +
				 " calls per thread";
	// strace is compared with its own baseline of the same count.
	std::vector<row> main_rows, strace_rows;
	for (auto &x : rows)
		(x.name.find("strace") != std::string::npos ? strace_rows : main_rows).push_back(x);
	std::string where = std::to_string(cpus.size()) + (cpus.size() == 1 ? " CPU" : " CPUs") +
			    " (" + join_cpus(cpus) + "), " + std::to_string(reps) + " repetitions";
	std::string chart = cpus.size() == 1 ? "syscalls-1cpu" : "syscalls-" + std::to_string(cpus.size()) + "cpus";
	print_table(title + ", " + where, "ns/call", main_rows, 0, 1,
		    "Ratio: the run's ns per call over the mean of two baseline runs made right before and "
		    "after it (1 = no cost); the ratio to perf stat divides that by perf stat's ratio of the "
		    "same repetition (below 1: cheaper than perf stat).",
		    chart, {perf_row, "perf stat"});
	if (strace_rows.size() > 1)
		print_table(title + ", strace against the same smaller count, " + where, "ns/call",
			    strace_rows, 0, 1, "", chart + "-strace");
	else if (!strace_rows.empty())
		printf("%s: %s\n\n", strace_rows[0].name.c_str(), strace_rows[0].note.c_str());
}

// The allowed CPUs to measure on, highest last. CPU 0 takes most device
// interrupts on many machines and is left out when there are others; the
// figures take CPUs from the top, away from the low-numbered CPUs that
// tests and other pinned work on a shared machine pick first.
static std::vector<int> measuring_cpus()
{
	std::vector<int> cpus = allowed_cpus();
	if (cpus.size() > 1 && cpus[0] == 0)
		cpus.erase(cpus.begin());
	return cpus;
}

static int cmd_syscalls()
{
	std::vector<int> cpus = measuring_cpus();
	syscall_figure("Cost per system call, one workload", {cpus.back()});
	size_t n = std::min<size_t>(4, cpus.size());
	if (n >= 2) {
		std::vector<int> several(cpus.end() - n, cpus.end());
		syscall_figure("Cost per system call, one thread per CPU at once (shared counter)",
			       several);
	} else {
		printf("Several CPUs at once: skipped, this machine offers one CPU.\n\n");
	}
	return finish();
}

// ----------------------------------------------------------------- packets

struct packet_result {
	double pps = NAN;
	long received = 0;
	unsigned long long if_rx = 0;
};

// Sends count datagrams from each sender CPU at once, with the receiver
// already bound; the tool (if any) is started and ready before the first
// datagram.
static packet_result send_and_receive(long count, const std::vector<int> &cpus_tx, int cpu_rx,
				      const std::function<bool()> &start_tool)
{
	packet_result res;
	std::string ns_tx = opt_str("ns-tx"), ns_rx = opt_str("ns-rx");
	long total = count * (long)cpus_tx.size();
	child rx;
	if (!spawn(rx, {which("ip"), "netns", "exec", ns_rx, bin("bench/bench_udp"), "recv", "--bind",
			opt_str("dst"), "--port", "9000", "--count", std::to_string(total), "--cpu",
			std::to_string(cpu_rx), "--if", opt_str("if-rx")}) ||
	    !rx.wait_for("ready\n", 30000)) {
		check(false, "receiver did not get ready: " + rx.err());
		return res;
	}
	if (!start_tool())
		return res;
	std::vector<child> tx(cpus_tx.size());
	for (size_t i = 0; i < cpus_tx.size(); i++)
		if (!spawn(tx[i], {which("ip"), "netns", "exec", ns_tx, bin("bench/bench_udp"), "send", "--dst",
				   opt_str("dst"), "--port", "9000", "--count", std::to_string(count), "--cpu",
				   std::to_string(cpus_tx[i])})) {
			check(false, "sender cannot start");
			return res;
		}
	for (auto &t : tx)
		if (!t.wait_exit(300000) || t.status != 0) {
			check(false, "sender failed: " + t.err());
			return res;
		}
	if (!rx.wait_exit(300000) || rx.status != 0) {
		check(false, "receiver failed: " + rx.err());
		return res;
	}
	double ns = 0;
	size_t at = rx.text.find("received ");
	if (at == std::string::npos ||
	    sscanf(rx.text.c_str() + at, "received %ld %lf %llu", &res.received, &ns, &res.if_rx) != 3) {
		check(false, "receiver printed no result: " + rx.text);
		return res;
	}
	check(res.if_rx >= (unsigned long long)res.received,
	      "the interface counted fewer packets than the socket received");
	if (ns > 0)
		res.pps = res.received / ns * 1e9;
	return res;
}

// Waits until the file stops growing: the tool has printed every record it
// took from its rings (the rest of its output buffer is written at exit).
static void wait_quiet_file(const std::string &path)
{
	off_t last = -1;
	int same = 0;
	auto t0 = clk::now();
	while (same < 5 && since_ms(t0) < 60000) {
		struct stat st;
		off_t size = stat(path.c_str(), &st) == 0 ? st.st_size : 0;
		same = size == last ? same + 1 : 0;
		last = size;
		usleep(50000);
	}
}

static long long sum_lost(const std::string &err)
{
	long long lost = 0;
	for (const auto &l : split_lines(err)) {
		unsigned long long n;
		int cpu;
		if (sscanf(l.c_str(), "Lost %llu events on CPU #%d!", &n, &cpu) == 2)
			lost += n;
	}
	return lost;
}

// The lean mode's exit summary "N packets captured, M lost"; false when it
// printed none.
static bool lean_summary(const std::string &err, long long &captured, long long &lost)
{
	for (const auto &l : split_lines(err))
		if (sscanf(l.c_str(), "%lld packets captured, %lld lost", &captured, &lost) == 2)
			return true;
	return false;
}

enum class pkt_tool { none, watch, watch_nothing, quiet, lean, lean_big_ring, lean_nothing, lean_port, tcpdump };

// The lean mode's ring in the flood's second row: room for more records
// than one flood sends, to tell a ring too small from a consumer too slow.
static const char *const BIG_RING = "64M";

struct pkt_cond {
	std::string name;
	pkt_tool k;
};

// A port that receives nothing: the datagrams go to 9000 from ephemeral
// source ports.
static const char *const IDLE_PORT = "9";

// Records a tool lost (or tcpdump's "dropped by kernel") of those it was
// handed, summed over a row's repetitions.
struct loss {
	long long lost = 0, of = 0;
};

static std::string percent(long long part, long long whole)
{
	char b[32];
	snprintf(b, sizeof b, "%.2f %%", whole > 0 ? 100.0 * part / whole : 0.0);
	return b;
}

// One repetition of one condition: starts the tool inside the receiving
// namespace, sends, stops the tool, checks what it printed. Returns the
// receiver's rate; the note says what the tool accounted for. Every tool
// must still be running when the senders are done (a flood must not end it).
static double packet_run(const pkt_cond &c, long count, const std::vector<int> &cpus_tx, int cpu_rx,
			 std::string &note, loss &lost_out)
{
	std::string ns_rx = opt_str("ns-rx"), ifrx = opt_str("if-rx"), src = opt_str("src");
	child tool;
	std::string lines_file = temp_path("lines");
	const std::string &what = c.name;
	bool lean = c.k == pkt_tool::lean || c.k == pkt_tool::lean_big_ring || c.k == pkt_tool::lean_nothing ||
		    c.k == pkt_tool::lean_port;
	bool writes_lines = lean || c.k == pkt_tool::watch || c.k == pkt_tool::watch_nothing;
	auto start_tool = [&]() -> bool {
		spawn_opts o;
		std::vector<std::string> a = {which("ip"), "netns", "exec", ns_rx};
		switch (c.k) {
		case pkt_tool::none:
			return true;
		case pkt_tool::watch:
		case pkt_tool::watch_nothing:
		case pkt_tool::lean:
		case pkt_tool::lean_nothing:
		case pkt_tool::lean_port:
		case pkt_tool::lean_big_ring:
			a.push_back(bin("pktwatcher"));
			if (lean)
				a.push_back("-q");
			if (c.k == pkt_tool::watch || c.k == pkt_tool::lean || c.k == pkt_tool::lean_port ||
			    c.k == pkt_tool::lean_big_ring)
				a.insert(a.end(), {"-i", ifrx});
			if (c.k == pkt_tool::lean_big_ring)
				a.insert(a.end(), {"--ring-size", BIG_RING});
			if (c.k == pkt_tool::lean_port)
				a.insert(a.end(), {"--port", IDLE_PORT});
			o.out = out_to::file;
			o.out_file = lines_file;
			// stdout is a file and shows nothing yet: the handler for
			// SIGINT comes once the probe is attached and its ring open.
			if (!spawn(tool, a, o) ||
			    !wait_until(tool, [&] { return holds_bpf_link(tool.pid) && catches_sigint(tool.pid); },
					60000)) {
				check(false, what + ": did not start: " + tool.err());
				return false;
			}
			return true;
		case pkt_tool::quiet:
			a.insert(a.end(), {bin("bench/bench_quiet"), "pktwatcher", "0"});
			if (!spawn(tool, a) || !tool.wait_for("attached\n", 60000)) {
				check(false, what + ": did not start: " + tool.err());
				return false;
			}
			return true;
		case pkt_tool::tcpdump:
			a.insert(a.end(), {which("tcpdump"), "-n", "-i", ifrx, "-w", "/dev/null"});
			o.out = out_to::file;
			o.out_file = "/dev/null";
			if (!spawn(tool, a, o) ||
			    !wait_until(tool, [&] { return tool.err().find("listening on") != std::string::npos; },
					60000)) {
				check(false, what + ": did not start: " + tool.err());
				return false;
			}
			return true;
		}
		return false;
	};
	packet_result res = send_and_receive(count, cpus_tx, cpu_rx, start_tool);
	if (c.k != pkt_tool::none) {
		if (writes_lines)
			wait_quiet_file(lines_file);
		check(!tool.exited(), what + ": ended before it was stopped: " + tool.err());
		tool.sigint();
		if (!tool.wait_exit(30000))
			check(false, what + ": did not exit after SIGINT");
		else if (c.k != pkt_tool::tcpdump)
			check(tool.status == 0, what + ": exit status " + std::to_string(tool.status) + ": " +
							tool.err());
	}
	if (writes_lines) {
		long long lines = 0;
		std::string prefix = src + ":";
		for (const auto &l : split_lines(read_file(lines_file)))
			if (l.rfind(prefix, 0) == 0 && l.find("> IP UDP") != std::string::npos)
				lines++;
		long long lost = sum_lost(tool.err()), captured = -1;
		if (lean) {
			long long summary_lost = -1;
			bool summary = lean_summary(tool.err(), captured, summary_lost);
			check(summary, what + ": printed no summary: " + tool.err());
			if (summary)
				lost = summary_lost;
			check(captured == lines, what + ": its summary says " + std::to_string(captured) +
							 " packets captured, the file holds " + std::to_string(lines) +
							 " lines");
		}
		if (c.k == pkt_tool::watch || c.k == pkt_tool::lean || c.k == pkt_tool::lean_big_ring) {
			lost_out.lost += lost;
			lost_out.of += lines + lost;
			check(lines + lost == (long long)res.if_rx,
			      what + ": " + std::to_string(lines) + " lines + " + std::to_string(lost) + " lost for " +
				      std::to_string(res.if_rx) + " packets received");
			note = std::to_string(lines) + " lines, " + std::to_string(lost) + " lost (" +
			       percent(lost, lines + lost) + ") for " + std::to_string(res.if_rx) + " packets";
		} else {
			check(lines == 0 && lost == 0 && captured <= 0,
			      what + ": printed " + std::to_string(lines) + " packet lines, " + std::to_string(lost) +
				      " lost");
			if (c.k == pkt_tool::lean_port)
				note = "no line for " + std::to_string(res.if_rx) + " packets to other ports";
		}
	}
	if (c.k == pkt_tool::tcpdump) {
		// tcpdump hands packets over in blocks and stops mid-block at
		// SIGINT, so "captured" trails what its filter received.
		long long captured = -1, filtered = -1, dropped = -1;
		for (const auto &l : split_lines(tool.err())) {
			long long n = atoll(l.c_str());
			auto ends = [&l](const std::string &tail) {
				return l.size() > tail.size() &&
				       l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
			};
			if (ends(" packets captured"))
				captured = n;
			else if (ends(" packets received by filter"))
				filtered = n;
			else if (ends(" packets dropped by kernel"))
				dropped = n;
		}
		check(captured >= 0 && filtered >= 0 && dropped >= 0, what + ": printed no statistics");
		lost_out.lost += std::max(0LL, dropped);
		lost_out.of += std::max(0LL, filtered);
		note = std::to_string(filtered) + " received by filter, " + std::to_string(captured) + " captured, " +
		       std::to_string(dropped) + " dropped by kernel (" + percent(dropped, filtered) + "), for " +
		       std::to_string(res.if_rx) + " packets";
	}
	if (note.empty())
		note = std::to_string(res.received) + " of " + std::to_string(count * (long)cpus_tx.size()) +
		       " datagrams reached the socket";
	else
		note += "; " + std::to_string(res.received) + " reached the socket";
	unlink(lines_file.c_str());
	return res.pps / 1000.0;
}

// Runs the conditions interleaved; rows hold skipped conditions (no
// values, a note) at their place.
static void packet_table(const std::vector<pkt_cond> &conds, std::vector<row> &rows, long count,
			 const std::vector<int> &cpus_tx, int cpu_rx, int reps,
			 loss &lost)
{
	std::vector<int> repeated(rows.size());
	std::vector<loss> losses(rows.size());
	for (int r = 0; r < reps; r++)
		for (const auto &c : conds) {
			size_t i = 0;
			while (rows[i].name != c.name)
				i++;
			std::string note;
			if (c.k == pkt_tool::none) {
				rows[i].vals.push_back(packet_run(c, count, cpus_tx, cpu_rx, note, losses[i]));
				rows[i].note = note;
				continue;
			}
			// Each tool's run sits between two baseline runs of its own.
			paired p = sandwich(
				[&] {
					std::string unused;
					loss none;
					return packet_run({"baseline for " + c.name, pkt_tool::none}, count, cpus_tx,
							  cpu_rx, unused, none);
				},
				[&] { return packet_run(c, count, cpus_tx, cpu_rx, note, losses[i]); }, 1.25, 2);
			rows[i].vals.push_back(p.val);
			rows[i].base.push_back(p.base);
			repeated[i] += p.repeated;
			rows[i].note = note;
		}
	for (size_t i = 0; i < rows.size(); i++) {
		if (losses[i].of > 0) {
			rows[i].note += "; over all runs " + std::to_string(losses[i].lost) + " of " +
					std::to_string(losses[i].of) + " lost (" +
					percent(losses[i].lost, losses[i].of) + ")";
			if (rows[i].name.find("pktwatcher") != std::string::npos)
				lost.lost += losses[i].lost;
		}
		note_repeated(rows[i], repeated[i]);
	}
}

static int cmd_packets()
{
	long count = opt_long("count", 1000000);
	int reps = (int)opt_long("reps", 5);
	std::vector<int> cpus = measuring_cpus();
	int cpu_rx = cpus.back();
	int cpu_tx = cpus.size() > 1 ? cpus[cpus.size() - 2] : cpu_rx;
	std::string ifrx = opt_str("if-rx");
	bool lean = tool_has("pktwatcher", "--quiet");
	bool port = lean && tool_has("pktwatcher", "--port");
	bool tcpdump = !which("tcpdump").empty();

	std::vector<pkt_cond> conds;
	std::vector<row> rows;
	auto add = [&](const std::string &name, pkt_tool k, bool present, const std::string &missing) {
		if (present)
			conds.push_back({name, k});
		rows.push_back({name, {}, present ? "" : "skipped: " + missing});
	};
	std::string no_lean = "this build of pktwatcher has no -q", no_port = "this build of pktwatcher has no --port";
	std::string tcpdump_name = "`tcpdump -i " + ifrx + " -w /dev/null`";
	add("nothing attached", pkt_tool::none, true, "");
	add("`pktwatcher -i " + ifrx + "` > file", pkt_tool::watch, true, "");
	add("`pktwatcher` watching no interface", pkt_tool::watch_nothing, true, "");
	add("pktwatcher's probe without its trace lines, watching no interface (bench-only build)",
	    pkt_tool::quiet, true, "");
	add("`pktwatcher -q -i " + ifrx + "` > file", pkt_tool::lean, lean, no_lean);
	add("`pktwatcher -q` watching no interface", pkt_tool::lean_nothing, lean, no_lean);
	add("`pktwatcher -q -i " + ifrx + " --port " + IDLE_PORT + "` (a port that receives nothing)",
	    pkt_tool::lean_port, port, no_port);
	add(tcpdump_name, pkt_tool::tcpdump, tcpdump, "tcpdump is not installed");
	loss total_lost;
	packet_table(conds, rows, count, {cpu_tx}, cpu_rx, reps, total_lost);
	print_table("Received packets per second, " + std::to_string(count) +
			    " UDP datagrams of 16 bytes over veth, sender on CPU " + std::to_string(cpu_tx) +
			    ", receiver on CPU " + std::to_string(cpu_rx) + ", " + std::to_string(reps) +
			    " repetitions",
		    "kpackets/s", rows, 0, 0,
		    "Ratio: the run's rate over the mean of two baseline runs made right before and after it (1 = "
		    "no cost, lower is slower); the ratio to tcpdump divides that by tcpdump's ratio of the same "
		    "repetition (above 1: faster than tcpdump). Notes are from the last repetition, apart from the loss over all runs. Records "
		    "pktwatcher lost over all runs: " +
			    std::to_string(total_lost.lost) + ".",
		    "packets", {tcpdump ? (int)rows.size() - 1 : -1, "tcpdump -w"});

	// The flood: several senders at full speed, more than one consumer
	// can keep up with; the lean mode must keep running and account for
	// every packet, as lines or as lost records.
	std::vector<int> senders;
	for (size_t i = cpus.size() - 1; i-- > 0 && senders.size() < 3;)
		senders.insert(senders.begin(), cpus[i]);
	if (senders.size() < 2) {
		printf("Flood: skipped, this machine offers fewer than three CPUs.\n\n");
		return finish();
	}
	std::vector<pkt_cond> fconds;
	std::vector<row> frows;
	auto fadd = [&](const std::string &name, pkt_tool k, bool present, const std::string &missing) {
		if (present)
			fconds.push_back({name, k});
		frows.push_back({name, {}, present ? "" : "skipped: " + missing});
	};
	fadd("nothing attached", pkt_tool::none, true, "");
	fadd("`pktwatcher -q -i " + ifrx + "` > file", pkt_tool::lean, lean, no_lean);
	fadd("`pktwatcher -q -i " + ifrx + " --ring-size " + BIG_RING + "` > file", pkt_tool::lean_big_ring,
	     lean && tool_has("pktwatcher", "--ring-size"), "this build of pktwatcher has no --ring-size");
	fadd(tcpdump_name, pkt_tool::tcpdump, tcpdump, "tcpdump is not installed");
	long flood_count = opt_long("flood-count", count / 4);
	loss flood_lost;
	packet_table(fconds, frows, flood_count, senders, cpu_rx, reps, flood_lost);
	print_table("Flood: " + std::to_string(senders.size()) + " senders at full speed (CPUs " +
			    join_cpus(senders) + "), " + std::to_string(flood_count) + " datagrams each, receiver on CPU " +
			    std::to_string(cpu_rx) + ", " + std::to_string(reps) + " repetitions",
		    "kpackets/s", frows, 0, 0,
		    "The rate is what reached the receiving socket; ratios as above, to baseline runs right before "
		    "and after each run. The notes give each tool's loss in the last repetition and over all runs "
		    "(pktwatcher's lost records, tcpdump's \"dropped by kernel\"). Records pktwatcher -q lost over "
		    "all runs: " +
			    std::to_string(flood_lost.lost) + ".",
		    "flood", {tcpdump ? (int)frows.size() - 1 : -1, "tcpdump -w"});
	return finish();
}

// ----------------------------------------------------------------- startup

static int cmd_startup()
{
	int reps = (int)opt_long("reps", 10);
	bool tallier_lean = tool_has("tallier", "--quiet"), pkt_lean = tool_has("pktwatcher", "--quiet");
	// Each tool: its command, the line it prints once attached, and whether
	// this build has it (rows of a missing option keep their place).
	struct tool_cond {
		std::string name;
		std::vector<std::string> argv;
		std::string ready;
		bool present;
		std::string missing;
		size_t start_row, stop_row;
	};
	std::vector<tool_cond> tools = {
		{"`tallier`", {bin("tallier")}, TALLIER_BANNER, true, "", 0, 0},
		{"`tallier -q`", {bin("tallier"), "-q"}, TALLIER_BANNER, tallier_lean,
		 "this build of tallier has no -q", 0, 0},
		{"`pktwatcher -i lo`", {bin("pktwatcher"), "-i", "lo"}, PKTWATCHER_START, true, "", 0, 0},
		{"`pktwatcher -q -i lo`", {bin("pktwatcher"), "-q", "-i", "lo"}, PKTWATCHER_START, pkt_lean,
		 "this build of pktwatcher has no -q", 0, 0},
	};
	std::vector<row> start = {{"exec of `echo` on a terminal (baseline)", {}, ""}};
	std::vector<row> stop = {{"a shell waiting in `read`, killed by SIGINT (baseline)", {}, ""}};
	for (auto &t : tools) {
		bool tallier = t.argv[0] == bin("tallier");
		std::string skip = t.present ? "" : "skipped: " + t.missing;
		t.start_row = start.size();
		start.push_back({t.name + (tallier ? " (until its banner)" : " (until its start line)"), {}, skip});
		t.stop_row = stop.size();
		stop.push_back({t.name + (tallier ? " (drain, report, detach)" : ""), {}, skip});
	}
	start.push_back({"`sh -c 'ps -h -o pidns -p $$'` (pktwatcher's namespace query)", {}, ""});
	auto measure = [&](const std::vector<std::string> &argv, const std::string &ready,
			   double &t_start, double &t_stop, bool probe) {
		t_start = t_stop = NAN;
		child c;
		auto t0 = clk::now();
		if (!spawn(c, argv, {out_to::pty, "", false}) || !c.wait_for(ready, 60000)) {
			check(false, argv[0] + ": no start line: " + c.text + c.err());
			return;
		}
		t_start = since_ms(t0);
		if (probe)
			check(holds_bpf_link(c.pid), argv[0] + ": printed its start line without a BPF link");
		auto t1 = clk::now();
		c.sigint();
		if (!c.wait_exit(60000)) {
			check(false, argv[0] + ": did not exit after SIGINT");
			return;
		}
		t_stop = std::chrono::duration<double, std::milli>(c.exited_at - t1).count();
		if (probe)
			check(c.status == 0, argv[0] + ": exit status " + std::to_string(c.status));
	};
	for (int r = 0; r < reps; r++) {
		double a, b;
		measure({which("echo"), "ready"}, "ready", a, b, false);
		start[0].vals.push_back(a);
		measure({which("sh"), "-c", "echo ready; read x"}, "ready", a, b, false);
		stop[0].vals.push_back(b);
		for (const auto &t : tools) {
			if (!t.present)
				continue;
			measure(t.argv, t.ready, a, b, true);
			start[t.start_row].vals.push_back(a);
			stop[t.stop_row].vals.push_back(b);
		}
		child sh;
		auto t0 = clk::now();
		if (spawn(sh, {which("sh"), "-c", "ps -h -o pidns -p $$"}) && sh.wait_exit(30000))
			start.back().vals.push_back(since_ms(t0));
		else
			start.back().vals.push_back(NAN);
	}
	std::string r = std::to_string(reps) + " repetitions";
	print_table("Start-up: exec until the probe is attached, " + r, "ms", start, 0, 1,
		    "Both tools print their line right after attaching; the benchmark also checks that the "
		    "process then holds a BPF link.",
		    {"startup", true});
	print_table("Exit: SIGINT until the process has exited, " + r, "ms", stop, 0, 1,
		    "Each tool gets SIGINT right after its start line; tallier then drains the few keys of "
		    "that short window.",
		    {"exit", true});
	return finish();
}

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: %s syscalls|packets|startup --OPTION VALUE...\n", argv[0]);
		return 2;
	}
	for (int i = 2; i + 1 < argc; i += 2) {
		if (strncmp(argv[i], "--", 2) != 0) {
			fprintf(stderr, "bad option %s\n", argv[i]);
			return 2;
		}
		opt[argv[i] + 2] = argv[i + 1];
	}
	set_chart_dir(opt_str("charts"));
	// A tracer that dies with us must not take us down on the way out.
	signal(SIGPIPE, SIG_IGN);
	std::string cmd = argv[1];
	if (cmd == "syscalls")
		return cmd_syscalls();
	if (cmd == "packets")
		return cmd_packets();
	if (cmd == "startup")
		return cmd_startup();
	fprintf(stderr, "unknown figure %s\n", cmd.c_str());
	return 2;
}
