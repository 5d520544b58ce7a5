// The counting run (--metrics, --textfile): the counting probe sums packets
// and bytes per interface, direction, family and protocol in the kernel; this
// file turns the sums into Prometheus families at each scrape and at each
// write of the text file, and prints no line per packet.
//
// An interface that is gone (a container's veth, as its pod ends) keeps its
// series, with their final counts, until they have been in the next text
// file, or for five minutes of scrapes; then its sums leave the probe's table
// too, so that neither the series nor the table grows with every interface
// there ever was. With --containers an interface that leads into a
// container's network namespace carries its container, pod and namespace.
#include <net/if.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "container_links.h"
#include "drop_names.h"
#include "link_names.h"
#include "map_reads.h"
#include "monotonic_clock.h"
#include "pktwatcher_format.h"
#include "pktwatcher_count.skel.h"
#include "pktwatcher_drops.skel.h"
#include "pktwatcher_run.h"

// What the families are read from: the probe's maps, and the names of the
// interfaces seen so far (read under the exporter's lock only).
struct count_run {
	struct pktwatcher_count_bpf *obj;
	struct pktwatcher_drops_bpf *drops; // --drops: the drop probe counting too
	struct drop_names names;
	const char *ifname; // the -i name, or null with -i any
	__u32 ifindex;
	std::map<__u32, std::string> if_names;
	// --containers: the owners of the interfaces now, and the labels each
	// interface had last while it had one, which its series keep once it
	// is gone.
	bool containers;
	struct container_links owners;
	std::map<__u32, std::vector<metrics::label>> owner_labels;
	// Interfaces seen gone, since when (monotonic ms), and when the
	// families were taken last.
	std::map<__u32, long long> gone_ms;
	long long taken_ms;
	// Counted on interfaces given up since; read by the main thread too.
	std::atomic<__u64> retired_packets{0};
};

// How long the series of a gone interface stay without a text file.
#define GONE_SERIES_MS (5 * 60 * 1000LL)

static const char *if_name_of(struct count_run *run, __u32 index)
{
	auto it = run->if_names.find(index);
	if (it == run->if_names.end()) {
		char name[IF_NAMESIZE];

		// A device gone since keeps its number, as in packet lines.
		it = run->if_names.emplace(index, if_indextoname(index, name)
						      ? name : std::to_string(index)).first;
	}
	return it->second.c_str();
}

using count_sums = std::map<std::tuple<__u32, __u8, __u8, __u8>, struct count_value>;

// Every key of "counts" with its values summed over the CPUs. Keys are only
// ever added, so a walk that meets a new one midway merely counts it from
// the next scrape on. false after the failure's line.
static bool sums(const struct count_run *run, count_sums &out)
{
	int fd = bpf_map__fd(run->obj->maps.counts);
	int cpus = possible_cpus();

	if (cpus <= 0)
		return false;
	std::vector<struct count_value> v(cpus);
	return walk_hash<struct count_key>(fd, v.data(), [&](const struct count_key &key) {
		struct count_value &s =
			out[std::make_tuple(key.ifindex, key.dir, key.family, key.l4proto)];
		for (const auto &c : v) {
			s.packets += c.packets;
			s.bytes += c.bytes;
		}
	});
}

// --containers: the container, pod and namespace of an interface that leads
// into a container's namespace (or led, for one gone since).
static void add_owner_labels(struct count_run *run, __u32 index, std::vector<metrics::label> &labels)
{
	auto it = run->owner_labels.find(index);

	if (it != run->owner_labels.end())
		labels.insert(labels.end(), it->second.begin(), it->second.end());
}

static void learn_owners(struct count_run *run)
{
	if (!run->containers)
		return;
	container_links_update(&run->owners, false);
	for (const auto &o : run->owners.owners) {
		const container_t &c = o.second.containers.front();
		run->owner_labels[o.first] = {{"container", o.second.name},
					      {"pod", c.pod},
					      {"namespace", c.pod_namespace}};
	}
}

