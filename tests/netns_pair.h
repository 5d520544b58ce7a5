// A second private network world for the receive-path tests: two network
// namespaces joined by one veth pair whose ends get the interface indices
// asked for, so that a test can have devices with the same index in
// different namespaces. Removed again on destruction.
#ifndef NETNS_PAIR_H
#define NETNS_PAIR_H

#include <string>

#include "netutil.h"

namespace netutil {

struct ns_pair {
	std::string ns_a, ns_b;     // A sends, B receives
	std::string dev_a, dev_b;
	int index_a = 0, index_b = 0;
	mac mac_a{{0x02, 0x70, 0x78, 0, 0x0a, 1}}, mac_b{{0x02, 0x70, 0x78, 0, 0x0b, 1}};

	ns_pair() = default;
	ns_pair(const ns_pair &) = delete;
	ns_pair &operator=(const ns_pair &) = delete;
	// tag (one letter) keeps the names apart from those of world and of
	// other pairs of the same process.
	bool build(const std::string &tag, int ia, int ib, std::string &why);
	~ns_pair();

	// Sends one Ethernet frame out of dev_a, count times.
	bool send_frame(const bytes &frame, int count = 1) const;
};

} // namespace netutil

#endif
