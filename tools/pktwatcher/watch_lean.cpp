// The lean run: filters in the probe, one ring buffer, lines collected in a
// large buffer and handed on at least once per poll time-out; at the end the
// summary of what was captured and lost.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "container_links.h"
#include "drop_names.h"
#include "link_names.h"
#include "map_reads.h"
#include "monotonic_clock.h"
#include "filter_attach.h"
#include "pktwatcher_drops.skel.h"
#include "pktwatcher_lean.skel.h"
#include "pktwatcher_run.h"
#include "sender_names.h"

// What a record callback returns to stop the consumer after the last line
// of -c.
#define STOP_CONSUMING (-ECANCELED)

// State of the lean consumer, handed to the ring buffer's callback: the
// options that shape each line, the names of the interfaces as they are now,
// and what has been printed and reported.
struct lean_run {
	const struct packet_output *out;
	long count;
	struct line_opts line_opts;
	struct link_names links;
	const char *ifname; // -i IF: the name every line carries
	long printed;       // handed to the output (-c counts these)
	bool unflushed;
	std::vector<__u64> lost_seen; // per CPU, as last reported
	bool containers;    // --containers: lines name the interfaces' containers
	struct container_links owners;
	const struct drop_names *drops; // --drops: the records are drop records
	// JSON: the cgroups (with --containers, the containers) of the
	// sockets that sent packets.
	bool name_senders;
	struct sender_names senders;
};

static const char *name_of(struct lean_run *run, __u32 index)
{
	return run->ifname ? run->ifname : link_name(&run->links, index).c_str();
}

static int handle_record(void *ctx, void *data, size_t size)
{
	auto *run = static_cast<struct lean_run *>(ctx);
	struct drop_packet drop;
	struct lean_packet &rec = drop.pkt;
	struct print_packet fields;

	// Records past the count are left unprinted (the stop at exit
	// consumes what is left).
	if (run->count && run->printed >= run->count)
		return STOP_CONSUMING;
	if (size < (run->drops ? sizeof(drop) : sizeof(rec)))
		return 0;
	memcpy(&drop, data, run->drops ? sizeof(drop) : sizeof(rec));
	// A dropped buffer may have no device yet (or no more).
	fill_print_packet(&rec, run->drops && !rec.ifindex ? "-" : name_of(run, rec.ifindex),
			  &run->line_opts, &fields);
	if (run->drops) {
		fields.has_drop = true;
		snprintf(fields.reason, sizeof(fields.reason), "%s",
			 drop_reason_text(run->drops, drop.reason).c_str());
		snprintf(fields.location, sizeof(fields.location), "%s",
			 drop_location_text(run->drops, drop.location).c_str());
	}
	if (run->containers) {
		const struct link_owner *owner = container_link_owner(&run->owners, rec.ifindex);

		if (owner) {
			fields.if_owner = owner->text.c_str();
			fields.owner_json = owner->json.c_str();
		}
	}
	if (run->name_senders && rec.dir == PKT_DIR_OUT && rec.cgroup)
		fields.sender_json = sender_name_of(&run->senders, rec.cgroup).json.c_str();
	run->out->write(&fields);
	run->printed++;
	run->unflushed = true;
	// A failed write ends the run: nothing more is captured.
	if (stdout_failed()) {
		exiting = 1;
		return STOP_CONSUMING;
	}
	if (run->count && run->printed >= run->count) {
		exiting = 1;
		return STOP_CONSUMING;
	}
	return 0;
}

// Sums a per-CPU counter of the lean probe; with seen, prints a line for
// every CPU whose count rose since the last look, as the perf buffer's
// lost-records reports do.
static __u64 per_cpu_total(struct bpf_map *map, std::vector<__u64> *seen)
{
	std::vector<__u64> now;
	__u64 total = 0;

	if (!read_per_cpu(bpf_map__fd(map), 0, now))
		return 0;
	if (seen)
		seen->resize(now.size(), 0);
	for (size_t cpu = 0; cpu < now.size(); cpu++) {
		total += now[cpu];
		if (seen && now[cpu] > (*seen)[cpu])
			fprintf(stderr, "Lost %llu events on CPU #%zu!\n",
				(unsigned long long)(now[cpu] - (*seen)[cpu]), cpu);
	}
	if (seen)
		*seen = now;
	return total;
}

// Reads the containers' interfaces again when due (or at once when force)
// and, with --container or --pod, makes the probe's chosen interfaces those
// of the chosen containers now. 0, or the error of the map's update.
static int follow_container_links(struct lean_run *run, const struct run_options *o,
				  struct pktwatcher_lean_bpf *obj, bool force)
{
	// The drops probe chooses no interfaces (the options refuse it).
	int fd = obj ? bpf_map__fd(obj->maps.chosen_ifaces) : -1;
	std::vector<__u32> stale;
	__u32 key, next;
	__u8 yes = 1;

	if ((!run->containers && !o->probe.ifaces_chosen) ||
	    !container_links_update(&run->owners, force) || fd < 0 || !o->probe.ifaces_chosen)
		return 0;
	for (const auto &l : run->owners.owners) {
		if (!owner_chosen(l.second, o->chosen_containers, o->chosen_pods))
			continue;
		if (bpf_map_update_elem(fd, &l.first, &yes, BPF_ANY)) {
			fprintf(stderr, "can't watch interface %u: %s\n", l.first, strerror(errno));
			return -errno;
		}
	}
	// An index whose container has gone may come back on another device.
	for (int err = bpf_map_get_next_key(fd, nullptr, &key); !err;
	     err = bpf_map_get_next_key(fd, &key, &next), key = next) {
		const struct link_owner *owner = container_link_owner(&run->owners, key);

		if (!owner || !owner_chosen(*owner, o->chosen_containers, o->chosen_pods))
			stale.push_back(key);
	}
	for (__u32 k : stale)
		bpf_map_delete_elem(fd, &k);
	return 0;
}

