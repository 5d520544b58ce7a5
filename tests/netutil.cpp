/*
 * Creates network namespaces and devices through the ip command and netlink, sends frames through
 * packet, UDP and tun descriptors, and assembles those frames byte by byte. A socket belongs to
 * the namespace its thread is in when it is created, so the senders enter a namespace with
 * in_netns and open the socket there. world::build must succeed before the send and wait methods
 * are used; the destructor undoes whatever part of the build was done. The builders nest from the
 * inside out, as in ether(..., ipv4(..., udp(...))). trace_instance stands apart and works on a
 * tracefs directory.
 */
#include "netutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "testutil.h"

namespace netutil {

static const char IP[] = "/usr/sbin/ip";

bool cmd(const std::vector<std::string> &argv, std::string *why)
{
	testutil::run_opts o;
	o.timeout_ms = 20000;
	testutil::run_result r = testutil::run(argv, o);
	if (r.status == 0)
		return true;
	if (why) {
		for (const auto &a : argv)
			*why += a + " ";
		*why += "-> status " + std::to_string(r.status) + ": " + r.err + r.out;
	}
	return false;
}

in_netns::in_netns(const std::string &name)
{
	// setns changes the namespace of the calling thread alone, hence thread-self rather than self.
	// The old namespace is opened first because it is the way back; if either open fails, the
	// thread stays where it was and ok stays false.
	saved = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
	int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
	if (saved >= 0 && fd >= 0)
		ok = setns(fd, CLONE_NEWNET) == 0;
	if (fd >= 0)
		close(fd);
}

in_netns::~in_netns()
{
	if (saved >= 0) {
		if (ok)
			setns(saved, CLONE_NEWNET);
		close(saved);
	}
}

pin_cpu::pin_cpu()
{
	// The full mask is saved before it is narrowed to one CPU; ok stays false when nothing was
	// changed, and the destructor then leaves the affinity alone.
	if (sched_getaffinity(0, sizeof(saved), &saved) != 0)
		return;
	int cpu = sched_getcpu();
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(cpu, &one);
	ok = cpu >= 0 && sched_setaffinity(0, sizeof(one), &one) == 0;
}

pin_cpu::~pin_cpu()
{
	if (ok)
		sched_setaffinity(0, sizeof(saved), &saved);
}

// Moves a device of the calling thread's namespace into the namespace ns,
// giving it the index new_index there.
static bool move_with_index(int index, const std::string &ns, int new_index,
			    std::string &why)
{
	int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
	int sk = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	bool ok = false;
	struct {
		struct nlmsghdr nh;
		struct ifinfomsg ifi;
		char attrs[64];
	} req;
	memset(&req, 0, sizeof(req));
	req.nh.nlmsg_type = RTM_NEWLINK;
	req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(req.ifi));
	req.ifi.ifi_family = AF_UNSPEC;
	req.ifi.ifi_index = index;
	// Appends one attribute at the aligned end of the message and grows nlmsg_len over it. The two
	// calls below take the length from 32 to 40 to 48 bytes, so they use 16 of the 64 bytes of
	// attrs.
	auto put = [&](unsigned short type, int32_t value) {
		struct rtattr *a = (struct rtattr *)((char *)&req + NLMSG_ALIGN(req.nh.nlmsg_len));
		a->rta_type = type;
		a->rta_len = RTA_LENGTH(sizeof(value));
		memcpy(RTA_DATA(a), &value, sizeof(value));
		req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_ALIGN(a->rta_len);
	};
	if (nsfd >= 0 && sk >= 0) {
		put(IFLA_NET_NS_FD, nsfd);
		put(IFLA_NEW_IFINDEX, new_index);
		char buf[4096];
		if (send(sk, &req, req.nh.nlmsg_len, 0) < 0) {
			why = std::string("netlink send: ") + strerror(errno);
		} else {
			// NLM_F_ACK makes the kernel answer success too, as an NLMSG_ERROR message with error
			// 0; a failure carries a negative errno, hence strerror(-e). After 5 seconds without
			// an answer the move counts as failed.
			struct pollfd p = {sk, POLLIN, 0};
			ssize_t n = poll(&p, 1, 5000) == 1 ? recv(sk, buf, sizeof(buf), 0) : -1;
			struct nlmsghdr *h = (struct nlmsghdr *)buf;
			if (n >= (ssize_t)NLMSG_LENGTH(sizeof(struct nlmsgerr)) &&
			    h->nlmsg_type == NLMSG_ERROR) {
				int e = ((struct nlmsgerr *)NLMSG_DATA(h))->error;
				ok = e == 0;
				if (!ok)
					why = std::string("moving the tun device: ") + strerror(-e);
			} else {
				why = "no netlink answer";
			}
		}
	} else {
		why = std::string("netlink/netns: ") + strerror(errno);
	}
	if (sk >= 0)
		close(sk);
	if (nsfd >= 0)
		close(nsfd);
	return ok;
}

