/* Records shared by pktwatcher's probes and driver, the default probe's first:
 * one per IPv4 buffer received on the watched interface, a perf sample. The
 * driver reads the probes' bytes as these records: every offset counts. */
#ifndef PKTWATCHER_H
#define PKTWATCHER_H

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

struct packet {
	__u32 src;       /* IPv4 addresses, network byte order */
	__u32 dst;
	__be16 l3proto;  /* EtherType, already in host order (0x0800) */
	__u8 l4proto;    /* IPv4 protocol number */
	/* one byte of alignment, always zero */
	__be16 sport;    /* ports in network byte order; 0 unless TCP or UDP */
	__be16 dport;
};

#ifdef __cplusplus
#define PKTWATCHER_ASSERT static_assert
#else
#define PKTWATCHER_ASSERT _Static_assert
#endif

PKTWATCHER_ASSERT(sizeof(struct packet) == 16, "packet must be 16 bytes");
PKTWATCHER_ASSERT(__builtin_offsetof(struct packet, src) == 0, "src at 0");
PKTWATCHER_ASSERT(__builtin_offsetof(struct packet, dst) == 4, "dst at 4");
PKTWATCHER_ASSERT(__builtin_offsetof(struct packet, l3proto) == 8, "l3proto at 8");
PKTWATCHER_ASSERT(__builtin_offsetof(struct packet, l4proto) == 10, "l4proto at 10");
PKTWATCHER_ASSERT(__builtin_offsetof(struct packet, sport) == 12, "sport at 12");
PKTWATCHER_ASSERT(__builtin_offsetof(struct packet, dport) == 14, "dport at 14");

/* Record of the lean probe (pktwatcher -q and the options that need it), one
 * per packet through the ring buffer "ring". Addresses of both families are
 * kept in 16 bytes (IPv4 in the first 4), all in network byte order. */
#define PKT_FAMILY_IPV4 4
#define PKT_FAMILY_IPV6 6
/* The lean probe's port filter holds this many ports (--port options). */
#define MAX_PORTS 8
/* Interfaces the lean probe can be limited to (--container, --pod). */
#define MAX_CHOSEN_IFACES 1024
/* The direction of a lean record. */
#define PKT_DIR_IN 0
#define PKT_DIR_OUT 1

struct lean_packet {
	__u64 ts_ns;     /* bpf_ktime_get_ns() when the hook saw it; 0 unless want_ts */
	__u32 ifindex;   /* receiving (or sending) device */
	__u16 len;       /* IPv4 total length, or 40 + IPv6 payload length */
	__u8 family;     /* PKT_FAMILY_IPV4 or PKT_FAMILY_IPV6 */
	__u8 l4proto;    /* IPv4 protocol, or IPv6 upper-layer protocol */
	__u8 src[16];
	__u8 dst[16];
	__be16 sport;    /* network byte order; 0 unless TCP or UDP */
	__be16 dport;
	__u8 dir;        /* PKT_DIR_IN, or PKT_DIR_OUT from the transmit program */
	__u8 vlan;       /* 1: the buffer carries a VLAN tag outside its bytes */
	__u16 vlan_tci;  /* that tag's priority and VLAN id, host byte order */
	/* PKT_DIR_OUT: the cgroup v2 id of the local socket that sent it; 0
	 * when none did (a forwarded packet), and on reception. */
	__u64 cgroup;
};

PKTWATCHER_ASSERT(sizeof(struct lean_packet) == 64, "lean_packet must be 64 bytes");
PKTWATCHER_ASSERT(__builtin_offsetof(struct lean_packet, cgroup) == 56, "cgroup at 56");

/* Record of the drop probe (--drops), one per packet the kernel freed as
 * dropped, through its ring buffer "ring": the packet as a lean record
 * (ifindex 0 when the buffer had no device; dir always PKT_DIR_IN), where
 * and why. */
struct drop_packet {
	struct lean_packet pkt;
	__u64 location;  /* the kernel address that freed the buffer */
	__u32 reason;    /* enum skb_drop_reason of the running kernel */
	__u32 reserved;  /* zero */
};

PKTWATCHER_ASSERT(sizeof(struct drop_packet) == 80, "drop_packet must be 80 bytes");

