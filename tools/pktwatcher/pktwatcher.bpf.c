// SPDX-License-Identifier: GPL-2.0
/*
 * pktwatcher's probe: a BTF tracepoint on netif_receive_skb, which the kernel
 * fires for every socket buffer it hands to the protocol layers, on every
 * interface of every network namespace. For IPv4 buffers on the watched
 * interface it sends a "packet" record (addresses, protocol, TCP/UDP ports) to
 * user space through the perf event array "events"; for every buffer on that
 * interface it adds the length of the buffer's paged (non-linear) part to
 * "traffic".
 *
 * The watched interface is an index and a network namespace: indices are only
 * unique within a namespace, so every container's loopback is index 1 too.
 */
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include "pktwatcher.h"
#include "packet_read.bpf.h"

/* One ring per possible CPU; libbpf sets max_entries at load. */
struct {
	__uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
	__uint(key_size, sizeof(__u32));
	__uint(value_size, sizeof(__u32));
} events SEC(".maps");

/* Written by the driver before load; 0 matches no interface. */
int ifindex = 0;
/* Running sum of data_len over the watched interface's buffers. */
__u64 traffic = 0;
/* Inode number of the network namespace ifindex belongs to (written by the
 * driver before load); 0 matches no namespace. */
__u32 netns_ino = 0;
/* IPv4 buffers of the watched interface whose addresses are not among the
 * buffer's own bytes (a truncated header): no record is sent for them. */
__u64 unreadable = 0;

SEC("tp_btf/netif_receive_skb")
int BPF_PROG(netif_receive_skb, struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	int dev_ifindex = dev->ifindex;
	bool watched = dev_ifindex == ifindex && dev->nd_net.net->ns.inum == netns_ino;
	struct packet pkt;

	if (watched) {
		__builtin_memset(&pkt, 0, sizeof(pkt));
		/* skb->protocol rather than the bytes before the network header:
		 * raw-IP devices (tun, WireGuard) have no Ethernet header there,
		 * yet every driver sets the protocol field. */
		pkt.l3proto = bpf_ntohs(skb->protocol);
		if (pkt.l3proto == ETHERTYPE_IPV4) {
			struct l3_view v = {};
			struct bpf_dynptr bytes;

			/* The link-layer header has already been pulled: the
			 * buffer's data starts at the network header. */
			if (bpf_dynptr_from_skb((struct __sk_buff *)skb, 0, &bytes) ||
			    read_ipv4(&bytes, skb->len, &pkt.src, &pkt.dst, &v) != PKT_READ) {
				/* Atomic: buffers arrive on several CPUs at once. */
				__sync_fetch_and_add(&unreadable, 1);
			} else {
				pkt.l4proto = v.l4proto;
				bpf_printk("%lX \n", (__u64)pkt.l4proto);

				/* 0 unless TCP or UDP with the ports in the packet. */
				pkt.sport = v.sport;
				pkt.dport = v.dport;
				bpf_perf_event_output(ctx, &events, BPF_F_CURRENT_CPU, &pkt,
						      sizeof(pkt));
				bpf_printk("%d %d\n", (int)pkt.sport, (int)pkt.dport);
			}
		}

		/* IPv4 or not. Atomic, as above. */
		__sync_fetch_and_add(&traffic, skb->data_len);
	}

	bpf_printk("get a packet and ifindex is %d,target if is :%d\n",
		   dev_ifindex, ifindex);

	return 0;
}

char LICENSE[] SEC("license") = "GPL";
