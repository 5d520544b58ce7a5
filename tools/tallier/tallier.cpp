// tallier: counts completed system calls per number, machine-wide or for one
// process and/or one PID namespace and/or one cgroup, for 10 seconds or until
// Ctrl+C, then prints the calls with the highest counts. Options lengthen the
// window, cut it into intervals, add columns, count only some calls, count
// per process or per cgroup, or print JSON Lines.
#include <argp.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <bpf/libbpf.h>

#include "callmeter.h"
#include "cgroups.h"
#include "containers.h"
#include "monotonic_clock.h"
#include "syscall_choice.h"
#include "tallier_live.h"
#include "syscall_names.h"
#include "tallier_metrics.h"
#include "tallier_probes.h"
#include "stop_output.h"
#include "stop_signals.h"
#include "tallier_report.h"
#include "tool_common.h"

#define WINDOW_SECONDS 10
#define MAX_SECONDS 86400
// How often, between reports, the rows of processes that have ended are
// taken out of the table of processes (see sweep_departed).
#define SWEEP_MS 250

enum {
	OPT_METRICS = 0x200,
	OPT_TEXTFILE,
};

static struct env {
	int pid;
	long curpidnamespace;
	bool quiet;	  // the lean probe, whatever the report
	int duration;	  // seconds of the whole run; 0: the 10-second window
	int interval;	  // seconds per report; 0: one report
	int top;	  // rows per report
	bool errors;	  // ERRORS column
	bool latency;	  // TIME(ms) and AVG(us) columns
	bool per_process; // rows per process
	bool json;	  // JSON Lines
	bool per_cgroup;  // rows per cgroup
	struct cgroup_target_t cgroup; // --cgroup; id 0: not given
	struct syscall_choice_t calls; // -s; none chosen: every call
} env = {0, 0, false, 0, 0, REPORT_MAX_ROWS, false, false, false, false, false, {}, {}};

// Long options without a short form.
enum { OPT_CGROUP = 0x100, OPT_CONTAINER, OPT_POD, OPT_CONTAINERS, OPT_LIVE, OPT_ONCE };

// --live: the live view instead of reports; --once: its first frame only.
static bool live, live_once;

// --containers: rows per cgroup name their containers.
static bool name_containers;

// --container and --pod: the values given, and the cgroups of theirs that
// the probe counts (more join as containers start).
static std::vector<std::string> chosen_containers, chosen_pods;
static std::set<__u64> chosen_cgroup_ids;
// Looked for again at most once a second.
#define FOLLOW_MS 1000

// --metrics and --textfile: an exporter instead of reports; -i is then the
// text file's interval.
static export_options exports;
// Report options given, which an exporter refuses.
static const char *report_only_option;

static volatile sig_atomic_t hang_on = 1;

// Set once a report could not be written and that has been said.
static bool write_failed;
// Reports go to stdout through here, so that a stop ends a blocked write.
static struct stop_output report_out;
// Any option beyond -v, -p and -c: libbpf's debug and info messages only
// with -v.
static bool opted_in;
static bool verbose;

const char *argp_program_version = "callmeter 0.1";
const char *argp_program_bug_address = "https://bugs.callmeter.example.org";
static const char argp_program_doc[] =
	"    callmeter -p $(pidof dd)  # look only at a particular process\n";

