// tcpdump as the peer the capture tests compare with, and the ping exchange
// they watch: tcpdump -Q DIR writing a capture file inside a namespace of the
// test, and ICMP echo requests through a raw socket of another.
#ifndef TCPDUMP_PEER_H
#define TCPDUMP_PEER_H

#include <string>

#include "testutil.h"

namespace tcpdump_peer {

// tcpdump -Q dir on dev in namespace ns, writing every frame (that expr
// keeps) to path as it comes; true once it listens.
bool start(testutil::pty_child &t, const std::string &ns, const std::string &dev, const char *dir,
	   const std::string &path, const std::string &expr = "");

// SIGINT once it has written every frame that reached it, and the wait for
// its exit.
void stop(testutil::pty_child &t);

// Sends count ICMP echo requests from namespace ns to addr, 200 ms apart,
// through a raw socket, and reads the replies; true when every one came.
bool ping(const std::string &ns, const char *addr, int count);

} // namespace tcpdump_peer

#endif
