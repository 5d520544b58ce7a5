// The blocks of a pcapng file ("PCAP Now Generic"), in the writer's byte
// order, each a multiple of four bytes long: a section header, a
// description of each interface before its first packet, enhanced packet
// blocks with the direction of each packet (and of a sent one, who sent it),
// and statistics at the end.
#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "pcap_file.h"

namespace {

enum : uint32_t {
	BLOCK_SECTION = 0x0a0d0d0a,
	BLOCK_INTERFACE = 1,
	BLOCK_STATISTICS = 5,
	BLOCK_PACKET = 6,
	BYTE_ORDER_MAGIC = 0x1a2b3c4d,
};

enum : uint16_t {
	OPT_END = 0,
	OPT_COMMENT = 1,
	IF_NAME = 2,
	IF_TSRESOL = 9,
	EPB_FLAGS = 2,
	EPB_PROCESSID_THREADID = 8,
	ISB_STARTTIME = 2,
	ISB_ENDTIME = 3,
	ISB_IFRECV = 4,
	ISB_OSDROP = 7,
};

// epb_flags: the direction in bits 0-1, the reception type in bits 2-4.
enum : uint32_t {
	EPB_INBOUND = 1,
	EPB_OUTBOUND = 2,
	EPB_UNICAST = 1 << 2,
	EPB_MULTICAST = 2 << 2,
	EPB_BROADCAST = 3 << 2,
	EPB_PROMISCUOUS = 4 << 2,
};

// Time stamps in nanoseconds (if_tsresol 9).
const uint8_t TSRESOL_NS = 9;

// A block being put together: its body, padded, between the type and the
// two length fields. Bodies other than a packet's bytes (handed over apart)
// and a long comment are a few dozen bytes: they are put together on the
// stack, as one is for each packet, and only a longer one on the heap.
struct block {
	uint8_t small[128];
	std::vector<uint8_t> large; // the body, once small cannot hold it
	size_t size = 0;

	const uint8_t *bytes() const { return large.empty() ? small : large.data(); }
	void raw(const void *p, size_t n)
	{
		const uint8_t *b = static_cast<const uint8_t *>(p);
		if (large.empty() && n <= sizeof(small) - size) {
			memcpy(small + size, b, n);
		} else {
			if (large.empty())
				large.assign(small, small + size);
			large.insert(large.end(), b, b + n);
		}
		size += n;
	}
	void u16(uint16_t v) { raw(&v, 2); }
	void u32(uint32_t v) { raw(&v, 4); }
	void u64(uint64_t v) { raw(&v, 8); }
	void pad()
	{
		static const uint8_t zeros[4] = {};
		raw(zeros, ((size + 3) & ~size_t(3)) - size);
	}
	void option(uint16_t code, const void *p, uint16_t n)
	{
		u16(code);
		u16(n);
		raw(p, n);
		pad();
	}
	void option64(uint16_t code, uint64_t v) { option(code, &v, 8); }
	// Options end with opt_endofopt.
	void end() { u32(0); }
};

bool put(pcap_writer &w, uint32_t type, const block &b, const uint8_t *tail = nullptr,
	 size_t tail_len = 0, const block *after = nullptr)
{
	size_t padded = (tail_len + 3) & ~size_t(3);
	uint32_t total = 12 + b.size + padded + (after ? after->size : 0);
	static const uint8_t zeros[4] = {};
	w.bytes += total;
	return pcap_put(w, &type, 4) && pcap_put(w, &total, 4) && pcap_put(w, b.bytes(), b.size) &&
	       pcap_put(w, tail, tail_len) && pcap_put(w, zeros, padded - tail_len) &&
	       (!after || pcap_put(w, after->bytes(), after->size)) && pcap_put(w, &total, 4);
}

void timestamp(block &b, long long ns)
{
	uint64_t t = ns;
	b.u32(t >> 32);
	b.u32(uint32_t(t));
}

uint32_t flags_of(uint8_t pkttype)
{
	switch (pkttype) {
	case 4: // PACKET_OUTGOING
		return EPB_OUTBOUND;
	case 1: // PACKET_BROADCAST
		return EPB_INBOUND | EPB_BROADCAST;
	case 2: // PACKET_MULTICAST
		return EPB_INBOUND | EPB_MULTICAST;
	case 3: // PACKET_OTHERHOST
		return EPB_INBOUND | EPB_PROMISCUOUS;
	default:
		return EPB_INBOUND | EPB_UNICAST;
	}
}

} // namespace