static const struct argp_option opts[] = {
	// With options beyond -p and -c, libbpf's debug and info messages only
	// show with -v.
	{"verbose", 'v', nullptr, 0, "Verbose debug output", 0},
	{"pid", 'p', "PID", 0, "Process PID to trace", 0},
	{"cpidnamespace", 'c', "INUM", 0,
	 "pid namespace: tasks whose children go into PID namespace INUM, and tasks in it or nested inside it", 0},
	{"quiet", 'q', nullptr, 0,
	 "Count with the lean probe: no trace lines, the same report", 0},
	{"duration", 'd', "SECONDS", 0, "Collect for SECONDS (1-86400) instead of 10", 0},
	{"interval", 'i', "SECONDS", 0,
	 "Print a report every SECONDS (1-86400) with the calls of that interval, until "
	 "-d ends or Ctrl+C",
	 0},
	{"top", 'T', "N", 0, "Print at most N rows (1-8192) instead of 100", 0},
	{"errors", 'e', nullptr, 0,
	 "Add an ERRORS column: calls that returned an error, -4095 to -1 (lean probe)", 0},
	{"latency", 'L', nullptr, 0,
	 "Add TIME(ms) and AVG(us) columns: time from entry to exit (lean probe)", 0},
	{"process", 'P', nullptr, 0, "Rows per process: PID, COMM, COUNT (lean probe)", 0},
	{"json", 'j', nullptr, 0,
	 "Print each report as one JSON object on one line; the banner goes to stderr", 0},
	{"cgroup", OPT_CGROUP, "PATH", 0,
	 "Count only tasks in the cgroup v2 PATH or below it: a cgroup2 directory, or a path "
	 "from the root of the cgroup2 hierarchy such as /system.slice; a cgroup made again at "
	 "PATH (a service restarted) is counted from its creation (lean probe)",
	 0},
	{"per-cgroup", 'G', nullptr, 0,
	 "Rows per cgroup v2: CGROUP (its path from the hierarchy's root), COUNT; with -p or -c "
	 "the cgroups of those tasks; not with -P (lean probe)",
	 0},
	{"syscall", 's', "LIST", 0,
	 "Count only these calls: names as the report prints them (a 32-bit call as "
	 "\"NAME (32-bit)\") or numbers (0-1023; \"N (32-bit)\"), separated by commas "
	 "(lean probe)",
	 0},
	{"containers", OPT_CONTAINERS, nullptr, 0,
	 "With -G: CONTAINER and POD (NAMESPACE/NAME) columns, the container's names and id "
	 "in JSON, container, pod and namespace labels beside cgroup in the exporter",
	 0},
	{"container", OPT_CONTAINER, "NAME|ID", 0,
	 "Count only the tasks of this container (its name, or its id or the first 12 or more "
	 "digits of it), including containers of that name that start during the run; may be "
	 "repeated (lean probe)",
	 0},
	{"pod", OPT_POD, "[NAMESPACE/]NAME", 0,
	 "Count only the tasks of the containers of this pod, its sandbox included, and of those "
	 "that start in it during the run; may be repeated (lean probe)",
	 0},
	{"metrics", OPT_METRICS, "[ADDR:]PORT", 0,
	 "Serve the counters to Prometheus at http://ADDR:PORT/metrics (127.0.0.1 when only "
	 "PORT, every IPv4 address when :PORT) instead of printing reports, until -d ends or "
	 "Ctrl+C (lean probe)", 0},
	{"textfile", OPT_TEXTFILE, "PATH", 0,
	 "Write the counters in Prometheus's text format to PATH every -i seconds (15 by "
	 "default) and at exit, for node_exporter, instead of printing reports (lean probe)", 0},
	{"live", OPT_LIVE, nullptr, 0,
	 "A live view, refreshed every -i seconds (1 by default), of calls per second and totals "
	 "since start; keys n, i, c, e, a, t, 1-9, <, > sort, r reverses, / filters, p and g show "
	 "rows by process and by cgroup, s the probe's cost, space pauses, q quits; JSON frames "
	 "when stdout is not a terminal (lean probe)",
	 1},
	{"once", OPT_ONCE, nullptr, 0, "With --live: print the first frame only", 1},
	{nullptr, 'h', nullptr, OPTION_HIDDEN, "Show the full help", 0},
	{},
};

static const char options_doc[] =
	"-e, -L and -P load the lean probe, which keeps what they show, and so do -G, -s and "
	"--cgroup, whose filters it applies before it counts anything; -d, -i, -T and -j "
	"work with either probe. -G combines with every filter (-p, -c, --cgroup, -s) and "
	"column (-e, -L), not with -P. With --metrics or --textfile, -G labels the counters "
	"by cgroup instead of by call (not with -L). Containers are named from the container "
	"runtimes' files; " CONTAINER_DIRS_ENV " names other runtime state directories than "
	"the default ones (colon-separated).";

