// pktwatcher's capture files (-w): the pcap savefile format with nanosecond
// time stamps, as tcpdump -r and Wireshark read it, written without libpcap
// (whose static library would drag shared-only dependencies into the tool).
// Every function returns its failure as the one line the caller prints.
#ifndef PCAP_FILE_H
#define PCAP_FILE_H

#include <cstdint>
#include <cstdio>
#include <string>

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
};

// The link type that keeps what a device's frames carry: Ethernet for
// Ethernet-like devices (and loopback), raw IP for devices without a
// link-layer header, LINUX_SLL2 for anything else and whenever one file
// holds several interfaces or both directions.
uint32_t pcap_link_type(uint16_t hatype, bool several);

struct pcap_writer {
	FILE *f = nullptr;
	std::string path;       // as given; "-" is standard output
	bool created = false;   // the file did not exist before
	uint32_t snaplen = PCAP_SNAPLEN_DEFAULT;
	uint32_t link_type = LINKTYPE_ETHERNET;
};

// Creates (or truncates) path, "-" meaning standard output, and writes the
// file header. On failure: false, err = "cannot write PATH: REASON", and a
// file this call created is removed again.
bool pcap_open(pcap_writer &w, const std::string &path, uint32_t snaplen,
	       uint32_t link_type, std::string &err);

// Closes a file pcap_open made and removes it when that call created it:
// for a run that fails before its first frame.
void pcap_discard(pcap_writer &w);

// Appends one record: at most snaplen bytes in the file's link type, with
// the frame's full length. On failure: false, err = "write error: REASON".
bool pcap_write(pcap_writer &w, const pcap_frame &frame, std::string &err);

// Hands what is buffered to the file (for a reader at the other end of a
// pipe). Failure as pcap_write.
bool pcap_flush(pcap_writer &w, std::string &err);

// Flushes and closes (standard output is flushed, not closed). Failure as
// pcap_write; the writer is closed either way.
bool pcap_close(pcap_writer &w, std::string &err);

#endif
