// SPDX-License-Identifier: GPL-2.0
/*
 * pktwatcher's drop probe (--drops): the BTF tracepoint skb:kfree_skb, which
 * the kernel fires for every buffer it frees as dropped (a buffer freed after
 * use goes through consume_skb instead), with the address that freed it and
 * the reason. Buffers of the watched interface (every interface of the
 * namespace with -i any) and, with -i any, buffers without a device whose
 * socket is of the namespace, become drop records in one ring buffer; the
 * filters apply as in the lean probe. With capturing set (-w) each becomes
 * the dropped frame instead, as the capture probe copies frames.
 *
 * Where the buffer is freed its data may already have been pulled past the
 * link-layer and network headers (a datagram for a port nobody listens on is
 * freed at the transport layer): the headers are read from the network
 * header the buffer recorded, and the frame from its link-layer header,
 * wherever its data now starts. A buffer that never had one (sent, and
 * dropped before it reached a device) starts at its network header.
 *
 * Waking the reader is batched as in the capture probe.
 */
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include "pktwatcher.h"
#include "packet_probe.bpf.h"
#include "ring_wakeup.bpf.h"

#define HEADER_UNSET 0xffff

struct {
	__uint(type, BPF_MAP_TYPE_RINGBUF);
	__uint(max_entries, 4 << 20); /* the driver may resize it before load */
} ring SEC(".maps");

struct counter lost SEC(".maps");
struct counter unreadable SEC(".maps");
struct counter since_wakeup SEC(".maps");

/* Link-layer and network header bytes a frame may hold before skb->data;
 * a frame with more is not copied, and counted lost. */
#define DROP_PRE_MAX 256

/* Those bytes on their way into the ring: too many for the stack. */
struct pre_bytes {
	__u8 bytes[DROP_PRE_MAX];
};

struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__uint(max_entries, 1);
	__type(key, __u32);
	__type(value, struct pre_bytes);
} pre_copy SEC(".maps");

/* Counting instead of records: the sums of the exporter. */
struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_HASH);
	__uint(max_entries, PKT_COUNT_KEYS);
	__type(key, struct drop_count_key);
	__type(value, __u64);
} drop_counts SEC(".maps");

const volatile bool want_ts = false;
const volatile bool counting = false;
const volatile bool capturing = false;
const volatile __u32 snaplen = 262144;   /* capturing: bytes kept of a frame, >= 1 */

#ifndef ARPHRD_NONE
#define ARPHRD_NONE 0xfffe
#endif
/* Link-layer headers longer than this are not believed. */
#define DROP_MAC_MAX 32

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

/* Where the dropped frame starts in skb->head, and what of it lies before
 * skb->data. */
struct dropped_frame {
	__u32 start;     /* offset of its first byte from skb->head */
	__u32 pre;       /* bytes from there to skb->data */
	__u32 mac_len;   /* of them, the link-layer header's */
	__u32 link;      /* FILTER_LINK_* of the frame */
};

/* The frame from the link-layer header of dev, if the buffer has one
 * before its network header (none on a tun device), else from the network
 * header, or from the data when that comes first. */
static __always_inline void dropped_frame_of(const struct sk_buff *skb,
					     const struct net_device *dev,
					     struct dropped_frame *f)
{
	__u32 data_off = (__u32)(skb->data - skb->head);
	__u32 mac = skb->mac_header, net = skb->network_header;

	if (net == HEADER_UNSET)
		net = data_off;
	f->start = net < data_off ? net : data_off;
	f->mac_len = 0;
	if (dev && mac != HEADER_UNSET && mac <= f->start && net - mac <= DROP_MAC_MAX) {
		f->start = mac;
		f->mac_len = net - mac;
	} else if (dev && net > data_off && net - data_off <= DROP_MAC_MAX) {
		f->mac_len = net - data_off;
	}
	f->pre = data_off - f->start;
	/* Without its link-layer header a frame is judged as raw IP. */
	f->link = f->mac_len ? filter_link_of(dev->type) : FILTER_LINK_RAW;
}

