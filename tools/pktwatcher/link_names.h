// The interfaces of this network namespace as they are now, followed through
// the kernel's link notifications (rtnetlink, RTMGRP_LINK): a device renamed,
// deleted, moved away, or a new one that takes a freed index. -i any labels
// each line with the name the receiving device has when its record is read;
// -i IF ends the run when IF goes, before a new device takes its index.
#ifndef PKTWATCHER_LINK_NAMES_H
#define PKTWATCHER_LINK_NAMES_H

#include <linux/types.h>

#include <string>
#include <unordered_map>
#include <vector>

struct link_names {
	int fd = -1; // the notification socket
	std::unordered_map<__u32, std::string> names; // printable, by index
};

// Subscribes to the notifications, then reads the names there are. 0, or
// -1 after saying why on stderr.
int link_names_open(struct link_names *l);
// Applies every notification that has arrived; indices whose device went
// away are added to gone. Notifications lost to a full socket buffer make
// it read every name again, and every index it knew that is no more goes
// into gone.
void link_names_update(struct link_names *l, std::vector<__u32> *gone);
// The printable name of index now; its number when no device has it.
const std::string &link_name(struct link_names *l, __u32 index);
void link_names_close(struct link_names *l);

// Waits up to timeout_ms for the records of records_fd (an epoll descriptor
// of libbpf's buffers) or for a link notification. 1 when either arrived
// (*links_changed says whether a notification did), 0 on time-out, -EINTR
// when a signal came, another negative error number when the wait failed.
int wait_records_or_links(const struct link_names *l, int records_fd, int timeout_ms,
			  bool *links_changed);

#endif
