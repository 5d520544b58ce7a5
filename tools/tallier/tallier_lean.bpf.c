// SPDX-License-Identifier: GPL-2.0
/*
 * tallier's lean probe (tallier -q): the BTF tracepoint sys_exit, the cheapest
 * hook that hands over both the system-call number and the return value. Its
 * arguments are typed kernel pointers, so the number (regs->orig_ax) is one
 * inlined load rather than a probe-read call, and the program writes nothing
 * to the trace buffer.
 *
 * Per exit, cheapest test first: the cgroup filter (the task's ancestor at
 * the chosen cgroup's level against its id) before anything else, the
 * process filter and the tool's own process from the task's ids alone,
 * the PID-namespace chain only when a target namespace was given, the
 * invalid number -1, then the ABI and the chosen calls (one bit per number in
 * .rodata). A counted call adds to its slot of the per-CPU array "counts" (no
 * locking, no shared cache lines); numbers beyond every real table go to the
 * hash map "overflow", with per_process set one row per process goes to the
 * per-CPU hash "procs" (threads of one process on different CPUs share no
 * counter either), and with per_cgroup one row per cgroup to the per-CPU hash
 * "cgroups". The driver sums the CPUs and merges everything into one report.
 *
 * The BTF tracepoint sys_enter stamps the entry time of counted tasks, and is
 * loaded only when entry-to-exit times are asked for, with the BTF
 * tracepoint sched_switch: the stamp goes into a slot of the CPU's own, and
 * only a call during which its task leaves the CPU moves it into the task's
 * storage, so that the calls that never block pay no storage lookup at
 * either end. The BTF tracepoint
 * sched_process_exit, loaded only with per_process, marks the row of a
 * process whose last thread exits, so that the driver reports it once more
 * and frees its room: only processes alive at the same time compete for the
 * table. The BTF tracepoint cgroup_rmdir, loaded only with per_cgroup, keeps
 * the path of a counted cgroup that is removed, so that the report can still
 * name it. The BTF tracepoint cgroup_mkdir, loaded with a cgroup filter or
 * per_cgroup, follows the filter's path to a cgroup made again there, and
 * with per_cgroup keeps the path of each cgroup made meanwhile.
 * For the live view (live_keys) the rows per process or per cgroup follow
 * live_rows, which the driver switches while counting; the programs that
 * serve those rows are then loaded whichever rows it starts with.
 * The task's ids and cgroups are read through its typed pointers rather
 * than with the helpers that return them: on this path a helper call costs
 * about as much as the whole of an empty program's run.
 * For the exported histogram (duration_buckets) each timed exit of a real
 * number also adds one to its bucket in "durations", so that the
 * distribution is counted here and never needs a record per call.
 */
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
#include <bpf/bpf_core_read.h>
#include "callmeter.h"
#include "maps.bpf.h"
#include "tallier_common.bpf.h"

/* Slot abi * CALLMETER_NR_BOUND + number: an array lookup the verifier
 * inlines, and one copy per CPU, so plain adds are safe. */
struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__uint(max_entries, CALLMETER_ABIS * CALLMETER_NR_BOUND);
	__type(key, __u32);
	__type(value, struct lean_count_t);
} counts SEC(".maps");

/* Numbers at or above the bound, keyed CALLMETER_WIDE_KEY(abi, number);
 * shared by the CPUs, so updated atomically. */
struct {
	__uint(type, BPF_MAP_TYPE_HASH);
	__uint(max_entries, CALLMETER_MAX_ENTRIES);
	__type(key, __u64);
	__type(value, struct lean_count_t);
	__uint(map_flags, BPF_F_NO_PREALLOC);
} overflow SEC(".maps");

/* One row per process and ABI instead of per number (per_process); each
 * CPU adds to its own copy of a row. */
struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_HASH);
	__uint(max_entries, CALLMETER_MAX_ENTRIES);
	__type(key, struct lean_proc_key_t);
	__type(value, struct lean_proc_t);
	__uint(map_flags, BPF_F_NO_PREALLOC);
} procs SEC(".maps");

/* Per slot of "counts", the timed exits by the power of two of their
 * microseconds (duration_buckets; one entry otherwise, sized by the driver). */
struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__uint(max_entries, CALLMETER_ABIS * CALLMETER_NR_BOUND);
	__type(key, __u32);
	__type(value, struct lean_durations_t);
} durations SEC(".maps");

/* One row per cgroup instead of per number (per_cgroup), a copy per CPU:
 * threads of one cgroup on several CPUs share no counter. */
struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_HASH);
	__uint(max_entries, CALLMETER_MAX_ENTRIES);
	__type(key, __u64);
	__type(value, struct lean_count_t);
	__uint(map_flags, BPF_F_NO_PREALLOC);
} cgroups SEC(".maps");

/* The path of each counted cgroup removed while counting (per_cgroup). */
struct {
	__uint(type, BPF_MAP_TYPE_HASH);
	__uint(max_entries, CALLMETER_MAX_ENTRIES);
	__type(key, __u64);
	__type(value, struct lean_cgroup_path_t);
	__uint(map_flags, BPF_F_NO_PREALLOC);
} removed_cgroups SEC(".maps");

/* The path of each cgroup created while counting (per_cgroup), so that the
 * driver, which holds no capability to open a cgroup by its id, names it at
 * once without searching the hierarchy. */
struct {
	__uint(type, BPF_MAP_TYPE_HASH);
	__uint(max_entries, CALLMETER_MAX_ENTRIES);
	__type(key, __u64);
	__type(value, struct lean_cgroup_path_t);
	__uint(map_flags, BPF_F_NO_PREALLOC);
} created_cgroups SEC(".maps");

/* The cgroups of the containers and pods chosen (cgroups_chosen), kept up to
 * date by the driver as containers come and go; the value is unused. */
struct {
	__uint(type, BPF_MAP_TYPE_HASH);
	__uint(max_entries, CALLMETER_MAX_ENTRIES);
	__type(key, __u64);
	__type(value, __u8);
	__uint(map_flags, BPF_F_NO_PREALLOC);
} chosen_cgroups SEC(".maps");

/* Room for the path of a cgroup being made (cgroup_mkdir): more than the
 * stack holds. */
struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__uint(max_entries, 1);
	__type(key, __u32);
	__type(value, struct lean_cgroup_path_t);
} made_path SEC(".maps");

/* Exits that found no room in "overflow", "procs" or "cgroups". */
struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__uint(max_entries, 1);
	__type(key, __u32);
	__type(value, __u64);
} not_counted SEC(".maps");

/* The counted call in progress on this CPU: its task and its entry time. A
 * task leaves its CPU only through a context switch, where sched_switch moves
 * the entry time into "starts" and empties the slot; so the slot holds the
 * running task's call or none (task 0). The programs that use it run with
 * preemption off: nothing else on the CPU comes between their steps. */
struct lean_entry_t {
	__u64 task;
	__u64 start;
};

struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__uint(max_entries, 1);
	__type(key, __u32);
	__type(value, struct lean_entry_t);
} entered SEC(".maps");

/* Entry time of the call a counted task is in while it is off its CPU (0
 * once its exit took it). */
struct {
	__uint(type, BPF_MAP_TYPE_TASK_STORAGE);
	__uint(map_flags, BPF_F_NO_PREALLOC);
	__type(key, int);
	__type(value, __u64);
} starts SEC(".maps");

/* Written by the driver before load and frozen: the verifier drops the code
 * of every option left off. */
