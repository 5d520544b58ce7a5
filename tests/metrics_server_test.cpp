// The metrics server on 127.0.0.1: what each request gets, and that bad
// clients (huge headers, a slow one, too many at once) leave it serving.
#include "http_client.h"
#include "metrics_server.h"
#include "testutil.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <csignal>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <vector>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const char text_type[] = "text/plain; version=0.0.4; charset=utf-8";
const char openmetrics_type[] = "application/openmetrics-text; version=1.0.0; charset=utf-8";

// A server on a kernel-chosen port whose counter grows with every scrape.
struct test_server {
	metrics_server server;
	std::atomic<int> scrapes{0};
	int port = 0;

	explicit test_server(const server_limits &limits = {})
	{
		listen_address address;
		std::string error;
		EXPECT_TRUE(parse_listen_address("127.0.0.1:0", &address, &error, true)) << error;
		auto source = [this] {
			metrics::family f{"test_scrapes_total", "Scrapes so far.",
					  metrics::metric_type::counter, {}, {}};
			f.counters.push_back({{{"server", "test"}}, (uint64_t)++scrapes});
			return std::vector<metrics::family>{f};
		};
		EXPECT_TRUE(server.listen(address, source, &error, limits)) << error;
		port = server.port();
		EXPECT_TRUE(server.start(&error)) << error;
	}
};

bool serves(int port)
{
	http_client::response r = http_client::get(port, "/metrics");
	return r.status == 200 && r.body.find("test_scrapes_total{server=\"test\"}") != std::string::npos;
}

} // namespace

TEST(MetricsServer, ParsesListenAddresses)
{
	struct {
		const char *arg;
		const char *host; // nullptr: refused
		int port;
		const char *text;
	} cases[] = {
		{"9435", "127.0.0.1", 9435, "127.0.0.1:9435"},
		{"0.0.0.0:9435", "0.0.0.0", 9435, "0.0.0.0:9435"},
		{"127.0.0.2:1", "127.0.0.2", 1, "127.0.0.2:1"},
		{"[::]:9435", "::", 9435, "[::]:9435"},
		{"[::1]:65535", "::1", 65535, "[::1]:65535"},
		{"0", nullptr, 0, "invalid address '0': the port must be a number from 1 to 65535"},
		{"65536", nullptr, 0, "invalid address '65536': the port must be a number from 1 to 65535"},
		{"-1", nullptr, 0, "invalid address '-1': the port must be a number from 1 to 65535"},
		{"", nullptr, 0, "invalid address '': the port must be a number from 1 to 65535"},
		{"94x", nullptr, 0, "invalid address '94x': the port must be a number from 1 to 65535"},
		{"1.2.3.4:", nullptr, 0, "invalid address '1.2.3.4:': the port must be a number from 1 to 65535"},
		{"999.1.1.1:80", nullptr, 0, "invalid address '999.1.1.1:80': '999.1.1.1' is not an IPv4 address (names are not looked up)"},
		{"localhost:80", nullptr, 0, "invalid address 'localhost:80': 'localhost' is not an IPv4 address (names are not looked up)"},
		{":80", "0.0.0.0", 80, "0.0.0.0:80"},
		{":", nullptr, 0, "invalid address ':': the port must be a number from 1 to 65535"},
		{"::1:80", nullptr, 0, "invalid address '::1:80': an IPv6 address goes in brackets, as [::1]:PORT"},
		{"[::1]", nullptr, 0, "invalid address '[::1]': expected [IPV6]:PORT"},
		{"[1.2.3.4]:80", nullptr, 0, "invalid address '[1.2.3.4]:80': '1.2.3.4' is not an IPv6 address"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.arg);
		listen_address address;
		std::string error;
		bool ok = parse_listen_address(c.arg, &address, &error);
		ASSERT_EQ(ok, c.host != nullptr) << error;
		if (ok) {
			EXPECT_EQ(address.host, c.host);
			EXPECT_EQ(address.port, c.port);
			EXPECT_EQ(address_text(address), c.text);
		} else {
			EXPECT_EQ(error, c.text);
		}
	}
}