std::string mac_text(const mac &m)
{
	char s[18];
	snprintf(s, sizeof(s), "%02x:%02x:%02x:%02x:%02x:%02x", m.b[0], m.b[1],
		 m.b[2], m.b[3], m.b[4], m.b[5]);
	return s;
}

// A new namespace takes the IPv4 settings of the machine's first one, which
// differ from host to host (forwarding is on wherever containers run): each
// one the tests rely on is set here, for the devices made later (default),
// those there already (lo) and the namespace as a whole (all).
static std::vector<std::string> namespace_settings()
{
	std::vector<std::string> s = {
		// No IPv6: the kernel would send router solicitations and MLD
		// reports on its own.
		"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1",
		"net.ipv6.conf.all.forwarding=0", "net.ipv6.conf.default.forwarding=0",
		// No forwarding: a datagram for another address is dropped, not
		// sent on (nor its next hop asked for with ARP).
		"net.ipv4.ip_forward=0",
		// Echo requests are answered.
		"net.ipv4.icmp_echo_ignore_all=0"};
	for (const char *dev : {"all", "default", "lo"})
		for (const char *setting :
		     {"forwarding=0", "rp_filter=0", "accept_local=0", "proxy_arp=0", "arp_ignore=0",
		      "arp_announce=0", "arp_filter=0", "arp_accept=0", "send_redirects=0",
		      "accept_redirects=0", "accept_source_route=0"})
			s.push_back(std::string("net.ipv4.conf.") + dev + "." + setting);
	return s;
}

bool fresh_netns(const std::string &ns, std::string &why)
{
	// The removal fails when no such namespace exists, which is fine, so its result is ignored; if
	// an old one survives, the add below fails and says why.
	del_netns(ns);
	std::vector<std::string> argv = {IP, "netns", "exec", ns, "sysctl", "-q", "-w"};
	for (const auto &s : namespace_settings())
		argv.push_back(s);
	// The add has to come first: the sysctl command runs inside the new namespace, so that the
	// values are written there and not on the host.
	return cmd({IP, "netns", "add", ns}, &why) && cmd(argv, &why);
}

void del_netns(const std::string &ns)
{
	cmd({IP, "netns", "del", ns});
}

bool veth_pair(const std::string &ns_a, const std::string &a, int ia, const mac &ma,
	       const std::string &ns_b, const std::string &b, int ib, const mac &mb,
	       std::string &why)
{
	return cmd({IP, "link", "add", "name", a, "index", std::to_string(ia), "address",
		    mac_text(ma), "netns", ns_a, "type", "veth", "peer", "name", b, "index",
		    std::to_string(ib), "address", mac_text(mb), "netns", ns_b}, &why);
}

