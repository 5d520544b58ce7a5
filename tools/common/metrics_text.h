// The exposition of counters to Prometheus: plain records of metric families
// rendered by hand into the text format 0.0.4 or OpenMetrics 1.0.0. No time
// stamps: the scraper stamps each sample itself.
#ifndef METRICS_TEXT_H
#define METRICS_TEXT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace metrics {

enum class metric_type { counter, gauge, histogram };
enum class exposition_format { text_0_0_4, openmetrics_1_0_0 };

// Label name and value; the value is escaped on output.
using label = std::pair<std::string, std::string>;

struct counter_sample {
	std::vector<label> labels;
	uint64_t value = 0;
};

// One bucket: observations at most le (seconds, say), counted cumulatively.
struct bucket {
	double le = 0;
	uint64_t count = 0;
};

// Buckets in increasing le, each count cumulative; the +Inf bucket is not
// listed: it is count.
struct histogram_sample {
	std::vector<label> labels;
	std::vector<bucket> buckets;
	double sum = 0;
	uint64_t count = 0;
};

// name as the text format names the samples: a counter's ends with _total
// (OpenMetrics names the family without it). Only the samples of the
// family's type are rendered; a gauge's are in counters.
struct family {
	std::string name;
	std::string help;
	metric_type type = metric_type::counter;
	std::vector<counter_sample> counters;
	std::vector<histogram_sample> histograms;
};

// The families in the given order, each family's samples ordered by their
// labels, so that the same counts give the same text whatever order the
// counters were read in. OpenMetrics ends with "# EOF".
std::string render(const std::vector<family> &families, exposition_format format);

// A label value as both formats quote it: \ " and newline escaped, and
// every byte that is not part of well-formed UTF-8 (a name the kernel took
// as raw bytes) written as the text \xHH, since both formats must be UTF-8
// and a scraper refuses the whole page otherwise.
std::string escape_label_value(const std::string &value);

// Shortest decimal text that reads back as v ("+Inf", "-Inf", "NaN" too).
std::string format_double(double v);

// The Content-Type header of each format.
const char *content_type(exposition_format format);

} // namespace metrics

#endif
