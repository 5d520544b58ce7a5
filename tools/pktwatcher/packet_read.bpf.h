/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Reading the headers of a received buffer, shared by both of pktwatcher's
 * probes. Only bytes of the buffer itself are read: at the hook, skb->data is
 * the start of the network header, but only skb->len - skb->data_len bytes
 * from there are linear; the rest lies in page fragments (frames larger than a
 * page sent through a packet socket arrive with no header byte in the linear
 * part at all), and a short frame simply ends early. Reading at skb->data
 * regardless gave whatever the memory there held: stale headers of an earlier
 * frame, or garbage.
 *
 * So every read goes through a read-only dynptr on the buffer, which the
 * kernel lets a BTF tracepoint make from its trusted sk_buff argument. It
 * copies from the linear part when the bytes lie there and from the fragment
 * pages (mapped safely by the kernel) when they do not, and it refuses any
 * byte past skb->len. A read that fails therefore means "not in this packet",
 * never "some other memory".
 *
 * A packet without even the addresses is unreadable: the probe sends no record
 * and counts it. One whose addresses are there but whose ports are not (the
 * datagram ends inside the header length or before the ports) is reported with
 * ports 0.
 */
#ifndef PACKET_READ_BPF_H
#define PACKET_READ_BPF_H

#define ETHERTYPE_IPV4 0x0800
#define ETHERTYPE_IPV6 0x86DD

#define PROTO_HOPOPTS 0
#define PROTO_TCP 6
#define PROTO_UDP 17
#define PROTO_ROUTING 43
#define PROTO_FRAGMENT 44
#define PROTO_DSTOPTS 60

#define IPV4_FRAG_OFFSET_MASK 0x1fff
/* In the IPv6 fragment header the offset is the upper 13 bits. */
#define IPV6_FRAG_OFFSET_MASK 0xfff8
/* Extension headers followed before giving up on the ports. */
#define IPV6_MAX_EXT_HEADERS 6

#define PKT_READ 0
#define PKT_UNREADABLE -1
/* Not in the linear part, or not of the common shape: read it through the
 * buffer's dynptr. */
#define PKT_NOT_LINEAR 1

extern int bpf_dynptr_from_skb(struct __sk_buff *skb, __u64 flags,
			       struct bpf_dynptr *ptr__uninit) __ksym;

/* What a probe learned about one packet besides its addresses. */
struct l3_view {
	__u16 len;       /* IPv4 total length, or 40 + IPv6 payload length */
	__u8 l4proto;    /* IPv4 protocol, or IPv6 upper-layer protocol */
	bool has_ports;  /* TCP or UDP with both ports inside the packet */
	__be16 sport;    /* network byte order; 0 without ports */
	__be16 dport;
};

/* The transport ports, the same two words at the start of TCP and UDP. */
struct l4_ports {
	__be16 source;
	__be16 dest;
};

/* The end of the datagram: the buffer's length, or less when the header says
 * the datagram is shorter (trailing link-layer padding is no part of it).
 * A length field of 0 (large GRO/GSO packets) says nothing. */
static __always_inline __u32 datagram_end(__u32 skb_len, __u32 claimed)
{
	return claimed && claimed < skb_len ? claimed : skb_len;
}

/* Reads the ports of a TCP or UDP header at off when they lie before end. */
static __always_inline void read_ports(struct bpf_dynptr *pkt, __u32 off, __u32 end,
				       struct l3_view *v)
{
	struct l4_ports ports;

	if (v->l4proto != PROTO_TCP && v->l4proto != PROTO_UDP)
		return;
	if (off + sizeof(ports) > end)
		return;
	if (bpf_dynptr_read(&ports, sizeof(ports), pkt, off, 0))
		return;
	v->sport = ports.source;
	v->dport = ports.dest;
	v->has_ports = true;
}

/* The IPv4 header at the start of the buffer: addresses into src and dst
 * (4 bytes each, network order), the rest into v. */
static __always_inline int read_ipv4(struct bpf_dynptr *pkt, __u32 skb_len,
				     void *src, void *dst, struct l3_view *v)
{
	struct iphdr iph;
	__u32 end, ihl;

	if (bpf_dynptr_read(&iph, sizeof(iph), pkt, 0, 0))
		return PKT_UNREADABLE;
	v->len = bpf_ntohs(iph.tot_len);
	end = datagram_end(skb_len, v->len);
	if (end < sizeof(iph))
		return PKT_UNREADABLE;
	__builtin_memcpy(src, &iph.saddr, 4);
	__builtin_memcpy(dst, &iph.daddr, 4);
	v->l4proto = iph.protocol;

	/* Options make the header longer than 20 bytes; a length below 5
	 * words is no valid header at all; only the first fragment carries
	 * the transport header. */
	ihl = BPF_CORE_READ_BITFIELD(&iph, ihl);
	if (ihl >= 5 && !(bpf_ntohs(iph.frag_off) & IPV4_FRAG_OFFSET_MASK))
		read_ports(pkt, ihl * 4, end, v);
	return PKT_READ;
}

/* The IPv6 header at the start of the buffer: addresses into src and dst
 * (16 bytes each), the rest into v. The upper-layer protocol is found after
 * up to IPV6_MAX_EXT_HEADERS hop-by-hop, routing, destination-options and
 * fragment headers; a fragment other than the first carries no ports. Where
 * the chain cannot be followed, the protocol is the header it stopped at and
 * the ports are 0. */
