// The redraw figure: how long one frame of tallier's live view takes for
// 8192 rows (the most its table of processes holds) and for 100: the rows'
// rates and totals, their sort and the screen's update, on a terminal of its
// own (a pseudo-terminal of 50 lines, whose output is read and dropped).
// Every repetition changes every rate, so that the order and the cells on
// screen change from one frame to the next as they do live.
//   bench_redraw --reps R --frames N [--charts DIR]
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "live_view.h"
#include "tallier_live.h"

using namespace bench;

// Rows by process as the probe's reading gives them: cumulative totals, and
// the calls of the last interval.
static void make_rows(size_t n, std::vector<row_t> &recent, std::vector<row_t> &total)
{
	recent.clear();
	total.clear();
	for (size_t i = 0; i < n; i++) {
		row_t r = {};
		r.abi = CALLMETER_ABI_64;
		r.id = (__u32)(1000 + i);
		r.birth = i + 1;
		snprintf(r.comm, sizeof(r.comm), "proc%zu", i);
		r.count = 1 + (i * 7919) % 10007;
		recent.push_back(r);
		r.count *= 60;
		total.push_back(r);
	}
}

// Milliseconds of each of `frames` frames of n rows.
static std::vector<double> redraws(size_t n, int frames, int rep)
{
	const report_opts_t ro = {REPORT_MAX_ROWS, false, false, true, false, false, false};
	std::vector<row_t> recent, total;
	std::vector<double> ms;
	live_state st;

	st.sort_column = 2; // CALLS/s, as the view starts with rows by process
	make_rows(n, recent, total);
	for (int f = 0; f < frames; f++) {
		for (size_t i = 0; i < recent.size(); i++)
			recent[i].count = 1 + (i * 7919 + (size_t)(f + rep * frames) * 104729) % 10007;
		auto t0 = clk::now();
		live_frame frame = tallier_frame(ro, recent, total, 1.0);
		live_arrange(frame, st);
		live_screen_draw(frame, st);
		ms.push_back(since_ms(t0));
	}
	return ms;
}

int main(int argc, char **argv)
{
	int reps = 5, frames = 20;
	for (int i = 1; i + 1 < argc; i += 2) {
		std::string k = argv[i];
		if (k == "--reps")
			reps = atoi(argv[i + 1]);
		else if (k == "--frames")
			frames = atoi(argv[i + 1]);
		else if (k == "--charts")
			set_chart_dir(argv[i + 1]);
	}

	// The view draws on standard output and reads standard input: both go
	// to the pseudo-terminal while it runs, the table to the real output.
	int master, slave;
	struct winsize ws = {50, 200, 0, 0};
	if (openpty(&master, &slave, nullptr, nullptr, &ws)) {
		perror("openpty");
		return 1;
	}
	std::atomic<long long> drawn{0};
	std::thread reader([master, &drawn] {
		char buf[65536];
		ssize_t n;
		while ((n = read(master, buf, sizeof(buf))) > 0)
			drawn += n;
	});
	fflush(stdout);
	int out = dup(STDOUT_FILENO), in = dup(STDIN_FILENO);
	dup2(slave, STDOUT_FILENO);
	dup2(slave, STDIN_FILENO);
	setenv("TERM", "xterm", 1);
	bool started = live_screen_start();

	std::vector<row> rows = {{"one frame of 8192 rows by process: rates, sort and screen", {}, ""},
				 {"one frame of 100 rows by process", {}, ""}};
	const size_t sizes[] = {8192, 100};
	for (int rep = 0; started && rep < reps; rep++)
		for (size_t r = 0; r < rows.size(); r++)
			rows[r].vals.push_back(median(redraws(sizes[r], frames, rep)));
	live_screen_stop();

	fflush(stdout);
	dup2(out, STDOUT_FILENO);
	dup2(in, STDIN_FILENO);
	close(out);
	close(in);
	close(slave);
	reader.join();
	close(master);
	check(started, "the live view could not start on a pseudo-terminal");
	check(drawn > 0, "the live view drew nothing on its terminal");
	for (auto &r : rows)
		r.note = "median of " + std::to_string(frames) + " frames per repetition";
	print_table("Redraw of tallier's live view, " + std::to_string(reps) + " repetitions", "ms/frame",
		    rows, -1, 2, "", "live-redraw");
	return finish();
}
