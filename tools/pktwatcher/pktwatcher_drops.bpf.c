// SPDX-License-Identifier: GPL-2.0
/*
 * pktwatcher's drop probe (--drops): the BTF tracepoint skb:kfree_skb, which
 * the kernel fires for every buffer it frees as dropped (a buffer freed after
 * use goes through consume_skb instead), with the address that freed it and
 * the reason. Buffers of the watched interface (every interface of the
 * namespace with -i any) and, with -i any, buffers without a device whose
 * socket is of the namespace, become drop records in one ring buffer; the
 * filters apply as in the lean probe.
 *
 * Where the buffer is freed its data may already have been pulled past the
 * network header (a datagram for a port nobody listens on is freed at the
 * transport layer): the headers are read from the network header the buffer
 * recorded, wherever its data now starts.
 */
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include "pktwatcher.h"
#include "packet_probe.bpf.h"

#define HEADER_UNSET 0xffff

struct {
	__uint(type, BPF_MAP_TYPE_RINGBUF);
	__uint(max_entries, 4 << 20); /* the driver may resize it before load */
} ring SEC(".maps");

struct counter lost SEC(".maps");
struct counter unreadable SEC(".maps");

/* Counting instead of records: the sums of the exporter. */
struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_HASH);
	__uint(max_entries, PKT_COUNT_KEYS);
	__type(key, struct drop_count_key);
	__type(value, __u64);
} drop_counts SEC(".maps");

const volatile bool want_ts = false;
const volatile bool counting = false;

/* One more drop of key; a key that finds the table full is counted lost.
 * Another CPU may add the key between the look-up and the update. */
static __always_inline void count_drop(const struct drop_count_key *key)
{
	static const __u64 zero;
	__u64 *n = bpf_map_lookup_elem(&drop_counts, key);
	long err;

	if (!n) {
		err = bpf_map_update_elem(&drop_counts, key, &zero, BPF_NOEXIST);
		if (err && err != -EEXIST) {
			count(&lost);
			return;
		}
		n = bpf_map_lookup_elem(&drop_counts, key);
		if (!n)
			return;
	}
	*n += 1;
}

/* Whether the drop belongs to what is watched: a device of ours, or with
 * -i any no device and a socket of our namespace. */
static __always_inline bool drop_watched(const struct sk_buff *skb, const struct net_device *dev,
					 const struct sock *rx_sk)
{
	const struct sock *sk = rx_sk ? rx_sk : skb->sk;

	if (dev)
		return device_watched(dev);
	return watch_any && sk && sk->__sk_common.skc_net.net->ns.inum == netns_ino;
}

/* The packet's headers from its network header on, which lies before the
 * buffer's data once the data has been pulled past it. */
static __always_inline int drop_read(struct sk_buff *skb, struct drop_packet *rec,
				     struct l3_view *v)
{
	__u16 nh = skb->network_header, l3proto = bpf_ntohs(skb->protocol);
	long data_off = (long)(skb->data - skb->head);
	long linear_end = data_off + (long)(skb->len - skb->data_len);
	const void *net;
	__u32 len;
	int read;

	if (nh == HEADER_UNSET || nh >= linear_end)
		return PKT_NOT_READ;
	if (nh >= data_off)
		return packet_wanted(skb, nh - data_off, &rec->pkt.family, rec->pkt.src,
				     rec->pkt.dst, v);
	if (l3proto != ETHERTYPE_IPV4 && !(want_ipv6 && l3proto == ETHERTYPE_IPV6))
		return PKT_SKIPPED;
	net = skb->head + nh;
	len = skb->len + (data_off - nh);
	if (l3proto == ETHERTYPE_IPV4) {
		rec->pkt.family = PKT_FAMILY_IPV4;
		read = read_ipv4_linear(net, linear_end - nh, len, rec->pkt.src, rec->pkt.dst, v);
	} else {
		rec->pkt.family = PKT_FAMILY_IPV6;
		read = read_ipv6_linear(net, linear_end - nh, len, rec->pkt.src, rec->pkt.dst, v);
	}
	if (read != PKT_READ)
		return PKT_NOT_READ;
	return packet_filtered(v);
}

SEC("tp_btf/kfree_skb")
int BPF_PROG(kfree_skb, struct sk_buff *skb, void *location, enum skb_drop_reason reason,
	     struct sock *rx_sk)
{
	struct net_device *dev = skb->dev;
	struct drop_packet rec = {};
	struct l3_view v = {};
	int wanted;

	if (!drop_watched(skb, dev, rx_sk))
		return 0;
	wanted = drop_read(skb, &rec, &v);
	if (wanted == PKT_NOT_READ)
		count(&unreadable);
	if (wanted != PKT_WANTED)
		return 0;
	if (counting) {
		struct drop_count_key key = {};

		key.ifindex = dev ? dev->ifindex : 0;
		key.reason = (__u32)reason;
		key.l4proto = v.l4proto;
		count_drop(&key);
		return 0;
	}
	rec.pkt.len = v.len;
	rec.pkt.l4proto = v.l4proto;
	rec.pkt.sport = v.sport;
	rec.pkt.dport = v.dport;
	rec.pkt.ifindex = dev ? dev->ifindex : 0;
	rec.pkt.dir = PKT_DIR_IN;
	if (want_ts)
		rec.pkt.ts_ns = bpf_ktime_get_ns();
	rec.location = (__u64)location;
	rec.reason = (__u32)reason;
	if (bpf_ringbuf_output(&ring, &rec, sizeof(rec), 0))
		count(&lost);
	return 0;
}

char LICENSE[] SEC("license") = "GPL";
