/*
 * Serves /metrics over HTTP from a single-threaded Asio loop, and parses the addresses and Accept
 * headers it needs. listen() binds and queues the first accept, but nothing is handled until
 * start() runs the loop on a thread or poll() runs it on the caller's. Each accepted socket
 * becomes a session that reads one request, answers it and closes, kept alive by the handler of
 * its pending operation. Sessions share the connection count and the list of waiting clients in
 * impl without a lock, because only the loop touches them. stop() ends the loop.
 */
#include "metrics_server.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <list>
#include <memory>
#include <optional>
#include <pthread.h>
#include <thread>

#include "stop_signals.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// At most five digits, so the std::stoul that follows cannot overflow.
static bool all_digits(const std::string &s)
{
	return !s.empty() && s.size() <= 5 &&
	       std::all_of(s.begin(), s.end(), [](unsigned char c) { return isdigit(c); });
}

// Tells the forms apart by the leading bracket, then by a colon; without either, the whole
// argument is the port and the host stays 127.0.0.1. *out is written only after every check has
// passed, so a refusal leaves it as it was.
bool parse_listen_address(const std::string &arg, listen_address *out, std::string *error,
			  bool allow_port_zero)
{
	std::string host = "127.0.0.1", port;
	boost::system::error_code ec;
	auto refuse = [&](const std::string &why) {
		*error = "invalid address '" + arg + "': " + why;
		return false;
	};
	if (!arg.empty() && arg[0] == '[') {
		// For "[::1]:9435" the closing "]:" is at index 4, which gives the host "::1" and the port
		// "9435".
		size_t close = arg.find("]:");
		if (close == std::string::npos)
			return refuse("expected [IPV6]:PORT");
		host = arg.substr(1, close - 1);
		port = arg.substr(close + 2);
		asio::ip::make_address_v6(host, ec);
		if (ec)
			return refuse("'" + host + "' is not an IPv6 address");
	} else if (arg.find(':') != std::string::npos) {
		// Splitting at the last colon leaves a colon in the host of an unbracketed IPv6 address:
		// "::1" gives the host ":", which is refused below with a hint about brackets.
		size_t colon = arg.rfind(':');
		// ":PORT", as Go's exporters take it: every IPv4 address.
		host = colon ? arg.substr(0, colon) : "0.0.0.0";
		port = arg.substr(colon + 1);
		if (host.find(':') != std::string::npos)
			return refuse("an IPv6 address goes in brackets, as [::1]:PORT");
		asio::ip::make_address_v4(host, ec);
		if (ec)
			return refuse("'" + host + "' is not an IPv4 address (names are not looked up)");
	} else {
		port = arg;
	}
	// 99999 marks text that is not a number; being above 65535, it is refused by the same range
	// check.
	unsigned long number = all_digits(port) ? std::stoul(port) : 99999;
	if (number > 65535 || (number == 0 && !allow_port_zero))
		return refuse("the port must be a number from 1 to 65535");
	out->host = host;
	out->port = (uint16_t)number;
	return true;
}

