#include "container_links.h"

#include <linux/net_namespace.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>

#include "cgroup_mount.h"
#include "monotonic_clock.h"
#include "pktwatcher_format.h"
#include "printable_text.h"

#define READ_EVERY_NS 1000000000LL
// What a line or an object adds at most for an interface's owner.
#define OWNER_TEXT_MAX 200

// One request on a fresh netlink socket; every reply message goes to f until
// the dump ends or the answer has come. false when the socket fails.
template <typename F>
static bool ask(struct nlmsghdr *req, F f)
{
	alignas(struct nlmsghdr) char buf[32768];
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	bool done = false;

	if (fd < 0)
		return false;
	if (send(fd, req, req->nlmsg_len, 0) < 0) {
		close(fd);
		return false;
	}
	while (!done) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		int left = (int)n;

		if (n <= 0)
			break;
		for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(h, left);
		     h = NLMSG_NEXT(h, left)) {
			if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
				done = true;
				break;
			}
			f(h);
			if (!(h->nlmsg_flags & NLM_F_MULTI))
				done = true;
		}
	}
	close(fd);
	return true;
}

// The interfaces whose peer is in another namespace, with that namespace's
// id here. The dump itself gives a namespace its id if it had none.
static std::map<__u32, int> peer_namespaces(void)
{
	struct {
		struct nlmsghdr h;
		struct ifinfomsg i;
	} req = {};
	std::map<__u32, int> out;

	req.h.nlmsg_len = NLMSG_LENGTH(sizeof(req.i));
	req.h.nlmsg_type = RTM_GETLINK;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.i.ifi_family = AF_UNSPEC;
	ask(&req.h, [&](const struct nlmsghdr *h) {
		if (h->nlmsg_type != RTM_NEWLINK)
			return;
		const auto *ifi = static_cast<const struct ifinfomsg *>(NLMSG_DATA(h));
		int len = (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(*ifi));
		for (const struct rtattr *a = IFLA_RTA(ifi); len > 0 && RTA_OK(a, len);
		     a = RTA_NEXT(a, len))
			if (a->rta_type == IFLA_LINK_NETNSID && RTA_PAYLOAD(a) >= sizeof(__s32))
				out[(__u32)ifi->ifi_index] = *static_cast<const __s32 *>(RTA_DATA(a));
	});
	return out;
}

// The id here of the network namespace of process pid; -1 when it has none
// (no interface of ours leads there) or the process is gone. Asked by the
// process id, which needs no privilege (an exporter has given its up), where
// opening /proc/PID/ns/net would need the right to trace the process.
static int namespace_id_of(const std::string &pid)
{
	struct {
		struct nlmsghdr h;
		struct rtgenmsg g;
		char pad[3];
		struct rtattr a;
		__u32 pid;
	} req = {};
	int id = -1;
	char *end;
	unsigned long n = strtoul(pid.c_str(), &end, 10);

	if (pid.empty() || *end || !n || n > 0x7fffffff)
		return -1;
	req.h.nlmsg_len = sizeof(req);
	req.h.nlmsg_type = RTM_GETNSID;
	req.h.nlmsg_flags = NLM_F_REQUEST;
	req.g.rtgen_family = AF_UNSPEC;
	req.a.rta_type = NETNSA_PID;
	req.a.rta_len = RTA_LENGTH(sizeof(__u32));
	req.pid = (__u32)n;
	ask(&req.h, [&](const struct nlmsghdr *h) {
		if (h->nlmsg_type != RTM_NEWNSID)
			return;
		const auto *g = static_cast<const struct rtgenmsg *>(NLMSG_DATA(h));
		int len = (int)h->nlmsg_len - (int)NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*g)));
		auto *a = reinterpret_cast<const struct rtattr *>(
			reinterpret_cast<const char *>(g) + NLMSG_ALIGN(sizeof(*g)));
		for (; RTA_OK(a, len); a = RTA_NEXT(a, len))
			if (a->rta_type == NETNSA_NSID && RTA_PAYLOAD(a) >= sizeof(__s32))
				id = *static_cast<const __s32 *>(RTA_DATA(a));
	});
	return id;
}

static std::string first_process(const std::string &cgroup_dir)
{
	std::ifstream in(cgroup_dir + "/cgroup.procs");
	std::string pid;

	in >> pid;
	return pid;
}

// Names, pod and the texts of the containers sharing one namespace.
static link_owner owner_of(std::vector<container_t> cs)
{
	link_owner o;

	// A pod's sandbox holds the namespace; its containers name it.
	std::sort(cs.begin(), cs.end(), [](const container_t &a, const container_t &b) {
		return a.sandbox != b.sandbox ? !a.sandbox : a.name < b.name;
	});
	for (const container_t &c : cs) {
		if (c.sandbox && !o.name.empty())
			continue;
		std::string n = c.name.empty() ? c.id.substr(0, 12) : c.name;
		o.name += (o.name.empty() ? "" : ",") + n;
	}
	o.name = printable_text(o.name.c_str(), o.name.size());
	if (o.name.size() > OWNER_TEXT_MAX)
		o.name.resize(OWNER_TEXT_MAX);
	o.pod = pod_label(cs[0]);
	o.text = "@" + o.name;
	o.json = ",\"container\":" + json_string(o.name.c_str());
	if (!o.pod.empty())
		o.json += ",\"pod\":" + json_string(o.pod.substr(0, OWNER_TEXT_MAX).c_str());
	o.containers = std::move(cs);
	return o;
}

bool container_links_update(struct container_links *c, bool force)
{
	static const std::string mount = find_cgroup2_mount().mount;
	long long now = monotonic_ns();
	std::map<__u32, int> peers;
	std::map<int, std::vector<container_t>> by_nsid;

	if (!force && now - c->read_ns < READ_EVERY_NS)
		return false;
	c->read_ns = now;
	c->owners.clear();
	peers = peer_namespaces();
	if (peers.empty() || mount.empty())
		return true;
	each_container_cgroup(mount, [&](__u64, const std::string &path, const container_t &ct) {
		std::string pid = first_process(mount + path);
		int id = pid.empty() ? -1 : namespace_id_of(pid);

		if (id >= 0)
			by_nsid[id].push_back(ct);
	});
	for (const auto &p : peers) {
		auto it = by_nsid.find(p.second);
		if (it != by_nsid.end())
			c->owners[p.first] = owner_of(it->second);
	}
	return true;
}

const struct link_owner *container_link_owner(const struct container_links *c, __u32 index)
{
	auto it = c->owners.find(index);

	return it == c->owners.end() ? nullptr : &it->second;
}

bool owner_chosen(const struct link_owner &o, const std::vector<std::string> &containers,
		  const std::vector<std::string> &pods)
{
	for (const container_t &c : o.containers) {
		for (const std::string &v : containers)
			if (container_is(c, v))
				return true;
		for (const std::string &v : pods)
			if (pod_is(c, v))
				return true;
	}
	return false;
}