const volatile pid_t filter_pid = 0;
const volatile pid_t self_pid = 0;
const volatile __u64 targetnamespace = 0;
const volatile bool count_errors = false;
const volatile bool measure_latency = false;
const volatile bool per_process = false;
const volatile bool duration_buckets = false;
const volatile bool per_cgroup = false;
/* Only tasks in the cgroup with this id, or below it; 0: every task. */
const volatile __u64 cgroup_id = 0;
const volatile __u32 cgroup_level = 0;
/* Only tasks whose own cgroup is in "chosen_cgroups". */
const volatile bool cgroups_chosen = false;
/* That cgroup's path from the hierarchy's root. */
const volatile char cgroup_path[CALLMETER_CGROUP_PATH_LEN] = {};
/* The id of the cgroup now at cgroup_path, cgroup_id at first: a service
 * restarted gets a new cgroup at the same path, which is counted from its
 * creation on (cgroup_mkdir). */
__u64 followed_cgroup_id = 0;
/* The live view switches its rows at run time: the keying is then read
 * from live_rows (CALLMETER_ROWS_*), which the driver writes, rather than
 * frozen; without live_keys the verifier drops that load with the rest. */
const volatile bool live_keys = false;
__u32 live_rows = CALLMETER_ROWS_CALLS;
/* Only the calls whose bit is set (calls_chosen). */
const volatile bool calls_chosen = false;
const volatile __u64 chosen_calls[CALLMETER_CHOSEN_WORDS] = {};

/* The task's cgroup on the cgroup2 hierarchy, and its id: what
 * bpf_get_current_cgroup_id returns, in three loads. */
static __always_inline struct cgroup *task_cgroup(struct task_struct *task)
{
	return task->cgroups->dfl_cgrp;
}

static __always_inline __u64 task_cgroup_id(struct task_struct *task)
{
	return task_cgroup(task)->kn->id;
}

/* Up to this many levels below the chosen cgroup a task's ancestor is found
 * by walking up through the parents; deeper, by the kernel's helper. */
#define TALLIER_CGROUP_WALK 8

/* The id of the task's ancestor at the chosen cgroup's level (its own cgroup
 * at that level), 0 for a task above that level. A task in the chosen cgroup
 * itself takes no step, one elsewhere on the machine usually few. */
static __always_inline __u64 ancestor_cgroup_id(struct task_struct *task)
{
	struct cgroup *c = task_cgroup(task);
	const int level = cgroup_level;

	for (int i = 0; i < TALLIER_CGROUP_WALK && c->level > level; i++)
		c = c->self.parent->cgroup;
	if (c->level < level)
		return 0;
	if (c->level > level)
		return bpf_get_current_ancestor_cgroup_id(level);
	return c->kn->id;
}

/* The cgroup filters: the current task's ancestor at the level of the chosen
 * cgroup is that cgroup, for a task in it or in any cgroup below it; and its
 * own cgroup is one of the chosen containers'. */
static __always_inline bool cgroup_selected(struct task_struct *task)
{
	if (cgroup_id && ancestor_cgroup_id(task) != followed_cgroup_id)
		return false;
	if (cgroups_chosen) {
		__u64 id = task_cgroup_id(task);

		if (!bpf_map_lookup_elem(&chosen_cgroups, &id))
			return false;
	}
	return true;
}

static __always_inline bool rows_per_process(void)
{
	return per_process || (live_keys && live_rows == CALLMETER_ROWS_PROCESSES);
}

static __always_inline bool rows_per_cgroup(void)
{
	return per_cgroup || (live_keys && live_rows == CALLMETER_ROWS_CGROUPS);
}

/* The calls chosen with -s; numbers past the table bound never are. */
static __always_inline bool call_selected(__u32 abi, long nr)
{
	/* 64-bit arithmetic on the zero-extended number: with 32-bit
	 * arithmetic the compiler may test a copy of the number and index
	 * with the original register, which the verifier refuses. */
	__u64 n = (__u32)nr, slot;

	if (!calls_chosen)
		return true;
	if (n >= CALLMETER_NR_BOUND || abi >= CALLMETER_ABIS)
		return false;
	slot = (__u64)abi * CALLMETER_NR_BOUND + n;
	return chosen_calls[slot / 64] & (1ULL << (slot % 64));
}

