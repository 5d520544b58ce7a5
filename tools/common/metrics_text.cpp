/*
 * Renders metric families as Prometheus text or OpenMetrics. render() hands each family to the
 * writer for its type, which emits the HELP and TYPE lines and then the samples sorted by their
 * labels, so the output does not depend on the order in which the source listed them. The formats
 * differ in HELP escaping, counter family names, whole-number bucket bounds and the closing line.
 * Names are written as given; label values and help texts are escaped.
 */
#include "metrics_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "printable_text.h"

namespace metrics {

std::string escape_label_value(const std::string &value)
{
	std::string out;
	out.reserve(value.size());
	for (size_t i = 0; i < value.size();) {
		// A length of 0 marks a byte that starts no valid sequence. It is written as visible hex,
		// so the output stays valid UTF-8: the byte 0xff becomes \\xff, with two backslashes,
		// which a parser reads back as \xff.
		size_t len = utf8_sequence_length(value.data() + i, value.size() - i);
		char c = value[i];
		if (!len) {
			// Room for the backslash, the x, two hex digits and the terminating null.
			char hex[5];
			snprintf(hex, sizeof(hex), "\\x%02x", (unsigned char)c);
			out += '\\'; // the backslash of \xHH, escaped as a label value's
			out += hex;
			i++;
			continue;
		}
		if (c == '\\')
			out += "\\\\";
		else if (c == '"')
			out += "\\\"";
		else if (c == '\n')
			out += "\\n";
		else
			out.append(value, i, len);
		i += len;
	}
	return out;
}

// The text format escapes only \ and newline in HELP; OpenMetrics also ".
static std::string escape_help(const std::string &help, exposition_format format)
{
	std::string out;
	for (char c : help) {
		if (c == '\\')
			out += "\\\\";
		else if (c == '\n')
			out += "\\n";
		else if (c == '"' && format == exposition_format::openmetrics_1_0_0)
			out += "\\\"";
		else
			out += c;
	}
	return out;
}

// Gives the shortest decimal text that reads back as the same double.
std::string format_double(double v)
{
	if (std::isnan(v))
		return "NaN";
	if (std::isinf(v))
		return v > 0 ? "+Inf" : "-Inf";
	char buf[40];
	// Whole numbers as Prometheus's own clients write them: 10, not 1e+01.
	if (v == std::floor(v) && std::fabs(v) < 1e15) {
		snprintf(buf, sizeof(buf), "%.0f", v);
		return buf;
	}
	// Tries one more significant digit each time: 0.25 gives "0.2", which reads back differently,
	// then "0.25", which matches. 17 digits are enough for every double, so the last try always
	// fits.
	for (int precision = 1; precision <= 17; precision++) {
		snprintf(buf, sizeof(buf), "%.*g", precision, v);
		if (strtod(buf, nullptr) == v)
			break;
	}
	return buf;
}

const char *content_type(exposition_format format)
{
	return format == exposition_format::openmetrics_1_0_0
		       ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
		       : "text/plain; version=0.0.4; charset=utf-8";
}

static bool ends_with(const std::string &s, const std::string &suffix)
{
	return s.size() >= suffix.size() &&
	       s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// {a="x",b="y"} with an extra label (le) after the sample's own; "" for none.
static std::string label_set(const std::vector<label> &labels, const label *extra = nullptr)
{
	if (labels.empty() && !extra)
		return "";
	std::string out = "{";
	bool first = true;
	auto add = [&](const label &l) {
		if (!first)
			out += ',';
		first = false;
		out += l.first + "=\"" + escape_label_value(l.second) + '"';
	};
	for (const label &l : labels)
		add(l);
	if (extra)
		add(*extra);
	return out + '}';
}

// Sorts pointers rather than copying the samples, so the vector passed in must outlive the result.
// Samples with equal labels keep their order.
template <typename Sample>
static std::vector<const Sample *> by_labels(const std::vector<Sample> &samples)
{
	std::vector<const Sample *> sorted;
	for (const Sample &s : samples)
		sorted.push_back(&s);
	std::stable_sort(sorted.begin(), sorted.end(),
			 [](const Sample *a, const Sample *b) { return a->labels < b->labels; });
	return sorted;
}

static void render_gauge(std::string &out, const family &f, exposition_format format)
{
	out += "# HELP " + f.name + ' ' + escape_help(f.help, format) + '\n';
	out += "# TYPE " + f.name + " gauge\n";
	for (const counter_sample *s : by_labels(f.counters))
		out += f.name + label_set(s->labels) + ' ' + std::to_string(s->value) + '\n';
}

static void render_counter(std::string &out, const family &f, exposition_format format)
{
	// Samples carry _total in both formats, whether or not the family's name has it. OpenMetrics
	// names the family without it: "calls_total" is declared as "calls", with the 6 characters of
	// the suffix cut off.
	std::string sample_name = ends_with(f.name, "_total") ? f.name : f.name + "_total";
	std::string family_name = sample_name;
	if (format == exposition_format::openmetrics_1_0_0)
		family_name = sample_name.substr(0, sample_name.size() - 6);
	out += "# HELP " + family_name + ' ' + escape_help(f.help, format) + '\n';
	out += "# TYPE " + family_name + " counter\n";
	for (const counter_sample *s : by_labels(f.counters))
		out += sample_name + label_set(s->labels) + ' ' + std::to_string(s->value) + '\n';
}

// OpenMetrics writes a bound that is a whole number as 1.0, as
// Prometheus's own clients do, since le="1" and le="1.0" are two series.
static std::string bucket_bound(double le, exposition_format format)
{
	std::string text = format_double(le);
	// Only digits and a minus sign mean a bare whole number: "10" becomes "10.0", while "0.5" and
	// "1e+15" stay as they are.
	if (format == exposition_format::openmetrics_1_0_0 &&
	    text.find_first_not_of("-0123456789") == std::string::npos)
		text += ".0";
	return text;
}

static void render_histogram(std::string &out, const family &f, exposition_format format)
{
	out += "# HELP " + f.name + ' ' + escape_help(f.help, format) + '\n';
	out += "# TYPE " + f.name + " histogram\n";
	for (const histogram_sample *s : by_labels(f.histograms)) {
		// Counts are written as they come, not added up, so the source must supply cumulative
		// ones, with the bounds in ascending order.
		for (const bucket &b : s->buckets) {
			label le{"le", bucket_bound(b.le, format)};
			out += f.name + "_bucket" + label_set(s->labels, &le) + ' ' +
			       std::to_string(b.count) + '\n';
		}
		// The infinite bucket is made from the sample's total, so it always equals _count; a
		// source that listed that bound itself would produce the series twice.
		label inf{"le", "+Inf"};
		out += f.name + "_bucket" + label_set(s->labels, &inf) + ' ' +
		       std::to_string(s->count) + '\n';
		out += f.name + "_sum" + label_set(s->labels) + ' ' + format_double(s->sum) + '\n';
		out += f.name + "_count" + label_set(s->labels) + ' ' + std::to_string(s->count) + '\n';
	}
}

std::string render(const std::vector<family> &families, exposition_format format)
{
	std::string out;
	for (const family &f : families) {
		if (f.type == metric_type::counter)
			render_counter(out, f, format);
		else if (f.type == metric_type::gauge)
			render_gauge(out, f, format);
		else
			render_histogram(out, f, format);
	}
	// OpenMetrics requires this last line, by which a scraper can tell a complete answer from one
	// cut short.
	if (format == exposition_format::openmetrics_1_0_0)
		out += "# EOF\n";
	return out;
}

} // namespace metrics