// Takes every sum of the interface out of the probes' tables, and forgets it.
static void retire_interface(struct count_run *run, __u32 index)
{
	int fd = bpf_map__fd(run->obj->maps.counts);
	std::vector<struct count_key> keys;
	std::vector<struct drop_count_key> drop_keys;
	int cpus = possible_cpus();

	if (cpus > 0) {
		std::vector<struct count_value> v(cpus);
		walk_hash<struct count_key>(fd, v.data(), [&](const struct count_key &k) {
			if (k.ifindex != index)
				return;
			keys.push_back(k);
			// The run's total still counts them.
			for (const auto &c : v)
				run->retired_packets += c.packets;
		});
		for (const struct count_key &k : keys)
			bpf_map_delete_elem(fd, &k);
		if (run->drops) {
			int dfd = bpf_map__fd(run->drops->maps.drop_counts);
			std::vector<__u64> d(cpus);
			walk_hash<struct drop_count_key>(dfd, d.data(),
							 [&](const struct drop_count_key &k) {
				if (k.ifindex == index)
					drop_keys.push_back(k);
			});
			for (const struct drop_count_key &k : drop_keys)
				bpf_map_delete_elem(dfd, &k);
		}
	}
	run->if_names.erase(index);
	run->owner_labels.erase(index);
	run->gone_ms.erase(index);
}

// Notes the interfaces of the sums that are gone now (and those back: an
// index given again), and retires those gone for GONE_SERIES_MS.
static void follow_gone(struct count_run *run, const std::vector<__u32> &indices)
{
	long long now = monotonic_ms();
	std::vector<__u32> expired;
	char name[IF_NAMESIZE];

	run->taken_ms = now;
	// One watched interface that goes ends the run with its counts.
	if (run->ifname)
		return;
	for (__u32 index : indices) {
		if (!index)
			continue;
		if (if_indextoname(index, name))
			run->gone_ms.erase(index);
		else
			run->gone_ms.emplace(index, now);
	}
	for (const auto &g : run->gone_ms)
		if (now - g.second >= GONE_SERIES_MS)
			expired.push_back(g.first);
	for (__u32 index : expired)
		retire_interface(run, index);
}

// After a text file: the interfaces that were gone when its families were
// taken have shown their final counts there.
static void written(struct count_run *run)
{
	std::vector<__u32> shown;

	for (const auto &g : run->gone_ms)
		if (g.second <= run->taken_ms)
			shown.push_back(g.first);
	for (__u32 index : shown)
		retire_interface(run, index);
}

// pktwatcher_drops_total by interface, reason and protocol, from the drop
// probe's sums; false after the failure's line.
static bool drop_family(struct count_run *run, metrics::family &drops)
{
	std::map<std::tuple<__u32, __u32, __u8>, __u64> summed;
	int cpus = possible_cpus();

	if (cpus <= 0)
		return false;
	std::vector<__u64> v(cpus);
	if (!walk_hash<struct drop_count_key>(bpf_map__fd(run->drops->maps.drop_counts), v.data(),
					      [&](const struct drop_count_key &key) {
		__u64 &s = summed[std::make_tuple(key.ifindex, key.reason, key.l4proto)];
		for (__u64 n : v)
			s += n;
	}))
		return false;
	for (const auto &e : summed) {
		__u32 index = std::get<0>(e.first);
		std::vector<metrics::label> labels{
			{"interface", !index ? "-" : !run->ifname || index != run->ifindex
							     ? if_name_of(run, index) : run->ifname},
			{"reason", drop_reason_text(&run->names, std::get<1>(e.first))},
			{"protocol", protocol_label(std::get<2>(e.first))},
		};
		add_owner_labels(run, index, labels);
		drops.counters.push_back({labels, e.second});
	}
	return true;
}

