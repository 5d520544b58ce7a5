#include "tallier_metrics.h"

#include <cstdio>
#include <string>

#include "cgroups.h"
#include "syscall_names.h"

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
	return {{"syscall", name}, {"abi", r.abi == CALLMETER_ABI_32 ? "i386" : "x86_64"}};
}

// Bucket k's bound in seconds: 2^k microseconds.
static double bucket_bound(int k)
{
	return (double)(1ULL << k) / 1e6;
}

static bool duration_sample(const struct probe_t *p, const row_t &r, metrics::histogram_sample *h)
{
	__u64 n[CALLMETER_DURATION_BUCKETS];
	__u64 cumulative = 0;

	if (!lean_durations(p, r.abi, r.id, n))
		return false;
	h->labels = labels_of(p, r);
	for (int k = 0; k < CALLMETER_DURATION_FINITE; k++) {
		cumulative += n[k];
		h->buckets.push_back({bucket_bound(k), cumulative});
	}
	// The count is the buckets' own total, so that it always equals the
	// +Inf bucket; the sum comes from the counters read a moment before.
	h->count = cumulative + n[CALLMETER_DURATION_FINITE];
	h->sum = (double)r.total_ns / 1e9;
	return true;
}

std::vector<metrics::family> tallier_families(const struct probe_t *p)
{
	using metrics::metric_type;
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
	std::vector<row_t> rows;
	__u64 not_counted = 0;

	if (!p->ops->snapshot(p, rows) || !p->ops->not_counted(p, &not_counted))
		return {};
	if (p->opts.per_cgroup)
		name_cgroup_rows(rows);
	for (const row_t &r : rows) {
		if (!r.count)
			continue;
		calls.counters.push_back({labels_of(p, r), r.count});
		errors.counters.push_back({labels_of(p, r), r.errors});
		if (p->opts.duration_buckets && r.id < CALLMETER_NR_BOUND) {
			metrics::histogram_sample h;

			if (!duration_sample(p, r, &h))
				return {};
			durations.histograms.push_back(h);
		}
	}
	lost.counters.push_back({{}, not_counted});

	std::vector<metrics::family> out{calls};
	if (p->opts.count_errors)
		out.push_back(errors);
	if (p->opts.duration_buckets)
		out.push_back(durations);
	out.push_back(lost);
	return out;
}

// What the service manager's status line says of the run so far.
static std::string counted_text(const struct probe_t *p)
{
	std::vector<row_t> rows;
	__u64 total = 0;

	if (!p->ops->snapshot(p, rows))
		return "the counters cannot be read";
	for (const row_t &r : rows)
		total += r.count;
	return std::to_string(total) + " system calls counted";
}

bool export_tallier(const struct probe_t *p, const export_options &o, bool (*stop_requested)(void),
		    const struct timespec *deadline, const std::function<bool()> &done)
{
	exporter e;
	bool ok;

	if (!export_listen(e, o, [p] { return tallier_families(p); }, [p] { return counted_text(p); }))
		return false;
	if (!export_start(e)) {
		e.server.stop();
		return false;
	}
	printf("%s... Ctrl+C to quit.\n", export_start_line(e).c_str());
	fflush(stdout);
	export_wait(e, {stop_requested, deadline, done, 100});
	ok = export_finish(e);
	return ok;
}
