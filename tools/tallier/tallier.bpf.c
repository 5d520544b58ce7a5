// SPDX-License-Identifier: GPL-2.0
/*
 * tallier's probe: a classic tracepoint on raw_syscalls:sys_exit, which fires
 * once for every system call that any task on the machine completes. Exit
 * rather than entry is used so that only completed calls are counted. For each
 * exit that passes the PID-namespace, invalid-number and process filters, and
 * is not the tool's own, the counter of that system-call number is incremented
 * and the calling process's name is recorded next to it: in the hash map
 * "data" for 64-bit calls, in "data32" for 32-bit ones, whose numbers belong
 * to another table. An exit whose new number finds its map full is counted in
 * not_counted instead, so that the report can say what it misses.
 */
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>
#include "callmeter.h"
#include "maps.bpf.h"
#include "tallier_common.bpf.h"

/* Entries are allocated on first use: most of the 8192 keys stay unused. */
struct {
	__uint(type, BPF_MAP_TYPE_HASH);
	__uint(max_entries, CALLMETER_MAX_ENTRIES);
	__type(key, __u32);
	__type(value, struct data_t);
	__uint(map_flags, BPF_F_NO_PREALLOC);
} data SEC(".maps");

/* The same for 32-bit calls, whose numbers come from the i386 table. */
struct {
	__uint(type, BPF_MAP_TYPE_HASH);
	__uint(max_entries, CALLMETER_MAX_ENTRIES);
	__type(key, __u32);
	__type(value, struct data_t);
	__uint(map_flags, BPF_F_NO_PREALLOC);
} data32 SEC(".maps");

/* Written by the driver before load. filter_pid and self_pid are frozen in
 * .rodata, yet volatile so that the compiler reads them instead of folding the
 * zero. self_pid is the tool itself, whose drain of the map would otherwise
 * show up in its own report. */
const volatile pid_t filter_pid = 0;
const volatile pid_t self_pid = 0;
__u64 targetnamespace = 0;
/* Exits whose number was new while its map was full: known, if not counted. */
__u64 not_counted = 0;

/* The namespace that the task's new children are created in, and the two
 * trace lines that every exit writes, before any filter. */
static __always_inline __u64 getcurpidnamespace(struct task_struct *task)
{
	__u64 inum = pid_ns_for_children_inum(task);

	bpf_printk("curprcocess ns %ld.\n", inum);
	bpf_printk("target ns %ld.\n", targetnamespace);

	return inum;
}

SEC("tracepoint/raw_syscalls/sys_exit")
int sys_exit(struct trace_event_raw_sys_exit *args)
{
	static const struct data_t zero;
	__u64 pid_tgid = bpf_get_current_pid_tgid();
	pid_t pid = pid_tgid >> 32;
	struct task_struct *task = (struct task_struct *)bpf_get_current_task();
	struct data_t *val;
	__u64 children_ns;
	bool no_room;
	__u32 key;

	/* 1. Only tasks whose children go into the target PID namespace, or
	 * that live in it or in one nested inside it. */
	children_ns = getcurpidnamespace(task);
	if (targetnamespace != 0 && !pid_ns_selected(task, children_ns, targetnamespace))
		return 0;

	/* 2. The kernel reports -1 for calls with an invalid number. */
	if (args->id == -1)
		return 0;

	/* 3. Only the chosen process, any of its threads. */
	if (filter_pid && filter_pid != pid)
		return 0;

	/* 4. Never the tool itself. */
	if (self_pid && self_pid == pid)
		return 0;

	/* 5. Count it under its number, in the map of its ABI, and name the
	 * process. */
	key = (__u32)args->id;
	if (abi_of_status(BPF_CORE_READ(task, thread_info.status)) == CALLMETER_ABI_32)
		val = lookup_or_try_init(&data32, &key, &zero, &no_room);
	else
		val = lookup_or_try_init(&data, &key, &zero, &no_room);
	if (!val) {
		if (no_room)
			__sync_fetch_and_add(&not_counted, 1);
		return 0;
	}
	__sync_fetch_and_add(&val->count, 1);

	read_process_comm(val->comm, task);

	return 0;
}

char LICENSE[] SEC("license") = "GPL";