bool pcapng_section(pcap_writer &w)
{
	block b;
	b.u32(BYTE_ORDER_MAGIC);
	b.u16(1);
	b.u16(0);
	b.u64(~0ull); // section length not known in advance
	return put(w, BLOCK_SECTION, b);
}

bool pcapng_describe(pcap_writer &w, uint32_t ifindex, uint16_t hatype, size_t &id)
{
	for (id = 0; id < w.interfaces.size(); id++)
		if (w.interfaces[id].ifindex == ifindex)
			return true;
	// The name the device has now; a device gone already keeps its index.
	// Index 0 holds the dropped buffers that had no device.
	char name[IF_NAMESIZE] = "-";
	if (ifindex && !if_indextoname(ifindex, name))
		snprintf(name, sizeof(name), "%u", ifindex);
	uint32_t link_type = w.cooked ? LINKTYPE_LINUX_SLL2 : pcap_link_type(hatype, false);
	block b;
	b.u16(uint16_t(link_type));
	b.u16(0);
	b.u32(w.snaplen);
	b.option(IF_NAME, name, strlen(name));
	b.option(IF_TSRESOL, &TSRESOL_NS, 1);
	b.end();
	if (!put(w, BLOCK_INTERFACE, b))
		return false;
	w.interfaces.push_back({ifindex, link_type, 0});
	return true;
}

bool pcapng_packet(pcap_writer &w, const pcap_frame &fr)
{
	size_t id;
	if (!pcapng_describe(w, fr.ifindex, fr.hatype, id))
		return false;
	pcap_payload p;
	pcap_payload_of(fr, w.interfaces[id].link_type, w.snaplen, p);
	block b;
	b.u32(id);
	timestamp(b, fr.ts_ns);
	b.u32(p.caplen);
	b.u32(p.len);
	if (p.head)
		b.raw(p.sll2, std::min(p.head, p.caplen));
	uint32_t body_len = p.caplen > p.head ? p.caplen - p.head : 0;
	// The cooked header is whole words long: the body's padding is the
	// record's.
	block opts;
	uint32_t flags = flags_of(fr.pkttype);
	opts.option(EPB_FLAGS, &flags, 4);
	if (fr.pid) {
		uint32_t ids[2] = {fr.pid, fr.tid};
		opts.option(EPB_PROCESSID_THREADID, ids, 8);
	}
	// An option's length is 16 bits.
	if (fr.comment && *fr.comment)
		opts.option(OPT_COMMENT, fr.comment, std::min<size_t>(strlen(fr.comment), 0xfff0));
	opts.end();
	if (!put(w, BLOCK_PACKET, b, p.body, body_len, &opts))
		return false;
	w.interfaces[id].received++;
	return true;
}

bool pcapng_statistics(pcap_writer &w, uint64_t lost, long long now_ns)
{
	for (size_t id = 0; id < w.interfaces.size(); id++) {
		block b;
		b.u32(id);
		timestamp(b, now_ns);
		uint64_t start = w.opened_ns, end = now_ns;
		// isb_starttime and isb_endtime: two 32-bit halves, high first.
		uint32_t st[2] = {uint32_t(start >> 32), uint32_t(start)};
		uint32_t et[2] = {uint32_t(end >> 32), uint32_t(end)};
		b.option(ISB_STARTTIME, st, 8);
		b.option(ISB_ENDTIME, et, 8);
		b.option64(ISB_IFRECV, w.interfaces[id].received);
		b.option64(ISB_OSDROP, id == 0 ? lost : 0);
		b.end();
		if (!put(w, BLOCK_STATISTICS, b))
			return false;
	}
	return true;
}