// Only an IPv6 host contains a colon, and it needs the brackets to keep the port apart.
std::string address_text(const listen_address &address)
{
	bool v6 = address.host.find(':') != std::string::npos;
	return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

static std::string lower_trimmed(const std::string &s)
{
	size_t begin = s.find_first_not_of(" \t"), end = s.find_last_not_of(" \t");
	if (begin == std::string::npos)
		return "";
	std::string out = s.substr(begin, end - begin + 1);
	for (char &c : out)
		c = (char)tolower((unsigned char)c);
	return out;
}

// The q of a media range's parameters, 1 when it gives none; an unreadable
// q counts as 1, as the range is there.
static double quality_of(const std::string &range)
{
	size_t semi = range.find(';');
	double q = 1;

	while (semi != std::string::npos) {
		size_t next = range.find(';', semi + 1);
		std::string param = lower_trimmed(range.substr(
			semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1));
		// Parameters other than q are passed over; if q is repeated, the last readable one counts.
		if (param.compare(0, 2, "q=") == 0) {
			char *end;
			double v = strtod(param.c_str() + 2, &end);
			if (end != param.c_str() + 2 && v >= 0 && v <= 1)
				q = v;
		}
		semi = next;
	}
	return q;
}

// Splits the header at its commas and keeps the highest q for each of the two formats.
// "application/openmetrics-text;q=0.5,text/plain;q=0.4" gives 0.5 against 0.4, so OpenMetrics; a
// missing header leaves both at 0 and falls back to the text format.
metrics::exposition_format format_for_accept(const std::string &accept)
{
	double openmetrics = 0, text = 0;
	size_t start = 0;

	while (start <= accept.size()) {
		size_t comma = accept.find(',', start);
		std::string range = accept.substr(start, comma == std::string::npos ? std::string::npos
										     : comma - start);
		// One past the size ends the loop after the last range; the size itself would still allow
		// an empty range after a trailing comma.
		start = comma == std::string::npos ? accept.size() + 1 : comma + 1;
		std::string type = lower_trimmed(range.substr(0, range.find(';')));
		if (type == "application/openmetrics-text")
			openmetrics = std::max(openmetrics, quality_of(range));
		else if (type == "text/plain" || type == "text/*" || type == "*/*")
			text = std::max(text, quality_of(range));
	}
	return openmetrics > 0 && openmetrics >= text ? metrics::exposition_format::openmetrics_1_0_0
						      : metrics::exposition_format::text_0_0_4;
}

// Keeps the descriptor from being inherited by a program the process executes.
static void set_cloexec(int fd)
{
	fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Members that the sessions use come first, so that they outlive the
// io_context, whose destruction ends the sessions still pending.
namespace {
class session;
}

struct metrics_server::impl {
	// Called on whichever thread runs the loop; while it reads the counters, no other connection
	// makes progress.
	families_source source;
	server_limits limits;
	unsigned connections = 0;
	// The sessions still waiting for their whole request, oldest first.
	std::list<std::weak_ptr<session>> waiting;
	// The hint 1 tells Asio that one thread runs the loop.
	asio::io_context io{1};
	tcp::acceptor acceptor{io};
	asio::steady_timer retry{io};
	std::thread thread;

	void accept_next();
	bool make_room();
};

namespace {

const char index_page[] =
	"<!DOCTYPE html>\n<html><head><title>Metrics</title></head>\n"
	"<body><p><a href=\"/metrics\">/metrics</a></p></body></html>\n";

// One request and its answer, then the connection closes; the whole exchange
// must end within limits.timeout.
class session : public std::enable_shared_from_this<session> {
public:
	session(tcp::socket socket, metrics_server::impl &server)
		: stream(std::move(socket)), buffer(server.limits.header_bytes + 1024),
		  srv(server)
	{
		// Counted from construction to destruction, so a connection occupies its place until its
		// last handler has been released.
		srv.connections++;
	}
	~session()
	{
		srv.connections--;
		stop_waiting();
	}

	// Separate from the constructor because weak_from_this and shared_from_this work only once a
	// shared_ptr owns the session.
	void start()
	{
		parser.emplace();
		parser->header_limit((std::uint32_t)srv.limits.header_bytes);
		// No request body is accepted; one that is announced ends the read with an error that
		// on_read answers with 413.
		parser->body_limit(0);
		started = std::chrono::steady_clock::now();
		// The first deadline covers the request alone: with the defaults 2 s, out of 10 s for the
		// whole exchange.
		stream.expires_after(std::min(srv.limits.request_timeout, srv.limits.timeout));
		// Appending keeps the list ordered by age. The iterator stays valid while other sessions
		// come and go, as a std::list guarantees.
		place = srv.waiting.insert(srv.waiting.end(), weak_from_this());
		in_waiting = true;
		http::async_read(stream, buffer, *parser,
				 [self = shared_from_this()](beast::error_code ec, size_t) {
					 self->on_read(ec);
				 });
	}

	// Whether bytes have come that the server has not read yet: a
	// request, likely, that the next turn of the loop reads.
	bool has_unread_bytes()
	{
		beast::error_code ec;
		return stream.socket().available(ec) > 0 && !ec;
	}

	// Gives up the place of a client that has not sent its request.
	void evict()
	{
		// Closing the socket completes the pending read with an error, so on_read still runs;
		// in_waiting is false by then, which keeps the place from being erased twice.
		stop_waiting();
		beast::error_code ignored;
		stream.socket().close(ignored);
	}

private:
	beast::tcp_stream stream;
	beast::flat_buffer buffer;
	std::optional<http::request_parser<http::empty_body>> parser;
	http::response<http::string_body> res;
	metrics_server::impl &srv;
	std::list<std::weak_ptr<session>>::iterator place;
	bool in_waiting = false;
	std::chrono::steady_clock::time_point started;

	void stop_waiting()
	{
		if (in_waiting)
			srv.waiting.erase(place);
		in_waiting = false;
	}

	void on_read(beast::error_code ec)
	{
		// Off the list before answering, so that make_room cannot evict a session whose request is
		// complete.
		stop_waiting();
		// The answer gets what is left of the whole exchange's time.
		stream.expires_at(started + srv.limits.timeout);
		if (!ec)
			return answer();
		if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
			return send(http::status::request_header_fields_too_large, "text/plain",
				    "request header too large\n", false);
		if (ec == http::error::body_limit || ec == http::error::unexpected_body)
			return send(http::status::payload_too_large, "text/plain",
				    "a request body is not accepted\n", false);
		// Any other parser error is a malformed request. The two exceptions share the parser's
		// category but mean that the client closed the connection early.
		if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
		    ec != http::error::end_of_stream && ec != http::error::partial_message)
			return send(http::status::bad_request, "text/plain", "bad request\n", false);
		// A time-out, a reset or a client that left: nothing to answer.
	}

	void answer()
	{
		const auto &req = parser->get();
		std::string target(req.target());
		// A query string is ignored: "/metrics?x=1" is served as "/metrics".
		std::string path = target.substr(0, target.find('?'));
		bool head = req.method() == http::verb::head;
		if (req.method() != http::verb::get && !head) {
			res.set(http::field::allow, "GET, HEAD");
			return send(http::status::method_not_allowed, "text/plain",
				    "method not allowed\n", false);
		}
		if (path == "/metrics") {
			metrics::exposition_format format =
				format_for_accept(std::string(req[http::field::accept]));
			std::optional<std::vector<metrics::family>> families = srv.source();
			if (!families)
				return send(http::status::internal_server_error, "text/plain",
					    "the counters cannot be read\n", head);
			return send(http::status::ok, metrics::content_type(format),
				    metrics::render(*families, format), head);
		}
		if (path == "/")
			return send(http::status::ok, "text/html; charset=utf-8", index_page, head);
		send(http::status::not_found, "text/plain", "not found\n", head);
	}

	// Every answer leaves through here. The response is a member because async_write needs it to
	// live until the write completes.
	void send(http::status status, const char *type, std::string body, bool head)
	{
		res.result(status);
		res.version(11);
		res.keep_alive(false);
		res.set(http::field::content_type, type);
		// Set from the full body even for HEAD, which must announce the length a GET would have
		// while sending no body.
		res.content_length(body.size());
		if (!head)
			res.body() = std::move(body);
		http::async_write(stream, res,
				  [self = shared_from_this()](beast::error_code, size_t) {
					  beast::error_code ignored;
					  self->stream.socket().shutdown(tcp::socket::shutdown_both,
									  ignored);
				  });
	}
};

} // namespace

// Keeps exactly one accept pending: the handler deals with its socket and then calls this again. A
// closed acceptor ends the chain.
void metrics_server::impl::accept_next()
{
	acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
		if (ec == asio::error::operation_aborted || !acceptor.is_open())
			return;
		if (ec) {
			// Out of descriptors, say: try again a little later rather
			// than spin.
			retry.expires_after(std::chrono::milliseconds(100));
			retry.async_wait([this](beast::error_code wait_ec) {
				if (!wait_ec)
					accept_next();
			});
			return;
		}
		set_cloexec(socket.native_handle());
		// At the limit, a place is freed by evicting an idle client; if there is none, the new
		// socket is closed.
		if (connections < limits.max_connections || make_room())
			std::make_shared<session>(std::move(socket), *this)->start();
		else
			socket.close(ec);
		accept_next();
	});
}

