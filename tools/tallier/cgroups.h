// tallier and cgroup v2: where the cgroup2 hierarchy is mounted, the cgroup
// that --cgroup names, and the path of a cgroup id for rows per cgroup.
#ifndef TALLIER_CGROUPS_H
#define TALLIER_CGROUPS_H

#include <linux/types.h>
#include <string>
#include <vector>

#include "cgroup_mount.h"
#include "tallier_report.h"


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
