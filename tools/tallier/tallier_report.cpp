// The forms of tallier's reports and the arithmetic of interval reports.
#include "tallier_report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "printable_text.h"
#include "cgroups.h"
#include "syscall_names.h"

// Turns cumulative counter rows into reports. rows_since and note_departed match rows of two
// readings by row_key and subtract the older figures; sort_rows then gives the order that
// print_report relies on, since it prints the leading rows and cuts off the rest. Both printed
// forms take the same rows and options, and differ in how they show names and values that are not
// known.
void sort_rows(std::vector<row_t> &rows)
{
	std::sort(rows.begin(), rows.end(), [](const row_t &a, const row_t &b) {
		if (a.count != b.count)
			return a.count > b.count;
		if (a.abi != b.abi)
			return a.abi < b.abi;
		if (a.id != b.id)
			return a.id < b.id;
		return a.cgroup < b.cgroup;
	});
}

std::pair<__u64, __u64> row_key(const row_t &r)
{
	// The first half packs table and number; the second is the cgroup id when there is one, else
	// the start time. Rows per call carry 0 there, so their number alone decides.
	return {CALLMETER_WIDE_KEY(r.abi, r.id), r.cgroup ? r.cgroup : r.birth};
}

std::vector<row_t> rows_since(const std::vector<row_t> &now, const std::vector<row_t> &prev)
{
	// Points into prev instead of copying rows, so prev must stay unchanged until the loop below
	// is done.
	std::map<std::pair<__u64, __u64>, const row_t *> before;
	std::vector<row_t> out;

	for (const auto &r : prev)
		before[row_key(r)] = &r;
	for (const auto &r : now) {
		row_t d = r;
		auto it = before.find(row_key(r));

		if (it != before.end()) {
			const row_t &p = *it->second;
			// Taking the smaller value keeps the unsigned subtraction from wrapping: 150 now and
			// 120 before gives 30, while 50 now and 120 before gives 0, not a huge number.
			d.count -= std::min(p.count, r.count);
			d.errors -= std::min(p.errors, r.errors);
			d.total_ns -= std::min(p.total_ns, r.total_ns);
			d.timed -= std::min(p.timed, r.timed);
		}
		// A row whose count did not grow is left out, so an idle call or process takes no line.
		if (d.count)
			out.push_back(d);
	}
	return out;
}

void note_departed(std::vector<row_t> &prev, std::vector<row_t> &gone,
		   const std::vector<row_t> &final_rows)
{
	// Used as a set: only the presence of a key matters.
	std::map<std::pair<__u64, __u64>, bool> leaving;
	std::vector<row_t> kept, shown;

	for (const auto &f : final_rows)
		leaving[row_key(f)] = true;
	// Splits prev in two: rows that are leaving become the base for the subtraction, the others
	// stay for the next interval.
	for (const auto &p : prev)
		(leaving.count(row_key(p)) ? shown : kept).push_back(p);
	prev.swap(kept);
	// A process last shown at 120 that ended at 150 adds 30 to gone; one that was never shown adds
	// its full count.
	for (const auto &d : rows_since(final_rows, shown))
		gone.push_back(d);
}

std::string iso_local_time(time_t t)
{
	struct tm tm;
	char buf[40];
	size_t n;

	if (!localtime_r(&t, &tm))
		return "";
	n = strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S%z", &tm);
	// The offset alone takes five characters, and the insertion below counts back from the end.
	if (n < 5)
		return "";
	// strftime writes the offset as +0100; the timestamp form has +01:00.
	std::string s(buf, n);
	// Two from the end is between hours and minutes of the offset: +0100 becomes +01:00.
	s.insert(s.size() - 2, ":");
	return s;
}

// Row label of the table: the call's name, or the process name, each marked
// when the calls went through the 32-bit table. A process sets its own name:
// shown escaped, it can neither forge a row nor reach the terminal.
std::string row_label(const report_opts_t &opts, const row_t &r)
{
	char buf[32];

	if (opts.per_cgroup) {
		// A cgroup's name may hold any byte but '/': shown like a
		// process name, so that a row stays one line.
		std::string path = r.cgroup_path.empty()
					   ? cgroup_id_label(r.cgroup)
					   : printable_text(r.cgroup_path.data(), r.cgroup_path.size());

		// Cuts after escaping, so the limit holds for the text as printed, not for the raw path.
		return path.substr(0, CALLMETER_CGROUP_PATH_LEN - 1);
	}
	if (!opts.per_process) {
		syscall_name_abi(r.abi, r.id, buf, sizeof(buf));
		return buf;
	}
	return printable_text(r.comm, sizeof(r.comm)) +
	       (r.abi == CALLMETER_ABI_32 ? SYSCALL_MARK_32 : "");
}

// A column of a container row: its value, or "-" where it is not known.
static std::string known_or_dash(const std::string &s)
{
	// printable_text is applied here too, as container and pod names come from outside the tool.
	return s.empty() ? "-" : printable_text(s.data(), s.size());
}

