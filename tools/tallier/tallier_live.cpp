#include "tallier_live.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "bpf_run_stats.h"
#include "cgroups.h"
#include "live_view.h"
#include "monotonic_clock.h"
#include "tallier_lean.skel.h"

// The keys of the tool's own, beside the view's.
#define KEY_PROCESSES 'p'
#define KEY_CGROUPS 'g'
#define KEY_PROBE_COST 's'

// What the rows are and what the screen shows besides them.
struct live_shown_t {
	report_opts_t rows;	 // per_process, per_cgroup and containers as now
	time_t since;		 // when the totals began
	std::string probe_cost;	 // the header's line of the probes' cost; "": not shown
};

live_frame tallier_frame(const report_opts_t &ro, const std::vector<row_t> &recent,
			 const std::vector<row_t> &since_start, double seconds)
{
	live_frame f;
	double calls = 0, errors = 0;
	bool containers = ro.per_cgroup && ro.containers;

	f.columns.push_back({ro.per_cgroup ? "CGROUP" : ro.per_process ? "COMM" : "CALL",
			     ro.per_cgroup ? "cgroup" : ro.per_process ? "comm" : "call",
			     ro.per_cgroup ? -40 : -32, 'n'});
	if (ro.per_process)
		f.columns.push_back({"PID", "pid", 8, 'i'});
	if (containers) {
		f.columns.push_back({"CONTAINER", "container", -20});
		f.columns.push_back({"POD", "pod", -24});
	}
	f.columns.push_back({"CALLS/s", "calls_per_second", 12, 'c'});
	if (ro.errors)
		f.columns.push_back({"ERRORS/s", "errors_per_second", 12, 'e'});
	if (ro.latency)
		f.columns.push_back({"AVG(us)", "average_us", 10, 'a'});
	f.columns.push_back({"TOTAL", "total", 14, 't'});

	std::map<std::pair<__u64, __u64>, const row_t *> last;
	for (const row_t &x : recent)
		last[row_key(x)] = &x;
	// A label that made no call in the interval still shows its total.
	for (const row_t &t : since_start) {
		auto it = last.find(row_key(t));
		const row_t *r = it == last.end() ? nullptr : it->second;
		std::vector<live_cell> cells;
		double rate = r ? (double)r->count / seconds : 0;
		double erate = r ? (double)r->errors / seconds : 0;

		calls += rate;
		errors += erate;
		cells.push_back(live_text(row_label(ro, t)));
		if (ro.per_process)
			cells.push_back(live_number(t.id, 0));
		if (containers) {
			const std::string pod = t.in_container ? pod_label(t.container) : "";

			cells.push_back(live_text(t.in_container && !t.container.name.empty()
							  ? t.container.name
							  : "-"));
			cells.push_back(live_text(pod.empty() ? "-" : pod));
		}
		cells.push_back(live_number(rate, 3));
		if (ro.errors)
			cells.push_back(live_number(erate, 3));
		if (ro.latency)
			cells.push_back(live_number(r && r->timed ? (double)r->total_ns / r->timed / 1e3 : 0, 3));
		cells.push_back(live_number((double)t.count, 0));
		f.rows.push_back(cells);
	}
	f.figures = {{"seconds", seconds}, {"calls_per_second", calls}, {"errors_per_second", errors}};
	return f;
}

// The header above the rows: the machine's figures, the probes' cost when
// shown, and the keys.
static void add_header(live_frame &f, const live_shown_t &shown, int interval)
{
	char line[256], since[16];
	struct tm tm;

	strftime(since, sizeof(since), "%H:%M:%S", localtime_r(&shown.since, &tm));
	snprintf(line, sizeof(line),
		 "tallier  calls/s: %.1f  errors/s: %.1f  CPUs: %ld  every %d s  rows by %s, totals since %s",
		 f.figures[1].second, f.figures[2].second, sysconf(_SC_NPROCESSORS_ONLN), interval,
		 shown.rows.per_process ? "process" : shown.rows.per_cgroup ? "cgroup" : "call", since);
	f.header.push_back(line);
	if (!shown.probe_cost.empty())
		f.header.push_back(shown.probe_cost);
	f.header.push_back("q quit  space pause  / filter  p processes  g cgroups  s probe cost  "
			   "sort: n i c e a t, 1-9 < >  r reverse");
}

