/*
 * Times HTTP scrapes of a server on 127.0.0.1. Code that must enter a namespace runs on a thread
 * of its own, because setns moves only the calling thread and the caller has to stay where it is.
 * The scraper's thread repeats scrape_once and files each result under the lock; stop() joins that
 * thread, after which the results can be read without it.
 */
#include "scrape.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace bench {

// Puts the calling thread into the named network namespace; true when it
// is there (or none was named).
static bool enter_netns(const std::string &netns)
{
	if (netns.empty())
		return true;
	int fd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
	bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
	if (fd >= 0)
		close(fd);
	return ok;
}

static struct sockaddr_in loopback(int port)
{
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

int free_local_port(const std::string &netns)
{
	int port = 0;
	std::thread t([&] {
		if (!enter_netns(netns))
			return;
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		// Port 0 lets the kernel pick a free port, which getsockname then reads back; on failure
		// the result stays 0.
		struct sockaddr_in a = loopback(0);
		socklen_t len = sizeof(a);
		if (fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0 &&
		    getsockname(fd, (struct sockaddr *)&a, &len) == 0)
			port = ntohs(a.sin_port);
		if (fd >= 0)
			close(fd);
	});
	t.join();
	return port;
}

std::string scrape_once(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in a = loopback(port);
	std::string req = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", got;
	char buf[65536];
	if (fd < 0)
		return "";
	if (connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0 ||
	    write(fd, req.data(), req.size()) != (ssize_t)req.size()) {
		close(fd);
		return "";
	}
	// Connection: close makes end of file mark the answer's end; the 10 s limit applies to each
	// wait, not to the whole answer.
	for (;;) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 10000) != 1)
			break;
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0)
			break;
		got.append(buf, n);
	}
	close(fd);
	if (got.rfind("HTTP/1.1 200", 0) != 0)
		return "";
	size_t body = got.find("\r\n\r\n");
	return body == std::string::npos ? "" : got.substr(body + 4);
}

void scraper::start(int port, int interval_ms, const std::string &netns)
{
	done = false;
	// Assigning to a thread that is still joinable would terminate the program, so stop() must
	// come before a second start().
	t = std::thread([this, port, interval_ms, netns] {
		if (!enter_netns(netns))
			return;
		while (!done) {
			auto t0 = std::chrono::steady_clock::now();
			std::string body = scrape_once(port);
			double took = std::chrono::duration<double, std::milli>(
					      std::chrono::steady_clock::now() - t0).count();
			{
				std::lock_guard<std::mutex> hold(lock);
				if (body.empty()) {
					// Before the first answer the tool is
					// not listening yet.
					if (!ms.empty())
						failed++;
				} else {
					ms.push_back(took);
					last = body;
				}
			}
			// Until the tool first answers, it is asked again at once.
			int wait_ms = ms.empty() ? 20 : interval_ms;
			// Sleeping in 10 ms slices, 100 for an interval of 1000, lets stop() take effect
			// early.
			for (int waited = 0; waited < wait_ms && !done; waited += 10)
				usleep(10000);
		}
	});
}

void scraper::stop()
{
	done = true;
	// A repeated stop(), as from the destructor, finds nothing to join.
	if (t.joinable())
		t.join();
}

} // namespace bench
