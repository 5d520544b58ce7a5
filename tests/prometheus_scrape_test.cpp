// A real Prometheus server scrapes the metrics server (serving a fixed set of
// families) and its HTTP API returns exactly the values and labels served.
// Prometheus asks for OpenMetrics first, so this reads that format.
#include "metrics_server.h"
#include "prometheus_harness.h"
#include "testutil.h"

using prometheus_harness::by_labels;
using prometheus_harness::series;

namespace {

// Quotes, a backslash and a newline have to be escaped in the served text; the test expects this
// raw string back, so escaping must survive the round trip.
const std::string weird_cgroup = "/x \"q\" \\b\nnl";

std::vector<metrics::family> fixed_families()
{
	using metrics::metric_type;
	metrics::family calls{"scrape_syscalls_total", "Completed system calls.", metric_type::counter, {}, {}};
	// The last value is 2^53, up to which a double, the type Prometheus stores, holds every
	// integer exactly.
	calls.counters = {{{{"syscall", "read"}, {"abi", "x86_64"}, {"cgroup", weird_cgroup}}, 12345},
			  {{{"syscall", "read"}, {"abi", "i386"}, {"cgroup", "/"}}, 7},
			  {{{"syscall", "write"}, {"abi", "x86_64"}, {"cgroup", "/"}}, 9007199254740992ull}};
	metrics::family lost{"scrape_not_counted_total", "Calls not counted.", metric_type::counter, {{{}, 0}}, {}};
	metrics::family duration{"scrape_duration_seconds", "Time in the call.", metric_type::histogram, {}, {}};
	// Bucket counts are cumulative: 2 calls up to 1e-06, 5 up to 0.001, 6 up to 1. The seventh
	// call lies above the last bound, so it shows only in the +Inf bucket and the count of 7.
	duration.histograms = {{{{"syscall", "read"}}, {{1e-06, 2}, {0.001, 5}, {1, 6}}, 0.5, 7}};
	return {calls, lost, duration};
}

} // namespace

TEST(PrometheusScrape, ApiReturnsTheServedValues)
{
	metrics_server exporter;
	listen_address address{"127.0.0.1", 0};
	std::string error;
	ASSERT_TRUE(exporter.listen(address, fixed_families, &error)) << error;
	ASSERT_TRUE(exporter.start(&error)) << error;
	// Declared after the exporter, so it is destroyed first and scraping ends while the exporter
	// still exists.
	prometheus_harness::server prometheus;
	ASSERT_TRUE(prometheus.start("127.0.0.1:" + std::to_string(exporter.port()), &error)) << error;

	std::vector<series> result;
	// up becomes 1 with a successful scrape, so the queries below can run once each without
	// waiting.
	ASSERT_TRUE(prometheus.wait_for("up{job=\"test\"}", [](const std::vector<series> &r) {
		return r.size() == 1 && r[0].value == "1";
	}, 30000, &result)) << prometheus.log();
	// The expected lines stand in the byte order by_labels() sorts into: "le=+Inf" comes before
	// "le=0.001", and "le=1.0" before "le=1e-06". The bound 1 reads 1.0 because that is its
	// OpenMetrics form.
	struct {
		const char *query;
		std::vector<std::string> expected;
	} cases[] = {
		{"scrape_syscalls_total",
		 {"abi=i386 cgroup=/ syscall=read -> 7",
		  "abi=x86_64 cgroup=/ syscall=write -> 9007199254740992",
		  "abi=x86_64 cgroup=" + weird_cgroup + " syscall=read -> 12345"}},
		{"scrape_not_counted_total", {"-> 0"}},
		{"scrape_duration_seconds_bucket",
		 {"le=+Inf syscall=read -> 7", "le=0.001 syscall=read -> 5", "le=1.0 syscall=read -> 6",
		  "le=1e-06 syscall=read -> 2"}},
		{"scrape_duration_seconds_sum", {"syscall=read -> 0.5"}},
		{"scrape_duration_seconds_count", {"syscall=read -> 7"}},
		// Every sample served was taken: 3 + 1 + 4 buckets, sum and count.
		{"scrape_samples_scraped", {"-> 10"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.query);
		ASSERT_TRUE(prometheus.query(c.query, &result, &error)) << error;
		EXPECT_EQ(by_labels(result), c.expected);
	}
}
