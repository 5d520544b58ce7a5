// The live run (--live): the flow probe sums packets and bytes per flow in
// the kernel; every interval this file reads the sums without deleting them,
// turns the growth since the last read into rates and shows them by flow,
// by interface (key i) or by container (key g), on the screen or as one
// JSON object per frame.
//
// Totals by interface and by container are kept here, from the growth of
// each flow: a flow the table evicts takes its own sums with it, but what
// it added before stays in its interface's and its container's.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "container_links.h"
#include "link_names.h"
#include "live_view.h"
#include "map_reads.h"
#include "monotonic_clock.h"
#include "pktwatcher_flows.skel.h"
#include "pktwatcher_format.h"
#include "pktwatcher_run.h"
#include "sender_names.h"

// What rows a frame holds.
enum live_rows { BY_FLOW, BY_INTERFACE, BY_CONTAINER };

// The keys of this view beyond the shared ones.
static const char ROW_KEYS[] = "ig";

struct sums {
	__u64 packets = 0, bytes = 0;
};

// One flow as the last read found it: its sums since it entered the table
// and their growth over the interval.
struct flow_row {
	struct flow_key key;
	__u64 cgroup;
	sums total, grown;
};

// What a group of flows (an interface; a sending cgroup on an interface)
// has carried since start, and over the last interval.
struct group_sums {
	sums total, grown;
	long flows = 0; // in the table now
};

struct live_run {
	struct pktwatcher_flows_bpf *obj = nullptr;
	const struct run_options *o = nullptr;
	struct link_names links;
	struct container_links owners;
	// Each flow's sums at the last read, by the key's bytes.
	std::map<std::string, sums> seen;
	std::vector<flow_row> flows;
	std::map<__u32, group_sums> by_if;
	// By sending cgroup (0: unknown) and interface: the container is the
	// cgroup's where it is one, else the interface's.
	std::map<std::pair<__u64, __u32>, group_sums> by_sender;
	// The containers of the sending cgroups, looked up once each.
	struct sender_names senders;
	__u64 evicted = 0;
	__u64 not_counted = 0; // packets of flows the table had no room for
	__u32 table_size = 0;
	double seconds = 0;
	live_rows rows = BY_FLOW;
};

static std::string key_bytes(const struct flow_key &k)
{
	return std::string(reinterpret_cast<const char *>(&k), sizeof(k));
}

static sums growth(const sums &now, const sums *before)
{
	// A flow new to the table, or evicted and back since, starts from 0.
	if (!before || now.packets < before->packets || now.bytes < before->bytes)
		return now;
	return {now.packets - before->packets, now.bytes - before->bytes};
}

static void add(sums &to, const sums &s)
{
	to.packets += s.packets;
	to.bytes += s.bytes;
}

// Reads the table: every flow's sums over the CPUs and their growth, added
// to the groups'. The inserts are counted before the walk, so that a flow
// inserted during it cannot make an eviction of one that was never there.
static bool read_flows(struct live_run *run)
{
	int cpus = possible_cpus();
	__u64 inserted;
	std::map<std::string, sums> now;

	if (cpus <= 0 || !per_cpu_sum(bpf_map__fd(run->obj->maps.inserted), &inserted) ||
	    !per_cpu_sum(bpf_map__fd(run->obj->maps.not_counted), &run->not_counted))
		return false;
	std::vector<struct flow_value> v(cpus);
	run->flows.clear();
	bool ok = walk_hash<struct flow_key>(bpf_map__fd(run->obj->maps.flows), v.data(),
					     [&](const struct flow_key &key) {
		std::string kb = key_bytes(key);
		flow_row r = {key, 0, {}, {}};

		// A walk that lost its place starts again from the first
		// key: a flow met twice is one.
		if (now.count(kb))
			return;
		for (const auto &c : v) {
			r.total.packets += c.packets;
			r.total.bytes += c.bytes;
			if (c.cgroup)
				r.cgroup = c.cgroup;
		}
		auto before = run->seen.find(kb);
		r.grown = growth(r.total, before == run->seen.end() ? nullptr : &before->second);
		now[kb] = r.total;
		run->flows.push_back(r);
	});
	if (!ok)
		return false;
	for (auto &g : run->by_if)
		g.second.grown = {}, g.second.flows = 0;
	for (auto &g : run->by_sender)
		g.second.grown = {}, g.second.flows = 0;
	for (const auto &r : run->flows) {
		for (group_sums *g : {&run->by_if[r.key.ifindex],
				      &run->by_sender[{r.cgroup, r.key.ifindex}]}) {
			add(g->grown, r.grown);
			add(g->total, r.grown);
			g->flows++;
		}
	}
	// Nothing but the kernel's evictions removes a flow.
	if (inserted > now.size())
		run->evicted = std::max<__u64>(run->evicted, inserted - now.size());
	run->seen.swap(now);
	return true;
}

