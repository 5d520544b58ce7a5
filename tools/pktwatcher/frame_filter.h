/* What a packet probe hands to the compiled filter expression for one frame,
 * shared by the probes and the loader that translates the expression.
 *
 * The frame is the bytes a packet socket sees: the link-layer header and
 * what follows it. On reception the header lies before skb->data, on
 * transmission it is the start of the buffer's data. The probe copies the
 * link-layer header and the first FILTER_BODY_ROOM bytes after it into
 * bytes[], the header right-aligned against FILTER_MAC_ROOM so that the
 * frame's first byte is bytes[base]; a load beyond those bytes reads the
 * buffer itself through its dynptr. The loader reads these offsets, so every
 * one is part of the interface. */
#ifndef FRAME_FILTER_H
#define FRAME_FILTER_H

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

#define FILTER_MAC_ROOM 64
#define FILTER_BODY_ROOM 96
#define FILTER_HEAD_BYTES (FILTER_MAC_ROOM + FILTER_BODY_ROOM)

/* The link types an expression is compiled for: Ethernet (DLT_EN10MB), and
 * raw IP for devices without a link-layer header (DLT_RAW). */
#define FILTER_LINK_ETHERNET 0
#define FILTER_LINK_RAW 1
#define FILTER_LINKS 2
#define FILTER_LINK_NONE 0xff

/* What the placeholder body of a probe's frame_filter returns. */
#define FILTER_PLACEHOLDER 0x46494c54

struct frame_head {
	__u8 bytes[FILTER_HEAD_BYTES];
	__u32 base;      /* index in bytes of the frame's first byte */
	__u32 head_len;  /* frame bytes held in bytes from base on */
	__u32 mac_len;   /* link-layer bytes before the buffer's dynptr starts */
	__u32 wire_len;  /* the frame's length */
	__u32 link;      /* FILTER_LINK_* of the device */
	/* A VLAN tag the buffer carries outside the frame's bytes, as the
	 * kernel's own filters see it (SKF_AD_VLAN_TAG_PRESENT, _TAG, _TPID):
	 * libpcap's code for `vlan` asks for these on Linux. */
	__u32 vlan_present; /* 0 or 1 */
	__u32 vlan_tci;     /* priority and id, host byte order */
	__u32 vlan_tpid;    /* the tag's protocol (0x8100, 0x88a8), host byte order */
};

/* The link type libpcap gives a device of this ARPHRD_ type, among those an
 * expression is compiled for. */
static inline unsigned int filter_link_of(unsigned int hatype)
{
	switch (hatype) {
	case 1:     /* ARPHRD_ETHER */
	case 772:   /* ARPHRD_LOOPBACK */
		return FILTER_LINK_ETHERNET;
	case 65534: /* ARPHRD_NONE: tun */
	case 768:   /* ARPHRD_TUNNEL */
	case 769:   /* ARPHRD_TUNNEL6 */
	case 776:   /* ARPHRD_SIT */
		return FILTER_LINK_RAW;
	default:
		return FILTER_LINK_NONE;
	}
}

#ifdef __cplusplus
static_assert(sizeof(struct frame_head) == FILTER_HEAD_BYTES + 32, "frame_head layout");
#endif

#endif
