#include "privileges.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

bool find_user(const std::string &name, unprivileged_user &user, const char *passwd_path)
{
	std::ifstream in(passwd_path);
	std::string line;
	// name:password:uid:gid:...
	while (std::getline(in, line)) {
		if (name.empty() || line.compare(0, name.size() + 1, name + ":") != 0)
			continue;
		size_t pw_end = line.find(':', name.size() + 1);
		unsigned long uid, gid;
		if (pw_end == std::string::npos ||
		    sscanf(line.c_str() + pw_end + 1, "%lu:%lu:", &uid, &gid) != 2)
			return false;
		user.uid = (uid_t)uid;
		user.gid = (gid_t)gid;
		return true;
	}
	return false;
}

unprivileged_user find_unprivileged_user(const char *passwd_path)
{
	unprivileged_user user, nobody;
	// Never root's ids in place of nobody's.
	if (find_user("nobody", nobody, passwd_path) && nobody.uid != 0 && nobody.gid != 0)
		user = nobody;
	return user;
}

// The highest capability this kernel knows, from the file it exports.
static int last_capability(void)
{
	std::ifstream in("/proc/sys/kernel/cap_last_cap");
	int last = -1;
	if (!(in >> last) || last < 0)
		last = CAP_LAST_CAP;
	return last;
}

static bool fail(std::string *error, const char *step)
{
	*error = std::string("cannot drop privileges: ") + step + ": " + strerror(errno);
	return false;
}

bool drop_privileges(const unprivileged_user &user, bool switch_user, std::string *error)
{
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
		return fail(error, "PR_SET_NO_NEW_PRIVS");
	// Emptying the bounding set needs CAP_SETPCAP, so it comes before the
	// capabilities go. A process started without CAP_SETPCAP (given only
	// the BPF capabilities, say) cannot empty it; no_new_privs already keeps
	// any later execve from gaining capabilities. A kernel without ambient
	// sets has nothing to clear.
	for (int cap = 0, last = last_capability(); cap <= last; cap++) {
		if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) != 1 ||
		    prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0)
			continue;
		if (errno == EPERM)
			break;
		return fail(error, "PR_CAPBSET_DROP");
	}
	if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
		return fail(error, "PR_CAP_AMBIENT_CLEAR_ALL");
	if (switch_user && geteuid() == 0) {
		if (setgroups(0, nullptr) != 0)
			return fail(error, "setgroups");
		if (setresgid(user.gid, user.gid, user.gid) != 0)
			return fail(error, "setgid");
		if (setresuid(user.uid, user.uid, user.uid) != 0)
			return fail(error, "setuid");
	}
	// Leaving uid 0 already emptied the sets; a process that stays root
	// (or never was) empties them here.
	struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
	struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
	if (syscall(SYS_capset, &header, data) != 0)
		return fail(error, "capset");
	return true;
}