// A value that is not wholly a number in [min, max] ends the run with one
// line naming what it was for, then the usage line. Only -p, as it always
// did, first names the conversion's error when the number overflowed it.
static void int_arg(struct argp_state *state, const char *what, const char *arg, int *to,
		    int min, int max, bool tell_overflow = false)
{
	if (get_int(arg, to, min, max)) {
		if (tell_overflow && errno == ERANGE)
			fprintf(stderr, "strtol: %s: %s\n", arg, strerror(ERANGE));
		fprintf(stderr, "invalid %s: %s\n", what, arg);
		argp_usage(state);
	}
}

// Whether c is one of the containers chosen, or in one of the pods chosen.
static bool container_chosen(const container_t &c)
{
	for (const auto &v : chosen_containers)
		if (container_is(c, v))
			return true;
	for (const auto &v : chosen_pods)
		if (pod_is(c, v))
			return true;
	return false;
}

// Where the cgroup2 hierarchy is mounted, found once; "" without one.
static const std::string &cgroup2_dir(void)
{
	static const std::string mount = find_cgroup2_mount().mount;
	return mount;
}

// Every container cgroup of the hierarchy that is chosen and not known yet
// goes into chosen_cgroup_ids and the probe's table. false after a message
// when the probe's table refuses one.
static bool follow_containers(const struct probe_t *p)
{
	std::vector<__u64> keep(chosen_cgroup_ids.begin(), chosen_cgroup_ids.end());
	std::set<__u64> alive;
	bool ok = true;

	if (cgroup2_dir().empty())
		return true;
	each_container_cgroup(cgroup2_dir(), [&](__u64 id, const std::string &, const container_t &c) {
		keep.push_back(id);
		alive.insert(id);
		if (!ok || chosen_cgroup_ids.count(id) || !container_chosen(c))
			return;
		ok = choose_cgroup(p, id);
		if (ok)
			chosen_cgroup_ids.insert(id);
	});
	// A removed cgroup's id is never given again: its room in the table
	// goes to the containers that come.
	for (auto it = chosen_cgroup_ids.begin(); ok && it != chosen_cgroup_ids.end();) {
		if (alive.count(*it)) {
			++it;
			continue;
		}
		unchoose_cgroup(p, *it);
		it = chosen_cgroup_ids.erase(it);
	}
	// Containers that are gone leave only the memory of those counted.
	forget_containers(keep);
	return ok;
}

// A --container or --pod value that names nothing running now is refused:
// a typo must not count nothing for the whole run.
static void choose_container(struct argp_state *state, std::vector<std::string> &list,
			     const char *what, const char *arg)
{
	bool pod = &list == &chosen_pods;
	bool found = false;

	if (!cgroup2_dir().empty())
		each_container_cgroup(cgroup2_dir(), [&](__u64, const std::string &,
							 const container_t &c) {
			found = found || (pod ? pod_is(c, arg) : container_is(c, arg));
		});
	if (!found) {
		fprintf(stderr, "unknown %s: %s\n", what, arg);
		argp_usage(state);
	}
	list.push_back(arg);
}

