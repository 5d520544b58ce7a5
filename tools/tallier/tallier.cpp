// tallier: counts completed system calls per number, machine-wide or for one
// process and/or one PID namespace, for 10 seconds or until Ctrl+C, then
// prints the calls with the highest counts. Options lengthen the window, cut
// it into intervals, add columns, count per process or print JSON Lines.
#include <argp.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "tallier.skel.h"
#include "tallier_core.h"
#include "tallier_drain.h"
#include "tallier_lean.skel.h"
#include "tallier_report.h"

#define WINDOW_SECONDS 10
#define MAX_SECONDS 86400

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
} env = {0, 0, false, 0, 0, REPORT_MAX_ROWS, false, false, false, false};

static volatile sig_atomic_t hang_on = 1;

// Set once a report could not be written and that has been said.
static bool write_failed;

// The report rows of the default probe's drain live for the whole run: the
// drain allocates nothing.
static struct data_ext_t vals[CALLMETER_MAX_ENTRIES];

const char *argp_program_version = "callmeter 0.1";
const char *argp_program_bug_address = "https://bugs.callmeter.example.org";
static const char argp_program_doc[] =
	"    callmeter -p $(pidof dd)  # look only at a particular process\n";

static const struct argp_option opts[] = {
	{"verbose", 'v', nullptr, 0, "Verbose debug output", 0},
	{"pid", 'p', "PID", 0, "Process PID to trace", 0},
	{"cpidnamespace", 'c', "INUM", 0, "pid namespace", 0},
	{"quiet", 'q', nullptr, 0,
	 "Count with the lean probe: no trace lines, the same report", 0},
	{"duration", 'd', "SECONDS", 0, "Collect for SECONDS (1-86400) instead of 10", 0},
	{"interval", 'i', "SECONDS", 0,
	 "Print a report every SECONDS (1-86400) with the calls of that interval, until "
	 "-d ends or Ctrl+C",
	 0},
	{"top", 'T', "N", 0, "Print at most N rows (1-8192) instead of 100", 0},
	{"errors", 'e', nullptr, 0,
	 "Add an ERRORS column: calls that returned a negative value (lean probe)", 0},
	{"latency", 'L', nullptr, 0,
	 "Add TIME(ms) and AVG(us) columns: time from entry to exit (lean probe)", 0},
	{"process", 'P', nullptr, 0, "Rows per process: PID, COMM, COUNT (lean probe)", 0},
	{"json", 'j', nullptr, 0,
	 "Print each report as one JSON object on one line; the banner goes to stderr", 0},
	{nullptr, 'h', nullptr, OPTION_HIDDEN, "Show the full help", 0},
	{},
};

static const char options_doc[] =
	"-e, -L and -P load the lean probe, which keeps what they show; -d, -i, -T and -j "
	"work with either probe.";

// A value that is not wholly a number in [min, max] ends the run with one
// line naming what it was for, then the usage line.
static void int_arg(struct argp_state *state, const char *what, const char *arg, int *to,
		    int min, int max)
{
	if (get_int(arg, to, min, max)) {
		fprintf(stderr, "invalid %s: %s\n", what, arg);
		argp_usage(state);
	}
}

