// The capture run (-w): the capture probe copies every frame of the watched
// interface, in both directions unless -Q chose, into its ring (with --drops
// the drop probe every frame the kernel drops, its reason and location its
// pcapng comment); each becomes a record of the capture file, handed to the
// file at least once per poll time-out so that a reader at the other end of
// a pipe sees it. At the end the summary of what was captured and lost, as in
// the lean run.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <string>

#include <bpf/libbpf.h>

#include "capture_probe.h"
#include "drop_names.h"
#include "link_names.h"
#include "monotonic_clock.h"
#include "pktwatcher_run.h"
#include "privileges.h"
#include "sender_names.h"

// What the frame callback returns to stop the consumer: after the last frame
// of -c, or after a write failed.
#define STOP_CONSUMING (-ECANCELED)

// State of the capture, handed to the probe's callback.
struct capture_run {
	pcap_writer file;
	const struct run_options *o;
	const struct capture_probe *probe;
	uint32_t link_type;   // of a pcap file
	int hatype;           // of the one watched device; -1 with -i any
	long count;           // 0: no limit
	long written;
	bool unflushed;
	std::string error;    // the write error that ended the run
	long intervals;       // -G: the files begun by time so far
	long part;            // -C: the number of the file within its interval
	long long interval_ns; // -G: wall clock at the start of the current file
	uint64_t lost_before; // frames lost before the current file
	// pcapng: who sent each sent frame, in its comment; with --containers
	// their containers too.
	struct sender_names senders;
	std::string comment;
};

static long long wall_now_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The name of the part-th file of the interval that began at when_ns: FILE
// through strftime(3) with -G, then with -C its number (FILE, FILE1, ...;
// in a ring of -W files FILE0 ... with as many digits as the count has).
static std::string file_name(const struct run_options *o, long part, long long when_ns)
{
	std::string name = o->write_path;
	if (o->rotate_seconds) {
		char buf[4096];
		time_t t = when_ns / 1000000000LL;
		struct tm tm;
		localtime_r(&t, &tm);
		size_t n = strftime(buf, sizeof(buf), o->write_path, &tm);
		if (n)
			name.assign(buf, n);
	}
	if (!o->rotate_bytes)
		return name;
	if (o->file_count) {
		int width = 0;
		for (long c = o->file_count; c > 0; c /= 10)
			width++;
		std::string num = std::to_string(part % o->file_count);
		return name + std::string(width - std::min<int>(width, num.size()), '0') + num;
	}
	return part ? name + std::to_string(part) : name;
}

// Opens the file of the current interval and part, with the watched device
// described in it; err as pcap_open's.
static bool open_file(struct capture_run *run, std::string &err)
{
	if (run->o->pcapng)
		run->file.format = capture_format::pcapng;
	if (!pcap_open(run->file, file_name(run->o, run->part, run->interval_ns),
		       run->o->probe.snaplen, run->link_type, err))
		return false;
	// A reader learns the link type from the description: it gets it
	// before the first frame.
	if (run->hatype >= 0 &&
	    (!pcap_interface(run->file, run->o->probe.ifindex, (uint16_t)run->hatype, err) ||
	     !pcap_flush(run->file, err))) {
		err = "cannot write " + run->file.path + ": " + err.substr(err.find(": ") + 2);
		pcap_discard(run->file);
		return false;
	}
	return true;
}

// Ends the current file whole, with its statistics.
static bool close_file(struct capture_run *run, std::string &err)
{
	uint64_t lost = capture_probe_lost(*run->probe);
	bool ok = pcap_statistics(run->file, lost - run->lost_before, err) &&
		  pcap_close(run->file, err);
	run->lost_before = lost;
	return ok;
}

// Before a frame: a new file when the current one has grown to -C's size or
// -G's interval has passed. false with run->error set, or with the run
// ended after -W files of -G.
static bool rotate_if_due(struct capture_run *run, const pcap_frame &frame)
{
	const struct run_options *o = run->o;
	bool by_time = o->rotate_seconds &&
		       frame.ts_ns - run->interval_ns >= o->rotate_seconds * 1000000000LL;
	bool by_size = o->rotate_bytes && run->file.bytes >= (uint64_t)o->rotate_bytes;

	if (!by_time && !by_size)
		return true;
	if (!close_file(run, run->error))
		return false;
	if (by_time) {
		run->intervals++;
		run->part = 0;
		run->interval_ns = frame.ts_ns;
		// -W with -G alone: the last file is complete.
		if (o->file_count && !o->rotate_bytes && run->intervals >= o->file_count) {
			exiting = 1;
			return false;
		}
	} else {
		run->part++;
	}
	return open_file(run, run->error);
}

static int write_frame(void *ctx, const pcap_frame &sent)
{
	auto *run = static_cast<struct capture_run *>(ctx);
	pcap_frame frame = sent;

	// Frames past the count or a failed write are left unwritten.
	if (!run->error.empty() || !run->file.f || (run->count && run->written >= run->count))
		return STOP_CONSUMING;
	if (!rotate_if_due(run, frame)) {
		exiting = 1;
		return STOP_CONSUMING;
	}
	if (run->o->pcapng && frame.cgroup) {
		run->comment = sender_comment(&run->senders, frame.cgroup, frame.pid, frame.tid,
					      frame.comm, sizeof(frame.comm));
		frame.comment = run->comment.c_str();
	}
	if (!pcap_write(run->file, frame, run->error)) {
		exiting = 1;
		return STOP_CONSUMING;
	}
	run->written++;
	run->unflushed = true;
	if (run->count && run->written >= run->count) {
		exiting = 1;
		return STOP_CONSUMING;
	}
	return 0;
}

