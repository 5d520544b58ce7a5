// The paths of cgroup v2 ids, for both tools: the probes read a cgroup's id
// (a task's, a socket's), and people read its path. A cgroup2 directory's
// file handle is its 64-bit id, so an id opens its directory again with
// open_by_handle_at, and the directory's path names the cgroup.
#ifndef CGROUP_PATHS_H
#define CGROUP_PATHS_H

#include <linux/types.h>

#include <string>

#include "cgroup_mount.h"

// The paths remembered at most: the oldest cgroups (the smallest ids) are
// forgotten first and read again when asked for, so that a host that makes
// cgroups all the time does not grow the memory.
#define CGROUP_PATHS_MAX 16384

// The 64-bit id of the cgroup2 directory dir; false for anything that is
// not a cgroup2 directory.
bool cgroup_id_of_dir(const char *dir, __u64 *id);

// The path of the cgroup with this id relative to the root of the hierarchy
// mounted as m, read from the kernel; "" when the cgroup is gone or cannot
// be opened.
std::string cgroup_path_on_mount(const cgroup2_mount_t &m, __u64 id);

// The path of the live cgroup with this id relative to the root of the
// hierarchy, read once and then remembered (ids are never reused, and a
// cgroup2 directory cannot be renamed); "" when it cannot be read (the
// cgroup is gone, or there is no cgroup2 mount). Without the privilege to
// open a cgroup by its id the hierarchy is walked instead, at most once a
// second. Safe to call from several threads.
std::string cgroup_path_of_id(__u64 id);

// The path remembered for id ("" when none), one to remember, and the
// forgetting of a cgroup (and of its container) once it is removed and
// reported for the last time.
std::string known_cgroup_path(__u64 id);
void remember_cgroup_path(__u64 id, const std::string &path);
void forget_cgroup_path(__u64 id);
// How many paths are remembered now.
size_t known_cgroup_paths(void);

// What stands for a cgroup whose path is unknown: "[cgroup id: N]".
std::string cgroup_id_label(__u64 id);

#endif
