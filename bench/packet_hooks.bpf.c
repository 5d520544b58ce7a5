// SPDX-License-Identifier: GPL-2.0
/*
 * An empty program on each hook pktwatcher's probes use: a packet received
 * (netif_receive_skb), a packet handed to a device to send
 * (net_dev_start_xmit) and a packet freed as dropped (kfree_skb). The
 * benchmark attaches one at a time: what each costs with no work at all is
 * the price of the hook itself, the floor any packet probe on it stands on.
 */
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>

SEC("tp_btf/netif_receive_skb")
int on_receive(void *ctx)
{
	return 0;
}

SEC("tp_btf/net_dev_start_xmit")
int on_transmit(void *ctx)
{
	return 0;
}

SEC("tp_btf/kfree_skb")
int on_drop(void *ctx)
{
	return 0;
}

char LICENSE[] SEC("license") = "GPL";
