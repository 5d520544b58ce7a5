/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Where the network header of a buffer on the transmit hook lies. At
 * tp_btf/net_dev_start_xmit skb->data is the start of the frame the driver
 * gets, link-layer header included (none on a tun device); the stack has
 * set the network header behind it. Shared by the lean probe's transmit
 * program and the capture probe; the counting probes also take the length of
 * a received buffer's link-layer header from here.
 */
#ifndef XMIT_HEADER_BPF_H
#define XMIT_HEADER_BPF_H

/* Link-layer headers longer than this are not believed. */
#define XMIT_MAC_MAX 32

/* The network header's offset from skb->data, or -1 when it is not set
 * within XMIT_MAC_MAX bytes after it. */
static __always_inline long tx_network_offset(const struct sk_buff *skb)
{
	long data_off = (long)(skb->data - skb->head);
	long net = skb->network_header;

	if (net < data_off || net - data_off > XMIT_MAC_MAX)
		return -1;
	return net - data_off;
}

/* The link-layer header bytes a received buffer holds before skb->data,
 * from its mac header on; 0 when it has none (a raw-IP device) or one
 * longer than XMIT_MAC_MAX. */
static __always_inline __u32 rx_mac_bytes(const struct sk_buff *skb)
{
	long mac = (long)(skb->data - skb->head) - (long)skb->mac_header;

	if (skb->mac_header == (__u16)~0U || mac < 0 || mac > XMIT_MAC_MAX)
		return 0;
	return (__u32)mac;
}

#endif