static error_t parse_arg(int key, char *arg, struct argp_state *state)
{
	opted_in = opted_in || beyond_default_options(key, "vpch");
	// Every mode beyond the default run names calls from the complete
	// tables, -s included, so that a call's name does not depend on the
	// packages of a host.
	use_complete_syscall_tables(opted_in);
	switch (key) {
	case 'h':
		argp_state_help(state, stderr, ARGP_HELP_STD_HELP);
		break;
	case 'v':
		verbose = true;
		break;
	case 'p':
		int_arg(state, "PID", arg, &env.pid, 1, INT32_MAX, true);
		break;
	case 'c': {
		long inum;

		// Text that is not wholly a number is refused, as for -p: a
		// typo must not silently drop the namespace filter.
		char *end;

		errno = 0;
		inum = strtol(arg, &end, 10);
		fprintf(stderr, "%ld ns: \n", inum);
		if (errno || inum < 0 || end == arg || *end != '\0') {
			fprintf(stderr, "Invalid ns: %s\n", arg);
			argp_usage(state);
		}
		env.curpidnamespace = inum;
		break;
	}
	case 'q':
		env.quiet = true;
		break;
	case 'd':
		int_arg(state, "duration", arg, &env.duration, 1, MAX_SECONDS);
		break;
	case 'i':
		int_arg(state, "interval", arg, &env.interval, 1, MAX_SECONDS);
		break;
	case 'T':
		int_arg(state, "number of rows", arg, &env.top, 1, CALLMETER_MAX_ENTRIES);
		report_only_option = "-T";
		break;
	case 'e':
		env.errors = true;
		break;
	case 'L':
		env.latency = true;
		break;
	case 'P':
		env.per_process = true;
		break;
	case 'j':
		env.json = true;
		report_only_option = "-j";
		break;
	case OPT_METRICS:
		if (!take_metrics_address(arg, &exports))
			argp_usage(state);
		break;
	case OPT_TEXTFILE:
		if (!take_textfile_path(arg, &exports))
			argp_usage(state);
		break;
	case 'G':
		env.per_cgroup = true;
		break;
	case OPT_LIVE:
		live = true;
		break;
	case OPT_ONCE:
		live_once = true;
		break;
	case OPT_CONTAINERS:
		name_containers = true;
		break;
	case OPT_CONTAINER:
		choose_container(state, chosen_containers, "container", arg);
		break;
	case OPT_POD:
		choose_container(state, chosen_pods, "pod", arg);
		break;
	case OPT_CGROUP:
		if (!resolve_cgroup(arg, &env.cgroup)) {
			fprintf(stderr, "invalid cgroup: %s\n", arg);
			argp_usage(state);
		}
		break;
	case 's': {
		std::string bad;

		if (!choose_syscalls(arg, &env.calls, &bad)) {
			fprintf(stderr, "invalid system call: %s\n", bad.empty() ? arg : bad.c_str());
			argp_usage(state);
		}
		break;
	}
	case ARGP_KEY_END:
		// Rows are processes or cgroups, never both.
		if (env.per_cgroup && env.per_process) {
			fprintf(stderr, "-G and -P cannot be used together\n");
			argp_usage(state);
		}
		if (name_containers && !env.per_cgroup) {
			fprintf(stderr, "--containers names the rows of -G\n");
			argp_usage(state);
		}
		cgroup_rows_by_container(name_containers);
		if (live_once && !live) {
			fprintf(stderr, "--once is a frame of --live\n");
			argp_usage(state);
		}
		// The view is its own output: neither reports nor an exporter.
		if (live && (exporting(exports) || env.json)) {
			fprintf(stderr, "--live cannot be used with %s\n",
				env.json ? "-j" : "--metrics or --textfile");
			argp_usage(state);
		}
		if (!exporting(exports))
			break;
		// A label per process would make series without bound.
		if (env.per_process) {
			fprintf(stderr, "-P cannot be used with --metrics or --textfile: "
					"a label per process has no bound\n");
			argp_usage(state);
		}
		// The duration histogram is counted per call in the kernel; the
		// per-cgroup rows carry no call.
		if (env.per_cgroup && env.latency) {
			fprintf(stderr, "-G and -L cannot be used together with --metrics or --textfile: "
					"the duration histogram is counted per call, not per cgroup\n");
			argp_usage(state);
		}
		if (!shaping_option_allowed(exports, report_only_option, "reports"))
			argp_usage(state);
		// Served alone, the counters are read at each scrape: no
		// interval applies, and one given would look like it was taken.
		if (env.interval && exports.textfile.empty()) {
			fprintf(stderr, "-i with --metrics is the interval of --textfile, which is "
					"not given\n");
			argp_usage(state);
		}
		if (env.interval)
			exports.interval = env.interval;
		break;
	default:
		return ARGP_ERR_UNKNOWN;
	}
	return 0;
}

static char *help_filter(int key, const char *text, void *input)
{
	(void)input;
	if (key == ARGP_KEY_HELP_POST_DOC)
		return strdup(options_doc);
	return (char *)text;
}

