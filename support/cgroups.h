// Cgroup v2 directories of a test's or a benchmark's own: made under a
// directory of the cgroup2 hierarchy, given processes through cgroup.procs,
// and removed again with everything below them, whatever still runs there
// (moved back to the cgroup the maker was in), also when the caller fails.
#ifndef SUPPORT_CGROUPS_H
#define SUPPORT_CGROUPS_H

#include <sys/types.h>

#include <string>

namespace support {

struct scratch_cgroup {
	std::string path; // its directory; "" until made

	// Makes the directory name below parent (a cgroup2 directory), and
	// remembers the cgroup this process is in as the place to move
	// processes back to; mount is where the hierarchy is mounted. false
	// with a reason in *why.
	bool make(const std::string &mount, const std::string &parent, const std::string &name,
		  std::string *why);
	// Moves the process (every thread of it) into the cgroup.
	bool add(pid_t pid, std::string *why) const;
	// The directory of a cgroup below it, made like this one.
	std::string below(const std::string &name) const { return path + "/" + name; }
	// Removes the directory and every one below it; processes still in
	// them go back to the maker's cgroup first. Waits a bounded while for
	// exiting processes to leave. false when something is left.
	bool remove();
	~scratch_cgroup() { remove(); }

	scratch_cgroup() = default;
	scratch_cgroup(const scratch_cgroup &) = delete;
	scratch_cgroup &operator=(const scratch_cgroup &) = delete;

private:
	std::string home; // cgroup.procs of the maker's cgroup
};

// Where a file system of the type (such as "cgroup2", or "cgroup" for a v1
// hierarchy) is first mounted, as /proc/self/mountinfo says; "" when none is.
std::string mount_point(const std::string &fstype);
inline std::string cgroup2_mount() { return mount_point("cgroup2"); }

// The path of the cgroup directory dir as the kernel names it in
// /proc/PID/cgroup ("0::PATH"), read from a child moved into it for the
// while; "" with a reason in *why.
std::string kernel_cgroup_path(const std::string &dir, std::string *why);

// Makes a cgroup below an existing one of the hierarchy (a directory that
// remove() of the parent removes with it); false with a reason.
bool make_cgroup_dir(const std::string &dir, std::string *why);
// Moves the process into the cgroup directory dir.
bool move_to_cgroup(const std::string &dir, pid_t pid, std::string *why);

} // namespace support

#endif
