// The names of the senders of packets (see sender_names.h).
#include "sender_names.h"

#include <cstring>

#include "cgroup_paths.h"
#include "containers.h"
#include "monotonic_clock.h"
#include "pktwatcher_format.h"
#include "printable_text.h"

// The longest texts kept of a path and of a name, so that a JSON object
// always fits PACKET_JSON_MAX; real ones are far shorter.
#define SENDER_PATH_MAX 1024
#define SENDER_NAME_MAX 200

static std::string shown(const std::string &s, size_t max)
{
	return printable_text(s.c_str(), s.size()).substr(0, max);
}

static void name_it(struct sender_names *s, __u64 cgroup, struct sender_name &n)
{
	std::string path = cgroup_path_of_id(cgroup);
	container_t c;

	n.found = !path.empty();
	// A path is the kernel's (file names anyone with a cgroup may choose),
	// a name the runtime's: both as printable text.
	n.path = n.found ? shown(path, SENDER_PATH_MAX) : cgroup_id_label(cgroup);
	n.container.clear();
	n.pod.clear();
	if (s->containers && n.found && container_of_cgroup(cgroup, path, &c)) {
		std::string pod = pod_label(c);

		n.container = shown(c.name, SENDER_NAME_MAX);
		n.pod = shown(pod, SENDER_NAME_MAX);
		// A container whose runtime has not written its names yet is
		// looked up again.
		n.found = c.found;
	}
	n.json = ",\"cgroup\":" + json_string(n.path.c_str());
	n.comment = "cgroup " + n.path;
	if (!n.container.empty()) {
		n.json += ",\"cgroup_container\":" + json_string(n.container.c_str());
		n.comment += ", container " + n.container;
	}
	if (!n.pod.empty()) {
		n.json += ",\"cgroup_pod\":" + json_string(n.pod.c_str());
		n.comment += ", pod " + n.pod;
	}
	n.looked_ms = monotonic_ms();
}

const struct sender_name &sender_name_of(struct sender_names *s, __u64 cgroup)
{
	auto it = s->known.find(cgroup);

	if (it != s->known.end() &&
	    (it->second.found || monotonic_ms() - it->second.looked_ms < 1000))
		return it->second;
	if (it == s->known.end()) {
		if (s->known.size() >= SENDER_NAMES_MAX)
			s->known.clear();
		it = s->known.emplace(cgroup, sender_name()).first;
	}
	name_it(s, cgroup, it->second);
	return it->second;
}

std::string sender_comment(struct sender_names *s, __u64 cgroup, __u32 pid, __u32 tid,
			   const char *comm, size_t comm_size)
{
	std::string text;

	if (pid)
		text = "process " + std::to_string(pid) + " (" +
		       printable_text(comm, strnlen(comm, comm_size)) + ") thread " +
		       std::to_string(tid) + ", ";
	return text + sender_name_of(s, cgroup).comment;
}