/* The dropped frame into the ring, as the capture probe records a frame,
 * with where and why; the bytes before skb->data from the linear part, the
 * rest through a dynptr on the buffer. */
static __always_inline void capture_drop(struct sk_buff *skb, const struct net_device *dev,
					 const struct dropped_frame *f, __u64 location,
					 __u32 reason)
{
	struct drop_capture_record rec = {};
	struct bpf_dynptr bytes, out;
	struct pre_bytes *buf;
	__u32 zero = 0, n;

	if (f->pre >= DROP_PRE_MAX) {
		count(&lost);
		return;
	}
	buf = bpf_map_lookup_elem(&pre_copy, &zero);
	if (!buf)
		return;
	rec.frame.ts_ns = bpf_ktime_get_ns();
	rec.frame.ifindex = dev ? dev->ifindex : 0;
	rec.frame.protocol = skb->protocol;
	rec.frame.hatype = dev ? dev->type : ARPHRD_NONE;
	rec.frame.addr_len = dev ? dev->addr_len : 0;
	rec.frame.dir = CAPTURE_DIR_IN;
	rec.frame.pkttype = BPF_CORE_READ_BITFIELD(skb, pkt_type);
	rec.frame.mac_len = f->mac_len;
	rec.frame.len = f->pre + skb->len;
	rec.frame.caplen = rec.frame.len < snaplen ? rec.frame.len : snaplen;
	rec.location = location;
	rec.reason = reason;

	/* A reserved dynptr must be submitted or discarded even when the
	 * reservation failed. */
	if (bpf_ringbuf_reserve_dynptr(&ring, sizeof(rec) + rec.frame.caplen, 0, &out)) {
		bpf_ringbuf_discard_dynptr(&out, 0);
		count(&lost);
		return;
	}
	if (bpf_dynptr_write(&out, 0, &rec, sizeof(rec), 0))
		goto fail;
	n = f->pre < rec.frame.caplen ? f->pre : rec.frame.caplen;
	/* n is below DROP_PRE_MAX already; the mask shows the verifier. */
	asm volatile("%0 &= 255" : "+r"(n));
	if (n && (bpf_probe_read_kernel(buf->bytes, n, skb->head + f->start) ||
		  bpf_dynptr_write(&out, sizeof(rec), buf->bytes, n, 0)))
		goto fail;
	if (rec.frame.caplen > n &&
	    (bpf_dynptr_from_skb((struct __sk_buff *)skb, 0, &bytes) ||
	     bpf_dynptr_copy(&out, sizeof(rec) + n, &bytes, 0, rec.frame.caplen - n)))
		goto fail;
	bpf_ringbuf_submit_dynptr(&out, batched_wakeup(&ring, &since_wakeup));
	return;
fail:
	bpf_ringbuf_discard_dynptr(&out, 0);
	count(&lost);
}

SEC("tp_btf/kfree_skb")
int BPF_PROG(kfree_skb, struct sk_buff *skb, void *location, enum skb_drop_reason reason,
	     struct sock *rx_sk)
{
	struct net_device *dev = skb->dev;
	struct dropped_frame frame;
	struct drop_packet rec = {};
	struct l3_view v = {};
	int wanted;

	if (!drop_watched(skb, dev, rx_sk))
		return 0;
	dropped_frame_of(skb, dev, &frame);
	if (!frame_wanted_at(skb, frame.link, frame.start, frame.pre))
		return 0;
	if (capturing) {
		capture_drop(skb, dev, &frame, (__u64)location, (__u32)reason);
		return 0;
	}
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
	if (bpf_ringbuf_output(&ring, &rec, sizeof(rec), batched_wakeup(&ring, &since_wakeup)))
		count(&lost);
	return 0;
}

char LICENSE[] SEC("license") = "GPL";
