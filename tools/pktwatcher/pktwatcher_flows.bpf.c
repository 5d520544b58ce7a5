// SPDX-License-Identifier: GPL-2.0
/*
 * pktwatcher's flow probe (--live): the counting probe's hooks and filters,
 * but its sums are kept per flow (addresses, ports, protocol, interface and
 * direction) in a bounded per-CPU LRU hash, which the live view reads every
 * interval without deleting anything. A packet costs a header read and a
 * lookup on its own CPU; a new flow an insert, which in a full table makes
 * the kernel evict the least recently used flow.
 *
 * Evictions happen inside the kernel's map code, where no program sees
 * them, so the probe counts what it can see: every flow it inserted. Since
 * nothing else ever removes an entry, the flows inserted less the flows the
 * table holds are the flows evicted.
 *
 * The cgroup of a packet is that of the socket that sent it, known on the
 * transmit hook only: on reception the buffer has no socket yet.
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
	__uint(type, BPF_MAP_TYPE_LRU_PERCPU_HASH);
	__uint(max_entries, PKT_FLOW_KEYS); /* the driver may resize it before load */
	__type(key, struct flow_key);
	__type(value, struct flow_value);
} flows SEC(".maps");

/* Per-CPU counters: packets of the watched interfaces whose addresses are
 * not in the buffer, flows this CPU inserted into "flows", and packets of
 * new flows the table had no room for (every entry busy on other CPUs). */
struct counter unreadable SEC(".maps");
struct counter inserted SEC(".maps");
struct counter not_counted SEC(".maps");

/* Adds the packet to this CPU's sums of its flow. A flow another CPU
 * inserted meanwhile is no new flow; a packet whose flow cannot be inserted
 * at all is counted apart. */
static __always_inline void add_to_flow(const struct flow_key *key, __u64 bytes, __u64 cgroup)
{
	static const struct flow_value zero_value;
	struct flow_value *f;
	long err;

	f = bpf_map_lookup_elem(&flows, key);
	if (!f) {
		err = bpf_map_update_elem(&flows, key, &zero_value, BPF_NOEXIST);
		if (!err) {
			count(&inserted);
		} else if (err != -EEXIST) {
			count(&not_counted);
			return;
		}
		f = bpf_map_lookup_elem(&flows, key);
		if (!f)
			return;
	}
	f->packets++;
	f->bytes += bytes;
	if (cgroup)
		f->cgroup = cgroup;
}

/* A packet of dev whose network header is net_off bytes into skb->data, and
 * that holds mac bytes of link-layer header before skb->data. */
static __always_inline int flow_packet(struct sk_buff *skb, struct net_device *dev, __u8 dir,
				       __u32 net_off, __u32 mac)
{
	struct flow_key key = {};
	struct l3_view v = {};
	int wanted;

	if (!frame_watched(skb, dev, dir == PKT_DIR_IN))
		return 0;
	wanted = packet_wanted(skb, net_off, &key.family, key.src, key.dst, &v);
	if (wanted == PKT_NOT_READ)
		count(&unreadable);
	if (wanted != PKT_WANTED)
		return 0;
	key.sport = v.sport;
	key.dport = v.dport;
	key.ifindex = dev->ifindex;
	key.l4proto = v.l4proto;
	key.dir = dir;
	add_to_flow(&key, (__u64)skb->len + mac, dir == PKT_DIR_OUT ? sender_cgroup(skb) : 0);
	return 0;
}

/* Reception: skb->data is the network header. */
SEC("tp_btf/netif_receive_skb")
int BPF_PROG(netif_receive_skb, struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;

	if (!device_watched(dev))
		return 0;
	return flow_packet(skb, dev, PKT_DIR_IN, 0, rx_mac_bytes(skb));
}

/* Transmission, loaded for -Q out and -Q inout only: skb->data is the
 * link-layer header, the network header follows it; skb->len is the whole
 * frame. What the loopback device sends is counted as its incoming copy. */
SEC("tp_btf/net_dev_start_xmit")
int BPF_PROG(net_dev_start_xmit, struct sk_buff *skb, struct net_device *dev)
{
	long net_off;

	if (!device_watched(dev) || loopback_copy(dev))
		return 0;
	net_off = tx_network_offset(skb);
	if (net_off < 0) {
		count(&unreadable);
		return 0;
	}
	return flow_packet(skb, dev, PKT_DIR_OUT, (__u32)net_off, 0);
}

char LICENSE[] SEC("license") = "GPL";