// Closes the oldest connection still waiting for its request, none of which
// has come yet; false when there is none such.
bool metrics_server::impl::make_room()
{
	for (auto it = waiting.begin(); it != waiting.end();) {
		// The list holds weak pointers, so it does not keep sessions alive; the lock keeps this
		// one alive through evict().
		std::shared_ptr<session> s = it->lock();
		if (!s) {
			it = waiting.erase(it);
			continue;
		}
		// A scraper whose request has just come is not idle.
		if (s->has_unread_bytes()) {
			++it;
			continue;
		}
		s->evict(); // takes itself off the list
		return true;
	}
	return false;
}

metrics_server::metrics_server() : p(new impl) {}

metrics_server::~metrics_server()
{
	stop();
}

// Each step runs only if the ones before it succeeded, so ec still holds the first failure when
// the message is built.
bool metrics_server::listen(const listen_address &address, const families_source &source,
			    std::string *error, const server_limits &limits)
{
	boost::system::error_code ec;
	p->source = source;
	p->limits = limits;
	asio::ip::address ip = asio::ip::make_address(address.host, ec);
	tcp::endpoint endpoint(ip, address.port);
	if (!ec)
		p->acceptor.open(endpoint.protocol(), ec);
	// Allows a restart to bind while connections of the previous run linger in TIME_WAIT.
	if (!ec)
		p->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
	if (!ec)
		p->acceptor.bind(endpoint, ec);
	if (!ec)
		p->acceptor.listen(asio::socket_base::max_listen_connections, ec);
	if (ec) {
		*error = "cannot listen on " + address_text(address) + ": " + ec.message();
		// Comes after the message, since close() overwrites ec.
		p->acceptor.close(ec);
		return false;
	}
	set_cloexec(p->acceptor.native_handle());
	p->accept_next();
	return true;
}