// Whether a task of this machine has PID namespace inum as its own or as the
// one of its future children (a process that has just unshared one).
static bool pid_namespace_has_task(long inum)
{
	static const char *const links[] = {"pid", "pid_for_children"};
	DIR *proc = opendir("/proc");
	bool found = false;

	if (!proc)
		return true; // cannot tell: say nothing
	while (!found) {
		struct dirent *e = readdir(proc);
		struct stat st;
		char path[300];

		if (!e)
			break;
		if (e->d_name[0] < '0' || e->d_name[0] > '9')
			continue;
		for (const char *link : links) {
			snprintf(path, sizeof(path), "/proc/%s/ns/%s", e->d_name, link);
			if (stat(path, &st) == 0 && (long)st.st_ino == inum)
				found = true;
		}
	}
	closedir(proc);
	return found;
}

// A process or a namespace to count that has no task yet: said once, and the
// run goes on, since the process may still appear. The default run keeps its
// output as it has always been.
static void warn_absent_targets(void)
{
	if (env.pid && kill(env.pid, 0) != 0 && errno == ESRCH)
		fprintf(stderr, "no process %d\n", env.pid);
	if (env.curpidnamespace && !pid_namespace_has_task(env.curpidnamespace))
		fprintf(stderr, "no task in PID namespace %ld\n", env.curpidnamespace);
}

static void sig_int(int signo)
{
	(void)signo;
	hang_on = 0;
}

// --container or --pod given: the probe counts only the cgroups it is told.
static bool following(void)
{
	return !chosen_containers.empty() || !chosen_pods.empty();
}

// Containers that started since the last look join the counted ones, at most
// once every FOLLOW_MS; cgroups neither alive nor counted are forgotten.
// false after a message.
static bool follow_when_due(const struct probe_t *p)
{
	static long long last = -FOLLOW_MS;
	long long now = monotonic_ms();

	if (!following() || now - last < FOLLOW_MS)
		return true;
	last = now;
	return follow_containers(p);
}

// --live reads the counters without deleting them, as only the lean probe
// lets; -e, -L, -P and -G show what only the lean probe keeps, --cgroup and -s are
// filters only it applies; -q asks for it; an exporter reads counters that
// only the lean probe keeps without deleting.
static bool wants_lean(void)
{
	return live || env.quiet || env.errors || env.latency || env.per_process || env.per_cgroup ||
	       env.cgroup.id || env.calls.any || exporting(exports) || following();
}

static bool stop_requested(void)
{
	return !hang_on;
}

// An exporter's run: until a stop signal or the end of -d, or a failure to
// follow the chosen containers.
static bool export_counts(struct probe_t *p)
{
	struct timespec end;
	bool followed = true;

	// The runtimes' files may be root's alone, and the exporter gives up
	// root: the containers there are now are named before it does.
	if (name_containers && !cgroup2_dir().empty())
		each_container_cgroup(cgroup2_dir(), [](__u64, const std::string &, const container_t &) {});
	clock_gettime(CLOCK_MONOTONIC, &end);
	end.tv_sec += env.duration;
	bool ok = export_tallier(p, exports, stop_requested, env.duration ? &end : nullptr,
				 [p, &followed] { return !(followed = follow_when_due(p)); });
	return ok && followed;
}

// The filters and the columns asked for. The tool's own calls (its sleeps and
// map reads) are never counted.
static struct probe_opts_t probe_opts_of_env(void)
{
	struct probe_opts_t o = {};

	o.filter_pid = env.pid;
	o.targetnamespace = (__u64)env.curpidnamespace;
	o.self_pid = own_host_pid();
	// The live view's header shows the machine's errors per second.
	o.count_errors = env.errors || live;
	o.measure_latency = env.latency;
	o.per_process = env.per_process;
	o.per_cgroup = env.per_cgroup;
	o.live_keys = live;
	o.cgroup_id = env.cgroup.id;
	o.cgroup_level = env.cgroup.level;
	o.cgroups_chosen = following();
	o.cgroup_path = env.cgroup.path.c_str();
	o.calls = env.calls;
	o.duration_buckets = env.latency && exporting(exports);
	return o;
}

static double seconds_between(const struct timespec &a, const struct timespec &b)
{
	return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
}

