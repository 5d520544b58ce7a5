/*
 * Each request gets a connection of its own: get builds the text, and exchange sends it, gathers
 * all bytes up to the server's close and only then splits them into status, headers and body. No
 * Content-Length is read, so the close marks the end of the answer; this is why get asks for
 * "Connection: close". A server that keeps the connection open costs the caller the whole timeout.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http_client {

int connect_local(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_port = htons((uint16_t)port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, (sockaddr *)&addr, sizeof(addr)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

bool read_until_closed(int fd, std::string *out, int timeout_ms)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
				   end - std::chrono::steady_clock::now()).count();
		if (left <= 0)
			return false;
		pollfd p = {fd, POLLIN, 0};
		// A timeout or an interrupted poll goes back to the deadline check, which alone decides
		// when to give up.
		if (poll(&p, 1, left) <= 0)
			continue;
		char buf[4096];
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0)
			return true; // closed, or reset
		out->append(buf, (size_t)n);
	}
}

static std::string header(const std::string &head, const char *name)
{
	size_t pos = 0;
	while ((pos = head.find("\r\n", pos)) != std::string::npos) {
		pos += 2;
		size_t colon = head.find(':', pos);
		size_t eol = head.find("\r\n", pos);
		if (colon == std::string::npos || colon > eol)
			continue;
		// The comparison covers only the received name's length, so "A" would match "Allow"; the
		// length test rejects it.
		if (strncasecmp(head.c_str() + pos, name, colon - pos) == 0 &&
		    strlen(name) == colon - pos) {
			size_t v = head.find_first_not_of(' ', colon + 1);
			return head.substr(v, eol - v);
		}
	}
	return "";
}

response exchange(int port, const std::string &request, int timeout_ms)
{
	response r;
	int fd = connect_local(port);
	if (fd < 0)
		return r;
	size_t sent = 0;
	while (sent < request.size()) {
		// Without MSG_NOSIGNAL, a server that closes early would kill the test with SIGPIPE.
		ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
		if (n <= 0)
			break; // the server may close while we still send
		sent += (size_t)n;
	}
	read_until_closed(fd, &r.raw, timeout_ms);
	close(fd);
	size_t end = r.raw.find("\r\n\r\n");
	if (r.raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
		return r;
	r.status = atoi(r.raw.c_str() + 9);
	// Keeps the last header's CRLF, which header() needs to find the end of its value.
	std::string head = r.raw.substr(0, end + 2);
	r.content_type = header(head, "Content-Type");
	r.allow = header(head, "Allow");
	r.body = r.raw.substr(end + 4);
	if (strcasecmp(header(head, "Transfer-Encoding").c_str(), "chunked") == 0) {
		std::string chunked = r.body, body;
		size_t pos = 0;
		for (;;) {
			size_t eol = chunked.find("\r\n", pos);
			if (eol == std::string::npos)
				break;
			// For "4\r\nabcd\r\n0\r\n", eol is 1 and size 4: the data starts at 3 and the next
			// size line at 9.
			size_t size = strtoul(chunked.c_str() + pos, nullptr, 16);
			if (size == 0 || eol + 2 + size > chunked.size())
				break;
			body += chunked.substr(eol + 2, size);
			pos = eol + 2 + size + 2;
		}
		r.body = body;
	}
	return r;
}

response get(int port, const std::string &path, const std::string &accept,
	     const std::string &method)
{
	std::string request = method + " " + path +
			      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
	if (!accept.empty())
		request += "Accept: " + accept + "\r\n";
	return exchange(port, request + "\r\n");
}

} // namespace http_client
