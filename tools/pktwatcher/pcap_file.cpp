/*
 * Writes captured frames either to a file through stdio or to standard output through a
 * stop_output stream, choosing between them by whether w.f is stdout. pcap_open sets the writer up
 * and sends the file header, pcap_write adds records, and pcap_close or pcap_discard ends the run.
 * pcap records are built here, while pcapng blocks come from the pcapng_ calls, which write back
 * through pcap_put. Errors travel in errno: calls clear it first, the stream's error is copied
 * into it, and write_error turns it into text.
 */
#include "pcap_file.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if_arp.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace {

const uint32_t PCAP_MAGIC_NS = 0xa1b23c4d;
const size_t PCAP_BUFFER_BYTES = 1 << 20;

struct file_header {
	uint32_t magic;
	uint16_t version_major, version_minor;
	int32_t thiszone;
	uint32_t sigfigs, snaplen, link_type;
};
static_assert(sizeof(file_header) == 24, "pcap file header is 24 bytes");

struct record_header {
	uint32_t ts_sec, ts_nsec, caplen, len;
};
static_assert(sizeof(record_header) == 16, "pcap record header is 16 bytes");

// Shifts give big-endian bytes on any host: 0x0800 becomes 08 00.
void put16(uint8_t *p, uint16_t v)
{
	p[0] = v >> 8;
	p[1] = v;
}

void put32(uint8_t *p, uint32_t v)
{
	put16(p, v >> 16);
	put16(p + 2, v);
}

std::string write_error()
{
	// An errno still 0 after a failure is reported as EIO, so the message never reads as success.
	return std::string("write error: ") + strerror(errno ? errno : EIO);
}

// The LINUX_SLL2 header of a frame, in network byte order. The address is
// the sender's, as packet sockets give it for Ethernet: the source field of
// the frame's own Ethernet header, when the frame has one.
void sll2_header(const pcap_frame &fr, uint8_t h[PCAP_SLL2_HEADER])
{
	memset(h, 0, PCAP_SLL2_HEADER);
	put16(h, fr.protocol);
	put32(h + 4, fr.ifindex);
	put16(h + 8, fr.hatype);
	h[10] = fr.pkttype;
	bool ether = fr.hatype == ARPHRD_ETHER || fr.hatype == ARPHRD_LOOPBACK;
	// The source address is bytes 6 to 11 of the frame, so 12 captured bytes are enough; otherwise
	// the address and its length stay 0 from the memset.
	if (ether && fr.mac_len >= 14 && fr.caplen >= 12) {
		h[11] = 6;
		memcpy(h + 12, fr.data + 6, 6);
	}
}

// "-": the record put together so far goes to the stream as one. False only
// when the stream has failed: one that a stop blocked counts what it is
// given up.
bool end_record(pcap_writer &w)
{
	if (w.f != stdout || w.record.empty())
		return w.f != stdout || !w.stream.error;
	stop_output_add(&w.stream, w.record.data(), w.record.size());
	w.record.clear();
	errno = w.stream.error;
	return !w.stream.error;
}

// Hands everything collected on; failure as end_record.
bool flush_all(pcap_writer &w)
{
	if (w.f != stdout)
		return fflush(w.f) == 0;
	stop_output_flush(&w.stream);
	errno = w.stream.error;
	return !w.stream.error;
}

} // namespace

bool pcap_put(pcap_writer &w, const void *p, size_t n)
{
	// fwrite returns 0 for an empty item, which would look like a failure; empty pieces do occur,
	// such as the cooked header when p.head is 0.
	if (!n)
		return true;
	if (w.f != stdout)
		return fwrite(p, n, 1, w.f) == 1;
	w.record.append(static_cast<const char *>(p), n);
	return true;
}

long pcap_unwritten_frames(const pcap_writer &w)
{
	// Records after the last frame are no frames: 5 unwritten with a trailer of 1 gives 4, and 0
	// unwritten gives 0 rather than -1.
	return std::max(0L, stop_output_unwritten(&w.stream) - w.trailer);
}

bool pcapng_name(const std::string &path)
{
	const std::string ext = ".pcapng";
	return path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
}

uint32_t pcap_link_type(uint16_t hatype, bool several)
{
	if (several)
		return LINKTYPE_LINUX_SLL2;
	switch (hatype) {
	case ARPHRD_ETHER:
	case ARPHRD_LOOPBACK:
		return LINKTYPE_ETHERNET;
	case ARPHRD_NONE:
	case ARPHRD_TUNNEL:
	case ARPHRD_TUNNEL6:
	case ARPHRD_SIT:
	case 519: // ARPHRD_RAWIP
		return LINKTYPE_RAW;
	default:
		return LINKTYPE_LINUX_SLL2;
	}
}

