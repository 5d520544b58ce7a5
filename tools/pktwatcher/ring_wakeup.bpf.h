/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Batched wake-ups of a probe's ring reader: a woken reader costs a system
 * call and a context switch, more than a record. A CPU asks for one every
 * wakeup_every-th record of its own and whenever the ring is over half
 * full; the reader's poll time-out collects what is left in between.
 * The drop probe's; the capture probe wakes its reader past a mark of its
 * ring's fill, as the lean probe does (packet_probe.bpf.h).
 */
#ifndef RING_WAKEUP_BPF_H
#define RING_WAKEUP_BPF_H

/* Written by the loader before load. */
const volatile __u32 wakeup_every = 64;  /* 0 or 1: every record */

/* The flag to submit a record to ring with; since is a per-CPU counter of
 * one slot (struct counter) of the records since this CPU's last wake-up. */
static __always_inline __u64 batched_wakeup(void *ring, void *since)
{
	__u32 zero = 0;
	__u64 *n = bpf_map_lookup_elem(since, &zero);

	if (n && ++*n >= wakeup_every) {
		*n = 0;
		return BPF_RB_FORCE_WAKEUP;
	}
	if (bpf_ringbuf_query(ring, BPF_RB_AVAIL_DATA) >
	    bpf_ringbuf_query(ring, BPF_RB_RING_SIZE) / 2)
		return BPF_RB_FORCE_WAKEUP;
	return BPF_RB_NO_WAKEUP;
}

#endif