// No value after the failure's line when a map cannot be read: the scrape
// is then answered 500 rather than with a page that lacks every series.
static std::optional<std::vector<metrics::family>> count_families(struct count_run *run)
{
	using metrics::metric_type;
	metrics::family packets{"pktwatcher_packets_total", "Packets counted.",
				metric_type::counter, {}, {}};
	metrics::family bytes{"pktwatcher_bytes_total",
			      "Bytes of the packets counted as the kernel holds them, from the "
			      "link-layer header on, as the interface's own counters count them.",
			      metric_type::counter, {}, {}};
	metrics::family unreadable{"pktwatcher_unreadable_total",
				   "Packets of the watched interfaces whose headers could not be read.",
				   metric_type::counter, {}, {}};
	metrics::family lost{"pktwatcher_not_counted_total",
			     "Packets not counted: the table of counters was full.",
			     metric_type::counter, {}, {}};
	metrics::family drops{"pktwatcher_drops_total",
			      "Packets the kernel dropped, by the kernel's name for the reason.",
			      metric_type::counter, {}, {}};
	count_sums counted;
	__u64 n_unreadable, n_lost;

	learn_owners(run);
	if (!sums(run, counted))
		return std::nullopt;
	{
		std::vector<__u32> indices;

		for (const auto &e : counted)
			indices.push_back(std::get<0>(e.first));
		follow_gone(run, indices);
	}
	// The sums again without those retired just now.
	counted.clear();
	if (!sums(run, counted) || !per_cpu_sum(bpf_map__fd(run->obj->maps.unreadable), &n_unreadable) ||
	    !per_cpu_sum(bpf_map__fd(run->obj->maps.not_counted), &n_lost) ||
	    (run->drops && !drop_family(run, drops)))
		return std::nullopt;
	for (const auto &e : counted) {
		__u32 index = std::get<0>(e.first);
		std::vector<metrics::label> labels{
			{"interface", !run->ifname || index != run->ifindex ? if_name_of(run, index)
									    : run->ifname},
			{"direction", std::get<1>(e.first) == PKT_DIR_OUT ? "out" : "in"},
			{"family", family_label(std::get<2>(e.first) == PKT_FAMILY_IPV6)},
			{"protocol", protocol_label(std::get<3>(e.first))},
		};
		add_owner_labels(run, index, labels);
		packets.counters.push_back({labels, e.second.packets});
		bytes.counters.push_back({labels, e.second.bytes});
	}
	unreadable.counters.push_back({{}, n_unreadable});
	lost.counters.push_back({{}, n_lost});
	std::vector<metrics::family> all{packets, bytes, unreadable, lost};
	if (run->drops)
		all.push_back(drops);
	all.push_back(build_info_family("pktwatcher"));
	return all;
}

static __u64 packets_counted(const struct count_run *run)
{
	count_sums counted;
	__u64 total = 0;

	sums(run, counted);
	for (const auto &e : counted)
		total += e.second.packets;
	return total + run->retired_packets;
}

static bool stop_requested(void)
{
	return exiting;
}

int watch_count(const struct run_options *o, const struct packet_output *out)
{
	struct count_run run = {};
	struct probe_options drop_options = o->probe;
	std::string why;
	struct link_names links;
	exporter e;
	export_until until = {stop_requested, nullptr, {}, 100};
	bool went_away = false;
	int err;

	(void)out;
	if (o->drops && !drop_reasons_read(run.names.reasons, why)) {
		fprintf(stderr, "--drops: %s\n", why.c_str());
		err = -1;
		goto cleanup;
	}
	err = start_count_probe(&o->probe, o->report_curns, &run.obj);
	if (!err && o->drops) {
		drop_options.count_drops = true;
		err = start_drops_probe(&drop_options, nullptr, &run.drops);
	}
	if (err)
		goto cleanup;
	run.ifname = o->probe.any ? nullptr : o->ifname;
	run.ifindex = o->probe.ifindex;
	run.containers = o->containers;
	// The owners there are now, while the run may still read every
	// process's namespace.
	learn_owners(&run);

	err = catch_stop_signals();
	if (!err)
		err = link_names_open(&links);
	if (err)
		goto cleanup;
	// Set before the first text file, which export_start writes.
	e.written = [&run] { written(&run); };
	if (!export_listen(e, o->exports, [&run] { return count_families(&run); },
			   [&run] {
				   return std::to_string(packets_counted(&run)) + " packets counted";
			   }) ||
	    !export_start(e)) {
		err = -1;
		goto cleanup;
	}
	// Checked every 100 ms: the count of -c, and the watched device, which
	// a new one may replace under its index.
	until.done = [&run, &links, &went_away, o] {
		went_away = went_away || watched_interface_gone(&links, o);
		return went_away || (o->count && packets_counted(&run) >= (__u64)o->count);
	};

	fprintf(o->info, "%s\n", export_start_line(e).c_str());
	fprintf(o->info, "Successfully started! Press Ctrl+C to stop.\n");
	fflush(o->info);
	export_wait(e, until);

	pktwatcher_count_bpf__detach(run.obj);
	if (run.drops)
		pktwatcher_drops_bpf__detach(run.drops);
	if (!export_finish(e))
		err = -1;
	if (went_away) {
		fprintf(stderr, "%s: interface went away\n", o->ifname);
		err = -1;
	}
	fprintf(stderr, "%llu packets counted\n", (unsigned long long)packets_counted(&run));
	{
		__u64 n;

		if (per_cpu_sum(bpf_map__fd(run.obj->maps.unreadable), &n))
			report_unreadable(n);
	}

cleanup:
	link_names_close(&links);
	e.server.stop();
	pktwatcher_count_bpf__destroy(run.obj);
	pktwatcher_drops_bpf__destroy(run.drops);
	return err;
}
