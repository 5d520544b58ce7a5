// SPDX-License-Identifier: GPL-2.0
/*
 * pktwatcher's capture probe (-w): every frame of the watched interface (or of
 * every interface of the watched namespace), in the directions asked for,
 * with its bytes up to snaplen, into one BPF ring buffer.
 *
 * The hooks are those beside the taps packet sockets (and so tcpdump) use:
 * - receive: tp_btf/netif_receive_skb fires at the start of
 *   __netif_receive_skb_core, just before the ptype_all taps get the buffer;
 * - transmit: tp_btf/net_dev_start_xmit fires in xmit_one right after
 *   dev_queue_xmit_nit has handed the buffer to the taps and before the
 *   driver gets it, so it sees exactly the frames `tcpdump -Q out` sees: after
 *   the queueing discipline, after software segmentation, each attempt once;
 *   frames that bypass the queueing layer (PACKET_QDISC_BYPASS) reach neither.
 *
 * On reception skb->data is the network header; the link-layer header lies
 * before it in the linear part (skb->head + mac_header), read from there. The
 * rest of the frame, on transmit all of it, is copied straight from the buffer
 * into the ring record through a read-only dynptr on the buffer: the kernel
 * copies from the linear part and from the page fragments alike and never past
 * skb->len. The record is reserved at its exact size (bpf_ringbuf_reserve_dynptr),
 * so a record costs what the frame's captured bytes cost and a frame is cut
 * only at snaplen; a frame that finds no room is counted as lost.
 *
 * A sent frame's record also says who sent it (sender.bpf.h): its socket's
 * cgroup and, when the hook runs on the sending task, that task.
 *
 * Waking the reader is left to the ring's fill, as in the lean probe: only
 * past wake_mark bytes waiting, once per CPU until the reader has caught up;
 * the reader's poll time-out takes the rest.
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

#define PACKET_OUTGOING 4

struct {
	__uint(type, BPF_MAP_TYPE_RINGBUF);
	__uint(max_entries, 8 << 20); /* the loader sizes it before load */
} ring SEC(".maps");

/* Per-CPU counters: frames that found no room in the ring (or whose bytes
 * could not be copied), and the ring's producer position when this CPU last
 * asked for a wake-up. */
struct counter lost SEC(".maps");
struct counter woke_at SEC(".maps");

/* Written by the loader before load, beside the packet probes' own. */
const volatile __u32 snaplen = 262144;      /* bytes kept of a frame, >= 1 */
const volatile __u64 wake_mark = 2 << 20;   /* bytes waiting that wake the reader */

/* The link-layer header at the start of a transmitted frame: up to the
 * network header, when that is set and lies within CAPTURE_MAC_MAX. */
static __always_inline __u32 tx_mac_len(const struct sk_buff *skb)
{
	long off = tx_network_offset(skb);

	return off < 0 || off > CAPTURE_MAC_MAX ? 0 : off;
}

/* Bytes of an Ethernet header before its type field: the two addresses. */
#define ETHER_ADDRS 12
/* An 802.1Q tag: the tag protocol and the TCI. */
#define VLAN_TAG_LEN 4
#ifndef ARPHRD_ETHER
#define ARPHRD_ETHER 1
#endif

