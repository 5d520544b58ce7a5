/*
 * Connects once to the service manager's datagram socket and keeps the descriptor in the notifier
 * for later sends. An fd of -1 turns sending and closing into no-ops.
 */
#include "service_notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

bool service_notify_open(service_notifier *n)
{
	const char *path = getenv("NOTIFY_SOCKET");
	struct sockaddr_un sa = {};
	size_t len;
	int fd;

	n->fd = -1;
	if (!path || !*path)
		return true;
	len = strlen(path);
	// sun_path holds 108 bytes on Linux, so a name of at most 107 characters passes.
	if ((path[0] != '/' && path[0] != '@') || len >= sizeof(sa.sun_path)) {
		fprintf(stderr, "cannot reach the service manager at %s: %s\n", path,
			strerror(EINVAL));
		return false;
	}
	sa.sun_family = AF_UNIX;
	memcpy(sa.sun_path, path, len);
	// The '@' stays counted in len: "@ab" connects with a NUL plus two bytes.
	if (path[0] == '@')
		sa.sun_path[0] = '\0';
	fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	// An abstract name has no terminating NUL: its length is exactly the
	// bytes given.
	if (fd < 0 ||
	    connect(fd, (struct sockaddr *)&sa,
		    (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len + (path[0] == '/'))) != 0) {
		fprintf(stderr, "cannot reach the service manager at %s: %s\n", path, strerror(errno));
		if (fd >= 0)
			close(fd);
		return false;
	}
	n->fd = fd;
	return true;
}

// With MSG_DONTWAIT a full queue drops the text instead of stalling the run.
void service_notify(const service_notifier *n, const std::string &text)
{
	if (n->fd < 0)
		return;
	// MSG_NOSIGNAL: a manager gone away must not end the run with SIGPIPE.
	while (send(n->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
	       errno == EINTR)
		;
}

void service_notify_close(service_notifier *n)
{
	if (n->fd >= 0)
		close(n->fd);
	n->fd = -1;
}
