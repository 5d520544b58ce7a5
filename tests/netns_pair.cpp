#include "netns_pair.h"

#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace netutil {

static const char IP[] = "/usr/sbin/ip";

static std::string mac_text(const mac &m)
{
	char s[18];
	snprintf(s, sizeof(s), "%02x:%02x:%02x:%02x:%02x:%02x", m.b[0], m.b[1],
		 m.b[2], m.b[3], m.b[4], m.b[5]);
	return s;
}

bool ns_pair::build(const std::string &tag, int ia, int ib, std::string &why)
{
	std::string id = std::to_string(getpid());
	ns_a = "pwt" + tag + "a" + id;
	ns_b = "pwt" + tag + "b" + id;
	dev_a = "pw" + tag + "a" + id;
	dev_b = "pw" + tag + "b" + id;
	index_a = ia;
	index_b = ib;
	// Left over by an earlier run that was killed with the same id.
	cmd({IP, "netns", "del", ns_a});
	cmd({IP, "netns", "del", ns_b});
	auto in = [&](const std::string &ns, std::vector<std::string> args) {
		args.insert(args.begin(), {IP, "-n", ns});
		return cmd(args, &why);
	};
	// No IPv6, so that the kernel sends nothing of its own on the pair.
	auto no_ipv6 = [&](const std::string &ns) {
		return cmd({IP, "netns", "exec", ns, "sysctl", "-q", "-w",
			    "net.ipv6.conf.all.disable_ipv6=1",
			    "net.ipv6.conf.default.disable_ipv6=1"}, &why);
	};
	return cmd({IP, "netns", "add", ns_a}, &why) && cmd({IP, "netns", "add", ns_b}, &why) &&
	       no_ipv6(ns_a) && no_ipv6(ns_b) &&
	       cmd({IP, "link", "add", "name", dev_a, "index", std::to_string(ia), "address",
		    mac_text(mac_a), "netns", ns_a, "type", "veth", "peer", "name", dev_b, "index",
		    std::to_string(ib), "address", mac_text(mac_b), "netns", ns_b}, &why) &&
	       in(ns_a, {"link", "set", dev_a, "up"}) && in(ns_b, {"link", "set", dev_b, "up"});
}

ns_pair::~ns_pair()
{
	if (!ns_a.empty())
		cmd({IP, "netns", "del", ns_a});
	if (!ns_b.empty())
		cmd({IP, "netns", "del", ns_b});
}

bool ns_pair::send_frame(const bytes &frame, int count) const
{
	int sk;
	{
		in_netns guard(ns_a);
		if (!guard.ok)
			return false;
		sk = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
	}
	if (sk < 0)
		return false;
	struct sockaddr_ll to;
	memset(&to, 0, sizeof(to));
	to.sll_family = AF_PACKET;
	to.sll_ifindex = index_a;
	to.sll_halen = 6;
	memcpy(to.sll_addr, frame.data(), 6);
	bool ok = true;
	for (int i = 0; i < count && ok; i++)
		ok = sendto(sk, frame.data(), frame.size(), 0, (struct sockaddr *)&to,
			    sizeof(to)) == (ssize_t)frame.size();
	close(sk);
	return ok;
}

} // namespace netutil
