// SPDX-License-Identifier: GPL-2.0
/*
 * Three empty programs, one on each way the kernel offers to run a program
 * at every system-call exit: the classic tracepoint raw_syscalls:sys_exit
 * (the kernel copies the event into a buffer first), the raw tracepoint
 * sys_exit (the tracepoint's own arguments, read through a context array)
 * and the BTF tracepoint sys_exit (the same arguments, typed and read
 * directly). The benchmark attaches one at a time: what each costs with no
 * work at all is the price of the hook itself. The fourth, on the BTF
 * tracepoint sys_enter, goes beside the floor's counter at exit: a probe that
 * times calls needs both hooks, and the pair is its floor.
 */
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

SEC("tracepoint/raw_syscalls/sys_exit")
int on_tracepoint(void *ctx)
{
	return 0;
}

SEC("raw_tp/sys_exit")
int on_raw_tp(void *ctx)
{
	return 0;
}

SEC("tp_btf/sys_exit")
int on_tp_btf(void *ctx)
{
	return 0;
}

SEC("tp_btf/sys_enter")
int on_enter(void *ctx)
{
	return 0;
}

char LICENSE[] SEC("license") = "GPL";
