// Which container an interface of this network namespace leads to: the host
// side of a veth whose peer lives in the network namespace of a container's
// processes. The kernel says the peer's namespace by its id in ours
// (IFLA_LINK_NETNSID); a container's namespace gets its id from one of the
// processes of its cgroup (RTM_GETNSID by its process id).
// Read again at most once a second, so containers that start and stop are
// followed.
#ifndef PKTWATCHER_CONTAINER_LINKS_H
#define PKTWATCHER_CONTAINER_LINKS_H

#include <linux/types.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "containers.h"

// The containers whose network namespace an interface leads to: one, or the
// containers of a pod, which share their sandbox's.
struct link_owner {
	std::vector<container_t> containers;
	std::string name;      // printable: the containers' names joined by ","
			       // (the sandbox's only when alone)
	std::string pod;       // pod_label of the first; "" outside a pod
	std::string text;      // "@NAME", what a line adds to the interface
	std::string json;      // ,"container":...,"pod":... for a JSON object
};

struct container_links {
	std::unordered_map<__u32, link_owner> owners; // by interface index
	long long read_ns = 0;                        // monotonic time of the last read
};

// Reads the owners again (at once when force, else at most once a second);
// true when it did.
bool container_links_update(struct container_links *c, bool force);

// The owner of index; null when no container's.
const struct link_owner *container_link_owner(const struct container_links *c, __u32 index);

// Whether any container of o is the one of --container v (container_is) or
// of --pod v (pod_is).
bool owner_chosen(const struct link_owner &o, const std::vector<std::string> &containers,
		  const std::vector<std::string> &pods);

#endif
