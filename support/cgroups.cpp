// Scratch cgroup v2 directories (see cgroups.h).
#include "support/cgroups.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "support/files.h"

namespace support {

// Reads errno, so call it straight after the failing call, before another library call can
// overwrite it.
static std::string reason(const std::string &what)
{
	return what + ": " + strerror(errno);
}

bool make_cgroup_dir(const std::string &dir, std::string *why)
{
	if (mkdir(dir.c_str(), 0755) != 0) {
		*why = reason("mkdir " + dir);
		return false;
	}
	return true;
}

// One write of text to an existing file, as the cgroup interface wants it.
static bool write_text(const std::string &file, const std::string &text, std::string *why)
{
	FILE *f = fopen(file.c_str(), "w");
	bool ok;

	if (!f) {
		*why = reason("open " + file);
		return false;
	}
	ok = fputs(text.c_str(), f) >= 0;
	// The text is buffered, so the kernel's refusal of a write may only show when fclose flushes
	// it. fclose stands before && so that the file is closed even after fputs failed.
	ok = fclose(f) == 0 && ok;
	if (!ok)
		*why = reason("write " + text + " to " + file);
	return ok;
}

bool move_to_cgroup(const std::string &dir, pid_t pid, std::string *why)
{
	return write_text(dir + "/cgroup.procs", std::to_string(pid), why);
}

std::string mount_point(const std::string &fstype)
{
	// "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS... - TYPE SOURCE OPTIONS"
	for (const auto &l : split_lines(read_file("/proc/self/mountinfo"))) {
		size_t dash = l.find(" - ");
		// The number of optional fields before the dash varies, so the type is looked up behind
		// it. The added space makes the match exact: "cgroup " does not match a "cgroup2 " entry.
		if (dash == std::string::npos || l.compare(dash + 3, fstype.size() + 1, fstype + " ") != 0)
			continue;
		std::vector<std::string> f;
		size_t at = 0;
		while (f.size() < 5 && at < dash) {
			size_t end = l.find(' ', at);
			f.push_back(l.substr(at, end - at));
			at = end + 1;
		}
		if (f.size() == 5)
			return f[4];
	}
	return "";
}

// Forks a child that does nothing but block on a pipe, so that there is a live process to move and
// look up; closing the pipe ends it.
std::string kernel_cgroup_path(const std::string &dir, std::string *why)
{
	int go[2];
	if (pipe2(go, O_CLOEXEC) != 0) {
		*why = reason("pipe");
		return "";
	}
	pid_t pid = fork();
	if (pid == 0) {
		char c;
		// The child drops its own copy of the write end; otherwise its read would never see end of
		// file and the parent's waitpid would hang.
		close(go[1]);
		_exit(read(go[0], &c, 1) < 0);
	}
	close(go[0]);
	std::string path;
	if (pid < 0) {
		*why = reason("fork");
	} else if (move_to_cgroup(dir, pid, why)) {
		for (const auto &l : split_lines(read_file("/proc/" + std::to_string(pid) + "/cgroup")))
			if (l.rfind("0::", 0) == 0)
				path = l.substr(3);
		if (path.empty())
			*why = "no cgroup v2 line for process " + std::to_string(pid);
	}
	// End of file releases the child, so this has to come after its /proc entry was read and
	// before waitpid.
	close(go[1]);
	if (pid > 0)
		waitpid(pid, nullptr, 0);
	return path;
}

bool scratch_cgroup::make(const std::string &mount, const std::string &parent,
			  const std::string &name, std::string *why)
{
	// "0::/PATH" names the process's cgroup in the v2 hierarchy.
	for (const auto &l : split_lines(read_file("/proc/self/cgroup"))) {
		if (l.rfind("0::", 0) == 0) {
			std::string rel = l.substr(3);
			// With mount "/sys/fs/cgroup", "0::/a" gives "/sys/fs/cgroup/a/cgroup.procs"; the
			// root's "/" is dropped to avoid a double slash.
			home = mount + (rel == "/" ? "" : rel) + "/cgroup.procs";
		}
	}
	if (home.empty()) {
		*why = "this process is in no cgroup v2";
		return false;
	}
	if (!make_cgroup_dir(parent + "/" + name, why))
		return false;
	// Set only once mkdir succeeded, so remove() never deletes a directory that already existed
	// under that name.
	path = parent + "/" + name;
	return true;
}

bool scratch_cgroup::add(pid_t pid, std::string *why) const
{
	return move_to_cgroup(path, pid, why);
}

// Empties dir and the cgroups below it, deepest first, then removes them.
static bool remove_tree(const std::string &dir, const std::string &home)
{
	std::vector<std::string> subdirs;
	DIR *d = opendir(dir.c_str());
	std::string unused;

	if (!d)
		return errno == ENOENT;
	while (struct dirent *e = readdir(d))
		if (e->d_type == DT_DIR && strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
			subdirs.push_back(dir + "/" + e->d_name);
	closedir(d);
	bool below = true;
	// The call stands before && so that the remaining siblings are still emptied after one fails.
	for (const auto &s : subdirs)
		below = remove_tree(s, home) && below;
	if (!below)
		return false;

	// A process that is exiting stays listed until it is reaped; one that
	// runs on is moved out. Bounded: 2 s in all.
	for (int i = 0; i < 200; i++) {
		// The list is read afresh each round, and failed moves are ignored because rmdir decides
		// whether the cgroup is empty.
		for (const auto &pid : split_lines(read_file(dir + "/cgroup.procs")))
			write_text(home, pid, &unused);
		if (rmdir(dir.c_str()) == 0 || errno == ENOENT)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

bool scratch_cgroup::remove()
{
	if (path.empty())
		return true;
	if (!remove_tree(path, home))
		return false;
	// Cleared only on success: a later call or the destructor tries again after a failure, and
	// does nothing after a success.
	path.clear();
	return true;
}

} // namespace support
