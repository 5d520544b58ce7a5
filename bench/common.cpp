/*
 * Turns the repetitions of benchmark runs into markdown tables and chart files, and keeps the
 * tally of failed checks. print_table is the centre: it reduces each row through median and
 * ratios, prints to stdout, and hands the same rows to write_chart when a chart name and folder
 * are set. The folder and the failure list are file-level state without locking, so set_chart_dir
 * has to come before the tables and finish after the last check. A NaN marks a failed repetition
 * throughout and is left out of the statistics. The /proc readers let a caller poll a process's
 * state from outside.
 */
#include "common.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace bench {

static std::vector<std::string> failures;

double now_ns()
{
	// The steady clock's epoch is arbitrary, so only differences between two results mean
	// anything.
	return std::chrono::duration<double, std::nano>(clk::now().time_since_epoch()).count();
}

double since_ms(clk::time_point t0)
{
	return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}

bool catches_sigint(pid_t pid)
{
	// If the process is gone the stream fails to open, the loop never runs and the answer is
	// false.
	std::ifstream f("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(f, line))
		if (line.rfind("SigCgt:", 0) == 0) {
			// Skips the seven characters of the label; strtoull passes over the blank after it.
			// Signal n is bit n-1 of the mask, so SIGINT (2) is bit 1: a mask of 4002 hex has it
			// set, 4000 does not.
			unsigned long long mask = strtoull(line.c_str() + 7, nullptr, 16);
			return mask & (1ULL << (SIGINT - 1));
		}
	return false;
}

bool holds_bpf_link(pid_t pid)
{
	std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return false;
	bool found = false;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		// The kernel writes a link_type line in fdinfo only for descriptors that are BPF links, so
		// one match is enough.
		if (read_file(dir + "/" + e->d_name).find("link_type:") != std::string::npos) {
			found = true;
			break;
		}
	}
	closedir(d);
	return found;
}


std::string machine_line()
{
	std::string model = "unknown CPU";
	for (const auto &l : split_lines(read_file("/proc/cpuinfo")))
		if (l.rfind("model name", 0) == 0) {
			model = l.substr(l.find(':') + 2);
			break;
		}
	struct utsname u;
	uname(&u);
	return std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, " + model +
	       ", kernel " + u.release;
}

double median(std::vector<double> v)
{
	// NaN has to go before the sort, because it breaks the ordering std::sort relies on. The
	// vector is a copy, so the caller's order, which pairs repetitions by index, stays intact.
	v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }),
		v.end());
	if (v.empty())
		return NAN;
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	// An even count averages the middle two: 1, 2, 3, 10 gives 2.5.
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static std::string fmt(double x, int digits)
{
	if (std::isnan(x))
		return "–";
	char b[64];
	snprintf(b, sizeof b, "%.*f", digits, x);
	return b;
}

// Median, min and max of each repetition's value over the same
// repetition's value of row `of` (over the row's own paired baseline when
// it has one and `paired` allows it); false when no repetition has both.
static bool ratios(const row &x, const row &of, double &med, double &mn, double &mx, bool paired = true)
{
	// Values pair up by index, and the median is taken of the ratios, not of the values. With
	// values 10 and 12 over baselines 5 and 4 the ratios are 2 and 3, median 2.5. A base of
	// another length is ignored in favour of the other row's values.
	const std::vector<double> &by = paired && x.base.size() == x.vals.size() ? x.base : of.vals;
	std::vector<double> rs;
	for (size_t i = 0; i < x.vals.size() && i < by.size(); i++)
		if (!std::isnan(x.vals[i]) && !std::isnan(by[i]) && by[i] != 0)
			rs.push_back(x.vals[i] / by[i]);
	if (rs.empty())
		return false;
	med = median(rs);
	mn = *std::min_element(rs.begin(), rs.end());
	mx = *std::max_element(rs.begin(), rs.end());
	return true;
}

static std::string chart_dir;

void set_chart_dir(const std::string &dir)
{
	chart_dir = dir;
}

// Labels of a chart carry no markdown and no tab.
static std::string plain(std::string s)
{
	s.erase(std::remove(s.begin(), s.end(), '`'), s.end());
	std::replace(s.begin(), s.end(), '\t', ' ');
	return s;
}

// One line per row with values: label, median, min, max; the first two
// lines (after "# ") are the title and the axis label.
static void write_chart(const std::string &chart, const std::string &title, const std::string &axis,
			const std::vector<row> &rows, int baseline)
{
	std::string path = chart_dir + "/" + chart + ".tsv";
	FILE *f = fopen(path.c_str(), "w");
	if (!f) {
		// An unwritable chart does not stop the run, but finish will return 1 for it.
		check(false, "cannot write " + path + ": " + strerror(errno));
		return;
	}
	fprintf(f, "# %s\n# %s\n", plain(title).c_str(), axis.c_str());
	for (size_t r = 0; r < rows.size(); r++) {
		const row &x = rows[r];
		double med, mn, mx;
		if (x.vals.empty())
			continue;
		// A negative baseline charts the plain values; otherwise it must be a valid index into
		// rows.
		if (baseline < 0) {
			std::vector<double> ok;
			for (double v : x.vals)
				if (!std::isnan(v))
					ok.push_back(v);
			if (ok.empty())
				continue;
			med = median(ok);
			mn = *std::min_element(ok.begin(), ok.end());
			mx = *std::max_element(ok.begin(), ok.end());
		} else if (!ratios(x, rows[baseline], med, mn, mx)) {
			continue;
		}
		fprintf(f, "%s\t%.4f\t%.4f\t%.4f\n", plain(x.name).c_str(), med, mn, mx);
	}
	// Buffered output may reach the disk only here, so a write error can first show at the close.
	if (fclose(f))
		check(false, "cannot write " + path);
}

