// SPDX-License-Identifier: GPL-2.0
/*
 * pktwatcher's probe: a BTF tracepoint on netif_receive_skb, which the kernel
 * fires for every socket buffer it hands to the protocol layers, on every
 * interface. For IPv4 buffers on the watched interface it sends a "packet"
 * record (addresses, protocol, TCP/UDP ports) to user space through the perf
 * event array "events"; for every buffer on that interface it adds the length
 * of the buffer's paged (non-linear) part to "traffic".
 */
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include "pktwatcher.h"

#define ETHERTYPE_IPV4 0x0800
#define PROTO_TCP 6
#define PROTO_UDP 17
#define IPV4_FRAG_OFFSET_MASK 0x1fff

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

SEC("tp_btf/netif_receive_skb")
int BPF_PROG(netif_receive_skb, struct sk_buff *skb)
{
	/* The link-layer header has already been pulled: data is the start of
	 * the network header. */
	unsigned char *data = skb->data;
	struct iphdr *iph = (struct iphdr *)data;
	int dev_ifindex = skb->dev->ifindex;
	struct packet pkt;

	if (dev_ifindex == ifindex) {
		__builtin_memset(&pkt, 0, sizeof(pkt));
		/* skb->protocol rather than the bytes before the network header:
		 * raw-IP devices (tun, WireGuard) have no Ethernet header there,
		 * yet every driver sets the protocol field. */
		pkt.l3proto = bpf_ntohs(skb->protocol);
		if (pkt.l3proto == ETHERTYPE_IPV4) {
			__u16 frag_off = 0;
			__u32 ihl;

			bpf_probe_read_kernel(&pkt.src, sizeof(pkt.src), &iph->saddr);
			bpf_probe_read_kernel(&pkt.dst, sizeof(pkt.dst), &iph->daddr);
			bpf_probe_read_kernel(&pkt.l4proto, sizeof(pkt.l4proto), &iph->protocol);
			pkt.sport = 0;
			pkt.dport = 0;
			bpf_printk("%lX \n", (__u64)pkt.l4proto);

			/* Options make the header longer than 20 bytes; only
			 * the first fragment carries the transport header; a
			 * length below 5 words is no valid header at all. */
			ihl = BPF_CORE_READ_BITFIELD_PROBED(iph, ihl);
			bpf_probe_read_kernel(&frag_off, sizeof(frag_off), &iph->frag_off);
			if (ihl >= 5 && !(bpf_ntohs(frag_off) & IPV4_FRAG_OFFSET_MASK)) {
				unsigned char *l4 = data + ihl * 4;

				if (pkt.l4proto == PROTO_TCP) {
					struct tcphdr *th = (struct tcphdr *)l4;

					bpf_probe_read_kernel(&pkt.sport, sizeof(pkt.sport), &th->source);
					bpf_probe_read_kernel(&pkt.dport, sizeof(pkt.dport), &th->dest);
				} else if (pkt.l4proto == PROTO_UDP) {
					struct udphdr *uh = (struct udphdr *)l4;

					bpf_probe_read_kernel(&pkt.sport, sizeof(pkt.sport), &uh->source);
					bpf_probe_read_kernel(&pkt.dport, sizeof(pkt.dport), &uh->dest);
				}
			}

			bpf_perf_event_output(ctx, &events, BPF_F_CURRENT_CPU, &pkt, sizeof(pkt));
			bpf_printk("%d %d\n", (int)pkt.sport, (int)pkt.dport);
		}

		/* IPv4 or not. Atomic: buffers arrive on several CPUs at once. */
		__sync_fetch_and_add(&traffic, skb->data_len);
	}

	bpf_printk("get a packet and ifindex is %d,target if is :%d\n",
		   dev_ifindex, ifindex);

	return 0;
}

char LICENSE[] SEC("license") = "GPL";