uint16_t metrics_server::port() const
{
	boost::system::error_code ec;
	return p->acceptor.local_endpoint(ec).port();
}

bool metrics_server::start(std::string *error)
{
	sigset_t stop_signals, old;
	stop_signal_set(&stop_signals);
	// A new thread inherits the signal mask, so the signals are blocked before it is created and
	// the caller's mask is restored afterwards, also when creation failed.
	pthread_sigmask(SIG_BLOCK, &stop_signals, &old);
	try {
		p->thread = std::thread([this] {
			// A failing scrape (out of memory, say) ends that
			// connection, never the server.
			for (;;) {
				try {
					// run() returns normally only once the loop is stopped or out of work; after
					// an exception it may be called again without a restart.
					p->io.run();
					return;
				} catch (...) {
				}
			}
		});
	} catch (const std::system_error &e) {
		*error = std::string("cannot start the metrics server: ") + e.what();
	}
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	return p->thread.joinable();
}

void metrics_server::poll()
{
	try {
		p->io.poll();
	} catch (...) {
	}
}

void metrics_server::stop()
{
	if (p->thread.joinable()) {
		// The acceptor is not thread-safe, so closing it is posted to the thread that uses it.
		// After the join the thread is no longer joinable, and a second stop(), as from the
		// destructor, takes the other branch.
		asio::post(p->io, [this] {
			boost::system::error_code ec;
			p->acceptor.close(ec);
			p->io.stop();
		});
		p->thread.join();
	} else {
		boost::system::error_code ec;
		p->acceptor.close(ec);
		p->io.stop();
	}
}