static __always_inline int capture(struct sk_buff *skb, const struct net_device *dev, __u8 dir)
{
	struct capture_record rec = {};
	struct bpf_dynptr bytes, out;
	__u8 mac[128], tag[8];
	__u32 pre = 0, from = 0, at, n, room;
	bool tagged;

	/* 1. The interface, and the filter expression. */
	if (!frame_watched(skb, dev, dir == CAPTURE_DIR_IN))
		return 0;

	/* 2. What the record says about the frame. */
	rec.ts_ns = bpf_ktime_get_ns();
	rec.ifindex = dev->ifindex;
	rec.protocol = skb->protocol;
	rec.hatype = dev->type;
	rec.addr_len = dev->addr_len;
	rec.dir = dir;
	if (dir == CAPTURE_DIR_IN) {
		rec.pkttype = BPF_CORE_READ_BITFIELD(skb, pkt_type);
		rec.mac_len = rx_link_header_len(skb, CAPTURE_MAC_MAX);
		rec.len = rec.mac_len + skb->len;
	} else {
		__u64 task;

		rec.pkttype = PACKET_OUTGOING;
		rec.mac_len = tx_mac_len(skb);
		rec.len = skb->len;
		rec.cgroup = sender_cgroup(skb);
		task = sending_task(rec.cgroup);
		if (task) {
			rec.pid = task >> 32;
			rec.tid = (__u32)task;
			bpf_get_current_comm(rec.comm, sizeof(rec.comm));
		}
	}
	/* A VLAN tag the device left to the hardware (or that a VLAN device
	 * above a veth handed down) is not in the buffer's bytes; packet
	 * sockets' readers put it back after the two addresses, and so does
	 * the record: the tag protocol, then the TCI. */
	tagged = skb->vlan_all && dev->type == ARPHRD_ETHER && rec.mac_len >= ETHER_ADDRS;
	if (tagged) {
		*(__be16 *)tag = skb->vlan_proto;
		*(__be16 *)(tag + 2) = bpf_htons(skb->vlan_tci);
		rec.mac_len += VLAN_TAG_LEN;
		rec.len += VLAN_TAG_LEN;
	}
	rec.caplen = rec.len < snaplen ? rec.len : snaplen;

	/* 3. The record at its exact size; a reserved dynptr must be
	 * submitted or discarded even when the reservation failed. */
	if (bpf_ringbuf_reserve_dynptr(&ring, sizeof(rec) + rec.caplen, 0, &out)) {
		bpf_ringbuf_discard_dynptr(&out, 0);
		count(&lost);
		return 0;
	}
	if (bpf_dynptr_write(&out, 0, &rec, sizeof(rec), 0) ||
	    bpf_dynptr_from_skb((struct __sk_buff *)skb, 0, &bytes))
		goto fail;

	/* 4. The frame's first bytes into mac: on reception the link-layer
	 * header before skb->data, on transmit (only to put a tag in) the two
	 * addresses, which the buffer's own copy below then skips. */
	if (dir == CAPTURE_DIR_IN && rec.mac_len) {
		pre = rec.mac_len - (tagged ? VLAN_TAG_LEN : 0);
		/* pre is at most CAPTURE_MAC_MAX already; the mask, kept by
		 * the compiler, lets the verifier see it is within mac. */
		asm volatile("%0 &= 63" : "+r"(pre));
		if (bpf_probe_read_kernel(mac, pre, skb->head + skb->mac_header))
			goto fail;
	} else if (tagged) {
		pre = from = ETHER_ADDRS;
		if (bpf_dynptr_read(mac, ETHER_ADDRS, &bytes, 0, 0))
			goto fail;
	}

	/* 5. Out go the addresses, the tag, the rest of mac, then the buffer,
	 * each cut where the captured bytes end. */
	at = 0;
	n = tagged ? ETHER_ADDRS : pre;
	n = n < rec.caplen ? n : rec.caplen;
	asm volatile("%0 &= 63" : "+r"(n));
	if (n && bpf_dynptr_write(&out, sizeof(rec), mac, n, 0))
		goto fail;
	at = n;
	if (tagged) {
		room = rec.caplen - at;
		n = room < VLAN_TAG_LEN ? room : VLAN_TAG_LEN;
		asm volatile("%0 &= 7" : "+r"(n));
		if (n && bpf_dynptr_write(&out, sizeof(rec) + at, tag, n, 0))
			goto fail;
		at += n;
		if (pre > ETHER_ADDRS) {
			room = rec.caplen - at;
			n = pre - ETHER_ADDRS;
			n = n < room ? n : room;
			asm volatile("%0 &= 63" : "+r"(n));
			if (n && bpf_dynptr_write(&out, sizeof(rec) + at, mac + ETHER_ADDRS, n, 0))
				goto fail;
			at += n;
		}
	}
	n = rec.caplen - at;
	if (n && bpf_dynptr_copy(&out, sizeof(rec) + at, &bytes, from, n))
		goto fail;
	bpf_ringbuf_submit_dynptr(&out, wakeup_past_mark(&ring, &woke_at, wake_mark));
	return 0;
fail:
	bpf_ringbuf_discard_dynptr(&out, 0);
	count(&lost);
	return 0;
}

SEC("tp_btf/netif_receive_skb")
int BPF_PROG(capture_in, struct sk_buff *skb)
{
	return capture(skb, skb->dev, CAPTURE_DIR_IN);
}

SEC("tp_btf/net_dev_start_xmit")
int BPF_PROG(capture_out, struct sk_buff *skb, struct net_device *dev)
{
	if (loopback_copy(dev))
		return 0;
	return capture(skb, dev, CAPTURE_DIR_OUT);
}

char LICENSE[] SEC("license") = "GPL";
