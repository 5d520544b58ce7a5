// SPDX-License-Identifier: GPL-2.0
/*
 * The floor of a system-call counter: a BTF tracepoint on sys_exit (the hook
 * of tallier's lean probe) that only adds one to a per-CPU counter. Nothing
 * that counts calls on this hook can cost less, so the benchmark shows it
 * next to tallier -q to make the gap between the two visible.
 */
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

/* One slot per CPU: no two CPUs ever touch the same counter. */
struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__uint(max_entries, 1);
	__type(key, __u32);
	__type(value, __u64);
} exits SEC(".maps");

SEC("tp_btf/sys_exit")
int BPF_PROG(count_exit, struct pt_regs *regs, long ret)
{
	__u32 key = 0;
	__u64 *n = bpf_map_lookup_elem(&exits, &key);

	if (n)
		*n += 1;
	return 0;
}

char LICENSE[] SEC("license") = "GPL";
