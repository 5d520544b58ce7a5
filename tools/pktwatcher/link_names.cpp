/*
 * Keeps a table from interface index to printable name in step with the kernel. Opening subscribes
 * a netlink socket and fills the table; later updates drain the queued messages into it, or
 * rebuild it whole when some were lost. wait_records_or_links tells the caller when an update has
 * something to read, and a lookup may itself add an entry for an index not yet known.
 */
#include "link_names.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "printable_text.h"

// Room for the notifications of a burst of device changes between two reads.
#define LINK_SOCKET_BUFFER (1 << 20)

static std::string printable(const char *name)
{
	return printable_text(name, strnlen(name, IF_NAMESIZE));
}

// Every device of the namespace, as glibc lists them.
static void read_all(struct link_names *l, std::vector<__u32> *gone)
{
	struct if_nameindex *all = if_nameindex();
	std::unordered_map<__u32, std::string> now;

	if (!all)
		return;
	for (struct if_nameindex *i = all; i->if_index; i++)
		now[i->if_index] = printable(i->if_name);
	if_freenameindex(all);
	if (gone) {
		// Compared before the swap, while the old table still exists: with 2 and 5 known and 2 and
		// 7 listed now, 5 goes into gone.
		for (const auto &n : l->names)
			if (!now.count(n.first))
				gone->push_back(n.first);
	}
	l->names.swap(now);
}

int link_names_open(struct link_names *l)
{
	struct sockaddr_nl sa = {};
	int size = LINK_SOCKET_BUFFER;

	l->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
	if (l->fd < 0) {
		fprintf(stderr, "can't follow the interfaces: %s\n", strerror(errno));
		return -1;
	}
	// As root the buffer may exceed the system's default limit.
	if (setsockopt(l->fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)))
		setsockopt(l->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
	sa.nl_family = AF_NETLINK;
	sa.nl_groups = RTMGRP_LINK;
	if (bind(l->fd, (struct sockaddr *)&sa, sizeof(sa))) {
		fprintf(stderr, "can't follow the interfaces: %s\n", strerror(errno));
		close(l->fd);
		l->fd = -1;
		return -1;
	}
	// Subscribed first: a change made while the names are read still
	// arrives as a notification.
	read_all(l, nullptr);
	return 0;
}

static void apply(struct link_names *l, const struct nlmsghdr *h, std::vector<__u32> *gone)
{
	const auto *ifi = static_cast<const struct ifinfomsg *>(NLMSG_DATA(h));
	// Bytes of attributes left after the ifinfomsg header; negative when the message is too short
	// to hold that header.
	int len = (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(*ifi));
	__u32 index = (__u32)ifi->ifi_index;

	if (len < 0)
		return;
	if (h->nlmsg_type == RTM_DELLINK) {
		l->names.erase(index);
		gone->push_back(index);
		return;
	}
	for (const struct rtattr *a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
		if (a->rta_type == IFLA_IFNAME) {
			char name[IF_NAMESIZE] = "";

			// Copies at most 16 bytes, and the last is then overwritten with a zero, so a longer
			// name is cut to 15 characters.
			memcpy(name, RTA_DATA(a),
			       RTA_PAYLOAD(a) < sizeof(name) ? RTA_PAYLOAD(a) : sizeof(name));
			name[sizeof(name) - 1] = '\0';
			l->names[index] = printable(name);
		}
	}
}

void link_names_update(struct link_names *l, std::vector<__u32> *gone)
{
	alignas(struct nlmsghdr) char buf[16384];

	for (;;) {
		ssize_t n = recv(l->fd, buf, sizeof(buf), 0);

		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == ENOBUFS) {
			read_all(l, gone);
			continue;
		}
		// The socket does not block, so an emptied queue ends the loop here with EAGAIN, as does
		// any error not handled above.
		if (n <= 0)
			return;
		int left = (int)n;
		for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(h, left);
		     h = NLMSG_NEXT(h, left)) {
			if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK)
				apply(l, h, gone);
		}
	}
}

const std::string &link_name(struct link_names *l, __u32 index)
{
	auto it = l->names.find(index);

	if (it == l->names.end()) {
		// The result is stored even when it is just the number, so later lookups return it without
		// asking the kernel until a notification or a full reread replaces it.
		char name[IF_NAMESIZE];

		// A device made since the last notification was read.
		it = l->names.emplace(index, if_indextoname(index, name) ? printable(name)
									 : std::to_string(index))
			     .first;
	}
	return it->second;
}

void link_names_close(struct link_names *l)
{
	if (l->fd >= 0)
		close(l->fd);
	l->fd = -1;
}

int wait_records_or_links(const struct link_names *l, int records_fd, int timeout_ms,
			  bool *links_changed)
{
	struct pollfd fds[2] = {{records_fd, POLLIN, 0}, {l->fd, POLLIN, 0}};
	// Without a socket just the first descriptor is polled, and fds[1].revents keeps its initial
	// 0.
	int n = poll(fds, l->fd >= 0 ? 2 : 1, timeout_ms);

	*links_changed = false;
	if (n < 0)
		return -errno;
	*links_changed = l->fd >= 0 && (fds[1].revents & POLLIN);
	return n > 0;
}