// The cost of the probe's programs since the last reading, from the
// kernel's run-time statistics, which hold_fd keeps on.
struct probe_cost_t {
	int hold_fd = -1;
	bpf_runs_t at = {};
	long long at_ns = 0;
	bool measured = false; // at holds a reading
};

// Switches the statistics on or off; the line the header shows meanwhile.
static std::string toggle_probe_cost(probe_cost_t &c)
{
	if (c.hold_fd >= 0) {
		close(c.hold_fd);
		c = {};
		return "";
	}
	int fd = bpf_stats_hold();
	if (fd < 0)
		return std::string("probes: cannot switch on the kernel's run-time statistics: ") +
		       strerror(-fd);
	c.hold_fd = fd;
	c.measured = false;
	return "probes: measuring until the next frame";
}

// The line of the probes' cost for the time since the last reading.
static std::string probe_cost_line(const struct probe_t *p, probe_cost_t &c)
{
	bpf_runs_t now;
	long long t = monotonic_ns();
	char line[160];

	if (!bpf_object_runs(p->lean_skel->obj, &now))
		return std::string("probes: cannot read their statistics: ") + strerror(errno);
	bool first = !c.measured;
	bpf_runs_t was = c.at;
	double seconds = (double)(t - c.at_ns) / 1e9;

	c.at = now;
	c.at_ns = t;
	c.measured = true;
	if (first || seconds <= 0)
		return "probes: measuring until the next frame";
	double runs = (double)(now.runs - was.runs), ns = (double)(now.ns - was.ns);
	snprintf(line, sizeof(line), "probes: %.0f runs/s  %.0f ns a run  %.3f%% of one CPU",
		 runs / seconds, runs ? ns / runs : 0.0, ns / (seconds * 1e9) * 100);
	return line;
}

// What the counting has reached: the rows at start of the totals and at
// the last frame, and when that was.
struct live_counts_t {
	std::vector<row_t> start, prev;
	long long t_prev;
};

// Totals and rates begin again from the counters now.
static bool restart_counts(struct probe_t *p, live_counts_t &c, live_shown_t &shown)
{
	if (!p->ops->snapshot(p, c.start))
		return false;
	c.prev = c.start;
	c.t_prev = monotonic_ns();
	shown.since = time(nullptr);
	return true;
}

// p and g: rows of that kind, or back to rows by call when they are already.
// The probe counts only the kind shown, so that rows not shown cost nothing:
// the totals begin again.
static bool switch_rows(struct probe_t *p, int key, live_counts_t &c, live_shown_t &shown)
{
	__u32 kind = CALLMETER_ROWS_CALLS;

	if (key == KEY_PROCESSES && !shown.rows.per_process)
		kind = CALLMETER_ROWS_PROCESSES;
	if (key == KEY_CGROUPS && !shown.rows.per_cgroup)
		kind = CALLMETER_ROWS_CGROUPS;
	lean_show_rows(p, kind);
	shown.rows.per_process = p->opts.per_process;
	shown.rows.per_cgroup = p->opts.per_cgroup;
	return restart_counts(p, c, shown);
}

// The counters now, with the final figures of the processes or cgroups
// that have ended since the last frame, whose rows the probe then forgets
// (they show once more, then leave the view). false after a message.
static bool read_counts(struct probe_t *p, std::vector<row_t> &now)
{
	std::vector<row_t> gone;

	if (!p->ops->sweep(p, gone) || !lean_sweep_cgroups(p, gone))
		return false;
	if (!p->ops->snapshot(p, now))
		return false;
	now.insert(now.end(), gone.begin(), gone.end());
	return true;
}

// The rows of start whose process or cgroup is still counted: those that
// have left keep no memory.
static void keep_counted(std::vector<row_t> &start, const std::vector<row_t> &now)
{
	std::map<std::pair<__u64, __u64>, bool> counted;
	std::vector<row_t> kept;

	for (const auto &r : now)
		counted[row_key(r)] = true;
	for (auto &r : start)
		if (counted.count(row_key(r)))
			kept.push_back(std::move(r));
	start.swap(kept);
}

static void draw(const live_frame &f, const live_state &st)
{
	live_frame shown = f;

	live_arrange(shown, st);
	live_screen_draw(shown, st);
}