int watch_lean(const struct run_options *o, const struct packet_output *out)
{
	struct lean_run run = {};
	struct pktwatcher_lean_bpf *obj = nullptr;
	struct pktwatcher_drops_bpf *drops = nullptr;
	struct bpf_map *ring, *lost_map, *unreadable_map;
	struct drop_names names;
	std::string why;
	struct ring_buffer *rb = nullptr;
	bool went_away = false;
	long long last_look;
	__u64 lost, unreadable;
	int err;

	// The names first: a kernel without reasons is refused before
	// anything is loaded.
	if (o->drops && !drop_names_read(names, why)) {
		fprintf(stderr, "--drops: %s\n", why.c_str());
		err = -1;
		goto cleanup;
	}
	if (o->drops) {
		err = start_drops_probe(&o->probe, o->report_curns, &drops);
		run.drops = &names;
	} else {
		err = start_lean_probe(&o->probe, o->report_curns, &obj);
	}
	if (err)
		goto cleanup;
	ring = drops ? drops->maps.ring : obj->maps.ring;
	lost_map = drops ? drops->maps.lost : obj->maps.lost;
	unreadable_map = drops ? drops->maps.unreadable : obj->maps.unreadable;

	rb = open_probe_ring(bpf_map__fd(ring), handle_record, &run);
	if (!rb) {
		err = -1;
		goto cleanup;
	}

	err = catch_stop_signals();
	if (err)
		goto cleanup;

	run.out = out;
	run.count = o->count;
	run.line_opts.show_ts = o->probe.timestamp;
	run.line_opts.show_if = o->probe.any;
	run.line_opts.show_dir = !o->drops && o->probe.in && o->probe.out;
	run.line_opts.wall_offset_ns = wall_offset_ns();
	run.ifname = o->probe.any ? nullptr : o->ifname;
	run.containers = o->containers;
	run.name_senders = out == &json_output && !o->drops;
	run.senders.containers = o->containers || o->probe.ifaces_chosen;
	err = link_names_open(&run.links);
	if (err)
		goto cleanup;
	err = follow_container_links(&run, o, obj, true);
	if (err)
		goto cleanup;
	// Gone between the look-up of its name and now.
	went_away = !o->probe.any && o->ifname && !run.links.names.count(o->probe.ifindex);

	// A script that waits for the start line gets it now, not with the
	// first block of packet lines.
	fprintf(o->info, "Successfully started! Press Ctrl+C to stop.\n");
	out->flush();

	last_look = monotonic_ns();
	while (!exiting && !went_away && !stdout_failed()) {
		bool timed_out, links_changed;

		// A record or a change of the interfaces ends the wait. A wait
		// that times out has seen no wake-up, yet fewer records than
		// the wake-up mark may wait in the ring: it is read either way.
		err = wait_records_or_links(&run.links, ring_buffer__epoll_fd(rb), POLL_TIMEOUT_MS,
					    &links_changed);
		timed_out = err == 0;
		if (err >= 0)
			err = ring_buffer__consume(rb);
		if (err == STOP_CONSUMING)
			break;
		// The records read so far arrived before the change: they keep
		// the names they had; later ones get the new.
		if (links_changed)
			went_away = watched_interface_gone(&run.links, o);
		if (err < 0 && err != -EINTR) {
			fprintf(stderr, "error polling ring buffer: %s\n", strerror(-err));
			goto cleanup;
		}
		// A device that comes or goes may be a container's veth.
		err = follow_container_links(&run, o, obj, links_changed);
		if (err)
			goto cleanup;
		if (timed_out || monotonic_ns() - last_look >= POLL_TIMEOUT_MS * 1000000LL) {
			per_cpu_total(lost_map, &run.lost_seen);
			if (run.unflushed)
				out->flush();
			run.unflushed = false;
			last_look = monotonic_ns();
		}
		if (stdout_failed())
			break;
	}
	err = 0;

	// With the probe detached, what is in the ring is all there will be:
	// print it, so that the summary's numbers add up -- unless a write
	// has failed, or the watched device has gone and a new one may have
	// its index.
	if (drops)
		pktwatcher_drops_bpf__detach(drops);
	else
		pktwatcher_lean_bpf__detach(obj);
	if (o->probe.filter_links)
		filter_unlink(*o->probe.filter_links);
	if (!stdout_failed() && !went_away)
		ring_buffer__consume(rb);
	lost = per_cpu_total(lost_map, &run.lost_seen);
	unreadable = per_cpu_total(unreadable_map, nullptr);
	out->flush();
	if (went_away) {
		fprintf(stderr, "%s: interface went away\n", o->ifname);
		err = -1;
	}
	// Only the lines that reached stdout count as captured.
	fprintf(stderr, "%ld packets captured, %llu lost\n", stdout_lines_written(),
		(unsigned long long)lost);
	report_unreadable(unreadable);

cleanup:
	link_names_close(&run.links);
	ring_buffer__free(rb);
	pktwatcher_lean_bpf__destroy(obj);
	pktwatcher_drops_bpf__destroy(drops);
	return err;
}
