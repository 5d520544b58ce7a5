// pktwatcher's capture files (-w): the pcap savefile format with nanosecond
// time stamps, as tcpdump -r and Wireshark read it, or pcapng (--pcapng),
// which keeps each interface's name and link type and every packet's
// direction. Both are written without libpcap (whose static library would
// drag shared-only dependencies into the tool, and which writes no pcapng)
// through the same calls; pcapng_file.cpp holds the blocks of the second.
// Every function returns its failure as the one line the caller prints.
#ifndef PCAP_FILE_H
#define PCAP_FILE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "stop_output.h"

// Link types of the file header.
enum : uint32_t {
	LINKTYPE_ETHERNET = 1,      // frames with their Ethernet header
	LINKTYPE_RAW = 101,         // IPv4/IPv6 packets without a link-layer header
	LINKTYPE_LINUX_SLL2 = 276,  // any packet, with its interface and direction
};

#define PCAP_SNAPLEN_DEFAULT 262144u
#define PCAP_SLL2_HEADER 20u

// One frame as the hook saw it. data holds caplen bytes from the link-layer
// header on; mac_len of them are that header (0 without one).
struct pcap_frame {
	long long ts_ns;      // wall clock, nanoseconds since the epoch
	uint32_t len;         // the frame's full length, link-layer header included
	uint32_t caplen;      // bytes at data
	const uint8_t *data;
	uint16_t protocol;    // EtherType, host byte order
	uint16_t hatype;      // ARPHRD_ type of the device
	uint32_t ifindex;
	uint8_t pkttype;      // PACKET_HOST ... PACKET_OUTGOING (4)
	uint8_t mac_len;
	// A sent frame: the cgroup id of the socket that sent it (0: none),
	// and the process, thread and name of the task that sent it (pid 0:
	// not known), as the hook saw them.
	uint64_t cgroup;
	uint32_t pid, tid;
	char comm[16];
	// pcapng: pid and tid go into epb_processid_threadid (when pid is not
	// 0), and comment, when given, into the packet's opt_comment.
	const char *comment;
};

// The link type that keeps what a device's frames carry: Ethernet for
// Ethernet-like devices (and loopback), raw IP for devices without a
// link-layer header, LINUX_SLL2 for anything else and whenever one file
// holds several interfaces or both directions.
uint32_t pcap_link_type(uint16_t hatype, bool several);

// The first bytes of a frame in a link type, cut at snaplen: a cooked header
// of head bytes (LINUX_SLL2 only), then body. len is the whole record's
// length before the cut.
struct pcap_payload {
	uint8_t sll2[PCAP_SLL2_HEADER];
	uint32_t head, caplen, len;
	const uint8_t *body;
};
void pcap_payload_of(const pcap_frame &frame, uint32_t link_type, uint32_t snaplen,
		     pcap_payload &out);

enum class capture_format { pcap, pcapng };

// One interface of a pcapng file, in the order of its description block.
struct pcapng_interface {
	uint32_t ifindex;
	uint32_t link_type;
	uint64_t received;      // packets written for it
};

struct pcap_writer {
	FILE *f = nullptr;      // stdout for "-", which is written through stream
	std::string path;       // as given; "-" is standard output
	bool created = false;   // the file did not exist before
	uint32_t snaplen = PCAP_SNAPLEN_DEFAULT;
	uint32_t link_type = LINKTYPE_ETHERNET; // pcap: the file's; pcapng: unused
	// pcapng: every interface in LINUX_SLL2, whatever its device, for
	// frames that may have lost their link-layer header (set before
	// pcap_open)
	bool cooked = false;
	capture_format format = capture_format::pcap; // set before pcap_open
	std::vector<pcapng_interface> interfaces;
	long long opened_ns = 0; // wall clock at pcap_open
	uint64_t bytes = 0;      // the file's length so far, buffered bytes too
	// "-": each header, block or frame a record of its own, so that a stop
	// leaves the stream at the end of one and counts the frames it gives up.
	struct stop_output stream;
	std::string record;      // the bytes of the record being put together
	long trailer = 0;        // records after the last frame (statistics)
	// stdio's buffer of a file, kept until it is closed: glibc takes the
	// size asked for only with a buffer of the caller's, and otherwise
	// allocates one of the file system's block size.
	std::vector<char> buffer;
};

// Whether a file of that name is written as pcapng without being asked.
bool pcapng_name(const std::string &path);

// Creates (or truncates) path, "-" meaning standard output, and writes the
// file header (pcapng: its section header). On failure: false, err =
// "cannot write PATH: REASON", and a file this call created is removed
// again.
bool pcap_open(pcap_writer &w, const std::string &path, uint32_t snaplen,
	       uint32_t link_type, std::string &err);

// Closes a file pcap_open made and removes it when that call created it:
// for a run that fails before its first frame.
void pcap_discard(pcap_writer &w);

// Appends one record: at most snaplen bytes in the file's link type, with
// the frame's full length. pcapng: in its interface's link type, with its
// direction and comment, after that interface's description when it is new. On failure:
// false, err = "write error: REASON".
bool pcap_write(pcap_writer &w, const pcap_frame &frame, std::string &err);

// pcapng: the description of an interface before its first packet (so that
// a file of a quiet interface still names it); hatype as in pcap_frame.
// Nothing for pcap. Failure as pcap_write.
bool pcap_interface(pcap_writer &w, uint32_t ifindex, uint16_t hatype, std::string &err);

// pcapng: one statistics block per interface, with its packets, the frames
// the capture lost (counted on the first interface: the ring is shared) and
// the times the capture started and ended. Nothing for pcap. Failure as
// pcap_write.
bool pcap_statistics(pcap_writer &w, uint64_t lost, std::string &err);

// pcapng's blocks (pcapng_file.cpp), called by the calls above.
bool pcapng_section(pcap_writer &w);
bool pcapng_packet(pcap_writer &w, const pcap_frame &frame);
bool pcapng_describe(pcap_writer &w, uint32_t ifindex, uint16_t hatype, size_t &id);
bool pcapng_statistics(pcap_writer &w, uint64_t lost, long long now_ns);

// Adds n bytes to the current record (or block); false when they cannot be
// written.
bool pcap_put(pcap_writer &w, const void *p, size_t n);

// Frames of "-" that were not written: a reader that read nothing for the
// grace after a stop kept them back (stop_output.h). 0 for files.
long pcap_unwritten_frames(const pcap_writer &w);

// Hands what is buffered to the file (for a reader at the other end of a
// pipe). Failure as pcap_write.
bool pcap_flush(pcap_writer &w, std::string &err);

// Flushes and closes (standard output is flushed, not closed). Failure as
// pcap_write; the writer is closed either way.
bool pcap_close(pcap_writer &w, std::string &err);

#endif
