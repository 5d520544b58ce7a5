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
#include "packet_probe.bpf.h"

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

/* Per-CPU counters: packets of the selected interfaces whose addresses are
 * not in the buffer, and packets that found "counts" full. */
struct counter unreadable SEC(".maps");
struct counter not_counted SEC(".maps");

SEC("tp_btf/netif_receive_skb")
int BPF_PROG(netif_receive_skb, struct sk_buff *skb)
{
	static const struct count_value zero_value;
	struct net_device *dev = skb->dev;
	struct count_key key = {};
	struct count_value *c;
	struct l3_view v = {};
	__u8 src[16], dst[16];
	int wanted;
	long err;

	if (!frame_watched(skb, dev, true))
		return 0;
	/* The network header starts at the buffer's data. */
	wanted = packet_wanted(skb, 0, &key.family, src, dst, &v);
	if (wanted == PKT_NOT_READ)
		count(&unreadable);
	if (wanted != PKT_WANTED)
		return 0;

	/* This CPU's counter of the interface, family and protocol; a new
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
