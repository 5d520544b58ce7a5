// Reading tallier's reports back in tests: the table form (time stamp,
// header, rows, empty line; any number of reports) and the JSON Lines form.
#ifndef TALLY_REPORT_H
#define TALLY_REPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct tally_row {
	std::string label;	    // system-call, process or cgroup name, marks included
	long pid = -1;		    // per-process rows
	unsigned long long count = 0;
	unsigned long long errors = 0; // with an ERRORS column
	double time_ms = -1;	    // with the latency columns
	std::string avg_us;	    // "-" when no call was timed
	std::string abi;	    // JSON only: "i386" or ""
	unsigned long long timed = 0; // JSON only
	unsigned long long cgroup_id = 0; // JSON only, rows per cgroup
};

struct tally_report {
	std::string header; // table only
	std::vector<tally_row> rows;
	double seconds = -1; // JSON only
};

// The banner tallier prints for n rows.
std::string tally_banner(int n = 100);

// Parses table reports that follow the banner, checking their layout with
// gtest assertions: "[HH:MM:SS]", the header, rows aligned with the header
// (highest count first, at most max_rows), one empty line.
std::vector<tally_report> parse_tables(const std::string &out, size_t max_rows = 100);

// Parses JSON Lines: every line must be one object with time, seconds, rows.
std::vector<tally_report> parse_json_lines(const std::string &out);

const tally_row *find_row(const tally_report &r, const std::string &label);
// The row labelled label exists and counts exactly count calls.
testing::AssertionResult row_counts(const tally_report &r, const std::string &label,
				    unsigned long long count);
const tally_row *find_pid(const tally_report &r, long pid, const std::string &abi = "");

#endif
