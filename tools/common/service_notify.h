// Telling a service manager how the run goes, in the datagram protocol of
// sd_notify(3): systemd's Type=notify units start their dependants only once
// READY=1 arrives. libsystemd has no static library, and the protocol is one
// datagram of newline-separated assignments on an AF_UNIX socket.
#ifndef SERVICE_NOTIFY_H
#define SERVICE_NOTIFY_H

#include <string>

struct service_notifier {
	int fd = -1;  // connected to $NOTIFY_SOCKET, or -1: nobody listens
};

// Connects to the socket $NOTIFY_SOCKET names (a leading '@' is the abstract
// namespace), while the process may still reach it as root. Without the
// variable nothing is done and nothing will be sent. false after printing
// "cannot reach the service manager at PATH: REASON"; the run goes on.
bool service_notify_open(service_notifier *n);

// Sends text ("READY=1\nSTATUS=...") as one datagram; nothing without a
// socket. A manager that went away is not the tool's failure: no message.
void service_notify(const service_notifier *n, const std::string &text);

void service_notify_close(service_notifier *n);

#endif