void print_table(const std::string &title, const std::string &unit,
		 const std::vector<row> &rows, int baseline, int digits,
		 const std::string &ratio_meaning, const chart_def &chart,
		 const peer_ratio &peer)
{
	// A peer that was skipped or is out of range drops the whole column.
	bool with_peer = peer.row >= 0 && peer.row < (int)rows.size() && !rows[peer.row].vals.empty();
	printf("### %s\n\n", title.c_str());
	printf("| condition | median %s | min | max | ratio to baseline (median, min–max) |%s notes |\n",
	       unit.c_str(), with_peer ? (" ratio to " + peer.label + " |").c_str() : "");
	printf("|---|---:|---:|---:|---:|%s---|\n", with_peer ? "---:|" : "");
	auto ratio_text = [](const row &x, const row &of, bool paired) {
		double med, mn, mx;
		// For example, 12 over its baseline 6 against a peer's 9 over 3 gives 2 / 3 = 0.67, where
		// the raw values would give 1.33. If either row lacks a full set of baselines, the raw
		// values are compared.
		if (!paired && x.base.size() == x.vals.size() && of.base.size() == of.vals.size()) {
			// Both rows have baselines of their own: compare their
			// ratios, which leaves out how the machine moved between them.
			row rx = x, ro = of;
			for (size_t i = 0; i < rx.vals.size(); i++)
				rx.vals[i] /= rx.base[i];
			for (size_t i = 0; i < ro.vals.size(); i++)
				ro.vals[i] /= ro.base[i];
			rx.base.clear();
			if (!ratios(rx, ro, med, mn, mx, false))
				return std::string();
		} else if (!ratios(x, of, med, mn, mx, paired))
			return std::string();
		return fmt(med, 2) + " (" + fmt(mn, 2) + "–" + fmt(mx, 2) + ")";
	};
	for (size_t r = 0; r < rows.size(); r++) {
		const row &x = rows[r];
		if (x.vals.empty()) {
			printf("| %s | – | – | – | – |%s %s |\n", x.name.c_str(), with_peer ? " – |" : "",
			       x.note.c_str());
			continue;
		}
		// Comparisons with NaN are always false, which would make min and max depend on the order.
		// A row whose repetitions all failed ends up with dashes.
		std::vector<double> ok;
		for (double v : x.vals)
			if (!std::isnan(v))
				ok.push_back(v);
		double mn = ok.empty() ? NAN : *std::min_element(ok.begin(), ok.end());
		double mx = ok.empty() ? NAN : *std::max_element(ok.begin(), ok.end());
		std::string ratio = "";
		if (baseline >= 0 && (int)r == baseline)
			ratio = "1 (baseline)";
		else if (baseline >= 0)
			ratio = ratio_text(x, rows[baseline], true);
		std::string second;
		if (with_peer)
			second = " " + ((int)r == peer.row ? std::string("1")
					   : (int)r == baseline ? std::string()
								: ratio_text(x, rows[peer.row], false)) + " |";
		printf("| %s | %s | %s | %s | %s |%s %s |\n", x.name.c_str(),
		       fmt(median(x.vals), digits).c_str(), fmt(mn, digits).c_str(),
		       fmt(mx, digits).c_str(), ratio.c_str(), second.c_str(), x.note.c_str());
	}
	if (!ratio_meaning.empty())
		printf("\n%s\n", ratio_meaning.c_str());
	printf("\n");
	fflush(stdout);
	// A value of -1 makes write_chart use the values even though the table has a baseline.
	int of = chart.values ? -1 : baseline;
	if (!chart.name.empty() && !chart_dir.empty())
		write_chart(chart.name, title,
			    of >= 0 ? "ratio to the same repetition's baseline (bar: median, line: min to max)"
				    : unit + " (bar: median, line: min to max)",
			    rows, of);
}

void check(bool ok, const std::string &what)
{
	if (!ok) {
		failures.push_back(what);
		fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
	}
}

int finish()
{
	// Pushes the tables out before the failure list goes to stderr, so the two keep their order on
	// a shared terminal.
	fflush(stdout);
	if (failures.empty())
		return 0;
	fprintf(stderr, "%zu check(s) failed:\n", failures.size());
	for (const auto &f : failures)
		fprintf(stderr, "  %s\n", f.c_str());
	return 1;
}

} // namespace bench
