// The default probe's operations (tallier.bpf.c): the filters go into .rodata
// and .bss, the program is attached on its own as the tool always has, and a
// single window ends with the drain of "data" and "data32".
#include "tallier_probes.h"

#include "counter_reads.h"
#include "tallier.skel.h"

static bool default_open(struct probe_t *p, const struct bpf_object_open_opts *open_opts)
{
	struct tallier_bpf *skel = tallier_bpf__open_opts(open_opts);

	if (!skel)
		return false;
	p->default_skel = skel;
	if (p->opts.filter_pid)
		skel->rodata->filter_pid = p->opts.filter_pid;
	if (p->opts.targetnamespace)
		skel->bss->targetnamespace = p->opts.targetnamespace;
	skel->rodata->self_pid = p->opts.self_pid;
	return true;
}

static int default_load(struct probe_t *p)
{
	return tallier_bpf__load(p->default_skel);
}

static int default_attach(struct probe_t *p)
{
	struct tallier_bpf *skel = p->default_skel;

	return attach_program(skel->progs.sys_exit, &skel->links.sys_exit, "sys_exit");
}

static bool default_snapshot(const struct probe_t *p, std::vector<row_t> &rows)
{
	const struct tallier_bpf *skel = p->default_skel;

	rows.clear();
	return snapshot_data(bpf_map__fd(skel->maps.data), CALLMETER_ABI_64, rows) &&
	       snapshot_data(bpf_map__fd(skel->maps.data32), CALLMETER_ABI_32, rows);
}

// List, read and delete the 64-bit counters, then the 32-bit ones.
static bool default_drain(struct probe_t *p, std::vector<row_t> &rows)
{
	struct tallier_bpf *skel = p->default_skel;

	rows.clear();
	return drain_data(bpf_map__fd(skel->maps.data), CALLMETER_ABI_64, rows) &&
	       drain_data(bpf_map__fd(skel->maps.data32), CALLMETER_ABI_32, rows);
}

// Rows are per number only: nothing ever leaves.
static bool default_sweep(struct probe_t *, std::vector<row_t> &)
{
	return true;
}

static bool default_not_counted(const struct probe_t *p, __u64 *n)
{
	*n = p->default_skel->bss->not_counted;
	return true;
}

static void default_destroy(struct probe_t *p)
{
	tallier_bpf__destroy(p->default_skel);
	p->default_skel = nullptr;
}

const struct probe_ops_t default_probe = {
	"default",	    default_open,	 default_load,	  default_attach,
	default_snapshot, default_drain, default_sweep, default_not_counted, default_destroy,
};
