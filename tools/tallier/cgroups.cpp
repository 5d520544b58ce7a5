// The cgroup of --cgroup, and the names of the rows per cgroup, by the paths
// of their ids (cgroup_paths.h).
#include "cgroups.h"
#include "containers.h"

#include <string>
#include <vector>

static __u32 level_of(const std::string &path)
{
	__u32 level = 0;

	for (size_t i = 0; i + 1 < path.size(); i++)
		if (path[i] == '/' && path[i + 1] != '/')
			level++;
	return level;
}

bool resolve_cgroup(const char *arg, cgroup_target_t *out)
{
	cgroup2_mount_t m = find_cgroup2_mount();
	std::string under;
	__u64 id;

	if (!*arg || m.mount.empty())
		return false;
	// A directory on a cgroup2 file system as given, else the same path
	// below the hierarchy's mount point.
	under = m.mount + (arg[0] == '/' ? "" : "/") + arg;
	if (!cgroup_id_of_dir(arg, &id) && !cgroup_id_of_dir(under.c_str(), &id))
		return false;
	// Named the way the kernel names it, whatever way arg took to it.
	out->path = cgroup_path_on_mount(m, id);
	if (out->path.empty())
		return false;
	out->id = id;
	out->level = level_of(out->path);
	return true;
}

static bool by_container;

void cgroup_rows_by_container(bool on)
{
	by_container = on;
}

void name_cgroup_rows(std::vector<row_t> &rows)
{
	for (row_t &r : rows) {
		std::string live = cgroup_path_of_id(r.cgroup);

		if (!live.empty())
			r.cgroup_path = live;
		r.in_container =
			by_container && container_of_cgroup(r.cgroup, r.cgroup_path, &r.container);
	}
}
