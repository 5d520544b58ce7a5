/*
 * Runs tcpdump in a network namespace as a reference capture, and makes ping traffic for it to
 * see. A capture is started first, which returns true only once tcpdump reports that it listens,
 * then traffic is sent, then the capture is stopped so that its file is complete.
 */
#include "tcpdump_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "netutil.h"

namespace tcpdump_peer {

bool start(testutil::pty_child &t, const std::string &ns, const std::string &dev, const char *dir,
	   const std::string &path, const std::string &expr)
{
	std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/tcpdump", "-i",
					 dev, "-Q", dir, "--immediate-mode", "-U", "-w", path};
	if (!expr.empty())
		argv.push_back(expr);
	if (!testutil::start_pty(t, argv))
		return false;
	// Gives tcpdump up to 100 times 50 ms, 5 s in all, to say that it listens.
	for (int i = 0; i < 100 && t.err().find("listening on") == std::string::npos; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	return t.err().find("listening on") != std::string::npos;
}

void stop(testutil::pty_child &t)
{
	// Back in its wait (a wake-up shows it running), it has written every
	// frame that had reached its socket; what the SIGINT interrupts is only
	// the wait.
	for (int i = 0; i < 500; i++) {
		// The file starts with the system call number while the process is blocked in one;
		// "running" fails the extraction and the loop tries again. After about 5 s the signal is
		// sent regardless.
		std::istringstream in(testutil::read_file("/proc/" + std::to_string(t.pid) + "/syscall"));
		long nr = -1;
		if (in >> nr && (nr == SYS_poll || nr == SYS_ppoll))
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	kill(t.pid, SIGINT);
	t.finish(5000);
}

bool ping(const std::string &ns, const char *addr, int count)
{
	int sk;
	{
		// A socket belongs to the namespace it was created in, so only its creation needs the
		// guard.
		netutil::in_netns guard(ns);
		if (!guard.ok)
			return false;
		sk = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
	}
	if (sk < 0)
		return false;
	struct sockaddr_in to = {};
	to.sin_family = AF_INET;
	inet_pton(AF_INET, addr, &to.sin_addr);
	// A lost reply costs one second instead of blocking the test for good.
	struct timeval tv = {1, 0};
	setsockopt(sk, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	int replies = 0;
	for (int i = 0; i < count; i++) {
		netutil::bytes echo = netutil::icmp_echo(0x4242, i + 1);
		if (sendto(sk, echo.data(), echo.size(), 0, (struct sockaddr *)&to, sizeof(to)) !=
		    (ssize_t)echo.size())
			break;
		uint8_t buf[1500];
		if (recv(sk, buf, sizeof(buf), 0) > 0)
			replies++;
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
	}
	close(sk);
	return replies == count;
}

} // namespace tcpdump_peer