bool send_frames(const std::string &ns, int ifindex, const bytes &frame, int count)
{
	int sk;
	{
		in_netns guard(ns);
		if (!guard.ok)
			return false;
		// The socket stays in ns after the guard has put the thread back. Protocol 0 means it
		// receives nothing, which suits a sender.
		sk = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
	}
	if (sk < 0)
		return false;
	struct sockaddr_ll to;
	memset(&to, 0, sizeof(to));
	to.sll_family = AF_PACKET;
	to.sll_ifindex = ifindex;
	to.sll_halen = 6;
	memcpy(to.sll_addr, frame.data(), 6);
	bool ok = true;
	for (int i = 0; i < count && ok; i++)
		ok = sendto(sk, frame.data(), frame.size(), 0, (struct sockaddr *)&to,
			    sizeof(to)) == (ssize_t)frame.size();
	close(sk);
	return ok;
}

long long ip_in_receives(const std::string &ns)
{
	in_netns guard(ns);
	if (!guard.ok)
		return -1;
	std::ifstream in("/proc/thread-self/net/snmp");
	std::string names, values;
	// The file pairs a line of names with a line of values under the same prefix. Both are read
	// word by word in step, so the value at the position of InReceives is its count; the prefix
	// "Ip:" stands in both and keeps them aligned.
	while (std::getline(in, names) && std::getline(in, values)) {
		if (names.rfind("Ip: ", 0) != 0)
			continue;
		std::istringstream n(names), v(values);
		std::string name, value;
		while (n >> name && v >> value)
			if (name == "InReceives")
				return std::stoll(value);
	}
	return -1;
}

bool world::build(bool with_tun, std::string &why)
{
	int pid = getpid();
	std::string id = std::to_string(pid);
	// Eight indices per process id, far above what namespaces hand out by
	// themselves.
	int base = 100000 + (pid % 500000) * 8;

	ns_a = "pwtA" + id;
	ns_b = "pwtB" + id;
	veth_a = "pwa" + id;
	veth_b = "pwb" + id;
	other_a = "pwoa" + id;
	other_b = "pwob" + id;
	// With process id 1234 base is 109872, so index_b is 109873 and the tun device, at base + 4,
	// gets 109876.
	index_a = base;
	index_b = base + 1;
	index_other_a = base + 2;
	index_other_b = base + 3;
	mac_a = {{0x02, 0x70, 0x77, 0, 0x0a, 1}};
	mac_b = {{0x02, 0x70, 0x77, 0, 0x0b, 1}};
	mac_other_a = {{0x02, 0x70, 0x77, 0, 0x0a, 2}};
	mac_other_b = {{0x02, 0x70, 0x77, 0, 0x0b, 2}};

	auto pair = [&](const std::string &a, int ia, const mac &ma,
			const std::string &b, int ib, const mac &mb) {
		return veth_pair(ns_a, a, ia, ma, ns_b, b, ib, mb, why);
	};
	auto in = [&](const std::string &ns, std::vector<std::string> args) {
		args.insert(args.begin(), {IP, "-n", ns});
		return cmd(args, &why);
	};

	if (!fresh_netns(ns_a, why) || !fresh_netns(ns_b, why) ||
	    !pair(veth_a, index_a, mac_a, veth_b, index_b, mac_b) ||
	    !pair(other_a, index_other_a, mac_other_a, other_b, index_other_b, mac_other_b) ||
	    !in(ns_a, {"addr", "add", std::string(addr_a) + "/24", "dev", veth_a}) ||
	    !in(ns_b, {"addr", "add", std::string(addr_b) + "/24", "dev", veth_b}) ||
	    // Room for large datagrams in one buffer, which the sender then
	    // scatters over pages.
	    !in(ns_a, {"link", "set", veth_a, "mtu", "65000", "up"}) ||
	    !in(ns_b, {"link", "set", veth_b, "mtu", "65000", "up"}) ||
	    !in(ns_b, {"link", "set", "lo", "up"}) ||
	    !in(ns_a, {"link", "set", other_a, "up"}) || !in(ns_b, {"link", "set", other_b, "up"}) ||
	    // A fixed neighbour: datagrams leave at once, with no ARP before.
	    !in(ns_a, {"neigh", "replace", addr_b, "lladdr", mac_text(mac_b), "dev", veth_a,
		       "nud", "permanent"}))
		return false;

	if (with_tun) {
		tun = "pwtun" + id;
		index_tun = base + 4;
		// A tun device cannot be given its index when it is made, so
		// it is made in A and moved into B under the index chosen.
		in_netns guard(ns_a);
		if (!guard.ok) {
			why = "cannot enter " + ns_a;
			return false;
		}
		// Kept open in tun_fd for the life of the world, since closing it would remove the device;
		// on a later error the destructor closes it.
		tun_fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
		if (tun_fd < 0) {
			why = std::string("/dev/net/tun: ") + strerror(errno);
			return false;
		}
		struct ifreq ifr;
		memset(&ifr, 0, sizeof(ifr));
		ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
		snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", tun.c_str());
		if (ioctl(tun_fd, TUNSETIFF, &ifr) != 0) {
			why = std::string("TUNSETIFF: ") + strerror(errno);
			return false;
		}
		// The index query works through any socket of the namespace the device is in, so it runs
		// before the move. The answer replaces ifr_flags in the same union while the name stays.
		int sk = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		int got = ioctl(sk, SIOCGIFINDEX, &ifr);
		close(sk);
		if (got != 0) {
			why = std::string("SIOCGIFINDEX: ") + strerror(errno);
			return false;
		}
		// The open tun_fd stays attached to the device across the move, so later writes arrive in
		// B whatever namespace the thread is in.
		if (!move_with_index(ifr.ifr_ifindex, ns_b, index_tun, why))
			return false;
	}
	if (with_tun && !in(ns_b, {"link", "set", tun, "mtu", "65000", "up"}))
		return false;
	return true;
}

