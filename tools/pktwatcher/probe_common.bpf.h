/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the packet probes share beyond reading headers: their per-CPU counter
 * slots and the port filter.
 */
#ifndef PROBE_COMMON_BPF_H
#define PROBE_COMMON_BPF_H

/* Adds one to the only slot of a per-CPU array of counters. */
static __always_inline void count(void *map)
{
	__u32 zero = 0;
	__u64 *n = bpf_map_lookup_elem(map, &zero);

	if (n)
		*n += 1;
}

#ifdef PACKET_READ_BPF_H
/* Whether the packet has ports and either of them is one of the first n of
 * ports (host order). */
static __always_inline bool port_wanted(const struct l3_view *v, const volatile __u16 *ports,
					__u32 n)
{
	__u16 sport = bpf_ntohs(v->sport), dport = bpf_ntohs(v->dport);

	if (!v->has_ports)
		return false;
	for (int i = 0; i < MAX_PORTS; i++) {
		if (i >= n)
			break;
		if (ports[i] == sport || ports[i] == dport)
			return true;
	}
	return false;
}
#endif

#endif
