// What the benchmark programs share: the shared helpers for starting the
// measured programs and reading files, and printing repetitions as markdown
// tables.
#ifndef BENCH_COMMON_H
#define BENCH_COMMON_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/cpus.h"
#include "support/files.h"
#include "support/process.h"

namespace bench {

using clk = std::chrono::steady_clock;

double now_ns();
double since_ms(clk::time_point t0);

using support::child;
using support::out_to;
using support::read_file;
using support::spawn;
using support::spawn_opts;
using support::split_lines;
using support::temp_path;
using support::which;

// True once the process has installed a handler for SIGINT: both tools do
// that right after their probe is attached (and pktwatcher's perf buffer is
// open), so it tells "ready" when stdout is a file and shows nothing yet.
bool catches_sigint(pid_t pid);
// True once the process holds a BPF link (the probe is attached).
bool holds_bpf_link(pid_t pid);

// Allowed CPUs of this process, in order.
using support::allowed_cpus;
std::string machine_line();

// One condition's values, one per repetition (NaN = that repetition failed).
// When `base` holds one value per repetition, the row's ratios are taken to
// those: a baseline run made right before each of the row's runs, so that a
// passing disturbance of the machine touches both sides of a ratio alike.
struct row {
	std::string name;
	std::vector<double> vals;
	std::string note;
	std::vector<double> base;
};

// A second ratio column: each repetition's value over that of another row
// (a peer) of the same repetition; when both rows have paired baselines, each
// repetition's ratio to its baseline over the peer's.
struct peer_ratio {
	int row = -1;	    // -1: no such column
	std::string label; // column header, "ratio to LABEL"
};

// A table's chart: its name (the file CHART.tsv) and whether it shows the
// rows' values instead of their ratios to the baseline (for times whose
// baseline is only a scale, such as an exec of echo).
struct chart_def {
	std::string name;
	bool values = false;
	chart_def() = default;
	chart_def(const char *n) : name(n) {}
	chart_def(std::string n, bool v = false) : name(std::move(n)), values(v) {}
};

// Prints a markdown table: median, min, max of each row, and the ratio of
// each repetition's value to the baseline row's value in the same
// repetition (median and range of those ratios). Rows without values print
// their note only (a skipped peer). With a chart named and a chart folder
// set, the table's ratios (its values when it has no baseline or the chart
// asks for them) are also written as CHART.tsv for bench/run to draw.
void print_table(const std::string &title, const std::string &unit,
		 const std::vector<row> &rows, int baseline, int digits,
		 const std::string &ratio_meaning, const chart_def &chart = {},
		 const peer_ratio &peer = {});

// Where print_table writes its chart data; "" (the default) writes none.
void set_chart_dir(const std::string &dir);

double median(std::vector<double> v);

// Failures of checks are collected, printed after the tables and turned
// into the exit status.
void check(bool ok, const std::string &what);
int finish();

} // namespace bench

#endif
