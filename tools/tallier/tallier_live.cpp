#include "tallier_live.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "cgroups.h"
#include "live_view.h"
#include "monotonic_clock.h"

// The rows of one frame: each label's calls of the last interval as rates,
// and its calls since start.
static live_frame frame_of(const live_opts_t &o, const std::vector<row_t> &recent,
			   const std::vector<row_t> &since_start, double seconds)
{
	live_frame f;
	double calls = 0, errors = 0;
	char line[256];

	f.columns.push_back({o.rows.per_cgroup ? "CGROUP" : o.rows.per_process ? "COMM" : "CALL",
			     o.rows.per_cgroup ? "cgroup" : o.rows.per_process ? "comm" : "call", -32});
	if (o.rows.per_process)
		f.columns.push_back({"PID", "pid", 8});
	f.columns.push_back({"CALLS/s", "calls_per_second", 12});
	if (o.rows.errors)
		f.columns.push_back({"ERRORS/s", "errors_per_second", 12});
	if (o.rows.latency)
		f.columns.push_back({"AVG(us)", "average_us", 10});
	f.columns.push_back({"TOTAL", "total", 14});

	// A label that made no call in the interval still shows its total.
	for (const row_t &t : since_start) {
		const row_t *r = nullptr;
		std::vector<live_cell> cells;

		for (const row_t &x : recent)
			if (x.abi == t.abi && x.id == t.id && x.cgroup == t.cgroup && x.birth == t.birth)
				r = &x;
		double rate = r ? (double)r->count / seconds : 0;
		double erate = r ? (double)r->errors / seconds : 0;

		calls += rate;
		errors += erate;
		cells.push_back(live_text(row_label(o.rows, t)));
		if (o.rows.per_process)
			cells.push_back(live_number(t.id, 0));
		cells.push_back(live_number(rate, 3));
		if (o.rows.errors)
			cells.push_back(live_number(erate, 3));
		if (o.rows.latency)
			cells.push_back(live_number(r && r->timed ? (double)r->total_ns / r->timed / 1e3 : 0, 3));
		cells.push_back(live_number((double)t.count, 0));
		f.rows.push_back(cells);
	}
	snprintf(line, sizeof(line), "tallier  calls/s: %.1f  errors/s: %.1f  CPUs: %ld  every %d s",
		 calls, errors, sysconf(_SC_NPROCESSORS_ONLN), o.interval);
	f.header.push_back(line);
	f.header.push_back("q quit  space pause  / filter  1-9 < > sort column  r reverse");
	f.figures = {{"seconds", seconds}, {"calls_per_second", calls}, {"errors_per_second", errors}};
	return f;
}

bool live_tally(struct probe_t *p, const live_opts_t &o, bool (*stop_requested)(void))
{
	bool screen = !o.once && isatty(STDOUT_FILENO);
	std::vector<row_t> start, prev, now;
	live_state st;
	live_frame last;

	// The busiest rows first.
	st.sort_column = o.rows.per_process ? 2 : 1;
	long long t0, t_prev, next;
	bool ok = true;

	if (!p->ops->snapshot(p, start))
		return false;
	if (screen && !live_screen_start())
		return false;
	prev = start;
	t0 = t_prev = next = monotonic_ns();
	while (!stop_requested() && !st.quit) {
		next += (long long)o.interval * 1000000000LL;
		live_wait_frame(next, screen, st, last, stop_requested);
		if (st.quit || (stop_requested() && !o.once))
			break;
		long long t = monotonic_ns();

		if (!p->ops->snapshot(p, now)) {
			ok = false;
			break;
		}
		std::vector<row_t> recent = rows_since(now, prev), total = rows_since(now, start);
		if (o.rows.per_cgroup) {
			name_cgroup_rows(recent);
			name_cgroup_rows(total);
		}
		last = frame_of(o, recent, total, (double)(t - t_prev) / 1e9);
		prev.swap(now);
		t_prev = t;
		if (screen) {
			if (!st.paused) {
				live_frame shown = last;

				live_arrange(shown, st);
				live_screen_draw(shown, st);
			}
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
	return ok;
}
