// A private network world for kernel tests of pktwatcher: two network
// namespaces joined by two veth pairs, optionally a tun device, every device
// with an interface index derived from the test's process id so that no other
// namespace on the machine (nor another test run) has a device with the same
// index. Everything is removed again when the world is destroyed. Also: frame
// builders for crafted Ethernet/IP frames, a raw-frame sender, and a reader
// of the kernel trace pipe.
#ifndef NETUTIL_H
#define NETUTIL_H

#include <sched.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"

namespace netutil {

using bytes = std::vector<uint8_t>;

// Runs a command (full path first) and returns true when it exits with 0;
// appends what it printed on failure to why.
bool cmd(const std::vector<std::string> &argv, std::string *why = nullptr);

// Puts the calling thread into a named network namespace for the guard's
// lifetime; sockets and tun devices made meanwhile belong to that namespace.
struct in_netns {
	int saved = -1;
	bool ok = false;
	explicit in_netns(const std::string &name);
	~in_netns();
	in_netns(const in_netns &) = delete;
	in_netns &operator=(const in_netns &) = delete;
};

// Keeps the calling thread on the CPU it runs on for the guard's lifetime:
// frames sent from one CPU are received and reported by that CPU in order.
struct pin_cpu {
	cpu_set_t saved;
	bool ok = false;
	pin_cpu();
	~pin_cpu();
};

struct mac {
	uint8_t b[6];
};

// "02:70:77:00:0a:01", as ip(8) takes it.
std::string mac_text(const mac &m);

// Makes the namespace ns afresh (one left over by an earlier run that was
// killed with the same name is removed first), with the same settings
// whatever the host's are: no IPv6 (the kernel would send router
// solicitations and MLD reports on its own), no forwarding, no reverse-path
// filter, the kernel's plain ARP behaviour. The tests want to know every
// frame that arrives.
bool fresh_netns(const std::string &ns, std::string &why);
// Removes the namespace ns and the devices in it.
void del_netns(const std::string &ns);
// Joins namespace ns_a to ns_b with a veth pair whose ends get the names,
// indices and addresses given.
bool veth_pair(const std::string &ns_a, const std::string &a, int ia, const mac &ma,
	       const std::string &ns_b, const std::string &b, int ib, const mac &mb,
	       std::string &why);
// Sends one Ethernet frame count times out of the device with index
// ifindex in namespace ns, through a packet socket.
bool send_frames(const std::string &ns, int ifindex, const bytes &frame, int count);
// IPv4 packets namespace ns has received (InReceives: every one that reached
// IP, counted before any check); -1 when it cannot be read.
long long ip_in_receives(const std::string &ns);

struct world {
	std::string ns_a, ns_b;           // namespaces
	std::string veth_a, veth_b;       // first pair: A sends, B receives
	std::string other_a, other_b;     // second pair, never watched
	std::string tun;                  // raw-IP device in B (when asked for)
	int index_a = 0, index_b = 0, index_other_a = 0, index_other_b = 0;
	int index_tun = 0;
	mac mac_a{}, mac_b{}, mac_other_a{}, mac_other_b{};
	const char *addr_a = "10.77.0.1", *addr_b = "10.77.0.2";
	int tun_fd = -1;                  // writes are received on tun (with vnet header)

	world() = default;
	world(const world &) = delete;
	world &operator=(const world &) = delete;
	// Builds everything; returns false and says why on the first failure.
	bool build(bool with_tun, std::string &why);
	~world();

	// Sends one Ethernet frame out of A's end of a pair (veth_a or other_a),
	// count times.
	bool send_frame(const std::string &dev_a, const bytes &frame, int count = 1) const;
	// Waits until every frame sent before from the calling thread's CPU
	// has been through B's receive path: a last frame sent from the same
	// CPU out of other_a (a CPU handles what it received in order) reaches
	// a packet socket on other_b. Call it with the CPU pinned (pin_cpu).
	bool wait_received_in_b(int timeout_ms = 5000) const;
	// Sends one UDP datagram through A's network stack to addr_b.
	bool send_udp(uint16_t sport, uint16_t dport, const bytes &payload) const;
	// Writes one IP packet to the tun device; hdr_len is the vnet header's
	// header length, which the kernel uses as the linear part of large
	// packets.
	bool write_tun(const bytes &ip_packet, uint16_t hdr_len = 0) const;
};

// Frame builders. Addresses are dotted-decimal texts, ports host order.
struct ipv4_opts {
	uint8_t proto = 17;
	bytes options;          // padded by the caller to a multiple of 4 bytes
	uint16_t frag = 0;      // the flags-and-offset field, host order
	uint16_t id = 1;
};
bytes ipv4(const std::string &src, const std::string &dst, const bytes &payload,
	   const ipv4_opts &o = {});
bytes udp(uint16_t sport, uint16_t dport, const bytes &payload = bytes(8, 'u'));
bytes tcp_syn(uint16_t sport, uint16_t dport);
bytes icmp_echo(uint16_t id, uint16_t seq);
bytes ipv6_udp(uint16_t sport, uint16_t dport);
bytes arp_request(const mac &sender, const std::string &sender_ip,
		  const std::string &target_ip);
bytes ether(const mac &dst, const mac &src, uint16_t type, const bytes &payload);

// A tracing instance of its own that records the BPF trace-printk event:
// probe lines land in its buffer as well as in the global one, and no other
// reader of the global trace pipe can take them away from the test.
struct trace_instance {
	std::string dir; // empty when it could not be made
	trace_instance();
	~trace_instance();
	trace_instance(const trace_instance &) = delete;
	trace_instance &operator=(const trace_instance &) = delete;

	// Reads the instance's trace pipe for up to timeout_ms, handing each
	// line to match until it returns true.
	bool scan(const std::function<bool(const std::string &)> &match, int timeout_ms) const;

	// Writes text into the instance's buffer behind every line already
	// there: a scan that reaches it has seen all that came before.
	bool mark(const std::string &text) const;
};

// Fixture of the kernel tests: a world with a tun device for each test.
class world_test : public ::testing::Test {
protected:
	world w;
	void SetUp() override
	{
		REQUIRE_KERNEL();
		std::string why;
		ASSERT_TRUE(w.build(true, why)) << why;
	}
};

} // namespace netutil

#endif