static __u64 packets_since_start(const struct live_run *run)
{
	__u64 n = 0;

	for (const auto &g : run->by_if)
		n += g.second.total.packets;
	return n;
}

static const std::string &if_name(struct live_run *run, __u32 index)
{
	return link_name(&run->links, index);
}

// The container a packet of this sender on this interface belongs to: the
// sending cgroup's where it is a container's, else the one the interface
// leads into; "-" for the host.
static std::string container_name(struct live_run *run, __u64 cgroup, __u32 ifindex)
{
	if (cgroup) {
		const std::string &name = sender_name_of(&run->senders, cgroup).container;

		if (!name.empty())
			return name;
	}
	const struct link_owner *owner = container_link_owner(&run->owners, ifindex);
	return owner ? owner->name : "-";
}

static void add_columns(live_frame &f, std::initializer_list<live_column> cols)
{
	f.columns.insert(f.columns.end(), cols);
}

static void add_rates(std::vector<live_cell> &cells, const sums &grown, const sums &total,
		      double seconds)
{
	cells.push_back(live_number((double)grown.bytes / seconds, 1));
	cells.push_back(live_number((double)grown.packets / seconds, 1));
	cells.push_back(live_number((double)total.bytes, 0));
	cells.push_back(live_number((double)total.packets, 0));
}

static const std::initializer_list<live_column> RATE_COLUMNS = {
	{"BYTES/s", "bytes_per_second", 12, 'b'},
	{"PKTS/s", "packets_per_second", 10, 'p'},
	{"BYTES", "bytes", 14, 't'},
	{"PKTS", "packets", 10},
};

// The frame of the last read, with the rows chosen now.
static live_frame frame_of(struct live_run *run)
{
	const struct run_options *o = run->o;
	bool both = o->probe.in && o->probe.out;
	double seconds = run->seconds > 0 ? run->seconds : 1;
	sums grown;
	live_frame f;
	char line[512];

	for (const auto &g : run->by_if)
		add(grown, g.second.grown);
	if (run->rows == BY_FLOW) {
		struct line_opts lo = {};

		add_columns(f, {{"SOURCE", "source", -22, 's'}, {"SPORT", "source_port", 6},
				{"DESTINATION", "destination", -22, 'd'}, {"DPORT", "destination_port", 6},
				{"PROTO", "protocol", -6}, {"IF", "interface", -12}});
		if (both)
			add_columns(f, {{"DIR", "direction", -4}});
		add_columns(f, RATE_COLUMNS);
		for (const auto &r : run->flows) {
			struct lean_packet rec = {};
			struct print_packet p;
			std::vector<live_cell> cells;

			memcpy(rec.src, r.key.src, sizeof(rec.src));
			memcpy(rec.dst, r.key.dst, sizeof(rec.dst));
			rec.sport = r.key.sport;
			rec.dport = r.key.dport;
			rec.family = r.key.family;
			rec.l4proto = r.key.l4proto;
			rec.ifindex = r.key.ifindex;
			fill_print_packet(&rec, if_name(run, r.key.ifindex).c_str(), &lo, &p);
			cells = {live_text(p.src), live_number(p.sport, 0), live_text(p.dst),
				 live_number(p.dport, 0), live_text(protocol_label(p.l4num)),
				 live_text(p.ifname)};
			if (both)
				cells.push_back(live_text(r.key.dir == PKT_DIR_OUT ? "out" : "in"));
			add_rates(cells, r.grown, r.total, seconds);
			f.rows.push_back(cells);
		}
	} else {
		std::map<std::string, group_sums> groups;

		if (run->rows == BY_INTERFACE) {
			for (const auto &g : run->by_if)
				groups[if_name(run, g.first)] = g.second;
		} else {
			container_links_update(&run->owners, false);
			for (const auto &g : run->by_sender) {
				group_sums &to = groups[container_name(run, g.first.first,
								      g.first.second)];
				add(to.total, g.second.total);
				add(to.grown, g.second.grown);
				to.flows += g.second.flows;
			}
		}
		add_columns(f, {{run->rows == BY_INTERFACE ? "INTERFACE" : "CONTAINER",
				 run->rows == BY_INTERFACE ? "interface" : "container", -24, 'n'}});
		add_columns(f, RATE_COLUMNS);
		add_columns(f, {{"FLOWS", "flows", 8, 'f'}});
		for (const auto &g : groups) {
			std::vector<live_cell> cells = {live_text(g.first)};

			add_rates(cells, g.second.grown, g.second.total, seconds);
			cells.push_back(live_number((double)g.second.flows, 0));
			f.rows.push_back(cells);
		}
	}
	snprintf(line, sizeof(line),
		 "pktwatcher  %s  bytes/s: %.1f  packets/s: %.1f  flows: %zu of %u  evicted: %llu  "
		 "not counted: %llu  every %d s",
		 o->probe.any ? "any" : o->ifname ? o->ifname : "-", (double)grown.bytes / seconds,
		 (double)grown.packets / seconds, run->flows.size(), run->table_size,
		 (unsigned long long)run->evicted, (unsigned long long)run->not_counted,
		 o->live_interval);
	f.header.push_back(line);
	f.header.push_back(std::string("q quit  space pause  / filter  ") +
			   (run->rows == BY_FLOW ? "s d" : "n") + " b p t" +
			   (run->rows == BY_FLOW ? "" : " f") + " 1-9 < > sort  r reverse  " +
			   (run->rows == BY_INTERFACE ? "i flows" : "i interfaces") + "  " +
			   (run->rows == BY_CONTAINER ? "g flows" : "g containers"));
	f.figures = {{"seconds", run->seconds},
		     {"bytes_per_second", (double)grown.bytes / seconds},
		     {"packets_per_second", (double)grown.packets / seconds},
		     {"flows", (double)run->flows.size()},
		     {"table_size", (double)run->table_size},
		     {"evicted", (double)run->evicted},
		     {"not_counted", (double)run->not_counted}};
	return f;
}

