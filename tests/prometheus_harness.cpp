/*
 * Runs one prometheus process per server object and reads it back over its HTTP API. start()
 * creates the temporary directory, writes the configuration there, launches the process and polls
 * it until it is ready; query() and wait_for() then talk to port_, and stop() ends the process
 * before deleting the directory. A pid above 0 means a child that has not been reaped yet, which
 * is what start() and stop() go by.
 */
#include "prometheus_harness.h"

#include <algorithm>

#include "http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace prometheus_harness {

std::vector<std::string> by_labels(const std::vector<series> &result)
{
	std::vector<std::string> out;
	for (const series &s : result) {
		std::string line;
		// The map hands out labels in key order, so abi=i386, syscall=read with value 7 becomes
		// "abi=i386 syscall=read -> 7"; a series with no other labels becomes "-> 0".
		for (const auto &l : s.labels)
			if (l.first != "__name__" && l.first != "job" && l.first != "instance")
				line += l.first + "=" + l.second + " ";
		out.push_back(line + "-> " + s.value);
	}
	std::sort(out.begin(), out.end());
	return out;
}

int free_port()
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(addr);
	int port = 0;
	// The address still has port 0 here, so bind lets the kernel pick a port and getsockname reads
	// it back. 0 is returned when a step fails. Once the socket is closed another process can take
	// the port, which is why start() makes several attempts.
	if (fd >= 0 && bind(fd, (sockaddr *)&addr, sizeof(addr)) == 0 &&
	    getsockname(fd, (sockaddr *)&addr, &len) == 0)
		port = ntohs(addr.sin_port);
	if (fd >= 0)
		close(fd);
	return port;
}

static std::string url_encoded(const std::string &s)
{
	std::string out;
	char buf[4];
	// Unsigned, so that bytes from 0x80 up stay valid for isalnum and print as two hex digits.
	// up{a="b"} becomes up%7Ba%3D%22b%22%7D.
	for (unsigned char c : s) {
		if (isalnum(c) || c == '_' || c == '-' || c == '.' || c == '~') {
			out += (char)c;
		} else {
			snprintf(buf, sizeof(buf), "%%%02X", c);
			out += buf;
		}
	}
	return out;
}

server::~server()
{
	stop();
}

std::string server::log() const
{
	return dir ? testutil::read_file(dir->path + "/prometheus.log") : "";
}

bool server::start(const std::string &target, std::string *error)
{
	stop();
	dir = std::make_unique<testutil::temp_dir>();
	std::string config = dir->file("prometheus.yml",
				       "global:\n"
				       "  scrape_interval: 1s\n"
				       "  scrape_timeout: 1s\n"
				       "  evaluation_interval: 1s\n"
				       "scrape_configs:\n"
				       "  - job_name: test\n"
				       "    static_configs:\n"
				       "      - targets: ['" + target + "']\n");
	std::string logfile = dir->path + "/prometheus.log";
	for (int attempt = 0; attempt < 3; attempt++) {
		port_ = free_port();
		std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
		std::string storage = "--storage.tsdb.path=" + dir->path + "/data";
		std::string config_flag = "--config.file=" + config;
		// Prometheus dies with the test, however the test ends.
		pid = testutil::start_daemon({"prometheus", config_flag, storage, listen,
					      "--log.level=warn"},
					     logfile);
		if (pid < 0) {
			*error = "fork failed";
			return false;
		}
		// 300 rounds with 100 ms pauses give about 30 seconds, plus the time the requests take.
		for (int i = 0; i < 300; i++) {
			int status;
			if (waitpid(pid, &status, WNOHANG) == pid) {
				// The child is reaped, so its id must not be signalled again. The -1 also tells
				// the code after the loop that the process exited rather than ran out of time.
				pid = -1;
				break;
			}
			if (http_client::get(port_, "/-/ready").status == 200)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		if (pid > 0) {
			*error = "prometheus did not become ready";
			stop();
			return false;
		}
		// It exited: the port may have been taken meanwhile; try another.
	}
	*error = "prometheus exited: " + log();
	return false;
}

bool server::query(const std::string &promql, std::vector<series> *result, std::string *error)
{
	http_client::response r = http_client::get(port_, "/api/v1/query?query=" + url_encoded(promql));
	result->clear();
	// With exceptions off, malformed JSON gives a discarded value, which the next check turns into
	// an error.
	nlohmann::json answer = nlohmann::json::parse(r.body, nullptr, false);
	if (r.status != 200 || answer.is_discarded() || answer.value("status", "") != "success") {
		*error = "query " + promql + ": HTTP " + std::to_string(r.status) + ": " + r.body;
		return false;
	}
	for (const auto &item : answer["data"]["result"]) {
		series s;
		for (const auto &l : item["metric"].items())
			s.labels[l.key()] = l.value().get<std::string>();
		// An instant query's value is a pair of timestamp and text; the text is kept, so no digits
		// are lost in a conversion.
		s.value = item["value"][1].get<std::string>();
		result->push_back(s);
	}
	return true;
}

bool server::wait_for(const std::string &promql,
		      const std::function<bool(const std::vector<series> &)> &done, int timeout_ms,
		      std::vector<series> *result)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	std::string error;
	// The query runs at least once, even with a timeout of 0. A failed query counts as not done
	// yet, and done is not called for it.
	do {
		if (query(promql, result, &error) && done(*result))
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
	} while (std::chrono::steady_clock::now() < end);
	return false;
}

void server::stop()
{
	if (pid > 0) {
		kill(pid, SIGTERM);
		int status;
		bool gone = false;
		// SIGTERM gets about 5 seconds to work before SIGKILL follows.
		for (int i = 0; i < 100 && !gone; i++) {
			gone = waitpid(pid, &status, WNOHANG) == pid;
			if (!gone)
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		if (!gone) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
		}
		pid = -1;
	}
	// Only now, as the process writes its log and data there until it ends. log() returns an empty
	// string afterwards.
	dir.reset();
}

} // namespace prometheus_harness
