// The paths of cgroup ids (see cgroup_paths.h).
#include "cgroup_paths.h"
#include "containers.h"
#include "monotonic_clock.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

// The kernel's file-handle type of kernfs (cgroup2) nodes: 8 bytes of id.
#define FILEID_KERNFS 0xfe

// The id is the 64 bits of a cgroup2 directory's file handle.
bool cgroup_id_of_dir(const char *dir, __u64 *id)
{
	struct {
		struct file_handle h;
		unsigned char bytes[sizeof(__u64)];
	} fh;
	struct statfs fs;
	struct stat st;
	int mount_id;

	if (stat(dir, &st) || !S_ISDIR(st.st_mode) || statfs(dir, &fs) ||
	    fs.f_type != CGROUP2_SUPER_MAGIC)
		return false;
	fh.h.handle_bytes = sizeof(fh.bytes);
	// Through symbolic links, as stat and statfs went and as the kernel
	// resolves a path.
	if (name_to_handle_at(AT_FDCWD, dir, &fh.h, &mount_id, AT_SYMLINK_FOLLOW) == 0) {
		if (fh.h.handle_type != FILEID_KERNFS || fh.h.handle_bytes != sizeof(__u64))
			return false;
		memcpy(id, fh.h.f_handle, sizeof(*id));
		return true;
	}
	// A container runtime's default seccomp profile refuses
	// name_to_handle_at without CAP_SYS_ADMIN; a cgroup2 directory's inode
	// number is the same 64-bit id.
	if (errno != EPERM && errno != ENOSYS)
		return false;
	*id = (__u64)st.st_ino;
	return true;
}

// The hierarchy path of a directory opened on the mount: its path less the
// mount point, below the mount's root.
static std::string hierarchy_path(const cgroup2_mount_t &m, const std::string &abs)
{
	std::string rest;

	if (abs.compare(0, m.mount.size(), m.mount) != 0)
		return "";
	rest = abs.substr(m.mount.size());
	if (!rest.empty() && rest[0] != '/')
		return "";
	if (m.root != "/")
		rest = m.root + rest;
	return rest.empty() ? "/" : rest;
}

// Opens the directory of id on the mount and reads the path the kernel gives
// it.
std::string cgroup_path_on_mount(const cgroup2_mount_t &m, __u64 id)
{
	struct {
		struct file_handle h;
		unsigned char bytes[sizeof(__u64)];
	} fh;
	char link[64], buf[PATH_MAX];
	std::string path;
	ssize_t n;
	int mfd, fd;

	if (m.mount.empty())
		return "";
	mfd = open(m.mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (mfd < 0)
		return "";
	fh.h.handle_bytes = sizeof(fh.bytes);
	fh.h.handle_type = FILEID_KERNFS;
	memcpy(fh.h.f_handle, &id, sizeof(id));
	fd = open_by_handle_at(mfd, &fh.h, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	close(mfd);
	if (fd < 0)
		return "";
	snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
	n = readlink(link, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return "";
	path.assign(buf, n);
	// Removed between the open and the reading of its name.
	if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0)
		return "";
	return hierarchy_path(m, path);
}

static std::mutex known_lock;
static std::map<__u64, std::string> known_paths;
// Ids a whole walk did not find although it began after they were counted:
// cgroups outside what the mount shows, say. They are not searched again.
static std::set<__u64> unfindable;

// Under known_lock. Ids grow as cgroups are made, so the smallest are the
// oldest: the long-lived cgroups of the system, read again cheaply, or
// those gone long ago.
static void keep_path(__u64 id, const std::string &path)
{
	known_paths[id] = path;
	while (known_paths.size() > CGROUP_PATHS_MAX)
		known_paths.erase(known_paths.begin());
}

static void keep_unfindable(__u64 id)
{
	unfindable.insert(id);
	while (unfindable.size() > CGROUP_PATHS_MAX)
		unfindable.erase(unfindable.begin());
}

// Without CAP_DAC_READ_SEARCH (the exporter has given up every capability)
// a cgroup cannot be opened by its id; its directory is found instead by
// walking the hierarchy, whose directories anyone may read, and every id met
// on the way is remembered. The walk goes as deep as the hierarchy does,
// with a list of its own rather than the stack.
static void remember_tree(const cgroup2_mount_t &m)
{
	std::vector<std::string> todo{m.mount};

	while (!todo.empty()) {
		std::string dir = std::move(todo.back());
		__u64 id;
		DIR *d;

		todo.pop_back();
		if (!cgroup_id_of_dir(dir.c_str(), &id))
			continue;
		if (!known_paths.count(id))
			keep_path(id, hierarchy_path(m, dir));
		d = opendir(dir.c_str());
		if (!d)
			continue;
		while (struct dirent *e = readdir(d))
			if (e->d_type == DT_DIR && strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
				todo.push_back(dir + "/" + e->d_name);
		closedir(d);
	}
}

// At most one walk a second, so that the ids of many new cgroups do not
// each cost one.
static std::string walked_path_of_id(const cgroup2_mount_t &m, __u64 id)
{
	static long long last_ms;
	long long now_ms = monotonic_ms();
	std::lock_guard<std::mutex> hold(known_lock);

	if (unfindable.count(id))
		return "";
	if (last_ms && now_ms - last_ms < 1000)
		return "";
	last_ms = now_ms;
	remember_tree(m);
	auto it = known_paths.find(id);
	if (it != known_paths.end())
		return it->second;
	keep_unfindable(id);
	return "";
}

std::string cgroup_path_of_id(__u64 id)
{
	static const cgroup2_mount_t m = find_cgroup2_mount();
	std::string path;

	path = known_cgroup_path(id);
	if (!path.empty())
		return path;
	path = cgroup_path_on_mount(m, id);
	if (path.empty())
		return walked_path_of_id(m, id);
	remember_cgroup_path(id, path);
	return path;
}

std::string known_cgroup_path(__u64 id)
{
	std::lock_guard<std::mutex> hold(known_lock);
	auto it = known_paths.find(id);
	return it == known_paths.end() ? "" : it->second;
}

void remember_cgroup_path(__u64 id, const std::string &path)
{
	std::lock_guard<std::mutex> hold(known_lock);
	keep_path(id, path);
	unfindable.erase(id);
}

void forget_cgroup_path(__u64 id)
{
	std::lock_guard<std::mutex> hold(known_lock);
	known_paths.erase(id);
	unfindable.erase(id);
	forget_container(id);
}


size_t known_cgroup_paths(void)
{
	std::lock_guard<std::mutex> hold(known_lock);
	return known_paths.size();
}

std::string cgroup_id_label(__u64 id)
{
	return "[cgroup id: " + std::to_string(id) + "]";
}
