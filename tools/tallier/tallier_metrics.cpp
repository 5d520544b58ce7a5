#include "tallier_metrics.h"

#include <cstdio>
#include <map>
#include <string>

#include "cgroups.h"
#include "containers.h"
#include "syscall_names.h"

// What a label set adds up to: the rows that share it (a cgroup re-created
// under the same path, the numbers of no call) and the final figures of the
// rows already freed, so that no two series share a label set and none goes
// down.
struct series_sum_t {
	struct lean_count_t c;
	struct lean_durations_t d;
	bool histogram; // a number below the array's bound: its times are bucketed
};

struct tallier_export_t {
	struct probe_t *p;
	std::map<std::vector<metrics::label>, struct lean_count_t> retired;
};

// Numbers of no call are one series per ABI, however many a caller makes up.
#define INVALID_CALL "[invalid]"

// A row per call: the name the report gives the call, without the 32-bit
// mark (the ABI is a label of its own). A row per cgroup: its path as the
// report shows it, or its id where no path could be read.
static std::vector<metrics::label> labels_of(const struct probe_t *p, const row_t &r)
{
	char name[64];

	if (p->opts.per_cgroup && r.in_container)
		return {{"cgroup", r.cgroup_path.empty() ? cgroup_id_label(r.cgroup) : r.cgroup_path},
			{"container", r.container.name},
			{"pod", r.container.pod},
			{"namespace", r.container.pod_namespace}};
	if (p->opts.per_cgroup)
		return {{"cgroup", r.cgroup_path.empty() ? cgroup_id_label(r.cgroup) : r.cgroup_path}};
	syscall_name_bare(r.abi, r.id, name, sizeof(name));
	// The tables name every call; "[unknown...]" is a number of none.
	return {{"syscall", name[0] == '[' ? INVALID_CALL : name},
		{"abi", r.abi == CALLMETER_ABI_32 ? "i386" : "x86_64"}};
}

// The rows of either shape: not_counted and build_info carry the shape too,
// so that the text files of both shapes can lie in one collector's
// directory without two series of one label set.
static const char *shape_of(const struct probe_t *p)
{
	return p->opts.per_cgroup ? "cgroups" : "calls";
}

static void add_counts(struct lean_count_t &to, const struct lean_count_t &c)
{
	to.count += c.count;
	to.errors += c.errors;
	to.total_ns += c.total_ns;
	to.timed += c.timed;
}

static struct lean_count_t counts_of(const row_t &r)
{
	return {r.count, r.errors, r.total_ns, r.timed};
}

// Bucket k's bound in seconds: 2^k microseconds.
static double bucket_bound(int k)
{
	return (double)(1ULL << k) / 1e6;
}

// Buckets, count and sum all from one record of the probe, so that the
// histogram is whole in itself.
static metrics::histogram_sample histogram_of(const std::vector<metrics::label> &labels,
					      const struct lean_durations_t &d)
{
	metrics::histogram_sample h;
	__u64 cumulative = 0;

	h.labels = labels;
	for (int k = 0; k < CALLMETER_DURATION_FINITE; k++) {
		cumulative += d.n[k];
		h.buckets.push_back({bucket_bound(k), cumulative});
	}
	h.count = cumulative + d.n[CALLMETER_DURATION_FINITE];
	h.sum = (double)d.total_ns / 1e9;
	return h;
}

// Frees the rows of removed cgroups, keeping their final figures.
static bool retire_removed(struct tallier_export_t *t)
{
	std::vector<row_t> gone;

	if (!lean_sweep_cgroups(t->p, gone))
		return false;
	for (row_t &r : gone) {
		// Labelled as its last scrape showed it: by its path and, once
		// a container's, by its container (remembered per cgroup).
		r.in_container = container_of_cgroup(r.cgroup, r.cgroup_path, &r.container);
		add_counts(t->retired[labels_of(t->p, r)], counts_of(r));
	}
	return true;
}

