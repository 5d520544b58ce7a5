// Sender and receiver of small UDP datagrams for the packet figure; each runs
// inside one of the benchmark's own network namespaces.
//   bench_udp send --dst ADDR --port P --count N --cpu C [--size BYTES] [--closed 1]
//     sends N datagrams as fast as it can, prints "sent N NS"; with --closed
//     the port has no socket, and the socket stays unconnected so that the
//     port-unreachable answers do not come back as send errors.
//   bench_udp recv --bind ADDR --port P --count N --cpu C --if NAME [--echo 1]
//     prints "ready" once bound, receives until N arrived or nothing came for
//     a while, prints "received R NS IFRX" where NS runs from the first to
//     the last datagram and IFRX is how many packets the interface received
//     meanwhile (every packet that reached the receive hook); with --echo it
//     sends every datagram back to its sender, traffic in both directions,
//     and appends " ECHOED", the datagrams it sent back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/cpus.h"

using clk = std::chrono::steady_clock;

static void pin(int cpu)
{
	if (cpu < 0)
		return;
	if (!support::pin_to_cpu(cpu))
		perror("sched_setaffinity");
}

static unsigned long long if_rx(const std::string &ifname)
{
	std::ifstream f("/sys/class/net/" + ifname + "/statistics/rx_packets");
	unsigned long long n = 0;
	f >> n;
	return n;
}

static double ns_between(clk::time_point a, clk::time_point b)
{
	return std::chrono::duration<double, std::nano>(b - a).count();
}

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: %s send|recv OPTIONS\n", argv[0]);
		return 2;
	}
	std::string mode = argv[1], addr = "127.0.0.1", ifname = "lo";
	long count = 1000, size = 16;
	bool echo = false, closed = false;
	int port = 9, cpu = -1;
	for (int i = 2; i + 1 < argc; i += 2) {
		std::string k = argv[i], v = argv[i + 1];
		if (k == "--dst" || k == "--bind")
			addr = v;
		else if (k == "--port")
			port = atoi(v.c_str());
		else if (k == "--count")
			count = atol(v.c_str());
		else if (k == "--cpu")
			cpu = atoi(v.c_str());
		else if (k == "--size")
			size = atol(v.c_str());
		else if (k == "--if")
			ifname = v;
		else if (k == "--echo")
			echo = v == "1";
		else if (k == "--closed")
			closed = v == "1";
		else {
			fprintf(stderr, "unknown option %s\n", k.c_str());
			return 2;
		}
	}
	pin(cpu);

	struct sockaddr_in sa = {};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(port);
	if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
		fprintf(stderr, "bad address %s\n", addr.c_str());
		return 2;
	}
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0) {
		perror("socket");
		return 1;
	}

	const int batch = 64;
	std::vector<char> payload(size > 0 ? size : 1, 'x');

	if (mode == "send") {
		if (!closed && connect(fd, (struct sockaddr *)&sa, sizeof(sa))) {
			perror("connect");
			return 1;
		}
		struct iovec iov[batch];
		struct mmsghdr msgs[batch];
		memset(msgs, 0, sizeof(msgs));
		for (int i = 0; i < batch; i++) {
			iov[i] = {payload.data(), (size_t)size};
			msgs[i].msg_hdr.msg_iov = &iov[i];
			msgs[i].msg_hdr.msg_iovlen = 1;
			if (closed) {
				msgs[i].msg_hdr.msg_name = &sa;
				msgs[i].msg_hdr.msg_namelen = sizeof(sa);
			}
		}
		long sent = 0, errors = 0;
		auto t0 = clk::now();
		while (sent < count && errors < 1000) {
			int n = (int)std::min<long>(batch, count - sent);
			int r = sendmmsg(fd, msgs, n, 0);
			if (r < 0) {
				errors++; // a full queue: try again, a bounded number of times
				continue;
			}
			sent += r;
		}
		auto t1 = clk::now();
		printf("sent %ld %.0f\n", sent, ns_between(t0, t1));
		return sent == count ? 0 : 1;
	}

	if (mode != "recv") {
		fprintf(stderr, "mode must be send or recv\n");
		return 2;
	}
	// A socket buffer large enough that the receiver's own pace never
	// drops datagrams: the figure is about the receive path, not about us.
	int big = 256 << 20;
	setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
	if (bind(fd, (struct sockaddr *)&sa, sizeof(sa))) {
		perror("bind");
		return 1;
	}
	unsigned long long rx0 = if_rx(ifname);
	printf("ready\n");
	fflush(stdout);

	std::vector<char> bufs(batch * 2048);
	struct iovec iov[batch], back_iov[batch];
	struct mmsghdr msgs[batch], back[batch];
	struct sockaddr_in from[batch];
	memset(msgs, 0, sizeof(msgs));
	memset(back, 0, sizeof(back));
	for (int i = 0; i < batch; i++) {
		iov[i] = {bufs.data() + i * 2048, 2048};
		msgs[i].msg_hdr.msg_iov = &iov[i];
		msgs[i].msg_hdr.msg_iovlen = 1;
		back[i].msg_hdr.msg_iov = &back_iov[i];
		back[i].msg_hdr.msg_iovlen = 1;
		back[i].msg_hdr.msg_name = &from[i];
	}
	long got = 0, echoed = 0;
	clk::time_point first, last;
	// The first datagram may take a while (the sender starts after us);
	// after that, a pause this long means the sender is done.
	int wait_ms = 60000;
	const int idle_ms = 500;
	while (got < count) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, wait_ms) <= 0)
			break;
		for (int i = 0; i < batch; i++) {
			msgs[i].msg_hdr.msg_name = echo ? &from[i] : nullptr;
			msgs[i].msg_hdr.msg_namelen = echo ? sizeof(from[i]) : 0;
		}
		int r = recvmmsg(fd, msgs, batch, MSG_DONTWAIT, nullptr);
		if (r <= 0)
			continue;
		if (echo) {
			for (int i = 0; i < r; i++) {
				back_iov[i] = {iov[i].iov_base, msgs[i].msg_len};
				back[i].msg_hdr.msg_namelen = msgs[i].msg_hdr.msg_namelen;
			}
			for (int done = 0, tries = 0; done < r && tries < 1000; tries++) {
				int n = sendmmsg(fd, back + done, r - done, 0);
				if (n > 0)
					done += n;
				if (n > 0)
					echoed += n;
			}
		}
		if (got == 0)
			first = clk::now();
		got += r;
		last = clk::now();
		wait_ms = idle_ms;
	}
	unsigned long long rx1 = if_rx(ifname);
	printf("received %ld %.0f %llu", got, got ? ns_between(first, last) : 0.0, rx1 - rx0);
	if (echo)
		printf(" %ld", echoed);
	printf("\n");
	return 0;
}