static void print_table(FILE *out, const report_opts_t &opts, const std::vector<row_t> &rows,
			const report_time_t &when)
{
	struct tm tm;
	size_t shown = std::min<size_t>(rows.size(), (size_t)opts.top);
	bool containers = opts.per_cgroup && opts.containers;

	if (localtime_r(&when.end, &tm))
		fprintf(out, "[%02d:%02d:%02d]\n", tm.tm_hour, tm.tm_min, tm.tm_sec);
	else
		fprintf(stderr, "localtime_r: %s\n", strerror(errno));

	if (opts.per_process)
		fprintf(out, "%7s %-24s %8s", "PID", "COMM", "COUNT");
	else if (containers)
		fprintf(out, "%-40s %-20s %-30s %8s", "CGROUP", "CONTAINER", "POD", "COUNT");
	else if (opts.per_cgroup)
		fprintf(out, "%-40s %8s", "CGROUP", "COUNT");
	else
		fprintf(out, "%-22s %8s", "SYSCALL", "COUNT");
	if (opts.errors)
		fprintf(out, " %8s", "ERRORS");
	if (opts.latency)
		fprintf(out, " %12s %10s", "TIME(ms)", "AVG(us)");
	fprintf(out, "\n");

	for (size_t i = 0; i < shown; i++) {
		const row_t &r = rows[i];

		std::string label = row_label(opts, r);

		if (containers)
			fprintf(out, "%-40s %-20s %-30s %8llu", label.c_str(),
				known_or_dash(r.in_container ? r.container.name : "").c_str(),
				known_or_dash(r.in_container ? pod_label(r.container) : "").c_str(),
				(unsigned long long)r.count);
		else if (opts.per_process)
			fprintf(out, "%7u %-24s %8llu", r.id, label.c_str(), (unsigned long long)r.count);
		else if (opts.per_cgroup)
			fprintf(out, "%-40s %8llu", label.c_str(), (unsigned long long)r.count);
		else
			fprintf(out, "%-22s %8llu", label.c_str(), (unsigned long long)r.count);
		if (opts.errors)
			fprintf(out, " %8llu", (unsigned long long)r.errors);
		if (opts.latency) {
			char avg[32] = "-";

			// Without timed calls the average stays "-", which also avoids a division by zero.
			// 3000000 ns over 4 timed calls prints as 3.000 ms and 750.0 us.
			if (r.timed)
				snprintf(avg, sizeof(avg), "%.1f", (double)r.total_ns / r.timed / 1e3);
			fprintf(out, " %12.3f %10s", (double)r.total_ns / 1e6, avg);
		}
		fprintf(out, "\n");
	}
	fprintf(out, "\n");
}

static void print_json(FILE *out, const report_opts_t &opts, const std::vector<row_t> &rows,
		       const report_time_t &when)
{
	using json = nlohmann::ordered_json;
	json report, list = json::array();
	std::string time = iso_local_time(when.end);
	char buf[32];

	if (time.empty()) {
		fprintf(stderr, "localtime_r: %s\n", strerror(errno));
		report["time"] = nullptr;
	} else {
		report["time"] = time;
	}
	// Rounds to whole milliseconds: 1.23456 becomes 1.235.
	report["seconds"] = std::round(when.seconds * 1000) / 1000;

	for (size_t i = 0; i < std::min<size_t>(rows.size(), (size_t)opts.top); i++) {
		const row_t &r = rows[i];
		json row;

		if (opts.per_process) {
			row["pid"] = r.id;
			// The length is bounded by the array, so a name that fills it without a terminating
			// zero is not read past its end.
			row["comm"] = std::string(r.comm, strnlen(r.comm, sizeof(r.comm)));
		} else if (opts.per_cgroup) {
			// An unreadable path is null here, where the table shows a label made from the id;
			// cgroup_id still identifies the row.
			if (r.cgroup_path.empty())
				row["cgroup"] = nullptr;
			else
				row["cgroup"] = r.cgroup_path;
			row["cgroup_id"] = r.cgroup;
			// Rows outside a container lack these keys altogether, while null means a container
			// whose value is not known.
			if (r.in_container) {
				const container_t &c = r.container;
				auto or_null = [](const std::string &s) {
					return s.empty() ? json(nullptr) : json(s);
				};

				row["container"] = or_null(c.name);
				row["pod"] = or_null(c.pod);
				row["namespace"] = or_null(c.pod_namespace);
				row["container_id"] = c.id;
			}
		} else {
			syscall_name_bare(r.abi, r.id, buf, sizeof(buf));
			row["nr"] = r.id;
			row["syscall"] = buf;
		}
		// Written only for the 32-bit table, so a row without the key went through the 64-bit one.
		if (r.abi == CALLMETER_ABI_32)
			row["abi"] = "i386";
		row["count"] = r.count;
		if (opts.errors)
			row["errors"] = r.errors;
		if (opts.latency) {
			row["time_ns"] = r.total_ns;
			row["timed"] = r.timed;
		}
		list.push_back(std::move(row));
	}
	report["rows"] = std::move(list);
	// Process names are whatever bytes a process set: never let one make
	// the line invalid JSON.
	fprintf(out, "%s\n", report.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
}

void print_report(FILE *out, const report_opts_t &opts, const std::vector<row_t> &rows,
		  const report_time_t &when)
{
	if (opts.json)
		print_json(out, opts, rows, when);
	else
		print_table(out, opts, rows, when);
}
