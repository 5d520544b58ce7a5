// The cgroup2 hierarchy of the host as this process sees it.
#ifndef CGROUP_MOUNT_H
#define CGROUP_MOUNT_H

#include <string>

// The first cgroup2 mount of /proc/self/mountinfo: where it is mounted
// (/sys/fs/cgroup on a pure v2 host, /sys/fs/cgroup/unified on a hybrid one)
// and which directory of the hierarchy is the mount's root ("/" unless a
// bind mount shows only part of it). mount is "" when there is no cgroup2
// mount.
// In a cgroup namespace of its own (a pod's, by default) the kernel gives
// paths relative to the namespace's root (mountinfo shows the host's mount
// with a root of "/../../.."): then the mount chosen is one of the
// hierarchy's real root, such as the host's /sys/fs/cgroup mounted into the
// container, whose paths below it are the host's. When there is none,
// host_view is false and paths are those of the namespace.
struct cgroup2_mount_t {
	std::string mount;
	std::string root;
	bool host_view = true;
};
cgroup2_mount_t find_cgroup2_mount(void);

// What to say when paths cannot be the host's: "cgroup paths are relative to
// this cgroup namespace: ...", or "cgroup paths cannot be read: ..." without
// a cgroup2 mount; "" when they are the host's.
std::string cgroup_view_warning(const cgroup2_mount_t &m);

#endif