// Sleeps until the monotonic time at, or until a stop signal.
static void wait_until(const struct timespec &at)
{
	sleep_until(ns_of(at), stop_requested);
}

// Writes one report to stdout, after the banner. False when it could not be
// written, after saying why.
static bool write_report(const report_opts_t &ropts, const std::vector<row_t> &rows,
			 const report_time_t &when)
{
	char *text = nullptr;
	size_t size = 0;
	FILE *mem = open_memstream(&text, &size);
	bool ok;

	if (!mem) {
		fprintf(stderr, "open_memstream: %s\n", strerror(errno));
		return false;
	}
	print_report(mem, ropts, rows, when);
	fclose(mem);
	ok = output_ok(stdout) && stop_output_add(&report_out, text, size) &&
	     stop_output_flush(&report_out);
	free(text);
	if (!ok) {
		write_failed = true;
		if (report_out.error)
			fprintf(stderr, "write error: %s\n", strerror(report_out.error));
		report_blocked_output(&report_out, "report", "reports");
	}
	return ok;
}

// Takes the rows of processes that have ended out of the probe's table, and
// keeps what the next report must still show of them in gone. false after a
// message.
static bool sweep_departed(struct probe_t *p, std::vector<row_t> &prev, std::vector<row_t> &gone)
{
	std::vector<row_t> final_rows;

	if (!p->ops->sweep(p, final_rows))
		return false;
	note_departed(prev, gone, final_rows);
	return true;
}

// wait_until(at), sweeping every SWEEP_MS on the way with rows per process,
// so that ended processes leave room for new ones also within a long
// window. false after a message.
static bool wait_sweeping(struct probe_t *p, const struct timespec &at, std::vector<row_t> &prev,
			  std::vector<row_t> &gone)
{
	struct timespec step;

	while (hang_on) {
		clock_gettime(CLOCK_MONOTONIC, &step);
		step.tv_nsec += SWEEP_MS * 1000000L;
		if (step.tv_nsec >= 1000000000L) {
			step.tv_nsec -= 1000000000L;
			step.tv_sec++;
		}
		if ((!p->opts.per_process && !following()) || step.tv_sec > at.tv_sec ||
		    (step.tv_sec == at.tv_sec && step.tv_nsec >= at.tv_nsec))
			break;
		wait_until(step);
		if (hang_on && p->opts.per_process && !sweep_departed(p, prev, gone))
			return false;
		if (hang_on && !follow_when_due(p))
			return false;
	}
	wait_until(at);
	return true;
}

// The table whose room ran out: with rows per process only the processes',
// with rows per cgroup only the cgroups'.
static const char *full_table(void)
{
	return env.per_process ? "processes" : env.per_cgroup ? "cgroups" : "numbers";
}

// The collection: one window (-d or 10 s) with one report, or reports every
// -i seconds until -d ends or a stop signal, which ends the current window
// at once with its report. Interval reports show the growth of the counters
// since the previous report, so nothing is counted twice or lost between
// them; a single window ends with the probe's one drain. A process that has
// ended is in the report that covers its calls, then leaves the table.
// Returns false after a failure message.
static bool collect(struct probe_t *p)
{
	const report_opts_t ropts = {env.top,	      env.errors, env.latency,
				     env.per_process, env.json,	  env.per_cgroup,
				     name_containers};
	std::vector<row_t> now, prev, rows, gone;
	__u64 lost = 0, lost_before = 0;
	struct timespec start, next, end, last, t;
	bool forever = env.interval && !env.duration;
	bool done = false;

	clock_gettime(CLOCK_MONOTONIC, &start);
	end = start;
	end.tv_sec += env.duration ? env.duration : WINDOW_SECONDS;
	next = last = start;

	while (!done) {
		if (env.interval) {
			next.tv_sec += env.interval;
			if (!forever && next.tv_sec >= end.tv_sec)
				next = end;
		} else {
			next = end;
		}
		if (!wait_sweeping(p, next, prev, gone))
			return false;
		clock_gettime(CLOCK_MONOTONIC, &t);
		done = !hang_on || (!forever && next.tv_sec >= end.tv_sec);

		// Ended processes first: one that ends after the sweep is still
		// in the reading that follows.
		if (!sweep_departed(p, prev, gone))
			return false;
		if (!env.interval) {
			if (!p->ops->drain(p, rows))
				return false;
		} else {
			if (!p->ops->snapshot(p, now))
				return false;
			rows = rows_since(now, prev);
			prev.swap(now);
		}
		rows.insert(rows.end(), gone.begin(), gone.end());
		gone.clear();
		if (env.per_cgroup)
			name_cgroup_rows(rows);
		sort_rows(rows);
		// A quiet single window prints nothing, as it always has;
		// interval reports and JSON Lines show every window.
		// Each interval's report is for now, not for when the buffer of a
		// pipe happens to fill. A report that could not be written ends
		// the run, with the reason of the write that failed.
		if ((!rows.empty() || env.interval || env.json) &&
		    !write_report(ropts, rows, {time(nullptr), seconds_between(last, t)}))
			return false;
		last = t;

		if (!p->ops->not_counted(p, &lost))
			return false;
		if (lost > lost_before)
			fprintf(stderr, "%llu system calls not counted: the table of %d %s was full\n",
				(unsigned long long)(lost - lost_before),
				(int)(p->opts.procs_max && env.per_process ? p->opts.procs_max
									    : CALLMETER_MAX_ENTRIES),
				full_table());
		lost_before = lost;
	}
	return true;
}

