/*
 * Sets up two namespaces and the veth pair between them with netutil's helpers, and sends frames
 * from A's end.
 */
#include "netns_pair.h"

#include <unistd.h>

namespace netutil {

bool ns_pair::build(const std::string &tag, int ia, int ib, std::string &why)
{
	std::string id = std::to_string(getpid());
	ns_a = "pwt" + tag + "a" + id;
	ns_b = "pwt" + tag + "b" + id;
	dev_a = "pw" + tag + "a" + id;
	dev_b = "pw" + tag + "b" + id;
	index_a = ia;
	index_b = ib;
	auto up = [&](const std::string &ns, const std::string &dev) {
		return cmd({"/usr/sbin/ip", "-n", ns, "link", "set", dev, "up"}, &why);
	};
	// Stops at the first failure; the names are already set by then, so the destructor also clears
	// away a half-built pair.
	return fresh_netns(ns_a, why) && fresh_netns(ns_b, why) &&
	       veth_pair(ns_a, dev_a, ia, mac_a, ns_b, dev_b, ib, mac_b, why) &&
	       up(ns_a, dev_a) && up(ns_b, dev_b);
}

ns_pair::~ns_pair()
{
	if (!ns_a.empty())
		del_netns(ns_a);
	if (!ns_b.empty())
		del_netns(ns_b);
}

bool ns_pair::send_frame(const bytes &frame, int count) const
{
	return send_frames(ns_a, index_a, frame, count);
}

} // namespace netutil
