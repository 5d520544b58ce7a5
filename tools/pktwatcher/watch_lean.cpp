// The lean run: filters in the probe, one ring buffer, lines collected in a
// large buffer and handed on at least once per poll time-out; at the end the
// summary of what was captured and lost.
#include <net/if.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "pktwatcher_lean.skel.h"
#include "pktwatcher_run.h"

// What a record callback returns to stop the consumer after the last line
// of -c.
#define STOP_CONSUMING (-ECANCELED)

// State of the lean consumer, handed to the ring buffer's callback: the
// options that shape each line, the names of the interfaces seen so far, and
// what has been printed and reported.
struct lean_run {
	const struct packet_output *out;
	long count;
	struct line_opts line_opts;
	std::unordered_map<__u32, std::string> if_names;
	long printed;
	bool unflushed;
	std::vector<__u64> lost_seen; // per CPU, as last reported
};

static const char *name_of(struct lean_run *run, __u32 index)
{
	auto it = run->if_names.find(index);
	if (it == run->if_names.end()) {
		char name[IF_NAMESIZE];

		// A device gone since the packet arrived keeps its number.
		it = run->if_names.emplace(index, if_indextoname(index, name)
						      ? name : std::to_string(index)).first;
	}
	return it->second.c_str();
}

static int handle_record(void *ctx, void *data, size_t size)
{
	auto *run = static_cast<struct lean_run *>(ctx);
	struct lean_packet rec;
	struct print_packet fields;

	// Records past the count are left unprinted (the stop at exit
	// consumes what is left).
	if (run->count && run->printed >= run->count)
		return STOP_CONSUMING;
	if (size < sizeof(rec))
		return 0;
	memcpy(&rec, data, sizeof(rec));
	fill_print_packet(&rec, name_of(run, rec.ifindex), &run->line_opts, &fields);
	run->out->write(&fields);
	run->printed++;
	run->unflushed = true;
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
	int ncpus = libbpf_num_possible_cpus();
	std::vector<__u64> now(ncpus > 0 ? ncpus : 1, 0);
	__u32 key = 0;
	__u64 total = 0;

	if (bpf_map_lookup_elem(bpf_map__fd(map), &key, now.data()))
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

static long long monotonic_ns(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// CLOCK_REALTIME - CLOCK_MONOTONIC: the probe stamps records with the
// monotonic clock (all the kernel offers there); the wall clock read between
// two monotonic readings gives the offset to within their distance. The
// closest of a few tries wins.
long long wall_offset_ns(void)
{
	long long best_gap = -1, offset = 0;

	for (int i = 0; i < 5; i++) {
		struct timespec real;
		long long before = monotonic_ns();

		clock_gettime(CLOCK_REALTIME, &real);
		long long after = monotonic_ns();
		if (best_gap < 0 || after - before < best_gap) {
			best_gap = after - before;
			offset = real.tv_sec * 1000000000LL + real.tv_nsec - (before + after) / 2;
		}
	}
	return offset;
}

int watch_lean(const struct run_options *o, const struct packet_output *out)
{
	struct lean_run run = {};
	struct pktwatcher_lean_bpf *obj = nullptr;
	struct ring_buffer *rb = nullptr;
	long long last_look;
	__u64 lost, unreadable;
	int err;

	err = start_lean_probe(&o->probe, o->report_curns, &obj);
	if (err)
		goto cleanup;

	rb = ring_buffer__new(bpf_map__fd(obj->maps.ring), handle_record, &run, nullptr);
	if (!rb) {
		err = -errno;
		fprintf(stderr, "failed to open ring buffer: %d\n", err);
		goto cleanup;
	}

	err = catch_stop_signals();
	if (err)
		goto cleanup;

	run.out = out;
	run.count = o->count;
	run.line_opts.show_ts = o->probe.timestamp;
	run.line_opts.show_if = o->probe.any;
	run.line_opts.show_dir = o->probe.in && o->probe.out;
	run.line_opts.wall_offset_ns = wall_offset_ns();
	if (!o->probe.any && o->ifname)
		run.if_names[o->probe.ifindex] = o->ifname;

	// A script that waits for the start line gets it now, not with the
	// first block of packet lines.
	fprintf(o->info, "Successfully started! Press Ctrl+C to stop.\n");
	out->flush();

	last_look = monotonic_ns();
	while (!exiting) {
		bool timed_out;

		err = ring_buffer__poll(rb, POLL_TIMEOUT_MS);
		// A poll that times out consumes nothing from a ring that was
		// never woken: fewer records than the wake-up mark wait there.
		timed_out = err == 0;
		if (timed_out)
			err = ring_buffer__consume(rb);
		if (err == STOP_CONSUMING)
			break;
		if (err < 0 && err != -EINTR) {
			fprintf(stderr, "error polling ring buffer: %s\n", strerror(-err));
			goto cleanup;
		}
		err = 0;
		if (timed_out || monotonic_ns() - last_look >= POLL_TIMEOUT_MS * 1000000LL) {
			per_cpu_total(obj->maps.lost, &run.lost_seen);
			if (run.unflushed)
				out->flush();
			run.unflushed = false;
			last_look = monotonic_ns();
		}
	}
	err = 0;

	// With the probe detached, what is in the ring is all there will be:
	// print it, so that the summary's numbers add up.
	pktwatcher_lean_bpf__detach(obj);
	ring_buffer__consume(rb);
	lost = per_cpu_total(obj->maps.lost, &run.lost_seen);
	unreadable = per_cpu_total(obj->maps.unreadable, nullptr);
	out->flush();
	fprintf(stderr, "%ld packets captured, %llu lost\n", run.printed, (unsigned long long)lost);
	report_unreadable(unreadable);

cleanup:
	ring_buffer__free(rb);
	pktwatcher_lean_bpf__destroy(obj);
	return err;
}
