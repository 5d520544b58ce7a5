// What the benchmark programs share: starting the measured programs (on a
// pseudo-terminal, on a pipe or with stdout in a file), waiting for them with a
// bound on every wait, and printing repetitions as markdown tables.
#ifndef BENCH_COMMON_H
#define BENCH_COMMON_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

using clk = std::chrono::steady_clock;

double now_ns();
double since_ms(clk::time_point t0);

enum class out_to { pty, pipe, file };

// A started program. Destruction kills it if it still runs, reaps it and
// removes its stderr file, so that no path leaves a process behind.
struct child {
	pid_t pid = -1;
	int out = -1;		 // pty master or pipe read end; -1 for a file
	int in = -1;		 // write end of its stdin pipe, when asked for
	std::string text;	 // stdout read so far ("\r" dropped)
	std::string errfile;	 // its stderr
	int status = -1;	 // exit status, 128 + signal
	bool done = false;
	clk::time_point exited_at;

	// Reads stdout until text appears; false on time-out or exit.
	bool wait_for(const std::string &what, int timeout_ms);
	// Waits for the exit (reading stdout meanwhile); kills it after the
	// time-out and returns false then.
	bool wait_exit(int timeout_ms);
	// True once it has exited (reaps it, never waits).
	bool exited();
	void sigint();
	std::string err() const;
	~child();
	child() = default;
	child(const child &) = delete;
	child &operator=(const child &) = delete;
};

struct spawn_opts {
	out_to out = out_to::pipe;
	std::string out_file; // for out_to::file
	bool stdin_pipe = false;
};

// Starts argv[0] (a path) with the given stdout; stderr goes to a temporary
// file. Returns false when it cannot be started.
bool spawn(child &c, const std::vector<std::string> &argv, const spawn_opts &o = {});

// True once the process has installed a handler for SIGINT: both tools do
// that right after their probe is attached (and pktwatcher's perf buffer is
// open), so it tells "ready" when stdout is a file and shows nothing yet.
bool catches_sigint(pid_t pid);
// True once the process holds a BPF link (the probe is attached).
bool holds_bpf_link(pid_t pid);

std::string read_file(const std::string &path);
std::string which(const std::string &prog); // "" when not on PATH
std::string temp_path(const std::string &stem);
std::vector<std::string> split_lines(const std::string &s);
// Allowed CPUs of this process, in order.
std::vector<int> allowed_cpus();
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
struct chart_spec {
	std::string name;
	bool values = false;
	chart_spec() = default;
	chart_spec(const char *n) : name(n) {}
	chart_spec(std::string n, bool v = false) : name(std::move(n)), values(v) {}
};

// Prints a markdown table: median, min, max of each row, and the ratio of
// each repetition's value to the baseline row's value in the same
// repetition (median and range of those ratios). Rows without values print
// their note only (a skipped peer). With a chart named and a chart folder
// set, the table's ratios (its values when it has no baseline or the chart
// asks for them) are also written as CHART.tsv for bench/run to draw.
void print_table(const std::string &title, const std::string &unit,
		 const std::vector<row> &rows, int baseline, int digits,
		 const std::string &ratio_meaning, const chart_spec &chart = {},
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