/* The drop probe counting (--drops with --metrics, --textfile): per-CPU sums
 * in the hash map "drop_counts", one entry per device, reason and protocol. */
struct drop_count_key {
	__u32 ifindex;   /* 0: no device */
	__u32 reason;
	__u8 l4proto;
	__u8 reserved[3]; /* zero */
};

PKTWATCHER_ASSERT(sizeof(struct drop_count_key) == 12, "drop_count_key must be 12 bytes");

/* The counting probe (--metrics, --textfile): per-CPU sums in the hash map
 * "counts", one entry per receiving interface, family and protocol. */
#define PKT_COUNT_KEYS 4096

struct count_key {
	__u32 ifindex;   /* receiving or sending device */
	__u8 family;     /* PKT_FAMILY_IPV4 or PKT_FAMILY_IPV6 */
	__u8 l4proto;    /* IPv4 protocol, or IPv6 upper-layer protocol */
	__u8 dir;        /* PKT_DIR_IN or PKT_DIR_OUT */
	__u8 reserved;   /* zero */
};

struct count_value {
	__u64 packets;
	/* The bytes the kernel holds for each packet, from its link-layer
	 * header on (what the interface's own byte counters count), whatever
	 * its IP header claims: a GRO or BIG TCP packet counts all it holds. */
	__u64 bytes;
};

PKTWATCHER_ASSERT(sizeof(struct count_key) == 8, "count_key must be 8 bytes");
PKTWATCHER_ASSERT(sizeof(struct count_value) == 16, "count_value must be 16 bytes");

/* The flow probe (--live): per-CPU sums in the LRU hash map "flows", one
 * entry per flow; the least recently used flow makes room for a new one.
 * The driver may size the table before load. */
#define PKT_FLOW_KEYS 8192

struct flow_key {
	__u8 src[16];    /* IPv4 in the first 4 bytes, network order */
	__u8 dst[16];
	__be16 sport;    /* network byte order; 0 unless TCP or UDP */
	__be16 dport;
	__u32 ifindex;   /* receiving or sending device */
	__u8 family;     /* PKT_FAMILY_IPV4 or PKT_FAMILY_IPV6 */
	__u8 l4proto;
	__u8 dir;        /* PKT_DIR_IN or PKT_DIR_OUT */
	__u8 reserved;   /* zero */
};

struct flow_value {
	__u64 packets;
	__u64 bytes;     /* as in count_value */
	__u64 cgroup;    /* cgroup v2 id of the sending socket; 0 when unknown */
};

PKTWATCHER_ASSERT(sizeof(struct flow_key) == 44, "flow_key must be 44 bytes");
PKTWATCHER_ASSERT(sizeof(struct flow_value) == 24, "flow_value must be 24 bytes");

/* Record of the capture probe (-w): one per frame through the ring buffer
 * "ring", followed in the ring by caplen bytes of the frame from its
 * link-layer header on. */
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
	/* CAPTURE_DIR_OUT: who sent the frame. The cgroup v2 id of its local
	 * socket (0: none), and the process and thread ids (in the initial
	 * PID namespace) and name of the task that sent it in its own system
	 * call; pid 0 and comm empty when the frame went out otherwise. */
	__u64 cgroup;
	__u32 pid;
	__u32 tid;
	char comm[16];
};

PKTWATCHER_ASSERT(sizeof(struct capture_record) == 64, "capture_record must be 64 bytes");
PKTWATCHER_ASSERT(__builtin_offsetof(struct capture_record, cgroup) == 32, "cgroup at 32");

/* Record of the drop probe copying frames (--drops with -w): a capture
 * record (dir always CAPTURE_DIR_IN, no sender, ifindex 0 and hatype ARPHRD_NONE when
 * the buffer had no device, mac_len 0 when the frame has lost its link-layer
 * header), where and why, then caplen bytes of the frame from its link-layer
 * header on, or from its network header when it has none. */
struct drop_capture_record {
	struct capture_record frame;
	__u64 location;   /* the kernel address that freed the buffer */
	__u32 reason;     /* enum skb_drop_reason of the running kernel */
	__u32 reserved;   /* zero */
};

PKTWATCHER_ASSERT(sizeof(struct drop_capture_record) == 80, "drop_capture_record must be 80 bytes");

#undef PKTWATCHER_ASSERT

#endif
