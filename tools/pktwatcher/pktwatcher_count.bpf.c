// SPDX-License-Identifier: GPL-2.0
/*
 * pktwatcher's counting probe (--metrics, --textfile): the same BTF
 * tracepoint on netif_receive_skb as the lean probe, but a packet it selects
 * leaves no record at all. It only adds one packet and its IP length to a
 * per-CPU counter keyed by the receiving interface, the family and the
 * protocol, so that a packet costs a header read and a hash lookup on its own
 * CPU, about what watching nothing costs, and the exporter reads the sums
 * whenever it is scraped.
 *
 * The filters are the lean probe's: the interface (or every interface of the
 * tool's network namespace), IPv6 only when asked for, the protocol and the
 * ports.
 */
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include "pktwatcher.h"
#include "packet_read.bpf.h"
#include "probe_common.bpf.h"

#ifndef EEXIST
#define EEXIST 17
#endif

/* Packets and bytes per interface, family and protocol; one value per CPU,
 * so that plain adds are safe. */
struct {
	__uint(type, BPF_MAP_TYPE_PERCPU_HASH);
	__uint(max_entries, PKT_COUNT_KEYS);
	__type(key, struct count_key);
	__type(value, struct count_value);
} counts SEC(".maps");

/* Per-CPU counters, one slot each: packets of the selected interfaces whose
 * addresses are not in the buffer, and packets that found "counts" full. */
struct counter {
	__uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
	__uint(max_entries, 1);
	__type(key, __u32);
	__type(value, __u64);
};
struct counter unreadable SEC(".maps");
struct counter not_counted SEC(".maps");

/* Written by the driver before load. */
const volatile int ifindex = 0;          /* 0 matches no interface */
const volatile bool watch_any = false;   /* every interface of netns_ino */
const volatile __u32 netns_ino = 0;      /* 0 matches no namespace */
const volatile bool want_ipv6 = false;
const volatile int proto_filter = -1;    /* -1: every protocol */
const volatile __u16 ports[MAX_PORTS] = {}; /* host order */
const volatile __u32 nports = 0;         /* 0: every packet, ports or not */

SEC("tp_btf/netif_receive_skb")
int BPF_PROG(netif_receive_skb, struct sk_buff *skb)
{
	static const struct count_value zero_value;
	struct net_device *dev = skb->dev;
	struct count_key key = {};
	struct count_value *c;
	struct l3_view v = {};
	struct bpf_dynptr bytes;
	__u8 src[16], dst[16];
	__u16 l3proto;
	int read;
	long err;

	/* 1. The interface: its index (unless any will do), then its
	 * namespace, since indices repeat across namespaces. */
	if (!watch_any && dev->ifindex != ifindex)
		return 0;
	if (dev->nd_net.net->ns.inum != netns_ino)
		return 0;

	/* 2. The network header, which starts at the buffer's data. */
	l3proto = bpf_ntohs(skb->protocol);
	if (l3proto != ETHERTYPE_IPV4 && !(want_ipv6 && l3proto == ETHERTYPE_IPV6))
		return 0;
	if (bpf_dynptr_from_skb((struct __sk_buff *)skb, 0, &bytes)) {
		count(&unreadable);
		return 0;
	}
	if (l3proto == ETHERTYPE_IPV4) {
		key.family = PKT_FAMILY_IPV4;
		read = read_ipv4(&bytes, skb->len, src, dst, &v);
	} else {
		key.family = PKT_FAMILY_IPV6;
		read = read_ipv6(&bytes, skb->len, src, dst, &v);
	}
	if (read != PKT_READ) {
		count(&unreadable);
		return 0;
	}

	/* 3. The filters. */
	if (proto_filter >= 0 && v.l4proto != proto_filter)
		return 0;
	if (nports && !port_wanted(&v, ports, nports))
		return 0;

	/* 4. This CPU's counter of the interface, family and protocol; a new
	 * key is inserted first (another CPU inserting it meanwhile is no
	 * failure), a full table is counted. */
	key.ifindex = dev->ifindex;
	key.l4proto = v.l4proto;
	c = bpf_map_lookup_elem(&counts, &key);
	if (!c) {
		err = bpf_map_update_elem(&counts, &key, &zero_value, BPF_NOEXIST);
		if (err && err != -EEXIST) {
			count(&not_counted);
			return 0;
		}
		c = bpf_map_lookup_elem(&counts, &key);
		if (!c)
			return 0;
	}
	c->packets++;
	c->bytes += v.len;
	return 0;
}

char LICENSE[] SEC("license") = "GPL";
