// A Prometheus-like scraper for the exporter rows: GET /metrics every
// interval from a thread of its own (inside a named network namespace when
// given), timing each scrape and keeping the last answer.
#ifndef BENCH_SCRAPE_H
#define BENCH_SCRAPE_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// A TCP port on 127.0.0.1 (of the namespace netns, or this one) that nothing
// listens on just now.
int free_local_port(const std::string &netns = "");

// One GET /metrics to 127.0.0.1:port: the body, "" when it failed.
std::string scrape_once(int port);

class scraper {
public:
	// Starts scraping 127.0.0.1:port every interval_ms, asking again at
	// once until the tool first answers; a scrape that fails after that is
	// counted, not fatal.
	void start(int port, int interval_ms, const std::string &netns = "");
	void stop();
	~scraper() { stop(); }
	std::vector<double> ms;   // each successful scrape's time
	int failed = 0;
	std::string last;         // the last body

private:
	std::thread t;
	std::atomic<bool> done{false};
	std::mutex lock;
};

} // namespace bench

#endif
