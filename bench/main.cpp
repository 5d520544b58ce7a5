// The benchmark's measuring driver. Each figure is one subcommand:
//   bench_driver syscalls --bin DIR --calls N --strace-calls N --reps R [--rows TEXT,...]
//   bench_driver packets  --bin DIR --count N --reps R --ns-tx A --ns-rx B
//                         --if-rx IF --src ADDR --dst ADDR [--flood-count N]
//   bench_driver startup  --bin DIR --reps R
//   bench_driver exporters --bin DIR --scrapes N --cgroups N
// DIR is the build directory (tools in DIR, bench programs in DIR/bench);
// every figure also takes --charts DIR for its chart data. Each figure is a
// file of its own (syscalls.cpp, packets.cpp, startup.cpp); its rows are
// records of its tables, run by the one interleaved runner (runner.cpp).
// Every figure checks its counts; a mismatch is a failure.
#include "driver.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

using namespace bench;

struct figure {
	const char *name;
	int (*run)();
	std::vector<option_def> options; // besides --bin and --charts
};

static const std::vector<figure> figures = {
	{"syscalls", figure_syscalls,
	 {{"calls", true}, {"strace-calls", true}, {"reps", true}, {"rows", false}}},
	{"packets", figure_packets,
	 {{"count", true}, {"flood-count", true}, {"reps", true}, {"ns-tx", false}, {"ns-rx", false},
	  {"if-rx", false}, {"src", false}, {"dst", false}}},
	{"startup", figure_startup, {{"reps", true}}},
	{"exporters", figure_exporters, {{"scrapes", true}, {"cgroups", true}}},
};

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: %s syscalls|packets|startup|exporters --OPTION VALUE...\n", argv[0]);
		return 2;
	}
	const figure *f = nullptr;
	for (const auto &x : figures)
		if (strcmp(argv[1], x.name) == 0)
			f = &x;
	if (!f) {
		fprintf(stderr, "unknown figure %s\n", argv[1]);
		return 2;
	}
	std::vector<option_def> options = f->options;
	options.push_back({"bin", false});
	options.push_back({"charts", false});
	if (!parse_options(argc, argv, 2, options))
		return 2;
	set_chart_dir(opt_str("charts"));
	// A tracer that dies with us must not take us down on the way out.
	signal(SIGPIPE, SIG_IGN);
	return f->run();
}
