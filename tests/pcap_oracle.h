// libpcap's own filter machine on one frame: what tcpdump keeps of it.
// Apart from the tests that include the kernel's BPF header, whose
// instruction record has libpcap's name.
#ifndef PCAP_ORACLE_H
#define PCAP_ORACLE_H

#include <cstdint>
#include <string>
#include <vector>

// Whether libpcap keeps frame under expr compiled for link type dlt
// (DLT_EN10MB, DLT_RAW); false also when expr does not compile for it.
bool libpcap_keeps(const std::string &expr, int dlt, const std::vector<uint8_t> &frame);

extern const int dlt_ethernet, dlt_raw;

#endif
