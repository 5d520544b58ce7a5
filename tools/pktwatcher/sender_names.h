// What sent packets say of their sender: the probes give the cgroup id of
// the socket that sent each (and, in a capture, the sending task); here it
// becomes the cgroup's path and, when asked for, its container, looked up
// once per cgroup rather than once per packet.
#ifndef PKTWATCHER_SENDER_NAMES_H
#define PKTWATCHER_SENDER_NAMES_H

#include <linux/types.h>

#include <string>
#include <unordered_map>

// The cgroups remembered at most: past that the memory starts afresh, so a
// host whose senders' cgroups come and go does not grow it.
#define SENDER_NAMES_MAX 4096

struct sender_name {
	std::string path;      // the cgroup's path, or cgroup_id_label's text
	std::string container; // its container's name ("" none or not asked for)
	std::string pod;       // pod_label of its container
	std::string json;      // ,"cgroup":...[,"cgroup_container":...[,"cgroup_pod":...]]
	std::string comment;   // "cgroup PATH[, container NAME[, pod NS/NAME]]"
	bool found = false;    // the path was read
	long long looked_ms = 0;
};

struct sender_names {
	bool containers = false; // --containers: name the cgroups' containers
	std::unordered_map<__u64, sender_name> known;
};

// The names of cgroup (not 0). A cgroup whose path could not be read yet
// (one made an instant ago, whose path a walk of the hierarchy finds) is
// looked up again at most once a second.
const struct sender_name &sender_name_of(struct sender_names *s, __u64 cgroup);

// A capture's comment on a sent frame: "process PID (COMM) thread TID, "
// when the task is known (pid not 0), then the cgroup's comment.
std::string sender_comment(struct sender_names *s, __u64 cgroup, __u32 pid, __u32 tid,
			   const char *comm, size_t comm_size);

#endif