static __always_inline int read_ipv6(struct bpf_dynptr *pkt, __u32 skb_len,
				     void *src, void *dst, struct l3_view *v)
{
	struct ipv6hdr ip6h;
	__u32 payload, end, off = sizeof(ip6h);
	__u8 next;

	if (bpf_dynptr_read(&ip6h, sizeof(ip6h), pkt, 0, 0))
		return PKT_UNREADABLE;
	payload = bpf_ntohs(ip6h.payload_len);
	v->len = payload + sizeof(ip6h) > 0xffff ? 0xffff : payload + sizeof(ip6h);
	end = datagram_end(skb_len, payload ? payload + sizeof(ip6h) : 0);
	__builtin_memcpy(src, &ip6h.saddr, 16);
	__builtin_memcpy(dst, &ip6h.daddr, 16);
	next = ip6h.nexthdr;

	for (int i = 0; i < IPV6_MAX_EXT_HEADERS; i++) {
		if (next == PROTO_HOPOPTS || next == PROTO_ROUTING || next == PROTO_DSTOPTS) {
			struct ipv6_opt_hdr opt;

			if (off + sizeof(opt) > end ||
			    bpf_dynptr_read(&opt, sizeof(opt), pkt, off, 0))
				break;
			next = opt.nexthdr;
			off += (opt.hdrlen + 1) * 8;
		} else if (next == PROTO_FRAGMENT) {
			struct frag_hdr frag;

			if (off + sizeof(frag) > end ||
			    bpf_dynptr_read(&frag, sizeof(frag), pkt, off, 0))
				break;
			next = frag.nexthdr;
			off += sizeof(frag);
			if (bpf_ntohs(frag.frag_off) & IPV6_FRAG_OFFSET_MASK) {
				v->l4proto = next;
				return PKT_READ;
			}
		} else {
			break;
		}
	}
	v->l4proto = next;
	read_ports(pkt, off, end, v);
	return PKT_READ;
}

/* The common case in one read. Most packets are an IPv4 header without
 * options or an IPv6 header without extension headers, followed by the
 * ports, and all of it lies in the buffer's linear part: then one copy of
 * those first bytes from the buffer's data is all the reading there is. The
 * answers are the same as the dynptr readers': the copy is made only where
 * the linear part holds every byte of it, and a byte past the datagram's end
 * counts for nothing. Anything else is PKT_NOT_LINEAR. */
struct ipv4_slice {
	struct iphdr ip;
	struct l4_ports ports;
};

struct ipv6_slice {
	struct ipv6hdr ip;
	struct l4_ports ports;
};

static __always_inline void ports_of_slice(const struct l4_ports *ports, __u32 off, __u32 end,
					   struct l3_view *v)
{
	if (v->l4proto != PROTO_TCP && v->l4proto != PROTO_UDP)
		return;
	if (off + sizeof(*ports) > end)
		return;
	v->sport = ports->source;
	v->dport = ports->dest;
	v->has_ports = true;
}

static __always_inline int read_ipv4_linear(const void *data, __u32 linear, __u32 skb_len,
					    void *src, void *dst, struct l3_view *v)
{
	struct ipv4_slice s;
	__u32 end;

	if (linear < sizeof(s) || bpf_probe_read_kernel(&s, sizeof(s), data))
		return PKT_NOT_LINEAR;
	/* The header's first byte on the wire: version, then length in words. */
	if ((*(const __u8 *)&s.ip & 0x0f) != 5)
		return PKT_NOT_LINEAR;
	v->len = bpf_ntohs(s.ip.tot_len);
	end = datagram_end(skb_len, v->len);
	if (end < sizeof(s.ip))
		return PKT_UNREADABLE;
	__builtin_memcpy(src, &s.ip.saddr, 4);
	__builtin_memcpy(dst, &s.ip.daddr, 4);
	v->l4proto = s.ip.protocol;
	if (!(bpf_ntohs(s.ip.frag_off) & IPV4_FRAG_OFFSET_MASK))
		ports_of_slice(&s.ports, sizeof(s.ip), end, v);
	return PKT_READ;
}

static __always_inline int read_ipv6_linear(const void *data, __u32 linear, __u32 skb_len,
					    void *src, void *dst, struct l3_view *v)
{
	struct ipv6_slice s;
	__u32 payload, end;
	__u8 next;

	if (linear < sizeof(s) || bpf_probe_read_kernel(&s, sizeof(s), data))
		return PKT_NOT_LINEAR;
	next = s.ip.nexthdr;
	if (next == PROTO_HOPOPTS || next == PROTO_ROUTING || next == PROTO_DSTOPTS ||
	    next == PROTO_FRAGMENT)
		return PKT_NOT_LINEAR;
	payload = bpf_ntohs(s.ip.payload_len);
	v->len = payload + sizeof(s.ip) > 0xffff ? 0xffff : payload + sizeof(s.ip);
	end = datagram_end(skb_len, payload ? payload + sizeof(s.ip) : 0);
	__builtin_memcpy(src, &s.ip.saddr, 16);
	__builtin_memcpy(dst, &s.ip.daddr, 16);
	v->l4proto = next;
	ports_of_slice(&s.ports, sizeof(s.ip), end, v);
	return PKT_READ;
}

#endif