world::~world()
{
	// A tun device without its file goes away with it.
	if (tun_fd >= 0)
		close(tun_fd);
	if (!ns_a.empty())
		del_netns(ns_a);
	if (!ns_b.empty())
		del_netns(ns_b);
}

bool world::send_frame(const std::string &dev_a, const bytes &frame, int count) const
{
	return send_frames(ns_a, dev_a == veth_a ? index_a : index_other_a, frame, count);
}

bool world::wait_received_in_b(int timeout_ms) const
{
	int sk;
	{
		in_netns guard(ns_b);
		if (!guard.ok)
			return false;
		sk = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
	}
	if (sk < 0)
		return false;
	struct sockaddr_ll at;
	memset(&at, 0, sizeof(at));
	at.sll_family = AF_PACKET;
	at.sll_protocol = htons(ETH_P_ALL);
	at.sll_ifindex = index_other_b;
	// The local experimental EtherType: no stack takes the frame.
	const std::string text = "received-in-b " + std::to_string(getpid());
	// The process id tells this marker from that of another run; for 1234 it is 14 bytes of header
	// and 18 of text, 32 in all.
	const bytes marker = ether(mac_other_b, mac_other_a, 0x88b5, bytes(text.begin(), text.end()));
	// The receiver is bound before the marker leaves, or the marker could pass unseen.
	bool seen = bind(sk, (struct sockaddr *)&at, sizeof(at)) == 0 &&
		    send_frames(ns_a, index_other_a, marker, 1);
	if (seen) {
		seen = false;
		auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
		uint8_t buf[2048];
		// Waiting in slices of 50 ms keeps the deadline checked even when no frame arrives. Other
		// frames are skipped, because only a byte-for-byte match of the full length counts.
		while (!seen && std::chrono::steady_clock::now() < deadline) {
			struct pollfd p = {sk, POLLIN, 0};
			if (poll(&p, 1, 50) != 1)
				continue;
			ssize_t n = recv(sk, buf, sizeof(buf), 0);
			seen = n == (ssize_t)marker.size() && std::equal(marker.begin(), marker.end(), buf);
		}
	}
	close(sk);
	return seen;
}

