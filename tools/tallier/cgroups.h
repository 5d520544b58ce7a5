// tallier and cgroup v2: where the cgroup2 hierarchy is mounted, the cgroup
// that --cgroup names, and the path of a cgroup id for rows per cgroup.
#ifndef TALLIER_CGROUPS_H
#define TALLIER_CGROUPS_H

#include <linux/types.h>
#include <string>
#include <vector>

#include "tallier_report.h"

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

// A cgroup as the kernel knows it: its id (the inode number of its
// directory), its level (0 for the root, 1 for a child of the root, ...) and
// its path relative to the root of the hierarchy ("/" for the root).
struct cgroup_target_t {
	__u64 id;
	__u32 level;
	std::string path;
};

// The cgroup named by arg: a directory on a cgroup2 file system, or a path
// relative to the root of the cgroup2 hierarchy (with or without its leading
// "/"). false when arg is neither (a missing directory, a file, a directory
// of a cgroup v1 hierarchy or of another file system).
bool resolve_cgroup(const char *arg, cgroup_target_t *out);

// The path of the live cgroup with this id relative to the root of the
// hierarchy, read once and then remembered (ids are never reused, and a
// cgroup2 directory cannot be renamed); "" when it cannot be read (the
// cgroup is gone, or there is no cgroup2 mount). Safe to call from several
// threads.
std::string cgroup_path_of_id(__u64 id);

// Whether name_cgroup_rows names the containers of cgroups too (off at
// first).
void cgroup_rows_by_container(bool on);

// The path remembered for id ("" when none), one to remember, and the
// forgetting of a cgroup once removed and reported for the last time, so
// that a host with constant churn does not grow the memory.
std::string known_cgroup_path(__u64 id);
void remember_cgroup_path(__u64 id, const std::string &path);
void forget_cgroup_path(__u64 id);
// Names each row per cgroup by its live cgroup's path (cgroup_path_of_id);
// the row of a cgroup that is gone keeps the path it came with, the one the
// probe kept for it, if any. With cgroup_rows_by_container a container's
// cgroup is named by its container too (containers.h). The maps' readers
// leave the file system alone: the report and the exporter name their rows
// here.
void name_cgroup_rows(std::vector<row_t> &rows);

// What a report shows for a cgroup whose path is unknown: "[cgroup id: N]".
std::string cgroup_id_label(__u64 id);

#endif
