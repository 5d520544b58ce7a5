// tallier's reports, whichever probe counted: one record per row, the
// snapshot arithmetic of interval reports, and the table and JSON Lines
// forms of a report.
#ifndef TALLIER_REPORT_H
#define TALLIER_REPORT_H

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <linux/types.h>
#include <string>
#include <utility>
#include <vector>

#include "callmeter.h"
#include "containers.h"

// One row: a system call (number id of table abi), or with per-process rows a
// process (id is its process id) and the table its calls went through, or
// with per-cgroup rows a cgroup (abi and id 0).
struct row_t {
	__u32 abi; // CALLMETER_ABI_64 or CALLMETER_ABI_32
	__u32 id;
	__u64 count;
	__u64 errors;   // of count, returned a negative value
	__u64 total_ns; // entry-to-exit time of the timed calls
	__u64 timed;    // of count, calls with an entry time
	char comm[CALLMETER_COMM_LEN];
	__u64 birth;    // of a process row: its start time, which tells it from a
			// later process given the same id; 0 otherwise
	// With per-cgroup rows: the cgroup's id, and its path relative to the
	// root of the cgroup2 hierarchy ("" when it could not be read).
	__u64 cgroup;
	std::string cgroup_path;
	// With per-cgroup rows, whether the cgroup is a container's, and which.
	bool in_container = false;
	container_t container;
};

// Rows a report shows unless told otherwise.
#define REPORT_MAX_ROWS 100

// What a report shows.
struct report_opts_t {
	int top;	  // at most this many rows
	bool errors;	  // ERRORS column / "errors" key
	bool latency;	  // TIME(ms) and AVG(us) columns / "time_ns", "timed" keys
	bool per_process; // rows are processes (PID, COMM) instead of calls
	bool json;	  // one JSON object per report on one line
	bool per_cgroup;  // rows are cgroups (CGROUP) instead of calls
	bool containers;  // with per_cgroup: CONTAINER and POD columns
};

// When a report's window ended, and how long it was.
struct report_time_t {
	time_t end;
	double seconds;
};

// Highest count first; equal counts by table, then number (or process id,
// or cgroup id), so that reports are stable.
void sort_rows(std::vector<row_t> &rows);

// What tells a row from every other of the same report: its table and
// number, and its cgroup or its process's start.
std::pair<__u64, __u64> row_key(const row_t &r);

// Counters only grow while the probe stays attached, so the calls of an
// interval are the cumulative values now less those at the previous report.
// Returns the rows of now that grew (process names from now), in no order.
// Entries of prev missing from now are ignored.
std::vector<row_t> rows_since(const std::vector<row_t> &now, const std::vector<row_t> &prev);

// Rows of processes that ended since the last report, whose rows have left
// the table: their final figures less what prev (the cumulative rows of the
// last report, which they leave) already showed are added to gone, to be
// shown once in the next report.
void note_departed(std::vector<row_t> &prev, std::vector<row_t> &gone,
		   const std::vector<row_t> &final_rows);

// Prints one report on out: in table form the time stamp "[HH:MM:SS]", the
// header, at most top rows and one empty line; in JSON form one line
// {"time":..., "seconds":..., "rows":[...]}. rows must be sorted.
void print_report(FILE *out, const report_opts_t &opts, const std::vector<row_t> &rows,
		  const report_time_t &when);

// A row's label as the table shows it: the call's name, the process's or the
// cgroup's, printable.
std::string row_label(const report_opts_t &opts, const row_t &r);

// The local time as "2026-12-20T14:03:27+01:00", or "" when it cannot be
// converted.
std::string iso_local_time(time_t t);

#endif
