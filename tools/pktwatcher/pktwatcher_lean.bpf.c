// SPDX-License-Identifier: GPL-2.0
/*
 * pktwatcher's lean probe (-q and the options that need it): the same BTF
 * tracepoint on netif_receive_skb, made to cost as little as it can in the
 * receive path of every packet of the machine. Buffers of other interfaces
 * meet the interface test and nothing else; no trace lines are written; the
 * protocol and port filters are applied here, so unwanted packets never cross
 * to user space; records of IPv4 and, when asked for, IPv6 packets go into one
 * BPF ring buffer shared by all CPUs.
 *
 * Waking the reader is the dearest step of a record (an interrupt of its own,
 * microseconds on a virtual machine), so ordinary records wake nobody: the
 * reader looks at the ring whenever its poll times out, so a lone packet's
 * record still shows within that time-out. Only a ring filling faster than
 * that wakes it: a record that finds more than wake_mark bytes waiting asks
 * for a wake-up, unless its CPU asked before and the reader has not yet taken
 * everything that was in the ring then (it is still on its way, or still
 * reading). So a CPU wakes the reader at most once per mark's worth of
 * records read, however long a flood keeps the ring past the mark. The rest
 * of the ring above the mark holds what comes while the reader gets going.
 *
 * The transmit side (-Q out, -Q inout) is a second program at the end, on
 * tp_btf/net_dev_start_xmit: the driver loads and attaches each program only
 * for the direction asked for, so a run of the default direction costs the
 * transmit path nothing. Its records carry the cgroup of the socket that
 * sent the packet, which user space names once per cgroup.
 */
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include "pktwatcher.h"
#include "packet_probe.bpf.h"
#include "xmit_header.bpf.h"
#include "sender.bpf.h"

struct {
	__uint(type, BPF_MAP_TYPE_RINGBUF);
	__uint(max_entries, 4 << 20); /* the driver may resize it before load */
} ring SEC(".maps");

/* Per-CPU counters: records that found no room in the ring, packets whose
 * addresses are not in the buffer, and the ring's producer position when
 * this CPU last asked for a wake-up. */
struct counter lost SEC(".maps");
struct counter unreadable SEC(".maps");
struct counter woke_at SEC(".maps");

/* Written by the driver before load, beside the packet probes' own. */
const volatile bool want_ts = false;
const volatile __u64 wake_mark = 1 << 20; /* bytes waiting that wake the reader */
/* --container, --pod: of every interface, only those in chosen_ifaces,
 * which the driver keeps as the chosen containers come and go. */
const volatile bool ifaces_chosen = false;

struct {
	__uint(type, BPF_MAP_TYPE_HASH);
	__uint(max_entries, MAX_CHOSEN_IFACES);
	__type(key, __u32);
	__type(value, __u8);
} chosen_ifaces SEC(".maps");

/* What both directions do with one packet of dev whose network header lies
 * net_off bytes into the buffer's data. */
static __always_inline int watch_packet(struct sk_buff *skb, const struct net_device *dev,
					__u8 dir, __u32 net_off)
{
	struct lean_packet rec = {};
	struct l3_view v = {};
	int wanted;

	__u32 index = dev->ifindex;

	if (ifaces_chosen && !bpf_map_lookup_elem(&chosen_ifaces, &index))
		return 0;
	if (!frame_watched(skb, dev, dir == PKT_DIR_IN))
		return 0;
	wanted = packet_wanted(skb, net_off, &rec.family, rec.src, rec.dst, &v);
	if (wanted == PKT_NOT_READ)
		count(&unreadable);
	if (wanted != PKT_WANTED)
		return 0;

	/* The record, into the ring or counted as lost. */
	rec.len = v.len;
	rec.l4proto = v.l4proto;
	rec.sport = v.sport;
	rec.dport = v.dport;
	rec.ifindex = dev->ifindex;
	rec.dir = dir;
	/* A tag the device keeps outside the frame is the frame's too. */
	rec.vlan = skb->vlan_all != 0;
	rec.vlan_tci = skb->vlan_tci;
	if (dir == PKT_DIR_OUT)
		rec.cgroup = sender_cgroup(skb);
	if (want_ts)
		rec.ts_ns = bpf_ktime_get_ns();
	if (bpf_ringbuf_output(&ring, &rec, sizeof(rec), wakeup_past_mark(&ring, &woke_at, wake_mark)))
		count(&lost);
	return 0;
}

/* Reception: skb->data is the network header. */
SEC("tp_btf/netif_receive_skb")
int BPF_PROG(netif_receive_skb, struct sk_buff *skb)
{
	return watch_packet(skb, skb->dev, PKT_DIR_IN, 0);
}

/* Transmission, loaded for -Q out and -Q inout only. The hook fires in
 * xmit_one right after dev_queue_xmit_nit has handed the buffer to the packet
 * sockets' taps, so it sees the frames tcpdump -Q out sees on the device: after
 * the queueing discipline and software segmentation, once per attempt. Here
 * skb->data is the link-layer header; the network header follows it. */
SEC("tp_btf/net_dev_start_xmit")
int BPF_PROG(net_dev_start_xmit, struct sk_buff *skb, struct net_device *dev)
{
	long net_off;

	if (loopback_copy(dev))
		return 0;
	net_off = tx_network_offset(skb);
	if (net_off < 0) {
		/* Only a device of ours is worth the count. */
		if (device_watched(dev))
			count(&unreadable);
		return 0;
	}
	return watch_packet(skb, dev, PKT_DIR_OUT, net_off);
}

char LICENSE[] SEC("license") = "GPL";
