// tallier and cgroup v2: the cgroup that --cgroup names, and the names of
// the rows per cgroup (the paths of ids are cgroup_paths.h's).
#ifndef TALLIER_CGROUPS_H
#define TALLIER_CGROUPS_H

#include <linux/types.h>
#include <string>
#include <vector>

#include "cgroup_paths.h"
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

// Whether name_cgroup_rows names the containers of cgroups too (off at
// first).
void cgroup_rows_by_container(bool on);

// Names each row per cgroup by its live cgroup's path (cgroup_path_of_id);
// the row of a cgroup that is gone keeps the path it came with, the one the
// probe kept for it, if any. With cgroup_rows_by_container a container's
// cgroup is named by its container too (containers.h). The maps' readers
// leave the file system alone: the report and the exporter name their rows
// here.
void name_cgroup_rows(std::vector<row_t> &rows);

#endif
