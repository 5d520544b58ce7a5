// tallier's two probes behind the same few operations: the default one
// (tallier.bpf.c: hash maps "data" and "data32", two trace lines per exit)
// and the lean one (tallier_lean.bpf.c: per-CPU counters, no trace lines,
// errors, times and rows per process). main picks one record of operations
// and never asks again which probe it holds; the kernel tests set a probe up
// through probe_set_up too, so that they load it exactly as the tool does.
#ifndef TALLIER_PROBES_H
#define TALLIER_PROBES_H

#include <sys/types.h>
#include <linux/types.h>
#include <vector>

#include <bpf/libbpf.h>

#include "syscall_choice.h"
#include "tallier_report.h"

// What a probe is told before it is loaded.
struct probe_opts_t {
	pid_t filter_pid;	// only this process; 0: every process
	__u64 targetnamespace;	// only tasks whose children go into this PID namespace; 0: all
	pid_t self_pid;		// never this process (the tool itself); 0: none
	// Only the lean probe keeps these.
	bool count_errors;	// calls that returned a negative value
	bool measure_latency;	// time from entry to exit
	bool per_process;	// rows per process instead of per call
	bool per_cgroup;	// rows per cgroup v2 instead of per call
	// Only tasks in the cgroup v2 with this id (at this level of the
	// hierarchy) or in a cgroup below it; 0: every task.
	__u64 cgroup_id;
	__u32 cgroup_level;
	// Only tasks whose own cgroup is one of those chosen_cgroup adds.
	bool cgroups_chosen;
	// Its path from the hierarchy's root: a cgroup made again there is
	// counted instead from its creation on.
	const char *cgroup_path;
	// Only the calls chosen (syscall_choice.h); none chosen: every call.
	struct syscall_choice_t calls;
	// The live view: per_process and per_cgroup are the rows it starts
	// with, and lean_show_rows switches them while counting.
	bool live_keys;
	__u32 procs_max;	// room for rows of processes alive at once; 0: 8192
	bool duration_buckets;	// times in buckets too (measure_latency; lean probe)
};

struct probe_ops_t;

// A probe as it is set up: its operations, what it was told, and its typed
// handle (the one of its kind; the other stays null).
struct probe_t {
	const struct probe_ops_t *ops;
	struct probe_opts_t opts;
	struct tallier_bpf *default_skel;
	struct tallier_lean_bpf *lean_skel;
};

struct probe_ops_t {
	const char *name; // "default" or "lean"
	// Opens the typed handle and writes opts into it; false with errno set.
	bool (*open)(struct probe_t *p, const struct bpf_object_open_opts *open_opts);
	// 0 or a negative error number.
	int (*load)(struct probe_t *p);
	// Attaches each program the options need; prints what failed and
	// returns a negative error number.
	int (*attach)(struct probe_t *p);
	// Every counter now, cumulative since attach; nothing is deleted, so
	// that any number of readers may read at any time. false after a message.
	bool (*snapshot)(const struct probe_t *p, std::vector<row_t> &rows);
	// The one reading of a single window, made once counting is over.
	// false after a message.
	bool (*drain)(struct probe_t *p, std::vector<row_t> &rows);
	// Takes the rows of processes that have ended out of the probe's
	// table and appends their final cumulative figures to gone, so that
	// only processes alive at once compete for room; nothing for a probe
	// without rows per process. false after a message.
	bool (*sweep)(struct probe_t *p, std::vector<row_t> &gone);
	// Calls the probe saw but found no room for. false after a message.
	bool (*not_counted)(const struct probe_t *p, __u64 *n);
	// Detaches, unloads and frees the handle; a probe never opened is fine.
	void (*destroy)(struct probe_t *p);
};

extern const struct probe_ops_t default_probe;
extern const struct probe_ops_t lean_probe;

// The lean probe's timed calls of number id of table abi by bucket, with
// their summed time (lean_durations_t), summed over the CPUs; all 0 for a
// number past the array's bound or without duration_buckets. false after a
// message.
bool lean_durations(const struct probe_t *p, __u32 abi, __u32 id, struct lean_durations_t *sum);
// The counters of number id of table abi (below CALLMETER_NR_BOUND) now,
// summed over the CPUs. false after a message.
bool lean_slot_counts(const struct probe_t *p, __u32 abi, __u32 id, struct lean_count_t *sum);
// With per_cgroup, takes the rows of removed cgroups out of the lean probe's
// table (see sweep_cgroups); nothing otherwise. false after a message.
bool lean_sweep_cgroups(struct probe_t *p, std::vector<row_t> &gone);

// With live_keys: from now on the lean probe counts rows of this kind
// (CALLMETER_ROWS_*), and the probe's operations read and sweep those;
// opts.per_process and opts.per_cgroup say which.
void lean_show_rows(struct probe_t *p, __u32 rows);

// Adds the cgroup id to those counted with cgroups_chosen (lean probe); a
// cgroup already there is fine. false after a message.
bool choose_cgroup(const struct probe_t *p, __u64 id);
// Takes it out again (a cgroup that is gone).
void unchoose_cgroup(const struct probe_t *p, __u64 id);

// How far probe_set_up goes. PROBE_LOADED is for tests that look at the
// loaded programs, or fill a map before anything counts, and attach later
// with probe_attach.
enum probe_stage_t { PROBE_LOADED, PROBE_ATTACHED };

// Opens the probe of ops with the default open options, writes opts into it,
// loads it and attaches it (up to upto). Prints the tool's message for the
// step that failed and returns a negative error number; 0 on success. Call
// probe_destroy afterwards whatever the result.
int probe_set_up(struct probe_t *p, const struct probe_ops_t *ops, const struct probe_opts_t &opts,
		 enum probe_stage_t upto);
int probe_attach(struct probe_t *p);
void probe_destroy(struct probe_t *p);

// For the probes' own operations: attaches prog with libbpf's automatic
// attach and keeps the link in *link; on failure prints "failed to attach
// NAME program: REASON" and returns a negative error number.
int attach_program(struct bpf_program *prog, struct bpf_link **link, const char *name);

// The tool's own process id as the probes see it (the initial PID
// namespace's), or 0 when it cannot be known: in another PID namespace
// getpid() is that namespace's number, and leaving out the host process that
// happens to carry it would drop a stranger's calls.
pid_t own_host_pid(void);

#endif
