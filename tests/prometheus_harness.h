// A real Prometheus server for the tests: started on 127.0.0.1 on a free
// port with a configuration and storage of its own in a temporary directory,
// scraping one target every second; stopped and removed with everything it
// wrote, also when a test fails.
#ifndef PROMETHEUS_HARNESS_H
#define PROMETHEUS_HARNESS_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testutil.h"

namespace prometheus_harness {

// One series of an instant query's answer; the value as Prometheus writes it.
struct series {
	std::map<std::string, std::string> labels; // __name__ included
	std::string value;
};

// label=value pairs of each series (without __name__, job, instance), each
// "a=1 b=2 -> VALUE", sorted: a query's answer compared whole.
std::vector<std::string> by_labels(const std::vector<series> &result);

class server {
public:
	server() = default;
	~server(); // stops Prometheus and removes its directory
	server(const server &) = delete;
	server &operator=(const server &) = delete;

	// Starts Prometheus scraping target ("127.0.0.1:PORT") as job "test" and
	// waits until it is ready. false with error (and its log) otherwise.
	bool start(const std::string &target, std::string *error);

	// An instant query now; false with error when Prometheus refuses it.
	bool query(const std::string &promql, std::vector<series> *result, std::string *error);

	// Repeats the query until done holds for its result or timeout_ms runs
	// out; result keeps the last answer.
	bool wait_for(const std::string &promql,
		      const std::function<bool(const std::vector<series> &)> &done,
		      int timeout_ms, std::vector<series> *result);

	void stop();
	std::string log() const;
	int port() const { return port_; }

private:
	std::unique_ptr<testutil::temp_dir> dir;
	pid_t pid = -1;
	int port_ = 0;
};

// A TCP port on 127.0.0.1 that nothing listens on just now.
int free_port();

} // namespace prometheus_harness

#endif
