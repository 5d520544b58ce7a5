// The default run: the probe that also writes trace lines sends its records
// through a perf buffer, and each becomes one line.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <bpf/libbpf.h>

#include "link_names.h"
#include "pktwatcher.skel.h"
#include "pktwatcher_run.h"

#define PERF_BUFFER_PAGES 64

// What the perf buffer's callbacks are handed.
struct default_run {
	const struct packet_output *out;
};

static void handle_event(void *ctx, int cpu, void *data, __u32 data_sz)
{
	auto *run = static_cast<struct default_run *>(ctx);
	struct print_packet fields;
	struct packet pkt;

	(void)cpu;
	(void)data_sz;
	memcpy(&pkt, data, sizeof(pkt));
	fill_print_packet(&pkt, &fields);
	run->out->write(&fields);
	// A failed write ends the run: nothing more is captured.
	if (stdout_failed())
		exiting = 1;
}

static void handle_lost_events(void *ctx, int cpu, __u64 lost_cnt)
{
	(void)ctx;
	fprintf(stderr, "Lost %llu events on CPU #%d!\n", (unsigned long long)lost_cnt, cpu);
}

int watch_default(const struct run_options *o, const struct packet_output *out)
{
	struct default_run run = {out};
	struct pktwatcher_bpf *obj = nullptr;
	struct perf_buffer *pb = nullptr;
	struct link_names links;
	bool went_away = false;
	int err;

	err = start_default_probe(&o->probe, o->report_curns, &obj);
	if (err)
		goto cleanup;

	pb = perf_buffer__new(bpf_map__fd(obj->maps.events), PERF_BUFFER_PAGES,
			      handle_event, handle_lost_events, &run, nullptr);
	if (!pb) {
		err = -errno;
		fprintf(stderr, "failed to open perf buffer: %d\n", err);
		goto cleanup;
	}

	err = catch_stop_signals();
	if (err)
		goto cleanup;

	err = link_names_open(&links);
	if (err)
		goto cleanup;
	// Gone between the look-up of its name and now.
	went_away = o->ifname && !links.names.count(o->probe.ifindex);

	printf("Successfully started! Please run `sudo cat /sys/kernel/debug/tracing/trace_pipe` "
	       "to see output of the BPF programs .\n");
	// The start-up lines go first: the packet lines do not pass through
	// stdio.
	out->flush();

	while (!exiting && !went_away && !stdout_failed()) {
		bool links_changed;

		// A record or a change of the interfaces ends the wait; records
		// read before a change are those that arrived before it.
		err = wait_records_or_links(&links, perf_buffer__epoll_fd(pb), POLL_TIMEOUT_MS,
					    &links_changed);
		// Looking at a perf ring's readiness clears it: the wait has
		// seen it, so every ring is read rather than polled again.
		if (err > 0)
			err = perf_buffer__consume(pb);
		if (links_changed)
			went_away = watched_interface_gone(&links, o);
		// A SIGINT during the wait interrupts it; the loop then sees
		// the flag.
		if (err < 0 && err != -EINTR) {
			fprintf(stderr, "error polling perf buffer: %s\n", strerror(-err));
			goto cleanup;
		}
		err = 0;
	}

	out->flush();
	if (went_away) {
		fprintf(stderr, "%s: interface went away\n", o->ifname);
		err = -1;
	}
	report_unreadable(obj->bss->unreadable);

cleanup:
	link_names_close(&links);
	perf_buffer__free(pb);
	pktwatcher_bpf__destroy(obj);
	return err;
}