TEST(MetricsServer, AnswersEachRequest)
{
	test_server t;
	struct {
		const char *method, *path, *accept;
		int status;
		const char *type;
		const char *body_has;
	} cases[] = {
		{"GET", "/metrics", "", 200, text_type, "# TYPE test_scrapes_total counter\n"},
		{"GET", "/metrics?x=1", "text/plain", 200, text_type, "test_scrapes_total{server=\"test\"}"},
		{"GET", "/metrics",
		 "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
		 "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
		 200, openmetrics_type, "# TYPE test_scrapes counter\n"},
		{"GET", "/metrics", "Application/OpenMetrics-Text", 200, openmetrics_type, "# EOF\n"},
		{"GET", "/metrics", "application/openmetrics-text;q=0, text/plain", 200, text_type, "test_scrapes_total"},
		// The higher q wins, whatever the order; a tie goes to OpenMetrics.
		{"GET", "/metrics", "text/plain;version=0.0.4;q=1,application/openmetrics-text;version=1.0.0;q=0.5",
		 200, text_type, "test_scrapes_total{"},
		{"GET", "/metrics", "application/openmetrics-text; q=0.2, */*; q=0.9", 200, text_type, "test_scrapes_total{"},
		{"GET", "/metrics", "text/*;q=0.3, application/openmetrics-text;q=0.7", 200, openmetrics_type, "# EOF\n"},
		{"GET", "/metrics", "text/plain;q=0.5,application/openmetrics-text;q=0.5", 200, openmetrics_type, "# EOF\n"},
		{"GET", "/", "", 200, "text/html; charset=utf-8", "<a href=\"/metrics\">"},
		{"GET", "/metricsx", "", 404, "text/plain", "not found"},
		{"GET", "/favicon.ico", "", 404, "text/plain", "not found"},
		{"POST", "/metrics", "", 405, "text/plain", "method not allowed"},
		{"DELETE", "/", "", 405, "text/plain", "method not allowed"},
		{"PUT", "/nowhere", "", 405, "text/plain", "method not allowed"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.accept);
		http_client::response r = http_client::get(t.port, c.path, c.accept, c.method);
		EXPECT_EQ(r.status, c.status) << r.raw;
		EXPECT_EQ(r.content_type, c.type);
		EXPECT_NE(r.body.find(c.body_has), std::string::npos) << r.body;
		if (c.status == 405)
			EXPECT_EQ(r.allow, "GET, HEAD");
	}
	// HEAD: the headers of GET, no body.
	http_client::response head = http_client::get(t.port, "/metrics", "", "HEAD");
	EXPECT_EQ(head.status, 200);
	EXPECT_EQ(head.content_type, text_type);
	EXPECT_EQ(head.body, "");
	EXPECT_NE(head.raw.find("Content-Length: "), std::string::npos);
	// The counter is read at each scrape.
	http_client::response a = http_client::get(t.port, "/metrics");
	http_client::response b = http_client::get(t.port, "/metrics");
	EXPECT_NE(a.body, b.body);
}

TEST(MetricsServer, RefusesOversizedRequestsAndKeepsServing)
{
	server_limits limits;
	limits.header_bytes = 4096;
	test_server t(limits);
	struct {
		const char *name;
		std::string request;
		int status; // 0: closed without answer is fine too
	} cases[] = {
		{"huge header", "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n", 431},
		{"many headers", [] {
			 std::string r = "GET /metrics HTTP/1.1\r\n";
			 for (int i = 0; i < 2000; i++)
				 r += "X-" + std::to_string(i) + ": v\r\n";
			 return r + "\r\n";
		 }(), 431},
		{"huge target", "GET /" + std::string(100000, 'm') + " HTTP/1.1\r\n\r\n", 431},
		{"a body", "POST /metrics HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'b'), 413},
		{"chunked body", "GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n", 413},
		{"garbage", std::string("\x01\x02\x03 nonsense\r\n\r\n"), 400},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		http_client::response r = http_client::exchange(t.port, c.request);
		EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 200);
		EXPECT_TRUE(serves(t.port));
	}
}

TEST(MetricsServer, SlowClientIsCutOffAndOthersAreServedMeanwhile)
{
	server_limits limits;
	limits.timeout = 500ms;
	test_server t(limits);
	int slow = http_client::connect_local(t.port);
	ASSERT_GE(slow, 0);
	ASSERT_EQ(send(slow, "GET /met", 8, 0), 8);
	auto started = std::chrono::steady_clock::now();
	EXPECT_TRUE(serves(t.port));
	std::string got;
	// One byte every 100 ms does not extend the time-out.
	bool closed = false;
	for (int i = 0; i < 40 && !closed; i++) {
		if (send(slow, "r", 1, MSG_NOSIGNAL) != 1)
			break;
		pollfd p = {slow, POLLIN, 0};
		if (poll(&p, 1, 100) > 0) {
			char buf[256];
			closed = recv(slow, buf, sizeof(buf), 0) <= 0;
		}
	}
	if (!closed)
		closed = http_client::read_until_closed(slow, &got, 3000);
	auto took = std::chrono::steady_clock::now() - started;
	close(slow);
	EXPECT_TRUE(closed);
	EXPECT_LT(took, 3s);
	EXPECT_TRUE(serves(t.port));
}