/* The process filter and the tool's own process: the task's process id (in
 * the initial PID namespace, as bpf_get_current_pid_tgid gives it) only. */
static __always_inline bool process_selected(struct task_struct *task)
{
	pid_t pid = task->tgid;

	if (filter_pid && filter_pid != pid)
		return false;
	if (self_pid && self_pid == pid)
		return false;
	return true;
}

/* Tasks whose children go into the target PID namespace, and those that live
 * in it or in one nested inside it; compared as 64-bit values: a target above
 * 4294967295 never matches. */
static __always_inline bool namespace_selected(struct task_struct *task)
{
	return !targetnamespace ||
	       pid_ns_selected(task, pid_ns_for_children_inum(task), targetnamespace);
}

/* The row of the task's process under one ABI. */
static __always_inline struct lean_proc_key_t proc_key(struct task_struct *task, __u32 abi)
{
	struct lean_proc_key_t key = {
		.tgid = task->tgid,
		.abi = abi,
		.start = task->group_leader->start_time,
	};

	return key;
}

/* The smallest k with elapsed <= 2^k us, at most CALLMETER_DURATION_FINITE
 * (longer than every bound): the bit length of ceil(us) - 1. */
static __always_inline __u32 duration_bucket(__u64 elapsed_ns)
{
	__u64 v = (elapsed_ns + 999) / 1000;
	__u32 k = 0;

	if (v <= 1)
		return 0;
	v -= 1;
	if (v >> 32) { k += 32; v >>= 32; }
	if (v >> 16) { k += 16; v >>= 16; }
	if (v >> 8) { k += 8; v >>= 8; }
	if (v >> 4) { k += 4; v >>= 4; }
	if (v >> 2) { k += 2; v >>= 2; }
	if (v >> 1) { k += 1; v >>= 1; }
	k += (__u32)v;
	return k < CALLMETER_DURATION_FINITE ? k : CALLMETER_DURATION_FINITE;
}

static __always_inline void note_not_counted(void)
{
	__u32 zero = 0;
	__u64 *n = bpf_map_lookup_elem(&not_counted, &zero);

	if (n)
		*n += 1;
}

/* Looks the key up in a shared hash map, inserting init when it is new. */
static __always_inline void *shared_entry(void *map, const void *key, const void *init)
{
	bool no_room;
	void *val = lookup_or_try_init(map, key, init, &no_room);

	if (no_room)
		note_not_counted();
	return val;
}

static __always_inline void add_shared(struct lean_count_t *c, bool failed,
				       bool timed, __u64 elapsed)
{
	__sync_fetch_and_add(&c->count, 1);
	if (failed)
		__sync_fetch_and_add(&c->errors, 1);
	if (timed) {
		__sync_fetch_and_add(&c->total_ns, elapsed);
		__sync_fetch_and_add(&c->timed, 1);
	}
}

/* A counter of this CPU's own: plain adds. */
static __always_inline void add_own(struct lean_count_t *c, bool failed,
				    bool timed, __u64 elapsed)
{
	c->count++;
	if (failed)
		c->errors++;
	if (timed) {
		c->total_ns += elapsed;
		c->timed++;
	}
}

SEC("tp_btf/sys_enter")
int BPF_PROG(sys_enter, struct pt_regs *regs, long id)
{
	struct task_struct *task = bpf_get_current_task_btf();
	const __u32 zero = 0;
	struct lean_entry_t *e;

	if (!cgroup_selected(task))
		return 0;
	if (!process_selected(task))
		return 0;
	if (!namespace_selected(task))
		return 0;
	if (!call_selected(abi_of_status(task->thread_info.status), id))
		return 0;

	e = bpf_map_lookup_elem(&entered, &zero);
	if (e) {
		e->start = bpf_ktime_get_ns();
		e->task = (__u64)task;
	}
	return 0;
}