int main(int argc, char **argv)
{
	static const struct argp argp = {
		opts, parse_arg, nullptr, argp_program_doc, nullptr, help_filter, nullptr,
	};
	struct probe_t probe = {};
	int err;

	hold_closed_output_streams();
	init_syscall_names();

	err = argp_parse(&argp, argc, argv, 0, nullptr, nullptr);
	if (err) {
		free_syscall_names();
		return 1;
	}
	if (opted_in)
		warn_absent_targets();

	// Rows and the selected cgroup are named by path: say when those paths
	// cannot be the host's.
	if (env.per_cgroup || env.cgroup.id) {
		std::string warning = cgroup_view_warning(find_cgroup2_mount());

		if (!warning.empty())
			fprintf(stderr, "%s\n", warning.c_str());
	}

	libbpf_set_strict_mode(LIBBPF_STRICT_ALL);
	show_library_debug(!opted_in || verbose);
	libbpf_set_print(libbpf_print_fn);

	// The chosen containers' cgroups are in the probe's table before it
	// counts anything.
	err = probe_set_up(&probe, wants_lean() ? &lean_probe : &default_probe, probe_opts_of_env(),
			   following() ? PROBE_LOADED : PROBE_ATTACHED);
	if (!err && following()) {
		err = follow_containers(&probe) ? probe_attach(&probe) : 1;
	}
	if (err) {
		explain_permission_error(err);
		goto cleanup;
	}

	if (install_stop_handler(sig_int)) {
		err = 1;
		goto cleanup;
	}

	if (live) {
		const live_opts_t lo = {{env.top, env.errors, env.latency, env.per_process, false,
					 env.per_cgroup, name_containers},
					env.interval ? env.interval : 1, env.duration, live_once};

		if (hang_on && !live_tally(&probe, lo, stop_requested))
			err = 1;
		goto cleanup;
	}

	if (exporting(exports)) {
		if (hang_on && !export_counts(&probe))
			err = 1;
		goto cleanup;
	}

	// With JSON Lines stdout carries nothing but reports. Flushed, so that
	// a script reading a pipe knows that counting has begun; a banner that
	// cannot be written ends the run as a report would.
	fprintf(env.json ? stderr : stdout, "Tracing syscalls, printing top %d... Ctrl+C to quit.\n",
		env.top);
	if (fflush(env.json ? stderr : stdout) && !env.json) {
		fprintf(stderr, "write error: %s\n", strerror(errno));
		write_failed = true;
		err = 1;
		goto cleanup;
	}

	if (hang_on && !collect(&probe))
		err = 1;

cleanup:
	probe_destroy(&probe);
	free_syscall_names();
	if (!write_failed && !output_ok(stdout))
		err = 1;
	return err != 0;
}
