// The lean probe's operations (tallier_lean.bpf.c): every option is frozen
// into .rodata, so that the verifier drops the code of those left off, and
// the entry program and the watcher of context switches are loaded and
// attached only when times are asked for,
// the program that keeps the paths of removed cgroups only with rows per
// cgroup, and the one that follows the cgroup filter's path only with that
// filter.
#include "tallier_probes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <bpf/bpf.h>

#include "counter_reads.h"
#include "map_reads.h"
#include "tallier_lean.skel.h"

static bool lean_open(struct probe_t *p, const struct bpf_object_open_opts *open_opts)
{
	struct tallier_lean_bpf *skel = tallier_lean_bpf__open_opts(open_opts);
	const struct probe_opts_t &o = p->opts;

	if (!skel)
		return false;
	p->lean_skel = skel;
	skel->rodata->filter_pid = o.filter_pid;
	skel->rodata->targetnamespace = o.targetnamespace;
	skel->rodata->self_pid = o.self_pid;
	skel->rodata->count_errors = o.count_errors;
	skel->rodata->measure_latency = o.measure_latency;
	// Frozen only when the rows never change.
	skel->rodata->per_process = o.per_process && !o.live_keys;
	skel->rodata->per_cgroup = o.per_cgroup && !o.live_keys;
	skel->rodata->live_keys = o.live_keys;
	skel->bss->live_rows = o.per_process  ? CALLMETER_ROWS_PROCESSES
			       : o.per_cgroup ? CALLMETER_ROWS_CGROUPS
					      : CALLMETER_ROWS_CALLS;
	skel->rodata->cgroup_id = o.cgroup_id;
	skel->rodata->cgroup_level = o.cgroup_level;
	skel->rodata->cgroups_chosen = o.cgroups_chosen;
	skel->bss->followed_cgroup_id = o.cgroup_id;
	// A path the probe could not hold whole is not followed.
	bool follow = o.cgroup_id && o.cgroup_path &&
		      strlen(o.cgroup_path) < sizeof(skel->rodata->cgroup_path);
	if (follow)
		strcpy((char *)skel->rodata->cgroup_path, o.cgroup_path);
	// Loaded to follow the filter's path, and for the paths of the
	// cgroups made while counting per cgroup.
	bpf_program__set_autoload(skel->progs.cgroup_mkdir, follow || o.per_cgroup || o.live_keys);
	skel->rodata->calls_chosen = o.calls.any;
	memcpy((void *)skel->rodata->chosen_calls, o.calls.bits, sizeof(o.calls.bits));
	bpf_program__set_autoload(skel->progs.sys_enter, o.measure_latency);
	bpf_program__set_autoload(skel->progs.sched_switch, o.measure_latency);
	bpf_program__set_autoload(skel->progs.process_exit, o.per_process || o.live_keys);
	if (o.procs_max && bpf_map__set_max_entries(skel->maps.procs, o.procs_max))
		return false;
	bpf_program__set_autoload(skel->progs.cgroup_rmdir, o.per_cgroup || o.live_keys);
	if (!o.cgroups_chosen && bpf_map__set_max_entries(skel->maps.chosen_cgroups, 1))
		return false;
	skel->rodata->duration_buckets = o.duration_buckets && o.measure_latency;
	// The buckets take 200 bytes per slot and CPU: only where they are read.
	if (!skel->rodata->duration_buckets) {
		int err = bpf_map__set_max_entries(skel->maps.durations, 1);

		if (err) {
			errno = -err;
			return false;
		}
	}
	return true;
}

static int lean_load(struct probe_t *p)
{
	return tallier_lean_bpf__load(p->lean_skel);
}

static int lean_attach(struct probe_t *p)
{
	struct tallier_lean_bpf *skel = p->lean_skel;
	int err = 0;

	// Ends are watched before calls are counted: a process counted and
	// ended in between would keep its row for the whole run; removals
	// likewise, so that no counted cgroup goes without its path.
	if (bpf_program__autoload(skel->progs.process_exit))
		err = attach_program(skel->progs.process_exit, &skel->links.process_exit,
				     "process_exit");
	if (!err && bpf_program__autoload(skel->progs.cgroup_rmdir))
		err = attach_program(skel->progs.cgroup_rmdir, &skel->links.cgroup_rmdir,
				     "cgroup_rmdir");
	if (!err && bpf_program__autoload(skel->progs.cgroup_mkdir))
		err = attach_program(skel->progs.cgroup_mkdir, &skel->links.cgroup_mkdir,
				     "cgroup_mkdir");
	// Switches are watched before calls are stamped: a stamp left in a
	// CPU's slot by a task gone off it would be lost.
	if (!err && p->opts.measure_latency)
		err = attach_program(skel->progs.sched_switch, &skel->links.sched_switch,
				     "sched_switch");
	if (!err)
		err = attach_program(skel->progs.sys_exit, &skel->links.sys_exit, "sys_exit");
	if (!err && p->opts.measure_latency)
		err = attach_program(skel->progs.sys_enter, &skel->links.sys_enter, "sys_enter");
	return err;
}

