// Giving up root once the probes are attached and the listening socket is
// open: a fault in the code that serves the network must not act as root.
#ifndef PRIVILEGES_H
#define PRIVILEGES_H

#include <string>
#include <sys/types.h>

struct unprivileged_user {
	uid_t uid = 65534;
	gid_t gid = 65534;
};

// nobody's ids as passwd_path lists them, read directly since a static
// binary cannot use NSS; 65534:65534 when the file or the entry is missing.
unprivileged_user find_unprivileged_user(const char *passwd_path = "/etc/passwd");

// The ids of the user called name (its primary group), as passwd_path lists
// them; false when no entry has that name.
bool find_user(const std::string &name, unprivileged_user &user,
	       const char *passwd_path = "/etc/passwd");

// Sets no_new_privs, empties the bounding and ambient sets, drops the
// supplementary groups and switches gid and uid to user (when switch_user and
// the process is root), then empties the effective, permitted and inheritable
// sets. Descriptors already open (BPF maps, mapped ring buffers, the
// listening socket) keep working. Capabilities belong to each thread: call it
// before any thread is started. error is "cannot drop privileges: STEP:
// REASON". true on success.
bool drop_privileges(const unprivileged_user &user, bool switch_user, std::string *error);

#endif
