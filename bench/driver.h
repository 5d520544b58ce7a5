// What the measuring driver's figures share: its options, the paths of the
// programs it runs, the tools' ready lines and the one runner that takes
// every figure's conditions in turn.
#ifndef BENCH_DRIVER_H
#define BENCH_DRIVER_H

#include "common.h"

#include <functional>
#include <string>
#include <vector>

namespace bench {

// ----------------------------------------------------------------- options

// An option the driver takes: --NAME VALUE, a whole number of at least 1
// when `number` is set.
struct option_def {
	const char *name;
	bool number;
};

// Reads argv[first..] as --NAME VALUE pairs against the table; prints one
// line to stderr and returns false for an unknown option, a missing value or
// a value that is not a number of at least 1.
bool parse_options(int argc, char **argv, int first, const std::vector<option_def> &table);
long opt_long(const std::string &name, long def);
std::string opt_str(const std::string &name, const std::string &def = "");

// ------------------------------------------------------------------ helpers

// A program of the build directory (tools there, bench programs in bench/).
std::string bin(const std::string &name);

extern const char *const TALLIER_BANNER;
extern const char *const PKTWATCHER_START;

// Waits, polling, until cond() holds, the process exits or the time runs out.
bool wait_until(child &c, const std::function<bool()> &cond, int timeout_ms);
std::string join_cpus(const std::vector<int> &cpus);
// The allowed CPUs to measure on, highest last: CPU 0 (most device
// interrupts) is left out when at least two others remain.
std::vector<int> measuring_cpus();
// The n CPUs a row that needs n at once runs on: the highest n of
// measuring_cpus(), highest last; empty when the machine offers fewer.
std::vector<int> take_cpus(size_t n);
// "" when n CPUs are offered, else the reason a row that needs them is left
// out ("needs N CPUs, this machine offers M").
std::string unless_cpus(size_t n);
// Where every figure runs, chosen in one place from the CPUs this process
// may use. Many CPUs: CPU 0 (most device interrupts) is left out and the
// figures take CPUs from the top. Two: one for the workload, one for the
// rest (receiver, tool), and a figure of several workload CPUs takes both.
// One: everything shares it.
struct cpu_choice {
	std::vector<int> one;	   // the one-workload figure's CPU
	std::vector<int> several;  // one workload thread on each, 2 to 4 CPUs
	int rx = 0, tx = 0;	   // the packet figure's receiver and sender
	std::vector<int> senders;  // the flood's senders (a CPU may repeat)
};
cpu_choice choose_cpus();

// "" when the tool's --help names the option, else `missing` (the reason a
// row is skipped). A missing option fails the run unless BENCH_ALLOW_MISSING=1.
std::string unless_tool_has(const std::string &tool, const std::string &option, const std::string &missing);
// "" when the program is on PATH, else "NAME is not installed".
std::string unless_installed(const std::string &prog);

// ------------------------------------------------------------------- runner

// One row of a figure: its name, how one repetition runs (its value, NaN
// when it failed; the run checks what the condition must count and says
// what it counted in the note) and, when it cannot run on this machine or
// build, why. `summary`, when set, adds to the note after the last
// repetition (a count over all runs).
struct condition {
	std::string name;
	std::function<double(std::string &note)> run;
	std::string skipped;
	std::function<std::string()> summary;
};

// A figure's table of conditions; the first is the baseline. Every other
// condition's run sits between two baseline runs of its own, which are made
// again (up to `tries` times in all) when they differ by more than the
// ratio `tolerance`: the machine changed during the run.
struct table {
	std::vector<condition> conds;
	double tolerance = 1.2;
	int tries = 3;
	std::vector<row> rows; // one per condition, filled by run_interleaved
};

// Runs the tables' conditions interleaved (A, B, C, A, B, C, ... over every
// table in turn), so that drifts of a shared machine hit every condition
// alike and each repetition has its own baseline. A skipped condition keeps
// its row, with its reason as the note.
void run_interleaved(const std::vector<table *> &tables, int reps);

// ------------------------------------------------------------------ figures

int figure_syscalls();
int figure_packets();
int figure_startup();
int figure_exporters();

} // namespace bench

#endif
