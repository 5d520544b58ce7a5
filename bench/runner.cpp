// The driver's shared helpers and its one runner.
#include "driver.h"

#include "support/cpus.h"
#include "support/start_lines.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

namespace bench {

std::string bin(const std::string &name)
{
	return opt_str("bin", ".output") + "/" + name;
}

static const std::string tallier_banner = support::tally_banner();
const char *const TALLIER_BANNER = tallier_banner.c_str();
const char *const PKTWATCHER_START = support::PKTWATCHER_START_PREFIX;

bool wait_until(child &c, const std::function<bool()> &cond, int timeout_ms)
{
	auto t0 = clk::now();
	while (since_ms(t0) < timeout_ms) {
		if (cond())
			return true;
		if (c.exited())
			return false;
		usleep(500);
	}
	return false;
}

std::string join_cpus(const std::vector<int> &cpus)
{
	std::string s;
	for (int c : cpus)
		s += (s.empty() ? "" : ",") + std::to_string(c);
	return s;
}

// CPU 0 takes most device interrupts on many machines and is left out when
// at least two others remain; the figures take CPUs from the top, away from
// the low-numbered CPUs that tests and other pinned work on a shared machine
// pick first.
std::vector<int> measuring_cpus()
{
	std::vector<int> cpus = support::allowed_cpus();
	if (cpus.empty())
		cpus.push_back(0);
	if (cpus.size() > 2 && cpus[0] == 0)
		cpus.erase(cpus.begin());
	return cpus;
}

cpu_choice choose_cpus()
{
	std::vector<int> cpus = measuring_cpus();
	cpu_choice c;
	c.one = {cpus.back()};
	size_t n = std::min<size_t>(4, cpus.size());
	if (n >= 2)
		c.several.assign(cpus.end() - n, cpus.end());
	c.rx = cpus.back();
	c.tx = cpus.size() > 1 ? cpus[cpus.size() - 2] : c.rx;
	// Up to three senders below the receiver; with fewer CPUs two share
	// the CPUs there are, the receiver's own when it is the only one.
	for (size_t i = cpus.size() - 1; i-- > 0 && c.senders.size() < 3;)
		c.senders.insert(c.senders.begin(), cpus[i]);
	for (size_t i = 0; c.senders.size() < 2; i++)
		c.senders.push_back(cpus.size() > 1 ? cpus[i % (cpus.size() - 1)] : c.rx);
	return c;
}

std::vector<int> take_cpus(size_t n)
{
	std::vector<int> cpus = measuring_cpus();
	if (n == 0 || cpus.size() < n)
		return {};
	return std::vector<int>(cpus.end() - n, cpus.end());
}

std::string unless_cpus(size_t n)
{
	size_t offered = measuring_cpus().size();
	if (offered >= n)
		return "";
	return "needs " + std::to_string(n) + " CPUs, this machine offers " + std::to_string(offered);
}

// A row of an option that this build of a tool lacks keeps its place with a
// note, and the run fails (the benchmark covers every mode of the tools);
// BENCH_ALLOW_MISSING=1 runs a tree whose tools predate an option.
static bool tool_has(const std::string &tool, const std::string &option)
{
	static std::map<std::string, bool> said;
	static std::map<std::string, std::string> help;
	auto it = help.find(tool);
	if (it == help.end()) {
		child c;
		std::string text;
		if (spawn(c, {bin(tool), "--help"}) && c.wait_exit(30000))
			text = c.out;
		it = help.emplace(tool, text).first;
	}
	bool has = it->second.find(option) != std::string::npos;
	const char *allow = getenv("BENCH_ALLOW_MISSING");
	if (!has && !said[tool + option] && !(allow && strcmp(allow, "1") == 0))
		check(false, tool + " has no " + option + ": its rows were skipped");
	said[tool + option] = true;
	return has;
}

std::string unless_tool_has(const std::string &tool, const std::string &option, const std::string &missing)
{
	return tool_has(tool, option) ? "" : missing;
}

std::string unless_installed(const std::string &prog)
{
	return which(prog).empty() ? prog + " is not installed" : "";
}

// One run of a tool between two baseline runs. Other work on a shared
// machine comes and goes within seconds; when the baselines before and
// after disagree by more than `tolerance` (their ratio), the machine changed
// during the run and the three runs are made again, up to `tries` times in
// all. The row gets the tool's value and the mean of the two baselines; the
// note counts the repeated runs.
struct paired {
	double val = NAN, base = NAN;
	int repeated = 0;
};

static paired sandwich(const std::function<double()> &baseline, const std::function<double()> &tool,
		       double tolerance, int tries)
{
	paired p;
	for (int t = 0; t < tries; t++) {
		double before = baseline();
		p.val = tool();
		double after = baseline();
		p.base = (before + after) / 2;
		double lo = std::min(before, after), hi = std::max(before, after);
		if (!(lo > 0) || hi / lo <= tolerance)
			break;
		if (t + 1 < tries)
			p.repeated++;
	}
	return p;
}

static void note_repeated(row &x, int repeated)
{
	if (repeated > 0)
		x.note += "; " + std::to_string(repeated) + " run(s) made again, the machine changed under them";
}

void run_interleaved(const std::vector<table *> &tables, int reps)
{
	std::vector<std::vector<int>> repeated;
	for (table *t : tables) {
		t->rows.clear();
		for (const auto &c : t->conds)
			t->rows.push_back({c.name, {}, c.skipped.empty() ? "" : "skipped: " + c.skipped});
		repeated.emplace_back(t->conds.size());
	}
	for (int r = 0; r < reps; r++)
		for (size_t ti = 0; ti < tables.size(); ti++) {
			table &t = *tables[ti];
			for (size_t i = 0; i < t.conds.size(); i++) {
				const condition &c = t.conds[i];
				if (!c.skipped.empty())
					continue;
				std::string note;
				row &x = t.rows[i];
				if (i == 0) {
					x.vals.push_back(c.run(note));
				} else {
					paired p = sandwich(
						[&] {
							std::string unused;
							return t.conds[0].run(unused);
						},
						[&] {
							// A repeated run says only what it counted itself.
							note.clear();
							return c.run(note);
						},
						t.tolerance, t.tries);
					x.vals.push_back(p.val);
					x.base.push_back(p.base);
					repeated[ti][i] += p.repeated;
				}
				if (!note.empty())
					x.note = note;
			}
		}
	for (size_t ti = 0; ti < tables.size(); ti++)
		for (size_t i = 0; i < tables[ti]->rows.size(); i++) {
			row &x = tables[ti]->rows[i];
			if (tables[ti]->conds[i].summary)
				x.note += tables[ti]->conds[i].summary();
			note_repeated(x, repeated[ti][i]);
		}
}

} // namespace bench