static error_t parse_arg(int key, char *arg, struct argp_state *state)
{
	switch (key) {
	case 'h':
		argp_state_help(state, stderr, ARGP_HELP_STD_HELP);
		break;
	case 'v':
		/* Library diagnostics of every level are always printed. */
		break;
	case 'p':
		int_arg(state, "PID", arg, &env.pid, 1, INT32_MAX);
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

static void sig_int(int signo)
{
	(void)signo;
	hang_on = 0;
}

// The loaded probe: the default one, or the lean one when the options need
// it. Exactly one of the two handles is set after probe_open.
struct probe_t {
	struct tallier_bpf *def;
	struct tallier_lean_bpf *lean;
};

static bool wants_lean(void)
{
	return env.quiet || env.errors || env.latency || env.per_process;
}

static bool probe_open(struct probe_t *p, const struct bpf_object_open_opts *open_opts)
{
	if (wants_lean()) {
		p->lean = tallier_lean_bpf__open_opts(open_opts);
		return p->lean != nullptr;
	}
	p->def = tallier_bpf__open_opts(open_opts);
	return p->def != nullptr;
}

// The filters and the columns asked for. The tool's own calls (its sleeps and
// map reads) are never counted.
static void probe_set_globals(struct probe_t *p)
{
	if (p->lean) {
		p->lean->rodata->filter_pid = env.pid;
		p->lean->rodata->targetnamespace = env.curpidnamespace;
		p->lean->rodata->self_pid = getpid();
		p->lean->rodata->count_errors = env.errors;
		p->lean->rodata->measure_latency = env.latency;
		p->lean->rodata->per_process = env.per_process;
		// Entry times are kept only when they are reported.
		bpf_program__set_autoload(p->lean->progs.sys_enter, env.latency);
		return;
	}
	if (env.pid)
		p->def->rodata->filter_pid = env.pid;
	if (env.curpidnamespace)
		p->def->bss->targetnamespace = env.curpidnamespace;
	p->def->rodata->self_pid = getpid();
}

static int probe_load(struct probe_t *p)
{
	return p->lean ? tallier_lean_bpf__load(p->lean) : tallier_bpf__load(p->def);
}

// Attaches the exit program (and the entry program for -L); prints what
// failed and returns a negative error number.
static int probe_attach(struct probe_t *p)
{
	struct bpf_link **link = p->lean ? &p->lean->links.sys_exit : &p->def->links.sys_exit;
	struct bpf_program *prog = p->lean ? p->lean->progs.sys_exit : p->def->progs.sys_exit;
	int err;

	*link = bpf_program__attach(prog);
	if (!*link) {
		err = -errno;
		fprintf(stderr, "failed to attach sys_exit program: %s\n", strerror(-err));
		return err;
	}
	if (p->lean && env.latency) {
		p->lean->links.sys_enter = bpf_program__attach(p->lean->progs.sys_enter);
		if (!p->lean->links.sys_enter) {
			err = -errno;
			fprintf(stderr, "failed to attach sys_enter program: %s\n", strerror(-err));
			return err;
		}
	}
	return 0;
}

static void probe_destroy(struct probe_t *p)
{
	tallier_lean_bpf__destroy(p->lean);
	tallier_bpf__destroy(p->def);
}

// Every counter the probe holds now, cumulative since it was attached.
static bool probe_snapshot(struct probe_t *p, std::vector<row_t> &rows)
{
	rows.clear();
	if (p->lean) {
		struct lean_fds_t fds = {
			bpf_map__fd(p->lean->maps.counts), bpf_map__fd(p->lean->maps.overflow),
			bpf_map__fd(p->lean->maps.procs), bpf_map__fd(p->lean->maps.not_counted),
		};
		return snapshot_lean(fds, env.per_process, rows);
	}
	return snapshot_data(bpf_map__fd(p->def->maps.data), CALLMETER_ABI_64, rows) &&
	       snapshot_data(bpf_map__fd(p->def->maps.data32), CALLMETER_ABI_32, rows);
}

// The one drain of a single window with the default probe: list, read and
// delete the 64-bit counters, then the 32-bit ones.
static bool probe_drain(struct probe_t *p, std::vector<row_t> &rows)
{
	__u32 count;

	rows.clear();
	count = CALLMETER_MAX_ENTRIES;
	if (!read_vals(bpf_map__fd(p->def->maps.data), vals, &count))
		return false;
	rows_from_vals(vals, count, CALLMETER_ABI_64, rows);
	count = CALLMETER_MAX_ENTRIES;
	if (!read_vals(bpf_map__fd(p->def->maps.data32), vals, &count))
		return false;
	rows_from_vals(vals, count, CALLMETER_ABI_32, rows);
	return true;
}

static bool probe_not_counted(struct probe_t *p, __u64 *n)
{
	if (p->lean)
		return lean_not_counted(bpf_map__fd(p->lean->maps.not_counted), n);
	*n = p->def->bss->not_counted;
	return true;
}

static double seconds_between(const struct timespec &a, const struct timespec &b)
{
	return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
}

// Sleeps until the monotonic time at, or until a stop signal. The stop
// signals stay blocked from the test of hang_on until ppoll unblocks them
// while it waits, so that a signal arriving just before the wait still ends
// it instead of being noticed only at the next deadline.
static void wait_until(const struct timespec &at)
{
	sigset_t stop, old;
	struct timespec now, left;

	sigemptyset(&stop);
	sigaddset(&stop, SIGINT);
	sigaddset(&stop, SIGTERM);
	sigaddset(&stop, SIGHUP);
	sigprocmask(SIG_BLOCK, &stop, &old);
	while (hang_on) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		left.tv_sec = at.tv_sec - now.tv_sec;
		left.tv_nsec = at.tv_nsec - now.tv_nsec;
		if (left.tv_nsec < 0) {
			left.tv_nsec += 1000000000L;
			left.tv_sec--;
		}
		if (left.tv_sec < 0)
			break;
		ppoll(nullptr, 0, &left, &old);
	}
	sigprocmask(SIG_SETMASK, &old, nullptr);
}

// The collection: one window (-d or 10 s) with one report, or reports every
// -i seconds until -d ends or a stop signal, which ends the current window
// at once with its report. Interval reports show the growth of the counters
// since the previous report, so nothing is counted twice or lost between
// them; a single window with the default probe keeps its one drain.
// Returns false after a failure message.
static bool collect(struct probe_t *p)
{
	const report_opts_t ropts = {env.top, env.errors, env.latency, env.per_process, env.json};
	std::vector<row_t> now, prev, rows;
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
		wait_until(next);
		clock_gettime(CLOCK_MONOTONIC, &t);
		done = !hang_on || (!forever && next.tv_sec >= end.tv_sec);

		if (!env.interval && p->def) {
			if (!probe_drain(p, rows))
				return false;
		} else {
			if (!probe_snapshot(p, now))
				return false;
			rows = rows_since(now, prev);
			prev.swap(now);
		}
		sort_rows(rows);
		// A quiet single window prints nothing, as it always has;
		// interval reports and JSON Lines show every window.
		errno = 0;
		if (!rows.empty() || env.interval || env.json)
			print_report(stdout, ropts, rows, {time(nullptr), seconds_between(last, t)});
		// Each interval's report is for now, not for when the buffer of a
		// pipe happens to fill. A report that could not be written ends
		// the run, with the reason of the write that failed.
		if (ferror(stdout) || (env.interval && fflush(stdout))) {
			fprintf(stderr, "write error: %s\n", strerror(errno ? errno : EIO));
			write_failed = true;
			return false;
		}
		last = t;

		if (!probe_not_counted(p, &lost))
			return false;
		if (lost > lost_before)
			fprintf(stderr,
				"%llu system calls not counted: the table of %d numbers was full\n",
				(unsigned long long)(lost - lost_before), CALLMETER_MAX_ENTRIES);
		lost_before = lost;
	}
	return true;
}

