// A small HTTP server for Prometheus to scrape: GET /metrics renders the
// families a callback returns, in the format the request's Accept asks for.
// Boost.Beast stays inside metrics_server.cpp.
#ifndef METRICS_SERVER_H
#define METRICS_SERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics_text.h"

struct listen_address {
	std::string host; // "127.0.0.1", "0.0.0.0", "::", "::1"
	uint16_t port = 0;
};

// Parses PORT (host 127.0.0.1), :PORT (0.0.0.0), IPV4:PORT or [IPV6]:PORT, port 1-65535 (0
// when allow_port_zero, for tests). false with error set to a phrase for the
// usage message ("invalid address 'X': REASON").
bool parse_listen_address(const std::string &arg, listen_address *out, std::string *error,
			  bool allow_port_zero = false);

// "127.0.0.1:9435", "[::1]:9435": how the start line and errors name it.
std::string address_text(const listen_address &address);

struct server_limits {
	size_t header_bytes = 8192;                  // request line and headers
	std::chrono::milliseconds timeout{10000};    // to read a request and send the answer
	// To receive the whole request line and headers: a client that
	// connects and says nothing holds a place for no longer than this.
	std::chrono::milliseconds request_timeout{2000};
	// With this many open, a new one takes the place of the oldest that
	// has not yet sent its whole request (and has sent nothing unread), so
	// that idle clients cannot keep a scraper out; when there is none such
	// the new one is closed at once.
	unsigned max_connections = 256;
};

// The families served, read at each scrape; called on the server's thread
// (or the thread that calls poll), so it must not race with the caller's own
// use of what it reads. No value when the counters cannot be read (after a
// message): the scrape is then answered 500, so that the scraper marks the
// target down rather than every series stale.
using families_source = std::function<std::optional<std::vector<metrics::family>>()>;

// Which format an Accept header prefers: OpenMetrics when its media range
// has a q above zero and at least that of the text format's (text/plain,
// text/*, */*).
metrics::exposition_format format_for_accept(const std::string &accept);

class metrics_server {
public:
	metrics_server();
	~metrics_server(); // stops and joins the thread
	metrics_server(const metrics_server &) = delete;
	metrics_server &operator=(const metrics_server &) = delete;

	// Binds and listens (as root, so that a port below 1024 is allowed).
	// false with error "cannot listen on ADDR:PORT: REASON".
	bool listen(const listen_address &address, const families_source &source,
		    std::string *error, const server_limits &limits = {});
	// The port bound (the one chosen by the kernel for port 0).
	uint16_t port() const;

	// Serves on a thread of its own, with SIGINT, SIGTERM and SIGHUP blocked
	// there so that they reach the tool's main thread. Call after
	// drop_privileges. false with error when the thread cannot start.
	bool start(std::string *error);
	// Or, without a thread: runs what is ready now, never blocking.
	void poll();
	// Closes every connection and the listening socket; joins the thread.
	void stop();

	struct impl; // in metrics_server.cpp, with the connections it serves

private:
	std::unique_ptr<impl> p;
};

#endif
