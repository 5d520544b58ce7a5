// What each exporter costs a node, the figures its service and DaemonSet
// limits come from: its memory (resident set after many scrapes, and the
// peak since its start) and the processor time of one scrape, with tallier's
// table of cgroups full. The driver fills it by moving itself through that
// many cgroups of its own, making calls in each.
#include "driver.h"
#include "scrape.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cgroups.h"
#include "containers.h"
#include "support/cgroups.h"

namespace bench {

struct process_use {
	double cpu_ms = 0;   // user and system time so far
	long rss_kib = 0;    // VmRSS
	long peak_kib = 0;   // VmHWM
};

static process_use use_of(pid_t pid)
{
	process_use u;
	std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
	size_t paren = stat.rfind(')');
	if (paren != std::string::npos) {
		std::istringstream in(stat.substr(paren + 2));
		std::string field;
		unsigned long long utime = 0, stime = 0;
		// After the name: state is field 3; utime and stime are 14 and 15.
		for (int f = 3; f <= 15 && in >> field; f++) {
			if (f == 14)
				utime = std::stoull(field);
			if (f == 15)
				stime = std::stoull(field);
		}
		u.cpu_ms = (double)(utime + stime) * 1000.0 / (double)sysconf(_SC_CLK_TCK);
	}
	for (const std::string &line : split_lines(read_file("/proc/" + std::to_string(pid) + "/status"))) {
		if (line.rfind("VmRSS:", 0) == 0)
			u.rss_kib = std::stol(line.substr(6));
		if (line.rfind("VmHWM:", 0) == 0)
			u.peak_kib = std::stol(line.substr(6));
	}
	return u;
}

// The cgroup directory of the i-th cgroup: with state (a Docker state
// directory) a Docker container's scope, named bench-N in
// STATE/containers/<ID>/config.v2.json as Docker names its containers.
static std::string cgroup_name(long i, const std::string &state, std::string *why)
{
	if (state.empty())
		return "c" + std::to_string(i);
	char id[65];
	snprintf(id, sizeof(id), "%032lx%032lx", (long)getpid(), i);
	std::string dir = state + "/containers/" + id;
	std::error_code ec;
	std::filesystem::create_directories(dir, ec);
	std::ofstream f(dir + "/config.v2.json");
	f << "{\"Name\":\"/bench-" << i << "\"}";
	if (ec || !f.flush())
		*why = "cannot write " + dir + "/config.v2.json";
	return "docker-" + std::string(id) + ".scope";
}

// Calls made from each of n fresh cgroups below parent, so that tallier -G
// keeps a row for every one of them; with state, containers' cgroups.
static bool visit_cgroups(const support::scratch_cgroup &parent, long n, const std::string &state = "")
{
	std::string why;
	for (long i = 0; i < n; i++) {
		std::string dir = parent.below(cgroup_name(i, state, &why));
		if (!why.empty()) {
			check(false, "naming the containers: " + why);
			return false;
		}
		if (!support::make_cgroup_dir(dir, &why) || !support::move_to_cgroup(dir, getpid(), &why)) {
			check(false, "filling the cgroups' table: " + why);
			return false;
		}
		getppid();
	}
	return true;
}

struct exporter_row {
	std::string name;
	std::vector<std::string> argv; // "PORT" is replaced
	std::string family;	       // a sample line of each series begins with it
	long cgroups;		       // cgroups to fill the table with first
	bool containers = false;       // each of them a container's
};

int figure_exporters()
{
	const long scrapes = opt_long("scrapes", 10000), cgroups = opt_long("cgroups", 8192);
	const long containers = opt_long("containers", 200);
	const cgroup2_mount_t m = find_cgroup2_mount();
	std::vector<exporter_row> rows = {
		{"`tallier --metrics PORT -G -e`, rows of " + std::to_string(cgroups) +
			 " cgroups of its own" + (cgroups >= 8192 ? " (the table full)" : ""),
		 {bin("tallier"), "--metrics", "PORT", "-G", "-e"}, "tallier_syscalls_total{", cgroups},
		{"`tallier --metrics PORT -G --containers`, rows of " + std::to_string(containers) +
			 " containers of its own",
		 {bin("tallier"), "--metrics", "PORT", "-G", "--containers"}, "tallier_syscalls_total{",
		 containers, true},
		{"`pktwatcher --metrics PORT -i any`", {bin("pktwatcher"), "--metrics", "PORT", "-i", "any"},
		 "pktwatcher_packets_total{", 0},
	};
	printf("### Exporters under load: %ld scrapes each\n\n", scrapes);
	printf("| exporter | series | bytes/scrape | CPU ms/scrape | RSS after (MiB) | peak RSS (MiB) |\n");
	printf("|---|---:|---:|---:|---:|---:|\n");
	for (exporter_row &r : rows) {
		int port = free_local_port();
		// Docker's files of the row's containers, which tallier reads.
		const std::string state = r.containers ? temp_path("bench-runtime") : "";
		if (r.containers)
			setenv(CONTAINER_DIRS_ENV, state.c_str(), 1);
		for (std::string &a : r.argv)
			if (a == "PORT")
				a = std::to_string(port);
		child t;
		if (!spawn(t, r.argv, {out_to::pty, "", false}) || !t.wait_for("Serving metrics on ", 60000)) {
			check(false, r.name + " did not start: " + t.err());
			continue;
		}
		support::scratch_cgroup parent;
		std::string why;
		if (r.cgroups) {
			if (!parent.make(m.mount, m.mount, "bench-exporters-" + std::to_string(getpid()), &why)) {
				check(false, "a cgroup of the benchmark's own: " + why);
				continue;
			}
			visit_cgroups(parent, r.cgroups, state);
			// Back where the driver came from, before the cgroups go.
			parent.remove();
		}
		std::string body = scrape_once(port);
		long series = 0;
		for (const auto &l : split_lines(body))
			series += l.rfind(r.family, 0) == 0;
		// The machine's own cgroups share the table: most rows are ours.
		if (r.cgroups)
			check(series >= std::min(r.cgroups, 8192L) * 9 / 10,
			      r.name + ": " + std::to_string(series) + " series after filling " +
				      std::to_string(r.cgroups) + " cgroups");
		process_use before = use_of(t.pid);
		long failed = 0;
		for (long i = 0; i < scrapes; i++)
			failed += scrape_once(port).empty();
		process_use after = use_of(t.pid);
		check(failed == 0, r.name + ": " + std::to_string(failed) + " scrapes failed");
		t.sigint();
		check(t.wait_exit(30000) && t.status == 0, r.name + ": exit status " + std::to_string(t.status));
		if (r.containers) {
			long named = 0;
			for (const auto &l : split_lines(body))
				named += l.rfind(r.family, 0) == 0 && l.find("container=\"bench-") != std::string::npos;
			check(named == r.cgroups, r.name + ": " + std::to_string(named) + " of " +
							  std::to_string(r.cgroups) + " containers' rows named");
			unsetenv(CONTAINER_DIRS_ENV);
			std::error_code ec;
			std::filesystem::remove_all(state, ec);
		}
		printf("| %s | %ld | %zu | %.2f | %.1f | %.1f |\n", r.name.c_str(), series, body.size(),
		       (after.cpu_ms - before.cpu_ms) / (double)scrapes, after.rss_kib / 1024.0,
		       after.peak_kib / 1024.0);
	}
	printf("\nCPU: the exporter's user and system time over the scrapes, per scrape; RSS: "
	       "its resident set after the last scrape, and the most it ever held.\n\n");
	return finish();
}

} // namespace bench