// A standard stream the tool was started without would be taken by the first
// descriptor opened, a BPF map's say, and the report or the diagnostics
// written into it. Its place is held by a descriptor that refuses writes, so
// that they fail as they would have (EBADF, "write error: Bad file
// descriptor") and every descriptor of the probe lies above.
static void hold_closed_output_streams(void)
{
	for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		int held = open("/dev/null", O_RDONLY);
		if (held >= 0 && held != fd) {
			dup2(held, fd);
			close(held);
		}
	}
}

int main(int argc, char **argv)
{
	static const struct argp argp = {
		opts, parse_arg, nullptr, argp_program_doc, nullptr, help_filter, nullptr,
	};
	struct bpf_object_open_opts open_opts = {};
	struct probe_t probe = {};
	int err;

	open_opts.sz = sizeof(open_opts);

	hold_closed_output_streams();
	init_syscall_names();

	err = argp_parse(&argp, argc, argv, 0, nullptr, nullptr);
	if (err) {
		free_syscall_names();
		return 1;
	}

	libbpf_set_strict_mode(LIBBPF_STRICT_ALL);
	libbpf_set_print(libbpf_print_fn);

	if (!probe_open(&probe, &open_opts)) {
		fprintf(stderr, "failed to open BPF object\n");
		free_syscall_names();
		return 1;
	}

	probe_set_globals(&probe);

	err = probe_load(&probe);
	if (err) {
		fprintf(stderr, "failed to load BPF object: %s\n", strerror(-err));
		goto cleanup;
	}

	err = probe_attach(&probe);
	if (err)
		goto cleanup;

	if (install_stop_handler(sig_int)) {
		fprintf(stderr, "can't set signal handler: %s\n", strerror(errno));
		err = 1;
		goto cleanup;
	}

	// With JSON Lines stdout carries nothing but reports.
	fprintf(env.json ? stderr : stdout, "Tracing syscalls, printing top %d... Ctrl+C to quit.\n",
		env.top);

	if (hang_on && !collect(&probe))
		err = 1;

cleanup:
	probe_destroy(&probe);
	free_syscall_names();
	if (!write_failed && !output_ok(stdout))
		err = 1;
	return err != 0;
}
