/* What tallier's two probes share: which ABI a call was made through, the
 * PID namespace a task's children go into, and the name of its process. */
#ifndef TALLIER_COMMON_BPF_H
#define TALLIER_COMMON_BPF_H

#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>
#include "callmeter.h"

/* x86-64 sets this bit of thread_info.status while a 32-bit call (int $0x80,
 * or any call of a 32-bit process) is in progress and clears it only on the
 * way back to user space, after the exit tracepoints have run. The 32-bit
 * number of such a call means another call than the same 64-bit number. */
#define TALLIER_TS_COMPAT 0x0002

static __always_inline __u32 abi_of_status(__u32 status)
{
	return (status & TALLIER_TS_COMPAT) ? CALLMETER_ABI_32 : CALLMETER_ABI_64;
}

/* The namespace that the task's new children are created in. A failed read
 * anywhere in the chain leaves 0. A task changes it (unshare) without leaving
 * the namespace it lives in. */
static __always_inline __u64 pid_ns_for_children_inum(struct task_struct *task)
{
	return BPF_CORE_READ(task, nsproxy, pid_ns_for_children, ns.inum);
}

/* The kernel nests PID namespaces at most this deep below the initial one. */
#define TALLIER_PID_NS_LEVELS 33

/* Whether the task lives in PID namespace inum or in one nested inside it.
 * Its pid has one number per level, from the initial namespace (level 0)
 * down to its own, so the namespaces of those numbers are its own and all
 * its ancestors; a task cannot leave them, whatever it unshares. A failed
 * read yields inode 0, which no target is. */
static __always_inline bool pid_ns_within(struct task_struct *task, __u64 inum)
{
	struct pid *pid = BPF_CORE_READ(task, thread_pid);
	unsigned int level = BPF_CORE_READ(pid, level);

	for (unsigned int i = 0; i < TALLIER_PID_NS_LEVELS; i++) {
		struct pid_namespace *ns = 0;

		if (i > level)
			break;
		bpf_core_read(&ns, sizeof(ns), &pid->numbers[i].ns);
		if (BPF_CORE_READ(ns, ns.inum) == inum)
			return true;
	}
	return false;
}

/* Whether the task counts under a target namespace: its children go into the
 * target (children_inum, as read above; a process that has just unshared it
 * and is starting a container in it), or it lives in the target or in one
 * nested inside it (everything the container runs, whatever it unshares). */
static __always_inline bool pid_ns_selected(struct task_struct *task, __u64 children_inum,
					    __u64 target)
{
	return children_inum == target || pid_ns_within(task, target);
}

/* A system call failed when it returned -1 ... -4095, the error numbers
 * negated; other negative values are results (an lseek of /proc/PID/mem past
 * 2^63, an address from mmap in the top half). */
#define TALLIER_MAX_ERRNO 4095

static __always_inline bool call_failed(long ret)
{
	return (unsigned long)ret >= (unsigned long)-TALLIER_MAX_ERRNO;
}

/* The command name of the task's process (its thread-group leader), which
 * names the process whichever thread made the call. */
static __always_inline void read_process_comm(char *dst, struct task_struct *task)
{
	struct task_struct *leader = BPF_CORE_READ(task, group_leader);

	bpf_probe_read_kernel_str(dst, CALLMETER_COMM_LEN, &leader->comm);
}

#endif
