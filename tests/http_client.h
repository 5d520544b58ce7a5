// A plain HTTP/1.1 client on raw sockets for the metrics tests, so that they
// can also send what no well-behaved client sends.
#ifndef HTTP_CLIENT_H
#define HTTP_CLIENT_H

#include <string>

namespace http_client {

struct response {
	int status = 0; // 0 when the connection closed without an answer
	std::string content_type, allow, body;
	std::string raw;
};

// A connected TCP socket to 127.0.0.1:port, -1 on failure.
int connect_local(int port);

// Sends request (the whole text) and reads until the server closes, at most
// timeout_ms.
response exchange(int port, const std::string &request, int timeout_ms = 5000);

// GET path with an optional Accept header; the body is de-chunked.
response get(int port, const std::string &path, const std::string &accept = "",
	     const std::string &method = "GET");

// Reads from fd until it closes or the time runs out; true when it closed.
bool read_until_closed(int fd, std::string *out, int timeout_ms);

} // namespace http_client

#endif