bool world::send_udp(uint16_t sport, uint16_t dport, const bytes &payload) const
{
	in_netns guard(ns_a);
	if (!guard.ok)
		return false;
	int sk = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (sk < 0)
		return false;
	int one = 1;
	setsockopt(sk, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	struct sockaddr_in from = {}, to = {};
	from.sin_family = to.sin_family = AF_INET;
	from.sin_port = htons(sport);
	to.sin_port = htons(dport);
	inet_pton(AF_INET, addr_a, &from.sin_addr);
	inet_pton(AF_INET, addr_b, &to.sin_addr);
	// Binding fixes the source address and port, which the kernel would otherwise choose. True
	// means the whole payload was handed to the stack, not that B received it.
	bool ok = bind(sk, (struct sockaddr *)&from, sizeof(from)) == 0 &&
		  sendto(sk, payload.data(), payload.size(), 0, (struct sockaddr *)&to,
			 sizeof(to)) == (ssize_t)payload.size();
	close(sk);
	return ok;
}

bool world::write_tun(const bytes &ip_packet, uint16_t hdr_len) const
{
	// struct virtio_net_hdr (its header is not valid C++): no offloads,
	// only the header length.
	struct {
		uint8_t flags, gso_type;
		uint16_t hdr_len, gso_size, csum_start, csum_offset;
	} vh = {0, 0, hdr_len, 0, 0, 0};
	static_assert(sizeof(vh) == 10, "virtio_net_hdr is 10 bytes");
	// A tun write is one packet, so header and packet are joined in one buffer and written with
	// one call.
	bytes buf((uint8_t *)&vh, (uint8_t *)&vh + sizeof(vh));
	buf.insert(buf.end(), ip_packet.begin(), ip_packet.end());
	return write(tun_fd, buf.data(), buf.size()) == (ssize_t)buf.size();
}

static void put16(bytes &b, size_t at, uint16_t host)
{
	b[at] = host >> 8;
	b[at + 1] = host & 0xff;
}

static uint16_t checksum(const uint8_t *p, size_t n)
{
	uint32_t sum = 0;
	for (size_t i = 0; i + 1 < n; i += 2)
		sum += (p[i] << 8) | p[i + 1];
	if (n & 1)
		sum += p[n - 1] << 8;
	// Folding can carry again, hence the loop: 0x1ffff becomes 0x10000 and then 1, and the result
	// is 0xfffe.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return ~sum & 0xffff;
}

static void put_addr(bytes &b, size_t at, const std::string &text)
{
	struct in_addr a;
	inet_pton(AF_INET, text.c_str(), &a);
	memcpy(&b[at], &a, 4);
}

bytes ipv4(const std::string &src, const std::string &dst, const bytes &payload,
	   const ipv4_opts &o)
{
	size_t hlen = 20 + o.options.size();
	bytes b(hlen, 0);
	// The low nibble counts 4-byte words: 4 bytes of options give hlen 24 and 0x46. More than 40
	// bytes of options would not fit the nibble.
	b[0] = 0x40 | (hlen / 4);
	put16(b, 2, hlen + payload.size());
	put16(b, 4, o.id);
	put16(b, 6, o.frag);
	b[8] = 64;
	b[9] = o.proto;
	put_addr(b, 12, src);
	put_addr(b, 16, dst);
	std::copy(o.options.begin(), o.options.end(), b.begin() + 20);
	// Computed last over the header, while its own field is still zero; the payload is added
	// afterwards, as the IPv4 checksum does not cover it.
	put16(b, 10, checksum(b.data(), hlen));
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

bytes udp(uint16_t sport, uint16_t dport, const bytes &payload)
{
	bytes b(8, 0);
	put16(b, 0, sport);
	put16(b, 2, dport);
	// The length covers the header too, so 7000 bytes of payload give 7008. The checksum stays 0,
	// which in IPv4 means that none was computed.
	put16(b, 4, 8 + payload.size());
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

bytes tcp_syn(uint16_t sport, uint16_t dport)
{
	bytes b(20, 0);
	put16(b, 0, sport);
	put16(b, 2, dport);
	b[7] = 1;          // sequence number
	b[12] = 5 << 4;    // header length in words
	b[13] = 0x02;      // SYN
	put16(b, 14, 65535);
	return b;
}

bytes icmp_echo(uint16_t id, uint16_t seq)
{
	bytes b(16, 'i');
	b[0] = 8;
	b[1] = 0;
	// The field was filled with 'i' and has to be zero while the checksum over the whole message
	// is taken.
	put16(b, 2, 0);
	put16(b, 4, id);
	put16(b, 6, seq);
	put16(b, 2, checksum(b.data(), b.size()));
	return b;
}

bytes ipv6_udp(uint16_t sport, uint16_t dport)
{
	bytes u = udp(sport, dport);
	bytes b(40, 0);
	b[0] = 0x60;
	put16(b, 4, u.size());
	b[6] = 17;
	b[7] = 64;
	struct in6_addr s, d;
	inet_pton(AF_INET6, "fd00:77::1", &s);
	inet_pton(AF_INET6, "fd00:77::2", &d);
	memcpy(&b[8], &s, 16);
	memcpy(&b[24], &d, 16);
	b.insert(b.end(), u.begin(), u.end());
	return b;
}

bytes arp_request(const mac &sender, const std::string &sender_ip,
		  const std::string &target_ip)
{
	bytes b(28, 0);
	put16(b, 0, 1);      // Ethernet
	put16(b, 2, 0x0800); // IPv4
	b[4] = 6;
	b[5] = 4;
	put16(b, 6, 1);      // request
	memcpy(&b[8], sender.b, 6);
	put_addr(b, 14, sender_ip);
	// Bytes 18 to 23, the target's hardware address, stay zero: that is what the request asks for.
	put_addr(b, 24, target_ip);
	return b;
}

bytes ether(const mac &dst, const mac &src, uint16_t type, const bytes &payload)
{
	bytes b(14, 0);
	memcpy(&b[0], dst.b, 6);
	memcpy(&b[6], src.b, 6);
	put16(b, 12, type);
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

static bool write_text(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
	close(fd);
	return ok;
}

static const char PRINTK_EVENT[] = "/events/bpf_trace/bpf_trace_printk/enable";

trace_instance::trace_instance()
{
	std::string top = testutil::tracing_dir();
	if (top.empty())
		return;
	std::string d = top + "/instances/pwt" + std::to_string(getpid());
	rmdir(d.c_str()); // left over by a killed run with the same id
	// Making a directory under instances makes the kernel set up a trace instance with its control
	// files, so they can be written next.
	if (mkdir(d.c_str(), 0700) != 0)
		return;
	// Room for a while of other probes' lines on every CPU, so that the
	// test's own are still there when it reads them.
	if (!write_text(d + "/buffer_size_kb", "4096") || !write_text(d + PRINTK_EVENT, "1")) {
		rmdir(d.c_str());
		return;
	}
	// Set last: a non-empty dir tells the other methods that the instance is ready.
	dir = d;
}

trace_instance::~trace_instance()
{
	if (dir.empty())
		return;
	// The event is switched off before the instance is removed; rmdir works although the directory
	// shows files, since tracefs drops them itself.
	write_text(dir + PRINTK_EVENT, "0");
	rmdir(dir.c_str());
}

bool trace_instance::mark(const std::string &text) const
{
	return !dir.empty() && write_text(dir + "/trace_marker", text + "\n");
}

bool trace_instance::scan(const std::function<bool(const std::string &)> &match,
			  int timeout_ms) const
{
	if (dir.empty())
		return false;
	// Reading trace_pipe consumes the lines, so a second scan starts behind those the first one
	// read.
	return testutil::trace_pipe_find_in(dir + "/trace_pipe", match, timeout_ms);
}

} // namespace netutil