TEST(MetricsServer, ManyConnectionsAtOnceAreCappedAndServingGoesOn)
{
	server_limits limits;
	limits.max_connections = 8;
	limits.timeout = 1000ms;
	test_server t(limits);
	std::vector<int> idle;
	for (int i = 0; i < 200; i++) {
		int fd = http_client::connect_local(t.port);
		ASSERT_GE(fd, 0);
		idle.push_back(fd);
	}
	// The server keeps at most 8 of them; the others are closed at once
	// (given the moment a loaded machine needs to accept them all).
	std::this_thread::sleep_for(300ms);
	int closed_early = 0;
	for (int fd : idle) {
		std::string ignored;
		if (http_client::read_until_closed(fd, &ignored, fd == idle.back() ? 200 : 20))
			closed_early++;
	}
	EXPECT_GE(closed_early, 200 - 8 - 1);
	// Once the idle ones time out, scrapes are answered again.
	bool served = false;
	for (int i = 0; i < 50 && !served; i++) {
		served = serves(t.port);
		if (!served)
			std::this_thread::sleep_for(100ms);
	}
	EXPECT_TRUE(served);
	for (int fd : idle)
		close(fd);
	// 50 clients at once from threads, each a full scrape.
	std::atomic<int> ok{0};
	std::vector<std::thread> clients;
	for (int i = 0; i < 50; i++)
		clients.emplace_back([&] {
			for (int tries = 0; tries < 100; tries++) {
				if (serves(t.port)) {
					ok++;
					return;
				}
				std::this_thread::sleep_for(10ms);
			}
		});
	for (auto &c : clients)
		c.join();
	EXPECT_EQ(ok, 50);
}

TEST(MetricsServer, PortInUseIsOneClearLine)
{
	test_server first;
	metrics_server second;
	listen_address address{"127.0.0.1", (uint16_t)first.port};
	std::string error;
	EXPECT_FALSE(second.listen(address, [] { return std::vector<metrics::family>{}; }, &error));
	EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(first.port) +
				 ": Address already in use");
	EXPECT_TRUE(serves(first.port));
}

namespace {
// The signals a thread of this process blocks, from its SigBlk line.
uint64_t blocked_signals(const std::string &tid)
{
	for (const auto &l : testutil::split_lines(testutil::read_file("/proc/self/task/" + tid + "/status")))
		if (l.rfind("SigBlk:", 0) == 0)
			return std::stoull(l.substr(7), nullptr, 16);
	ADD_FAILURE() << "no SigBlk line for thread " << tid;
	return 0;
}
} // namespace

// The stop signals reach the tool's own thread (where they interrupt its
// sleep or poll): every thread the server starts blocks them, the caller's
// does not. And stop ends the server at once, even with a client waiting in
// the middle of a request.
TEST(MetricsServer, StopSignalsReachTheMainThreadAndStopIsPrompt)
{
	auto t = std::make_unique<test_server>();
	int port = t->port;
	int slow = http_client::connect_local(port);
	ASSERT_GE(slow, 0);
	ASSERT_EQ(send(slow, "GET /", 5, 0), 5);
	const std::string self = std::to_string(getpid());
	int others = 0;
	DIR *tasks = opendir("/proc/self/task");
	ASSERT_NE(tasks, nullptr);
	while (struct dirent *e = readdir(tasks)) {
		if (e->d_name[0] == '.')
			continue;
		const std::string tid = e->d_name;
		const uint64_t blocked = blocked_signals(tid);
		for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
			const bool is_blocked = (blocked >> (sig - 1)) & 1;
			if (tid == self) {
				EXPECT_FALSE(is_blocked) << "the caller's thread blocks signal " << sig;
			} else {
				EXPECT_TRUE(is_blocked) << "thread " << tid << " leaves signal " << sig
							<< " unblocked";
			}
		}
		others += tid != self;
	}
	closedir(tasks);
	EXPECT_GE(others, 1) << "the server runs no thread of its own";
	auto started = std::chrono::steady_clock::now();
	t->server.stop();
	EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
	t.reset();
	std::string got;
	EXPECT_TRUE(http_client::read_until_closed(slow, &got, 1000));
	close(slow);
	EXPECT_LT(http_client::connect_local(port), 0);
}

// Without a thread: the tool's own loop polls the server.
TEST(MetricsServer, PolledFromTheCallersLoop)
{
	metrics_server server;
	listen_address address{"127.0.0.1", 0};
	std::string error;
	ASSERT_TRUE(server.listen(address, [] {
		return std::vector<metrics::family>{{"polled_total", "p", metrics::metric_type::counter, {{{}, 5}}, {}}};
	}, &error)) << error;
	http_client::response r;
	std::thread client([&] { r = http_client::get(server.port(), "/metrics"); });
	for (int i = 0; i < 300 && r.status == 0; i++) {
		server.poll();
		std::this_thread::sleep_for(5ms);
	}
	client.join();
	EXPECT_EQ(r.status, 200);
	EXPECT_NE(r.body.find("polled_total 5\n"), std::string::npos) << r.raw;
}

