// SPDX-License-Identifier: GPL-2.0
/*
 * pktwatcher's counting probe (--metrics, --textfile): the same BTF
 * tracepoints as the lean probe, netif_receive_skb for what is received and,
 * loaded for -Q out and -Q inout only, net_dev_start_xmit for what is sent,
 * but a packet it selects leaves no record at all. It only adds one packet
 * and its bytes to a per-CPU counter keyed by the interface, the direction,
 * the family and the protocol, so that a packet costs a header read and a
 * hash lookup on its own CPU, about what watching nothing costs, and the
 * exporter reads the sums whenever it is scraped.
 *
 * The bytes are those the kernel holds for the packet from its link-layer
 * header on, as the interface's own counters count them, never the length
 * its IP header claims: one GRO or BIG TCP buffer holds far more than 64 KiB,
 * and a short packet may claim anything.
 *
 * The filters are the lean probe's: the interface (or every interface of the
 * tool's network namespace), the families asked for, the protocol and the
 * ports.
 */
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include "pktwatcher.h"
#include "packet_probe.bpf.h"
#include "xmit_header.bpf.h"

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

/* Adds the packet to this CPU's counter of its key; a new key is inserted
 * first (another CPU inserting it meanwhile is no failure), a full table is
 * counted. */
static __always_inline void add_packet(const struct count_key *key, __u64 bytes)
{
	static const struct count_value zero_value;
	struct count_value *c;
	long err;

	c = bpf_map_lookup_elem(&counts, key);
	if (!c) {
		err = bpf_map_update_elem(&counts, key, &zero_value, BPF_NOEXIST);
		if (err && err != -EEXIST) {
			count(&not_counted);
			return;
		}
		c = bpf_map_lookup_elem(&counts, key);
		if (!c)
			return;
	}
	c->packets++;
	c->bytes += bytes;
}

/* A packet of a watched device whose network header is net_off bytes into
 * skb->data, and that holds mac bytes of link-layer header before skb->data. */
static __always_inline int count_packet(struct sk_buff *skb, struct net_device *dev, __u8 dir,
					__u32 net_off, __u32 mac)
{
	struct count_key key = {};
	struct l3_view v = {};
	__u8 src[16], dst[16];
	int wanted;

	if (!frame_watched(skb, dev, dir == PKT_DIR_IN))
		return 0;
	wanted = packet_wanted(skb, net_off, &key.family, src, dst, &v);
	if (wanted == PKT_NOT_READ)
		count(&unreadable);
	if (wanted != PKT_WANTED)
		return 0;
	key.ifindex = dev->ifindex;
	key.l4proto = v.l4proto;
	key.dir = dir;
	add_packet(&key, (__u64)skb->len + mac);
	return 0;
}

/* Reception: skb->data is the network header; the link-layer header the
 * device pulled lies before it, from the mac header on. */
SEC("tp_btf/netif_receive_skb")
int BPF_PROG(netif_receive_skb, struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;

	if (!device_watched(dev))
		return 0;
	return count_packet(skb, dev, PKT_DIR_IN, 0, rx_mac_bytes(skb));
}

/* Transmission: skb->data is the link-layer header, the network header
 * follows it; skb->len is the whole frame. */
SEC("tp_btf/net_dev_start_xmit")
int BPF_PROG(net_dev_start_xmit, struct sk_buff *skb, struct net_device *dev)
{
	long net_off;

	if (!device_watched(dev))
		return 0;
	net_off = tx_network_offset(skb);
	if (net_off < 0) {
		count(&unreadable);
		return 0;
	}
	return count_packet(skb, dev, PKT_DIR_OUT, (__u32)net_off, 0);
}

char LICENSE[] SEC("license") = "GPL";
