/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What every packet probe does before its own work, written once: the
 * globals the loader writes, the test of the interface and its namespace,
 * the one-slot per-CPU counters, and for the probes that look into packets
 * the header reads and the filters. A filter a probe applies goes into
 * packet_wanted, so every probe that reads headers gets it at once; the
 * filter expression, which judges whole frames, into frame_watched, which
 * every probe calls first.
 */
#ifndef PACKET_PROBE_BPF_H
#define PACKET_PROBE_BPF_H

#include "packet_read.bpf.h"
#include "frame_filter.bpf.h"

extern int bpf_dynptr_adjust(const struct bpf_dynptr *ptr, __u32 start, __u32 end) __ksym;
extern int bpf_dynptr_copy(struct bpf_dynptr *dst_ptr, __u32 dst_off,
			   struct bpf_dynptr *src_ptr, __u32 src_off, __u32 size) __ksym;

/* What a map update says of a key another CPU added first. */
#ifndef EEXIST
#define EEXIST 17
#endif

/* A per-CPU counter of one slot. */
struct counter {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__uint(max_entries, 1);
	__type(key, __u32);
	__type(value, __u64);
};

/* Adds one to the only slot of a per-CPU array of counters. */
static __always_inline void count(void *map)
{
	__u32 zero = 0;
	__u64 *n = bpf_map_lookup_elem(map, &zero);

	if (n)
		*n += 1;
}

/* The flag of a record submitted to ring, a ring buffer whose reader also
 * looks on its own whenever its poll times out: a wake-up only once more
 * than mark bytes wait, and then once per CPU until the reader has taken
 * everything that was in the ring when this CPU last asked (woke_at, a
 * counter: the producer position then), since a wake-up is the dearest step
 * of a record and the reader is on its way or still reading. */
static __always_inline __u64 wakeup_past_mark(void *ring, void *woke_at, __u64 mark)
{
	__u32 zero = 0;
	__u64 *woke;

	if (bpf_ringbuf_query(ring, BPF_RB_AVAIL_DATA) <= mark)
		return BPF_RB_NO_WAKEUP;
	woke = bpf_map_lookup_elem(woke_at, &zero);
	if (!woke)
		return BPF_RB_FORCE_WAKEUP;
	if (bpf_ringbuf_query(ring, BPF_RB_CONS_POS) < *woke)
		return BPF_RB_NO_WAKEUP;
	*woke = bpf_ringbuf_query(ring, BPF_RB_PROD_POS);
	return BPF_RB_FORCE_WAKEUP;
}

/* Written by the loader before load. */
const volatile int ifindex = 0;          /* 0 matches no interface */
const volatile bool watch_any = false;   /* every interface of netns_ino */
const volatile __u32 netns_ino = 0;      /* 0 matches no namespace */
const volatile bool want_ipv6 = false;
const volatile int proto_filter = -1;    /* -1: every protocol */
const volatile __u16 ports[MAX_PORTS] = {}; /* host order */
const volatile __u32 nports = 0;         /* 0: every packet, ports or not */
/* Both directions are watched: a packet sent on the loopback device comes
 * back in on it, and only that incoming copy is kept, as libpcap keeps it. */
const volatile bool both_directions = false;

/* The interface: its index (unless any will do), then its namespace, since
 * indices repeat across namespaces. */
static __always_inline bool device_watched(const struct net_device *dev)
{
	if (!watch_any && dev->ifindex != ifindex)
		return false;
	return dev->nd_net.net->ns.inum == netns_ino;
}

/* A frame of a watched device that the filter expression keeps (every frame
 * without one); rx: on reception. */
static __always_inline bool frame_watched(struct sk_buff *skb, const struct net_device *dev,
					  bool rx)
{
	return device_watched(dev) && frame_wanted(skb, dev, rx);
}

/* Whether a frame about to be sent on dev is left to its incoming copy. */
static __always_inline bool loopback_copy(const struct net_device *dev)
{
	return both_directions && (dev->flags & IFF_LOOPBACK);
}

/* Whether the packet has ports and either of them is one of the first
 * nports of ports. */
static __always_inline bool port_wanted(const struct l3_view *v)
{
	__u16 sport = bpf_ntohs(v->sport), dport = bpf_ntohs(v->dport);

	if (!v->has_ports)
		return false;
	for (int i = 0; i < MAX_PORTS; i++) {
		if (i >= nports)
			break;
		if (ports[i] == sport || ports[i] == dport)
			return true;
	}
	return false;
}

/* What packet_wanted says of a packet of a watched device. */
#define PKT_SKIPPED 0     /* not IP of a family asked for, or filtered out */
#define PKT_WANTED 1      /* read and past every filter */
#define PKT_NOT_READ -1   /* its addresses are not in the buffer */

/* The filters on a packet that has been read: a packet that fails one
 * leaves no trace. */
static __always_inline int packet_filtered(const struct l3_view *v)
{
	if (proto_filter >= 0 && v->l4proto != proto_filter)
		return PKT_SKIPPED;
	if (nports && !port_wanted(v))
		return PKT_SKIPPED;
	return PKT_WANTED;
}

/* The network header of skb, net_off bytes into its data: the family into
 * *family (PKT_FAMILY_), the addresses into src and dst (16 bytes each,
 * IPv4 in the first 4, network order), the rest into v; then the filters.
 * One read where the headers lie in the linear part, else through a dynptr. */
static __always_inline int packet_wanted(struct sk_buff *skb, __u32 net_off, __u8 *family,
					 void *src, void *dst, struct l3_view *v)
{
	struct bpf_dynptr bytes;
	__u32 len, linear;
	__u16 l3proto;
	int read;

	l3proto = bpf_ntohs(skb->protocol);
	if (l3proto != ETHERTYPE_IPV4 && !(want_ipv6 && l3proto == ETHERTYPE_IPV6))
		return PKT_SKIPPED;
	len = skb->len;
	if (net_off > len)
		return PKT_NOT_READ;
	linear = len - skb->data_len;
	linear = linear > net_off ? linear - net_off : 0;
	len -= net_off;
	if (l3proto == ETHERTYPE_IPV4) {
		*family = PKT_FAMILY_IPV4;
		read = read_ipv4_linear(skb->data + net_off, linear, len, src, dst, v);
	} else {
		*family = PKT_FAMILY_IPV6;
		read = read_ipv6_linear(skb->data + net_off, linear, len, src, dst, v);
	}
	if (read == PKT_NOT_LINEAR) {
		if (bpf_dynptr_from_skb((struct __sk_buff *)skb, 0, &bytes) ||
		    (net_off && bpf_dynptr_adjust(&bytes, net_off, net_off + len)))
			return PKT_NOT_READ;
		if (l3proto == ETHERTYPE_IPV4)
			read = read_ipv4(&bytes, len, src, dst, v);
		else
			read = read_ipv6(&bytes, len, src, dst, v);
	}
	if (read != PKT_READ)
		return PKT_NOT_READ;
	return packet_filtered(v);
}

#endif
