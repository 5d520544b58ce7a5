// Reading capture files back in the tests with the readers users have:
// libpcap (pcap_open_offline, nanosecond precision), tcpdump -r and, for
// pcapng, Wireshark's tshark and capinfos.
#ifndef PCAP_READ_H
#define PCAP_READ_H

#include <cstdint>
#include <string>
#include <vector>

namespace pcapread {

struct record {
	long long ts_ns;
	uint32_t caplen, len;
	std::vector<uint8_t> data;
};

struct file {
	int link_type = -1;
	int snaplen = -1;
	std::vector<record> records;
};

// Reads every record of path with libpcap; false with libpcap's reason.
bool read(const std::string &path, file &out, std::string &why);

// tcpdump -nn -r path [extra...]: its exit status and its lines.
int tcpdump_lines(const std::string &path, const std::vector<std::string> &extra,
		  std::vector<std::string> &lines, std::string &err);

// tshark -r path -T fields with one -e per field: its exit status and, per
// packet, the fields' values (tab-separated in tshark's output).
int tshark_fields(const std::string &path, const std::vector<std::string> &fields,
		  std::vector<std::vector<std::string>> &rows, std::string &err);

// One packet of a pcapng file as tshark reads it (tshark -T json -x): the
// name of its interface, Wireshark's number of its encapsulation (1
// Ethernet, 7 raw IP), its direction flag and its bytes.
struct tshark_frame {
	std::string interface_name, encap_type, direction;
	std::vector<uint8_t> data;
};
int tshark_frames(const std::string &path, std::vector<tshark_frame> &frames, std::string &err);

// The blocks of a pcapng file as tshark's dissector of the file format
// reads them (the statistics' counters, which the packet view does not
// show): per field, its values in the order of the blocks.
int tshark_blocks(const std::string &path, const std::vector<std::string> &fields,
		  std::vector<std::vector<std::string>> &values, std::string &err);

// capinfos path: its exit status and its output.
int capinfos(const std::string &path, std::string &out);

} // namespace pcapread

#endif
