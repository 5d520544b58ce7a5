/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Who sent a buffer on the transmit hook: the cgroup v2 of the local socket
 * it belongs to and, when the hook runs on that socket's own task, the
 * task. Shared by the lean probe's transmit program and the capture probe.
 *
 * A socket keeps the cgroup of the task that made it (sk_cgrp_data), so the
 * cgroup holds whoever pushes the buffer out: a task, a timer, the softirq of
 * a received ACK. The task is another matter. The hook runs on the sending
 * task only when the buffer goes out straight from its system call; a
 * buffer sent from an interrupt or a softirq (a retransmission, an ACK,
 * a queue the device drains later) runs on whatever task was interrupted,
 * and a kernel thread sends on its own behalf. So the task is named only in
 * task context, for a task that is no kernel thread and lives in the
 * socket's own cgroup; a queueing discipline that lets one task's send push
 * out a backlog of another task of that cgroup is the case left.
 */
#ifndef SENDER_BPF_H
#define SENDER_BPF_H

extern void *bpf_rdonly_cast(const void *obj, __u32 btf_id) __ksym;

/* A task's kernel stack (x86-64 without KASAN; a bigger one merely names
 * fewer tasks). */
#define TASK_STACK_SIZE (16 << 10)
#ifndef PF_KTHREAD
#define PF_KTHREAD 0x00200000
#endif

/* The cgroup v2 id of the socket that sent skb; 0 when no local socket did
 * (a forwarded packet), for a time-wait socket (which keeps no cgroup), or
 * when the kernel keeps no socket cgroups. A request socket (of a SYN-ACK)
 * stands for its listener, whose cgroup it is: both begin with the common
 * part that points to the listener. The reads are the hook's typed ones,
 * which cost no stack (the filter's dynptrs are on it) and no function of
 * their own (the filter's must be the program's last). */
static __always_inline __u64 sender_cgroup(const struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	struct cgroup *cg;
	__u8 state;

	if (!sk || !bpf_core_field_exists(sk->sk_cgrp_data.cgroup))
		return 0;
	state = sk->__sk_common.skc_state;
	if (state == TCP_TIME_WAIT)
		return 0;
	if (state == TCP_NEW_SYN_RECV)
		/* A union member, which the verifier reads as a number: cast
		 * back to a socket for the reads that follow. */
		sk = bpf_rdonly_cast(sk->__sk_common.skc_listener,
				     bpf_core_type_id_kernel(struct sock));
	if (!sk)
		return 0;
	cg = sk->sk_cgrp_data.cgroup;
	return cg ? cg->kn->id : 0;
}

/* bpf_get_current_pid_tgid() of the task that sends in its own system call
 * a buffer of a socket of cgroup (sender_cgroup's), else 0. An interrupt, and
 * a softirq (x86-64 runs them on the CPU's interrupt stack, wherever they
 * start), runs on a stack that is not the task's own: the probe's frame,
 * which lies on the kernel's stack, says which. */
static __always_inline __u64 sending_task(__u64 cgroup)
{
	struct task_struct *task;
	volatile char here = 0;
	char *base;

	if (!cgroup)
		return 0;
	task = bpf_get_current_task_btf();
	if (task->flags & PF_KTHREAD)
		return 0;
	base = task->stack;
	if ((char *)&here < base || (char *)&here >= base + TASK_STACK_SIZE)
		return 0;
	if (bpf_get_current_cgroup_id() != cgroup)
		return 0;
	return bpf_get_current_pid_tgid();
}

#endif