// A frame of no rows yet, with the columns and header of what is shown.
static live_frame empty_frame(const live_shown_t &shown, int interval)
{
	live_frame f = tallier_frame(shown.rows, {}, {}, 1);

	add_header(f, shown, interval);
	return f;
}

// The sort column of the busiest rows first.
static int calls_column(const report_opts_t &ro)
{
	return ro.per_process ? 2 : ro.per_cgroup && ro.containers ? 3 : 1;
}

// Waits for the next frame as the view does, and meanwhile switches what
// is counted or shown for the tool's own keys, redrawing the last frame as
// they change it. false after a message.
static bool wait_frame(struct probe_t *p, long long at_ns, bool screen, live_state &st,
		       live_frame &last, live_counts_t &c, live_shown_t &shown, probe_cost_t &cost,
		       int interval, bool (*stop_requested)(void))
{
	static const char tool_keys[] = {KEY_PROCESSES, KEY_CGROUPS, KEY_PROBE_COST, 0};

	while (live_wait_frame(at_ns, screen, st, last, stop_requested, tool_keys)) {
		if (st.tool_key == KEY_PROCESSES || st.tool_key == KEY_CGROUPS) {
			if (!switch_rows(p, st.tool_key, c, shown))
				return false;
			// The columns are others: sorted again by the busiest.
			st.sort_column = calls_column(shown.rows);
			st.reverse = false;
			last = empty_frame(shown, interval);
		} else if (st.tool_key == KEY_PROBE_COST) {
			// Switched on, the first reading is where the cost is
			// measured from.
			shown.probe_cost = toggle_probe_cost(cost);
			if (cost.hold_fd >= 0)
				shown.probe_cost = probe_cost_line(p, cost);
			last.header.clear();
			add_header(last, shown, interval);
		}
		draw(last, st);
	}
	return true;
}

bool live_tally(struct probe_t *p, const live_opts_t &o, bool (*stop_requested)(void))
{
	bool screen = !o.once && isatty(STDOUT_FILENO);
	std::vector<row_t> now;
	live_counts_t c;
	live_shown_t shown = {o.rows, 0, ""};
	probe_cost_t cost;
	live_state st;
	live_frame last;
	long long t0, next;
	bool ok = true;

	// On the screen the cgroups' rows name their containers.
	if (screen)
		shown.rows.containers = true;
	cgroup_rows_by_container(shown.rows.containers);
	st.sort_column = calls_column(shown.rows);
	if (!restart_counts(p, c, shown))
		return false;
	if (screen && !live_screen_start())
		return false;
	// The screen is there at once, its rows from the first frame on.
	last = empty_frame(shown, o.interval);
	if (screen)
		draw(last, st);
	t0 = next = c.t_prev;
	while (!stop_requested() && !st.quit) {
		next += (long long)o.interval * 1000000000LL;
		if (!wait_frame(p, next, screen, st, last, c, shown, cost, o.interval, stop_requested)) {
			ok = false;
			break;
		}
		if (st.quit || (stop_requested() && !o.once))
			break;
		long long t = monotonic_ns();

		if (!read_counts(p, now)) {
			ok = false;
			break;
		}
		std::vector<row_t> recent = rows_since(now, c.prev), total = rows_since(now, c.start);
		if (shown.rows.per_cgroup) {
			name_cgroup_rows(recent);
			name_cgroup_rows(total);
		}
		if (cost.hold_fd >= 0)
			shown.probe_cost = probe_cost_line(p, cost);
		last = tallier_frame(shown.rows, recent, total, (double)(t - c.t_prev) / 1e9);
		add_header(last, shown, o.interval);
		keep_counted(c.start, now);
		c.prev.swap(now);
		c.t_prev = t;
		if (screen) {
			if (!st.paused)
				draw(last, st);
		} else {
			live_arrange(last, st);
			if (last.rows.size() > (size_t)o.rows.top)
				last.rows.resize((size_t)o.rows.top);
			live_write_json(stdout, last, (long long)time(nullptr));
			if (fflush(stdout)) {
				perror("write error");
				ok = false;
				break;
			}
		}
		if (o.once || (o.duration && t - t0 >= (long long)o.duration * 1000000000LL))
			break;
	}
	live_screen_stop();
	if (cost.hold_fd >= 0)
		close(cost.hold_fd);
	return ok;
}
