/*
 * Turns tallier's printed output back into rows that tests can compare, and reports layout
 * violations as gtest failures on the way. The table parser picks a row pattern from each report's
 * header, then reads rows up to the empty line that ends it. The JSON parser fills the same
 * structures, one report per line, so the lookups serve both forms. Those lookups return pointers
 * into the report they are given, which must outlive them.
 */
#include "tally_report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "testutil.h"

std::string tally_banner(int n)
{
	return "Tracing syscalls, printing top " + std::to_string(n) + "... Ctrl+C to quit.";
}

// The header alone decides the pattern. Capture groups come in the order pid, label, count,
// errors, time, average, and the three flags tell the caller which optional ones exist.
static std::regex row_regex(const std::string &header, bool *per_process, bool *errors,
			    bool *latency)
{
	*per_process = header.rfind("    PID COMM", 0) == 0;
	// Rows per cgroup have the same form as rows per call: a label, then
	// the columns.
	*errors = header.find(" ERRORS") != std::string::npos;
	*latency = header.find(" TIME(ms)") != std::string::npos;
	// The label is matched lazily but the whole line must match, so a label may hold spaces and
	// digits: "[unknown: 604]   321" gives the label "[unknown: 604]" and the count 321.
	std::string re = *per_process ? R"( *(\d+) (.+?) +(\d+))" : R"((.+?) +(\d+))";
	if (*errors)
		re += R"( +(\d+))";
	if (*latency)
		re += R"( +(\d+\.\d{3}) +(-|\d+\.\d))";
	return std::regex(re);
}

std::vector<tally_report> parse_tables(const std::string &out, size_t max_rows)
{
	std::vector<tally_report> reports;
	auto lines = testutil::split_lines(out);
	const std::regex stamp(R"(\[\d\d:\d\d:\d\d\])");
	size_t i = 0;

	if (i < lines.size() && lines[i].rfind("Tracing syscalls, printing top ", 0) == 0)
		i++;
	while (i < lines.size()) {
		EXPECT_TRUE(std::regex_match(lines[i], stamp)) << "line " << i << ": " << lines[i];
		// A stamp on the last line has no header after it; leaving here keeps lines[i] below in
		// range.
		if (++i >= lines.size()) {
			ADD_FAILURE() << "report without a header";
			break;
		}
		tally_report r;
		bool per_process, errors, latency;
		r.header = lines[i++];
		const std::regex row_re = row_regex(r.header, &per_process, &errors, &latency);
		const bool per_cgroup = r.header.rfind("CGROUP ", 0) == 0;
		// row_regex looks only for parts of the header, so the exact spacing is checked here.
		std::string expect_header =
			per_process  ? "    PID COMM                        COUNT"
			: per_cgroup ? "CGROUP                                      COUNT"
				     : "SYSCALL                   COUNT";
		if (errors)
			expect_header += "   ERRORS";
		if (latency)
			expect_header += "     TIME(ms)    AVG(us)";
		EXPECT_EQ(r.header, expect_header);
		const size_t label_width = per_process ? 24 : per_cgroup ? 40 : 22;
		for (; i < lines.size() && !lines[i].empty(); i++) {
			std::smatch m;
			if (!std::regex_match(lines[i], m, row_re)) {
				ADD_FAILURE() << "not a row: [" << lines[i] << "]";
				continue;
			}
			tally_row row;
			// Steps through the groups in the order row_regex adds them, past only those that
			// exist.
			int g = 1;
			if (per_process)
				row.pid = std::stol(m[g++]);
			row.label = m[g++];
			row.count = std::stoull(m[g++]);
			if (errors)
				row.errors = std::stoull(m[g++]);
			if (latency) {
				row.time_ms = std::stod(m[g++]);
				row.avg_us = m[g++];
			}
			// Columns line up under the header while the label fits.
			if (row.label.size() <= label_width)
				EXPECT_EQ(lines[i].size(), r.header.size()) << "[" << lines[i] << "]";
			// Equal counts pass, so ties may come in either order.
			if (!r.rows.empty())
				EXPECT_GE(r.rows.back().count, row.count) << "not sorted: " << lines[i];
			r.rows.push_back(row);
		}
		EXPECT_LE(r.rows.size(), max_rows);
		EXPECT_LT(i, lines.size()) << "report without its empty last line";
		i++; // the empty line
		reports.push_back(r);
	}
	return reports;
}

