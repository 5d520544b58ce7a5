// What a tool's own BPF programs cost, from the kernel's run-time
// statistics: how often they ran and for how long. The kernel keeps those
// only while somebody asks for them, since taking the time costs every BPF
// program of the machine.
#ifndef BPF_RUN_STATS_H
#define BPF_RUN_STATS_H

#include <linux/types.h>

struct bpf_object;

struct bpf_runs_t {
	__u64 runs; // times the programs ran while the statistics were on
	__u64 ns;   // their time in those runs
};

// Switches the statistics on for as long as the returned descriptor stays
// open. The kernel counts such holders, and the sysctl's setting as one
// more: closing it (or the process ending, however) turns them off only
// when nobody else wants them. A negative error number when the kernel
// refuses.
int bpf_stats_hold(void);

// The statistics of every loaded program of obj, summed. false with errno
// set.
bool bpf_object_runs(const struct bpf_object *obj, struct bpf_runs_t *sum);

#endif