// The bytes-per-second column of the rows shown, which sorts them at first.
static int rate_column(const live_frame &f)
{
	for (size_t c = 0; c < f.columns.size(); c++)
		if (f.columns[c].key == "bytes_per_second")
			return (int)c;
	return 0;
}

static void show(const live_state &st, bool screen, const live_frame &f)
{
	live_frame shown = f;

	live_arrange(shown, st);
	if (screen) {
		live_screen_draw(shown, st);
		return;
	}
	live_write_json(stdout, shown, (long long)time(nullptr));
}

// i and g switch to their rows, and back to the flows.
static void switch_rows(struct live_run *run, live_state &st)
{
	live_rows asked = st.tool_key == 'i' ? BY_INTERFACE : BY_CONTAINER;

	run->rows = run->rows == asked ? BY_FLOW : asked;
	st.sort_column = rate_column(frame_of(run));
	st.reverse = false;
}

static bool stop_requested(void)
{
	return exiting;
}

int watch_live(const struct run_options *o, const struct packet_output *out)
{
	struct live_run run;
	bool screen = !o->live_once && isatty(STDOUT_FILENO);
	bool went_away = false;
	live_state st;
	live_frame last;
	long long t_prev, next;
	int err;

	(void)out;
	run.o = o;
	run.senders.containers = true;
	err = start_flows_probe(&o->probe, o->report_curns, &run.obj);
	if (err)
		goto cleanup;
	run.table_size = bpf_map__max_entries(run.obj->maps.flows);
	err = catch_stop_signals();
	if (!err)
		err = link_names_open(&run.links);
	if (err)
		goto cleanup;
	fprintf(o->info, "Successfully started! Press Ctrl+C to stop.\n");
	fflush(o->info);
	if (screen && !live_screen_start()) {
		err = -1;
		goto cleanup;
	}
	last = frame_of(&run);
	st.sort_column = rate_column(last);
	if (screen)
		show(st, screen, last);

	t_prev = next = monotonic_ns();
	while (!exiting && !st.quit) {
		next += (long long)o->live_interval * 1000000000LL;
		while (live_wait_frame(next, screen, st, last, stop_requested, ROW_KEYS)) {
			switch_rows(&run, st);
			last = frame_of(&run);
			show(st, screen, last);
		}
		if (st.quit || (exiting && !o->live_once))
			break;
		long long t = monotonic_ns();

		went_away = watched_interface_gone(&run.links, o);
		if (went_away)
			break;
		if (!read_flows(&run)) {
			err = -1;
			break;
		}
		run.seconds = (double)(t - t_prev) / 1e9;
		t_prev = t;
		last = frame_of(&run);
		if (!screen || !st.paused)
			show(st, screen, last);
		if (!screen && fflush(stdout)) {
			perror("write error");
			err = -1;
			break;
		}
		if (o->live_once || (o->count && packets_since_start(&run) >= (__u64)o->count))
			break;
	}
	// Messages after the screen, on the terminal as it was.
	live_screen_stop();
	if (went_away) {
		fprintf(stderr, "%s: interface went away\n", o->ifname);
		err = -1;
	}
	{
		__u64 n;

		if (per_cpu_sum(bpf_map__fd(run.obj->maps.unreadable), &n))
			report_unreadable(n);
	}

cleanup:
	live_screen_stop();
	link_names_close(&run.links);
	pktwatcher_flows_bpf__destroy(run.obj);
	return err;
}