// The ARPHRD_ type of the device named ifname (in this namespace); -1 when
// it cannot be asked.
static int device_type(const char *ifname)
{
	struct ifreq ifr = {};
	int sk, type = -1;

	if (!ifname || strlen(ifname) >= sizeof(ifr.ifr_name))
		return -1;
	sk = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (sk < 0)
		return -1;
	memcpy(ifr.ifr_name, ifname, strlen(ifname));
	if (ioctl(sk, SIOCGIFHWADDR, &ifr) == 0)
		type = ifr.ifr_hwaddr.sa_family;
	close(sk);
	return type;
}

// The file's link type: the device's own, in both directions too as
// tcpdump's file keeps it, unless one file holds several devices, which only
// LINUX_SLL2 tells apart, or dropped frames, some of which the kernel dropped
// after it had left their link-layer header behind: LINUX_SLL2 starts every
// frame at its network header.
static uint32_t link_type_of(const struct run_options *o)
{
	bool several = o->probe.any || o->drops;
	int type = several ? -1 : device_type(o->ifname);

	return type < 0 ? LINKTYPE_LINUX_SLL2 : pcap_link_type((uint16_t)type, false);
}

int watch_capture(const struct run_options *o, const struct packet_output *out)
{
	struct capture_run run = {};
	struct capture_probe probe;
	struct link_names links;
	struct drop_names names;
	std::string why;
	long long last_flush;
	bool went_away = false;
	long unwritten;
	int err = -1;

	(void)out;
	run.o = o;
	run.probe = &probe;
	run.count = o->count;
	run.link_type = link_type_of(o);
	run.hatype = !o->probe.any && o->ifname ? device_type(o->ifname) : -1;
	run.interval_ns = wall_now_ns();
	run.file.cooked = o->drops;
	// A kernel without reasons is refused before anything is loaded.
	if (o->drops && !drop_names_read(names, why)) {
		fprintf(stderr, "--drops: %s\n", why.c_str());
		return -1;
	}
	run.senders.containers = o->containers;
	o->report_curns();
	if (capture_probe_start(probe, o->probe, wall_offset_ns(), write_frame, &run,
				o->drops ? &names : nullptr))
		return -1;
	if (catch_stop_signals() || link_names_open(&links))
		goto cleanup;
	// Gone between the look-up of its name and now.
	went_away = !o->probe.any && o->ifname && !links.names.count(o->probe.ifindex);
	// -Z: the probe is attached; every file is the user's from the first.
	if (o->user && !drop_privileges(*o->user, true, &why)) {
		fprintf(stderr, "%s\n", why.c_str());
		goto cleanup;
	}
	// After the probe: a probe that cannot load leaves the file as it was.
	if (!open_file(&run, why)) {
		fprintf(stderr, "%s\n", why.c_str());
		goto cleanup;
	}
	// The probe is attached and the file open: the capture needs no
	// privilege any more. The user stays, whose file it is.
	if (!o->user && !drop_privileges(find_unprivileged_user(), false, &why)) {
		fprintf(stderr, "%s\n", why.c_str());
		goto discard;
	}

	fprintf(o->info, "Successfully started! Press Ctrl+C to stop.\n");
	fflush(o->info);

	last_flush = monotonic_ms();
	while (!exiting && !went_away) {
		bool timed_out, links_changed;

		// A record or a change of the interfaces ends the wait. A wait
		// that times out has seen no wake-up, yet fewer records than the
		// wake-up mark may wait in the ring: it is read either way.
		err = wait_records_or_links(&links, ring_buffer__epoll_fd(probe.rb), POLL_TIMEOUT_MS,
					    &links_changed);
		timed_out = err == 0;
		if (err >= 0)
			err = capture_probe_consume(probe);
		if (err == STOP_CONSUMING)
			break;
		// The frames written so far arrived before the change; a new
		// device may take the index of the one that went.
		if (links_changed)
			went_away = watched_interface_gone(&links, o);
		if (err < 0 && err != -EINTR) {
			fprintf(stderr, "error polling ring buffer: %s\n", strerror(-err));
			goto close;
		}
		if (timed_out || monotonic_ms() - last_flush >= POLL_TIMEOUT_MS) {
			if (run.unflushed && !pcap_flush(run.file, run.error))
				break;
			run.unflushed = false;
			last_flush = monotonic_ms();
		}
	}

	// With the probe detached, what is in the ring is all there will be:
	// write it, so that the summary's numbers add up (after a stop that a
	// blocked reader outlasts, as frames not written) -- unless the watched
	// device has gone and a new one may have its index.
	capture_probe_detach(probe);
	if (run.error.empty() && !went_away)
		capture_probe_consume(probe);
	if (run.error.empty() && run.file.f)
		close_file(&run, run.error);
	err = run.error.empty() && !went_away ? 0 : -1;
	if (!run.error.empty())
		fprintf(stderr, "%s\n", run.error.c_str());
	if (went_away)
		fprintf(stderr, "%s: interface went away\n", o->ifname);
	// Only the frames that reached the reader count as captured; those a
	// blocked reader kept back at the stop are said apart.
	unwritten = pcap_unwritten_frames(run.file);
	fprintf(stderr, "%ld packets captured, %llu lost\n", run.written - unwritten,
		(unsigned long long)capture_probe_lost(probe));
	if (report_blocked_count(&run.file.stream, unwritten, "packet", "packets"))
		err = -1;

close:
	pcap_close(run.file, why);
	goto cleanup;
discard:
	pcap_discard(run.file);
cleanup:
	link_names_close(&links);
	capture_probe_stop(probe);
	return err;
}