// The rows now, summed by label set. A timed call's times are read before
// its counters, so that a histogram never holds a call that the counter of
// the same answer does not.
static bool series_now(struct tallier_export_t *t, std::map<std::vector<metrics::label>, series_sum_t> &out)
{
	const struct probe_t *p = t->p;
	std::vector<row_t> rows;

	if (!retire_removed(t) || !p->ops->snapshot(p, rows))
		return false;
	if (p->opts.per_cgroup)
		name_cgroup_rows(rows);
	for (row_t &r : rows) {
		series_sum_t s = {};

		if (p->opts.duration_buckets && r.id < CALLMETER_NR_BOUND) {
			if (!lean_durations(p, r.abi, r.id, &s.d) ||
			    !lean_slot_counts(p, r.abi, r.id, &s.c))
				return false;
			s.histogram = true;
		} else {
			s.c = counts_of(r);
		}
		series_sum_t &to = out[labels_of(p, r)];
		add_counts(to.c, s.c);
		for (int k = 0; k < CALLMETER_DURATION_BUCKETS; k++)
			to.d.n[k] += s.d.n[k];
		to.d.total_ns += s.d.total_ns;
		to.histogram |= s.histogram;
	}
	for (const auto &r : t->retired)
		add_counts(out[r.first].c, r.second);
	return true;
}

// The families of what the probe counted so far: calls, with count_errors
// the failed ones, with duration_buckets the histogram of their times, the
// calls not counted and the version. No value after a message when a map
// cannot be read.
static std::optional<std::vector<metrics::family>> tallier_families(struct tallier_export_t *t)
{
	using metrics::metric_type;
	const struct probe_t *p = t->p;
	metrics::family calls{"tallier_syscalls_total", "Completed system calls.",
			      metric_type::counter, {}, {}};
	metrics::family errors{"tallier_syscall_errors_total",
			       "Completed system calls that returned a negative value.",
			       metric_type::counter, {}, {}};
	metrics::family durations{"tallier_syscall_duration_seconds",
				  "Time from entry to exit of the system calls timed.",
				  metric_type::histogram, {}, {}};
	metrics::family lost{"tallier_not_counted_total",
			     "System calls seen but not counted: the table was full.",
			     metric_type::counter, {}, {}};
	std::map<std::vector<metrics::label>, series_sum_t> series;
	__u64 not_counted = 0;

	if (!series_now(t, series) || !p->ops->not_counted(p, &not_counted))
		return std::nullopt;
	for (const auto &s : series) {
		if (!s.second.c.count)
			continue;
		calls.counters.push_back({s.first, s.second.c.count});
		errors.counters.push_back({s.first, s.second.c.errors});
		if (p->opts.duration_buckets && s.second.histogram)
			durations.histograms.push_back(histogram_of(s.first, s.second.d));
	}
	lost.counters.push_back({{{"rows", shape_of(p)}}, not_counted});

	std::vector<metrics::family> out{calls};
	if (p->opts.count_errors)
		out.push_back(errors);
	if (p->opts.duration_buckets)
		out.push_back(durations);
	out.push_back(lost);
	out.push_back(build_info_family("tallier", {{"rows", shape_of(p)}}));
	return out;
}

// What the service manager's status line says of the run so far, freed rows
// included.
static std::string counted_text(struct tallier_export_t *t)
{
	std::vector<row_t> rows;
	__u64 total = 0;

	if (!t->p->ops->snapshot(t->p, rows))
		return "the counters cannot be read";
	for (const row_t &r : rows)
		total += r.count;
	for (const auto &r : t->retired)
		total += r.second.count;
	return std::to_string(total) + " system calls counted";
}

bool export_tallier(struct probe_t *p, const export_options &o, bool (*stop_requested)(void),
		    const struct timespec *deadline, const std::function<bool()> &done)
{
	struct tallier_export_t t = {p, {}};
	exporter e;
	bool ok = true;

	if (!export_listen(e, o, [&t] { return tallier_families(&t); },
			   [&t] { return counted_text(&t); }))
		return false;
	if (!export_start(e)) {
		e.server.stop();
		return false;
	}
	printf("%s... Ctrl+C to quit.\n", export_start_line(e).c_str());
	fflush(stdout);
	// Removed cgroups are freed between scrapes too, so that churn never
	// fills the table however seldom the scraper comes.
	export_wait(e, {stop_requested, deadline, [&] {
				{
					std::lock_guard<std::mutex> hold(*e.lock);
					ok = retire_removed(&t);
				}
				return !ok || (done && done());
			}, 100});
	ok = export_finish(e) && ok;
	return ok;
}