std::vector<tally_report> parse_json_lines(const std::string &out)
{
	using json = nlohmann::json;
	std::vector<tally_report> reports;

	for (const auto &line : testutil::split_lines(out)) {
		// With exceptions turned off, bad input yields a discarded value, which becomes a test
		// failure rather than a throw.
		json j = json::parse(line, nullptr, false);
		if (j.is_discarded() || !j.is_object()) {
			ADD_FAILURE() << "not a JSON object: " << line;
			continue;
		}
		tally_report r;
		EXPECT_TRUE(j.contains("time") && j["time"].is_string()) << line;
		if (j.contains("time") && j["time"].is_string())
			EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
						     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
				<< line;
		EXPECT_TRUE(j.contains("seconds") && j["seconds"].is_number()) << line;
		if (j.contains("seconds") && j["seconds"].is_number())
			r.seconds = j["seconds"].get<double>();
		// The whole report is dropped here, so the returned vector can be shorter than the number
		// of lines.
		if (!j.contains("rows") || !j["rows"].is_array()) {
			ADD_FAILURE() << "no rows: " << line;
			continue;
		}
		for (const auto &e : j["rows"]) {
			tally_row row;
			// The key present tells the kind of row: pid for a process, cgroup_id for a cgroup,
			// otherwise a system call.
			if (e.contains("pid")) {
				row.pid = e["pid"].get<long>();
				row.label = e.value("comm", "");
			} else if (e.contains("cgroup_id")) {
				EXPECT_TRUE(e.contains("cgroup")) << e.dump();
				row.cgroup_id = e["cgroup_id"].get<unsigned long long>();
				// A cgroup that is not a string, such as null, gives an empty label; the id still
				// identifies the row.
				row.label = e["cgroup"].is_string() ? e["cgroup"].get<std::string>() : "";
			} else {
				EXPECT_TRUE(e.contains("nr") && e.contains("syscall")) << e.dump();
				row.label = e.value("syscall", "");
			}
			row.count = e.value("count", 0ull);
			row.errors = e.value("errors", 0ull);
			row.abi = e.value("abi", "");
			// Nanoseconds to milliseconds: 1500000 becomes 1.5. Without the key, time_ms keeps its
			// -1.
			if (e.contains("time_ns"))
				row.time_ms = e["time_ns"].get<double>() / 1e6;
			row.timed = e.value("timed", 0ull);
			// The ABI is a field of its own in JSON, so it is added to the label as a mark: "read"
			// becomes "read (32-bit)". Labels in brackets and process names stay as they are.
			if (row.abi == "i386" && !e.contains("pid") && row.label.rfind("[", 0) != 0)
				row.label += " (32-bit)";
			if (!r.rows.empty())
				EXPECT_GE(r.rows.back().count, row.count) << "not sorted: " << line;
			r.rows.push_back(row);
		}
		reports.push_back(r);
	}
	return reports;
}

const tally_row *find_row(const tally_report &r, const std::string &label)
{
	for (const auto &row : r.rows)
		if (row.label == label)
			return &row;
	return nullptr;
}

testing::AssertionResult row_counts(const tally_report &r, const std::string &label,
				    unsigned long long count)
{
	const tally_row *row = find_row(r, label);
	if (!row)
		return testing::AssertionFailure() << "no row " << label;
	if (row->count != count)
		return testing::AssertionFailure() << "row " << label << " counts " << row->count
						   << ", expected " << count;
	return testing::AssertionSuccess();
}

const tally_row *find_pid(const tally_report &r, long pid, const std::string &abi)
{
	for (const auto &row : r.rows) {
		// JSON rows carry the ABI in a field, table rows as a label suffix of 9 characters, its
		// leading space included.
		bool is32 = row.abi == "i386" ||
			    (row.label.size() > 9 &&
			     row.label.compare(row.label.size() - 9, 9, " (32-bit)") == 0);
		// One pid can have a row per ABI; the default empty abi selects the one that is not
		// 32-bit.
		if (row.pid == pid && is32 == (abi == "i386"))
			return &row;
	}
	return nullptr;
}
