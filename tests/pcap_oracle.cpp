/*
 * Compiles the filter on a dead handle, which carries just a link type and a snapshot length, then
 * runs it in user space over the one frame.
 */
#include "pcap_oracle.h"

#include <pcap/pcap.h>

const int dlt_ethernet = DLT_EN10MB, dlt_raw = DLT_RAW;

bool libpcap_keeps(const std::string &expr, int dlt, const std::vector<uint8_t> &frame)
{
	pcap_t *p = pcap_open_dead(dlt, 262144);
	struct bpf_program prog;
	bool keep = false;

	if (pcap_compile(p, &prog, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0) {
		struct pcap_pkthdr h = {};
		h.caplen = h.len = frame.size();
		keep = pcap_offline_filter(&prog, &h, frame.data()) != 0;
		pcap_freecode(&prog);
	}
	pcap_close(p);
	return keep;
}
