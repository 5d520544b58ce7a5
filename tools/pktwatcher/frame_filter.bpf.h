/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The filter expression's place in a packet probe. frame_filter is a global
 * function whose body here is a placeholder: with an expression the loader
 * takes the probe's final instructions, puts the expression's translation in
 * place of this body and loads that program instead, so the verifier checks
 * the translated code as a function of this one signature. Without an
 * expression filtering stays false and the verifier drops every call, so a
 * probe without one costs nothing.
 *
 * frame_wanted is called after the interface test and before anything is
 * reserved, copied or counted: a frame the expression rejects costs the copy
 * of its first bytes and the expression.
 */
#ifndef FRAME_FILTER_BPF_H
#define FRAME_FILTER_BPF_H

#include "frame_filter.h"

#ifndef MAC_HEADER_UNSET
#define MAC_HEADER_UNSET 0xffff
#endif

extern int bpf_dynptr_from_skb(struct __sk_buff *skb, __u64 flags,
			       struct bpf_dynptr *ptr__uninit) __ksym;

/* Written by the loader before load: whether an expression is replacing
 * frame_filter. */
const volatile bool filtering = false;

/* The expression's verdict: non-zero keeps the frame. The body is two
 * instructions, r0 = FILTER_PLACEHOLDER and exit, by which the loader finds
 * it. Both arguments are used and the result is opaque, or the compiler
 * would stop passing one or use the placeholder's constant in the caller. */
__noinline int frame_filter(struct frame_head *head, const struct bpf_dynptr *body)
{
	int verdict = FILTER_PLACEHOLDER;

	asm volatile("" : "+r"(verdict) : "r"(head), "r"(body));
	return verdict;
}

/* The link-layer header bytes before skb->data on reception: 0 when the
 * device has none (tun), when it was never set or when it is longer than
 * max. */
static __always_inline __u32 rx_link_header_len(const struct sk_buff *skb, __u32 max)
{
	__u16 mac = skb->mac_header;
	long data_off = (long)(skb->data - skb->head);

	if (mac == MAC_HEADER_UNSET || mac > data_off || data_off - mac > max)
		return 0;
	return data_off - mac;
}

/* Whether the expression keeps the frame of skb on dev; rx: on reception,
 * where the link-layer header lies before skb->data. */
static __always_inline bool frame_wanted(struct sk_buff *skb, const struct net_device *dev,
					 bool rx)
{
	struct frame_head head;
	struct bpf_dynptr body;
	__u32 mac = 0, base, len = skb->len;
	__u64 n = len;

	if (!filtering)
		return true;
	if (bpf_dynptr_from_skb((struct __sk_buff *)skb, 0, &body))
		return false;
	if (rx)
		mac = rx_link_header_len(skb, FILTER_MAC_ROOM - 1);
	/* The mask, kept by the compiler, shows the verifier the bound. */
	asm volatile("%0 &= 63" : "+r"(mac));
	/* The verifier takes no pointer minus a number: base is added. */
	base = FILTER_MAC_ROOM - mac;
	asm volatile("" : "+r"(base));
	head.link = filter_link_of(dev->type);
	head.mac_len = mac;
	head.base = base;
	head.wire_len = mac + len;
	head.vlan_present = skb->vlan_all != 0;
	head.vlan_tci = skb->vlan_tci;
	head.vlan_tpid = bpf_ntohs(skb->vlan_proto);
	if (mac && bpf_probe_read_kernel(head.bytes + base, mac, skb->head + skb->mac_header))
		return false;
	/* At most FILTER_BODY_ROOM, bounded in the register the read gets:
	 * the compiler would otherwise pass the unbounded length it came from. */
	asm volatile("if %0 <= %1 goto +1; %0 = %1" : "+r"(n) : "i"(FILTER_BODY_ROOM));
	if (n && bpf_dynptr_read(head.bytes + FILTER_MAC_ROOM, n, &body, 0, 0))
		n = 0;
	head.head_len = mac + n;
	return frame_filter(&head, &body) != 0;
}

/* Whether the expression keeps a frame that does not start at skb->data:
 * where a buffer is dropped its data may already lie past the link-layer
 * and network headers. The frame starts at skb->head + start, pre bytes
 * before skb->data, and is of link type link. Its first linear bytes go into
 * bytes from base 0, which leaves room for headers longer than
 * FILTER_MAC_ROOM; a load past them reads the dynptr, which starts pre bytes
 * into the frame. */
static __always_inline bool frame_wanted_at(struct sk_buff *skb, __u32 link, __u32 start,
					    __u32 pre)
{
	struct frame_head head;
	struct bpf_dynptr body;
	__u64 n = pre + skb->len - skb->data_len;

	if (!filtering)
		return true;
	if (bpf_dynptr_from_skb((struct __sk_buff *)skb, 0, &body))
		return false;
	head.link = link;
	head.mac_len = pre;
	head.base = 0;
	head.wire_len = pre + skb->len;
	asm volatile("if %0 <= %1 goto +1; %0 = %1" : "+r"(n) : "i"(FILTER_HEAD_BYTES));
	if (n && bpf_probe_read_kernel(head.bytes, n, skb->head + start))
		return false;
	head.head_len = n;
	return frame_filter(&head, &body) != 0;
}

#endif
