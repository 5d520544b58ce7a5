/* Record of pktwatcher's capture probe (-w): one per frame through the ring
 * buffer "ring", followed in the ring by caplen bytes of the frame from its
 * link-layer header on. The loader reads the ring's bytes as this record, so
 * every offset is part of the interface. */
#ifndef CAPTURE_H
#define CAPTURE_H

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

#define CAPTURE_DIR_IN 0
#define CAPTURE_DIR_OUT 1

/* Link-layer header bytes the probe copies from before skb->data on
 * reception; longer headers are left out and mac_len says 0. */
#define CAPTURE_MAC_MAX 32

struct capture_record {
	__u64 ts_ns;      /* bpf_ktime_get_ns() when the hook saw the frame */
	__u32 len;        /* the frame's full length, link-layer header included */
	__u32 caplen;     /* bytes of the frame that follow the record */
	__u32 ifindex;    /* the device the frame came in on or went out of */
	__be16 protocol;  /* skb->protocol: the EtherType, network byte order */
	__u16 hatype;     /* the device's ARPHRD_ type */
	__u8 dir;         /* CAPTURE_DIR_IN or CAPTURE_DIR_OUT */
	__u8 pkttype;     /* PACKET_HOST ... PACKET_OUTGOING, as packet sockets say */
	__u8 mac_len;     /* link-layer header bytes at the start of the frame */
	__u8 addr_len;    /* the device's hardware address length */
	__u32 reserved;   /* zero */
};

#ifdef __cplusplus
static_assert(sizeof(struct capture_record) == 32, "capture_record must be 32 bytes");
#else
_Static_assert(sizeof(struct capture_record) == 32, "capture_record must be 32 bytes");
#endif

#endif
