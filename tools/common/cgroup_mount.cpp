// Where the cgroup2 hierarchy is mounted, as mountinfo says, and whether its
// paths are the host's.
#include "cgroup_mount.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// mountinfo writes blanks, tabs, new lines and backslashes of paths as
// three octal digits after a backslash.
static std::string unescape_mountinfo(const std::string &s)
{
	std::string out;

	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
		    s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
			out += (char)((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
			i += 3;
		} else {
			out += s[i];
		}
	}
	return out;
}

// The inode of the initial cgroup namespace, the host's (the kernel's
// PROC_CGROUP_INIT_INO).
#define INITIAL_CGROUP_NS "cgroup:[4026531835]"

static bool in_initial_cgroup_namespace(void)
{
	char link[64];
	ssize_t n = readlink("/proc/self/ns/cgroup", link, sizeof(link) - 1);

	// A kernel without cgroup namespaces has only the host's view.
	if (n <= 0)
		return true;
	link[n] = '\0';
	return strcmp(link, INITIAL_CGROUP_NS) == 0;
}

// Only the root of the hierarchy has no cgroup.events file.
static bool is_hierarchy_root(const std::string &dir)
{
	struct stat st;

	return stat((dir + "/cgroup.procs").c_str(), &st) == 0 &&
	       stat((dir + "/cgroup.events").c_str(), &st) != 0 && errno == ENOENT;
}

// Fields: id parent major:minor root mount-point options [optional...] -
// type source super-options.
cgroup2_mount_t find_cgroup2_mount(void)
{
	std::ifstream in("/proc/self/mountinfo");
	std::vector<cgroup2_mount_t> mounts;
	std::string line;

	while (std::getline(in, line)) {
		std::istringstream f(line);
		std::string id, parent, dev, root, point, field;

		if (!(f >> id >> parent >> dev >> root >> point))
			continue;
		while (f >> field && field != "-")
			;
		if (f >> field && field == "cgroup2")
			mounts.push_back({unescape_mountinfo(point), unescape_mountinfo(root), true});
	}
	if (mounts.empty() || in_initial_cgroup_namespace())
		return mounts.empty() ? cgroup2_mount_t{} : mounts[0];
	// The root the namespace shows is relative to the namespace; a mount of
	// the real root names every cgroup by its host path.
	for (cgroup2_mount_t &m : mounts)
		if (is_hierarchy_root(m.mount))
			return {m.mount, "/", true};
	mounts[0].host_view = false;
	return mounts[0];
}

std::string cgroup_view_warning(const cgroup2_mount_t &m)
{
	if (m.mount.empty())
		return "cgroup paths cannot be read: no cgroup2 hierarchy is mounted (mount the "
		       "host's /sys/fs/cgroup)";
	if (m.host_view)
		return "";
	return "cgroup paths are relative to this cgroup namespace: mount the host's cgroup2 "
	       "hierarchy (its /sys/fs/cgroup) to see the host's";
}