static bool lean_snapshot(const struct probe_t *p, std::vector<row_t> &rows)
{
	const struct tallier_lean_bpf *skel = p->lean_skel;
	const struct lean_fds_t fds = {
		bpf_map__fd(skel->maps.counts),
		bpf_map__fd(skel->maps.overflow),
		bpf_map__fd(skel->maps.procs),
		bpf_map__fd(skel->maps.not_counted),
	};

	rows.clear();
	if (p->opts.per_cgroup)
		return snapshot_cgroups(bpf_map__fd(skel->maps.cgroups),
					bpf_map__fd(skel->maps.removed_cgroups), rows,
					bpf_map__fd(skel->maps.created_cgroups));
	return snapshot_lean(fds, p->opts.per_process, rows);
}

// The run ends after this reading: nothing needs deleting. An entry another
// CPU has only just made has no count yet and no row, as in interval reports.
static bool lean_drain(struct probe_t *p, std::vector<row_t> &rows)
{
	if (!lean_snapshot(p, rows))
		return false;
	rows = rows_since(rows, {});
	return true;
}

static bool lean_sweep(struct probe_t *p, std::vector<row_t> &gone)
{
	if (!p->opts.per_process)
		return true;
	return sweep_procs(bpf_map__fd(p->lean_skel->maps.procs), gone);
}

static bool lean_not_counted_op(const struct probe_t *p, __u64 *n)
{
	return lean_not_counted(bpf_map__fd(p->lean_skel->maps.not_counted), n);
}

// The per-CPU records of one slot of an array of the lean probe, summed by
// add. false after a message.
template <typename V, typename F>
static bool slot_sum(const struct bpf_map *map, __u32 slot, V *sum, F add)
{
	int cpus = possible_cpus();

	if (cpus <= 0)
		return false;
	std::vector<V> per_cpu(cpus);
	if (bpf_map_lookup_elem(bpf_map__fd(map), &slot, per_cpu.data())) {
		fprintf(stderr, "failed to lookup element: %s\n", strerror(errno));
		return false;
	}
	for (const V &v : per_cpu)
		add(*sum, v);
	return true;
}

bool lean_durations(const struct probe_t *p, __u32 abi, __u32 id, struct lean_durations_t *sum)
{
	const struct bpf_map *map = p->lean_skel->maps.durations;
	__u32 slot = abi * CALLMETER_NR_BOUND + id;

	*sum = {};
	if (!p->opts.duration_buckets || id >= CALLMETER_NR_BOUND ||
	    slot >= bpf_map__max_entries(map))
		return true;
	return slot_sum(map, slot, sum, [](struct lean_durations_t &s, const struct lean_durations_t &d) {
		for (int k = 0; k < CALLMETER_DURATION_BUCKETS; k++)
			s.n[k] += d.n[k];
		s.total_ns += d.total_ns;
	});
}

bool lean_slot_counts(const struct probe_t *p, __u32 abi, __u32 id, struct lean_count_t *sum)
{
	*sum = {};
	if (id >= CALLMETER_NR_BOUND)
		return true;
	return slot_sum(p->lean_skel->maps.counts, abi * CALLMETER_NR_BOUND + id, sum,
			[](struct lean_count_t &s, const struct lean_count_t &c) {
				s.count += c.count;
				s.errors += c.errors;
				s.total_ns += c.total_ns;
				s.timed += c.timed;
			});
}

bool lean_sweep_cgroups(struct probe_t *p, std::vector<row_t> &gone)
{
	if (!p->opts.per_cgroup)
		return true;
	return sweep_cgroups(bpf_map__fd(p->lean_skel->maps.cgroups),
			     bpf_map__fd(p->lean_skel->maps.removed_cgroups), gone);
}

bool choose_cgroup(const struct probe_t *p, __u64 id)
{
	__u8 yes = 1;

	if (bpf_map_update_elem(bpf_map__fd(p->lean_skel->maps.chosen_cgroups), &id, &yes, BPF_ANY)) {
		fprintf(stderr, "failed to update element: %s\n", strerror(errno));
		return false;
	}
	return true;
}

void unchoose_cgroup(const struct probe_t *p, __u64 id)
{
	bpf_map_delete_elem(bpf_map__fd(p->lean_skel->maps.chosen_cgroups), &id);
}

void lean_show_rows(struct probe_t *p, __u32 rows)
{
	p->opts.per_process = rows == CALLMETER_ROWS_PROCESSES;
	p->opts.per_cgroup = rows == CALLMETER_ROWS_CGROUPS;
	// The .bss is mapped: the programs see the store at their next run.
	__atomic_store_n(&p->lean_skel->bss->live_rows, rows, __ATOMIC_RELAXED);
}

static void lean_destroy(struct probe_t *p)
{
	tallier_lean_bpf__destroy(p->lean_skel);
	p->lean_skel = nullptr;
}

const struct probe_ops_t lean_probe = {
	"lean",	       lean_open,  lean_load,	       lean_attach,
	lean_snapshot, lean_drain, lean_sweep,	       lean_not_counted_op, lean_destroy,
};