bool pcap_open(pcap_writer &w, const std::string &path, uint32_t snaplen,
	       uint32_t link_type, std::string &err)
{
	w.path = path;
	w.snaplen = snaplen;
	w.link_type = link_type;
	w.created = false;
	if (path == "-") {
		// What stdio holds for stdout comes first.
		if (fflush(stdout) == 0)
			w.f = stdout;
		w.stream = stop_output{};
		w.stream.block = PCAP_BUFFER_BYTES;
		w.record.clear();
		w.trailer = 0;
	} else {
		// O_EXCL shows whether this call made the file; only then is created set, so a failure
		// never removes a file that was there before.
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
		if (fd >= 0)
			w.created = true;
		else if (errno == EEXIST)
			fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
		if (fd >= 0 && !(w.f = fdopen(fd, "wb")))
			close(fd);
		// Frames are written in large blocks (and at each flush).
		if (w.f) {
			w.buffer.resize(PCAP_BUFFER_BYTES);
			setvbuf(w.f, w.buffer.data(), _IOFBF, w.buffer.size());
		}
	}
	file_header h = {PCAP_MAGIC_NS, 2, 4, 0, 0, snaplen, link_type};
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	w.opened_ns = now.tv_sec * 1000000000LL + now.tv_nsec;
	w.interfaces.clear();
	// The pcapng blocks add their own lengths as they are put, so only the pcap header is counted
	// here.
	w.bytes = w.format == capture_format::pcapng ? 0 : sizeof(h);
	if (w.f)
		errno = 0;
	bool header = w.f && (w.format == capture_format::pcapng ? pcapng_section(w)
								 : pcap_put(w, &h, sizeof(h)));
	// Flushing now makes an unwritable destination fail the open instead of a later frame.
	if (header && end_record(w) && flush_all(w))
		return true;
	// The message is built before fclose and unlink, which may change errno.
	err = "cannot write " + path + ": " + strerror(errno ? errno : EIO);
	if (w.f && w.f != stdout)
		fclose(w.f);
	if (w.created)
		unlink(path.c_str());
	w.f = nullptr;
	return false;
}

void pcap_discard(pcap_writer &w)
{
	if (w.f && w.f != stdout)
		fclose(w.f);
	if (w.f && w.created)
		unlink(w.path.c_str());
	w.f = nullptr;
}

// Example: a 1514-byte Ethernet frame with mac_len 14, as LINUX_SLL2 with snaplen 100, loses 14
// bytes and gains 20, so len is 1520, caplen 100, and 80 bytes of body are written.
void pcap_payload_of(const pcap_frame &fr, uint32_t link_type, uint32_t snaplen, pcap_payload &p)
{
	uint32_t have = fr.caplen;

	p.body = fr.data;
	p.len = fr.len;
	p.head = 0;
	// The raw and cooked forms start at the network header; the cooked
	// one puts its own header in front.
	if (link_type != LINKTYPE_ETHERNET) {
		uint32_t skip = std::min<uint32_t>(fr.mac_len, have);
		p.body += skip;
		have -= skip;
		p.len -= std::min<uint32_t>(fr.mac_len, p.len);
	}
	if (link_type == LINKTYPE_LINUX_SLL2) {
		sll2_header(fr, p.sll2);
		p.head = PCAP_SLL2_HEADER;
		p.len += p.head;
	}
	p.caplen = std::min(p.head + have, snaplen);
}

bool pcap_write(pcap_writer &w, const pcap_frame &fr, std::string &err)
{
	errno = 0;
	if (w.format == capture_format::pcapng) {
		if (pcapng_packet(w, fr) && end_record(w))
			return true;
		err = write_error();
		return false;
	}
	pcap_payload p;
	pcap_payload_of(fr, w.link_type, w.snaplen, p);
	record_header r = {uint32_t(fr.ts_ns / 1000000000), uint32_t(fr.ts_ns % 1000000000),
			   p.caplen, p.len};
	// A snaplen below the cooked header's length cuts that header and leaves no body; the
	// comparison keeps caplen - head from wrapping below zero.
	bool ok = pcap_put(w, &r, sizeof(r)) && pcap_put(w, p.sll2, std::min(p.head, p.caplen)) &&
		  (p.caplen <= p.head || pcap_put(w, p.body, p.caplen - p.head)) && end_record(w);
	if (!ok)
		err = write_error();
	w.bytes += sizeof(r) + p.caplen;
	return ok;
}

bool pcap_interface(pcap_writer &w, uint32_t ifindex, uint16_t hatype, std::string &err)
{
	size_t id;
	errno = 0;
	if (w.format != capture_format::pcapng || (pcapng_describe(w, ifindex, hatype, id) && end_record(w)))
		return true;
	err = write_error();
	return false;
}

bool pcap_statistics(pcap_writer &w, uint64_t lost, std::string &err)
{
	struct timespec now;
	if (w.format != capture_format::pcapng || !w.f)
		return true;
	clock_gettime(CLOCK_REALTIME, &now);
	errno = 0;
	// Counted once however many interfaces there are, since all their blocks go out as one record.
	w.trailer++;
	if (pcapng_statistics(w, lost, now.tv_sec * 1000000000LL + now.tv_nsec) && end_record(w))
		return true;
	err = write_error();
	return false;
}

bool pcap_flush(pcap_writer &w, std::string &err)
{
	errno = 0;
	if (flush_all(w))
		return true;
	err = write_error();
	return false;
}

bool pcap_close(pcap_writer &w, std::string &err)
{
	if (!w.f)
		return true;
	bool ok = pcap_flush(w, err);
	if (w.f != stdout) {
		errno = 0;
		// fclose runs even after a failed flush, but the flush's message is kept.
		if (fclose(w.f) != 0 && ok) {
			err = write_error();
			ok = false;
		}
	}
	w.f = nullptr;
	return ok;
}