// A connection to 127.0.0.1:port from 127.0.0.2, closed with a reset: the
// hostile clients' thousands of connections use up neither the scraper's
// local ports nor any of their own; -1 on failure.
int connect_from_elsewhere(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in from = {}, to = {};
	struct linger reset = {1, 0};
	from.sin_family = to.sin_family = AF_INET;
	from.sin_addr.s_addr = htonl(0x7f000002);
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	to.sin_port = htons((uint16_t)port);
	if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)) ||
	    bind(fd, (struct sockaddr *)&from, sizeof(from)) ||
	    connect(fd, (struct sockaddr *)&to, sizeof(to))) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

// A scrape every 100 ms is answered within a second, with the exact page,
// while 300 local clients hold connections: half of them idle, half sending
// a request a byte at a time, every one of them re-opened at once when the
// server closes it.
TEST(MetricsServer, HundredsOfIdleAndSlowClientsNeverKeepAScrapeOut)
{
	test_server t;
	std::atomic<bool> done{false};
	std::atomic<long> reopened{0};
	std::thread hostile([&] {
		std::vector<int> fds(300, -1);
		std::vector<size_t> sent(fds.size(), 0);
		const std::string partial = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ";
		while (!done) {
			std::vector<pollfd> p;
			for (size_t i = 0; i < fds.size(); i++) {
				if (fds[i] < 0) {
					fds[i] = connect_from_elsewhere(t.port);
					sent[i] = 0;
					reopened++;
				}
				p.push_back({fds[i], POLLIN, 0});
			}
			poll(p.data(), p.size(), 50);
			for (size_t i = 0; i < fds.size(); i++) {
				char buf[256];
				if (fds[i] >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
				    recv(fds[i], buf, sizeof(buf), MSG_DONTWAIT) <= 0) {
					close(fds[i]);
					fds[i] = -1;
					continue;
				}
				// The odd ones send one more byte, never a whole request.
				if (fds[i] >= 0 && i % 2 && sent[i] < partial.size() &&
				    send(fds[i], &partial[sent[i]], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
					sent[i]++;
			}
		}
		for (int fd : fds)
			if (fd >= 0)
				close(fd);
	});
	std::this_thread::sleep_for(500ms); // every hostile client is in
	int answered = 0;
	std::chrono::steady_clock::duration slowest{};
	for (int scrape = 0; scrape < 40; scrape++) {
		auto started = std::chrono::steady_clock::now();
		http_client::response r = http_client::get(t.port, "/metrics");
		auto took = std::chrono::steady_clock::now() - started;
		slowest = std::max(slowest, took);
		if (r.status == 200 && took < 1s) {
			answered++;
			// Nothing but the scrapes reads the counters.
			EXPECT_EQ(r.body, "# HELP test_scrapes_total Scrapes so far.\n"
					  "# TYPE test_scrapes_total counter\n"
					  "test_scrapes_total{server=\"test\"} " +
						  std::to_string(answered) + "\n");
		}
		std::this_thread::sleep_for(100ms);
	}
	done = true;
	hostile.join();
	EXPECT_EQ(answered, 40) << reopened << " connections made; slowest "
				<< std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
				<< " ms";
	// The clients did keep coming back, and were let in.
	EXPECT_GT(reopened, 300 + 40);
}

// A source that cannot read its counters: 500, so that the scraper marks the
// target down rather than every series stale; the next scrape that can read
// is answered as usual.
TEST(MetricsServer, UnreadableCountersAre500AndServingGoesOn)
{
	metrics_server server;
	listen_address address{"127.0.0.1", 0};
	std::atomic<bool> readable{false};
	std::string error;
	ASSERT_TRUE(server.listen(address, [&]() -> std::optional<std::vector<metrics::family>> {
		if (!readable)
			return std::nullopt;
		return std::vector<metrics::family>{{"fine_total", "f", metrics::metric_type::counter, {{{}, 3}}, {}}};
	}, &error)) << error;
	ASSERT_TRUE(server.start(&error)) << error;
	for (const char *accept : {"", "application/openmetrics-text"}) {
		SCOPED_TRACE(accept);
		http_client::response r = http_client::get(server.port(), "/metrics", accept);
		EXPECT_EQ(r.status, 500) << r.raw;
		EXPECT_EQ(r.body.find("fine_total"), std::string::npos);
	}
	readable = true;
	http_client::response r = http_client::get(server.port(), "/metrics");
	EXPECT_EQ(r.status, 200);
	EXPECT_NE(r.body.find("fine_total 3\n"), std::string::npos) << r.raw;
}