/* A task leaves its CPU: the entry time of its call in progress, if any, goes
 * with it into its storage, where its exit on whatever CPU finds it. */
SEC("tp_btf/sched_switch")
int BPF_PROG(sched_switch, bool preempt, struct task_struct *prev, struct task_struct *next)
{
	const __u32 zero = 0;
	struct lean_entry_t *e = bpf_map_lookup_elem(&entered, &zero);
	__u64 *start;

	if (!e || e->task != (__u64)prev)
		return 0;
	e->task = 0;
	start = bpf_task_storage_get(&starts, prev, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
	if (start)
		*start = e->start;
	return 0;
}

/* The entry time of the task's call now ending, taken so that no other exit
 * finds it again; 0 when its entry was not seen. */
static __always_inline __u64 take_entry_time(struct task_struct *task)
{
	const __u32 zero = 0;
	struct lean_entry_t *e = bpf_map_lookup_elem(&entered, &zero);
	__u64 *start, t;

	if (e && e->task == (__u64)task) {
		e->task = 0;
		return e->start;
	}
	start = bpf_task_storage_get(&starts, task, 0, 0);
	if (!start)
		return 0;
	t = *start;
	*start = 0;
	return t;
}

SEC("tp_btf/sys_exit")
int BPF_PROG(sys_exit, struct pt_regs *regs, long ret)
{
	static const struct lean_count_t zero_count;
	struct task_struct *task = bpf_get_current_task_btf();
	struct lean_count_t *c;
	bool failed, timed = false;
	__u64 elapsed = 0;
	long nr;
	__u32 abi;

	/* 1. Filters, cheapest first: a task outside the chosen cgroup costs
	 * a few loads from its task and nothing else. */
	if (!cgroup_selected(task))
		return 0;
	if (!process_selected(task))
		return 0;
	if (!namespace_selected(task))
		return 0;

	/* 2. The kernel takes the low 32 bits of orig_ax as a signed number,
	 * and reports -1 for an invalid call; the classic tracepoint shows
	 * the same value. */
	nr = (int)regs->orig_ax;
	if (nr == -1)
		return 0;

	/* 3. The ABI the call was made through, and whether the call is one
	 * of those chosen. */
	abi = abi_of_status(task->thread_info.status);
	if (!call_selected(abi, nr))
		return 0;

	/* 4. What else this exit adds: an error, the time since its entry. */
	failed = count_errors && call_failed(ret);
	if (measure_latency) {
		__u64 start = take_entry_time(task);

		if (start) {
			elapsed = bpf_ktime_get_ns() - start;
			timed = true;
		}
	}

	/* 5a. One row per process: this CPU's copy of it. */
	if (rows_per_process()) {
		struct lean_proc_key_t key = proc_key(task, abi);
		struct lean_proc_t init = {};
		struct lean_proc_t *p;

		p = bpf_map_lookup_elem(&procs, &key);
		if (!p) {
			p = shared_entry(&procs, &key, &init);
			if (!p)
				return 0;
		}
		p->c.count++;
		if (failed)
			p->c.errors++;
		if (timed) {
			p->c.total_ns += elapsed;
			p->c.timed++;
		}
		read_process_comm(p->comm, task);
		return 0;
	}

	/* 5b. One row per cgroup, in this CPU's copy. */
	if (rows_per_cgroup()) {
		__u64 id = task_cgroup_id(task);

		c = shared_entry(&cgroups, &id, &zero_count);
		if (c)
			add_own(c, failed, timed, elapsed);
		return 0;
	}

	/* 5c. Every real number: this CPU's slot. */
	if ((__u32)nr < CALLMETER_NR_BOUND) {
		__u32 slot = abi * CALLMETER_NR_BOUND + (__u32)nr;

		c = bpf_map_lookup_elem(&counts, &slot);
		if (!c)
			return 0;
		add_own(c, failed, timed, elapsed);
		if (timed && duration_buckets) {
			struct lean_durations_t *d = bpf_map_lookup_elem(&durations, &slot);
			__u32 k = duration_bucket(elapsed);

			if (d && k < CALLMETER_DURATION_BUCKETS) {
				d->n[k]++;
				d->total_ns += elapsed;
			}
		}
		return 0;
	}

	/* 5d. Made-up numbers, still counted exactly. */
	__u64 wide = CALLMETER_WIDE_KEY(abi, nr);

	c = shared_entry(&overflow, &wide, &zero_count);
	if (!c)
		return 0;
	add_shared(c, failed, timed, elapsed);
	return 0;
}

/* The process's last thread is leaving: no call of it comes any more. Its
 * rows (one per ABI it used) get the final name and the mark, in this CPU's
 * copy, where the driver looks for it. */
SEC("tp_btf/sched_process_exit")
int BPF_PROG(process_exit, struct task_struct *task, bool group_dead)
{
	if (!group_dead)
		return 0;
	for (__u32 abi = 0; abi < CALLMETER_ABIS; abi++) {
		struct lean_proc_key_t key = proc_key(task, abi);
		struct lean_proc_t *p;

		p = bpf_map_lookup_elem(&procs, &key);
		if (!p)
			continue;
		read_process_comm(p->comm, task);
		p->exited = 1;
	}
	return 0;
}

/* A cgroup is being removed: when it is one of ours (on the cgroup2
 * hierarchy, whose id is 0, and counted), keep the path the kernel formatted
 * for this event, relative to the hierarchy's root. */
SEC("tp_btf/cgroup_rmdir")
int BPF_PROG(cgroup_rmdir, struct cgroup *cgrp, const char *path)
{
	static const struct lean_cgroup_path_t zero_path;
	struct lean_cgroup_path_t *p;
	__u64 id;

	if (cgrp->root->hierarchy_id != 0)
		return 0;
	id = cgrp->kn->id;
	bpf_map_delete_elem(&created_cgroups, &id);
	if (!bpf_map_lookup_elem(&cgroups, &id))
		return 0;
	p = shared_entry(&removed_cgroups, &id, &zero_path);
	if (p)
		bpf_probe_read_kernel_str(p->path, sizeof(p->path), path);
	return 0;
}

/* A cgroup is being made on the cgroup2 hierarchy. With per_cgroup its path
 * is kept until the driver takes it or the cgroup is removed. When it is at
 * the chosen cgroup's path (the one before it has gone), it is the one to
 * count from now on. Its directory is new: no task can be in it yet. */
SEC("tp_btf/cgroup_mkdir")
int BPF_PROG(cgroup_mkdir, struct cgroup *cgrp, const char *path)
{
	static const struct lean_cgroup_path_t zero_path;
	const __u32 key = 0;
	struct lean_cgroup_path_t *p;
	bool no_room;
	__u64 id;

	if (cgrp->root->hierarchy_id != 0)
		return 0;
	id = cgrp->kn->id;
	if (rows_per_cgroup()) {
		/* No room: the driver searches the hierarchy for it instead. */
		p = lookup_or_try_init(&created_cgroups, &id, &zero_path, &no_room);
		if (p)
			bpf_probe_read_kernel_str(p->path, sizeof(p->path), path);
	}
	if (!cgroup_path[0] || cgrp->level != cgroup_level)
		return 0;
	p = bpf_map_lookup_elem(&made_path, &key);
	if (!p || bpf_probe_read_kernel_str(p->path, sizeof(p->path), path) < 0)
		return 0;
	if (bpf_strncmp(p->path, sizeof(p->path), (const char *)cgroup_path) == 0)
		followed_cgroup_id = id;
	return 0;
}

char LICENSE[] SEC("license") = "GPL";
