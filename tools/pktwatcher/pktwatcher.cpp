// pktwatcher: watches the receive path of one network interface of its own
// network namespace (or of every interface of that namespace) and prints a
// line per IPv4 packet received there, IPv6 too on request (addresses, ports,
// protocol), until Ctrl+C.
//
// Two ways to run. By default the probe that also writes trace lines sends
// its records through a perf buffer. With -q or any of the filtering and
// formatting options the lean probe (no trace lines, filters in the kernel)
// sends them through one ring buffer, and the lines go out through a large
// output buffer.
#include <argp.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "pktwatcher.h"
#include "pktwatcher.skel.h"
#include "pktwatcher_core.h"
#include "pktwatcher_lean.skel.h"
#include "tool_common.h"

#define PERF_BUFFER_PAGES 64
#define POLL_TIMEOUT_MS 100
#define NS_TEXT_MAX 19
#define MAX_PORTS 8
// The lean probe wakes the reader once per this many records (or when its
// ring is half full); the poll's time-out collects the rest.
#define WAKEUP_EVERY 64
// Lines of the lean path are collected in this much memory before a write.
#define OUT_BUFFER_BYTES (1 << 20)
#define RING_MIN_BYTES 4096L
#define RING_MAX_BYTES (1L << 30)
// What a record callback returns to stop the consumer after the last line
// of -c.
#define STOP_CONSUMING (-ECANCELED)

enum {
	OPT_PROTO = 256,
	OPT_PORT,
	OPT_RING_SIZE,
};

// The help group of the options that load the lean probe.
#define LEAN_GROUP 1

static __u32 ifindex;
static volatile sig_atomic_t exiting;
static int pos_args;

// The options beyond -i, and what they imply.
static struct {
	bool lean;       // any of the options below: lean probe, ring buffer
	bool quiet;
	bool timestamp;
	bool ipv6;
	bool any;        // -i any: every interface of this network namespace
	bool json;
	int proto;       // -1: every protocol
	__u16 ports[MAX_PORTS];
	int nports;
	long count;      // 0: no limit
	long ring_size;  // 0: the probe's own size
	const char *ifname;
} watch = {false, false, false, false, false, false, -1, {}, 0, 0, 0, nullptr};

// Where the start-up lines go: stdout, but stderr with -j so that stdout
// carries nothing but JSON Lines.
static FILE *info = stdout;

static const struct argp_option opts[] = {
	{"net interface", 'i', "IF", 0,
	 "Network interface to watch (e.g. eth0); \"any\" watches every interface of "
	 "this network namespace and names the receiving one on each line (lean mode)", 0},
	{nullptr, 0, nullptr, 0,
	 "Lean mode: each of these options loads a leaner probe that writes no trace lines "
	 "and filters in the kernel, and reads its records from a ring buffer; at exit "
	 "\"N packets captured, M lost\" goes to stderr:", LEAN_GROUP},
	{"quiet", 'q', nullptr, 0, "Lean mode and nothing more", LEAN_GROUP},
	{"timestamp", 't', nullptr, 0,
	 "Start each line with the local time of reception, HH:MM:SS.uuuuuu", LEAN_GROUP},
	{"ipv6", '6', nullptr, 0,
	 "Report IPv6 packets too: [SRC]:SPORT > [DST]:DPORT > IP6 PROTO", LEAN_GROUP},
	{"proto", OPT_PROTO, "P", 0,
	 "Only packets of protocol P: tcp, udp, icmp or a number 0-255", LEAN_GROUP},
	{"port", OPT_PORT, "N", 0,
	 "Only packets with source or destination port N (1-65535); up to 8 --port options",
	 LEAN_GROUP},
	{"count", 'c', "N", 0, "Exit after N packet lines (1 to 2147483647)", LEAN_GROUP},
	{"json", 'j', nullptr, 0,
	 "One JSON object per packet (JSON Lines); the start-up lines go to stderr", LEAN_GROUP},
	{"ring-size", OPT_RING_SIZE, "BYTES", 0,
	 "Size of the ring buffer: a power of two from 4096 to 1073741824, with an optional "
	 "suffix K or M (e.g. 4M)", LEAN_GROUP},
	{},
};

// Whether key is one of the options that load the lean probe.
static bool lean_option(int key)
{
	for (const auto &o : opts)
		if (o.key && o.key == key && o.group == LEAN_GROUP)
			return true;
	return false;
}

// Ends the parse with "invalid WHAT: VALUE" and the usage text.
static void invalid(struct argp_state *state, const char *what, const char *arg)
{
	fprintf(stderr, "invalid %s: %s\n", what, arg);
	argp_usage(state);
}

static int parse_proto(const char *arg)
{
	static const struct {
		const char *name;
		int number;
	} names[] = {{"tcp", 6}, {"udp", 17}, {"icmp", 1}, {"TCP", 6}, {"UDP", 17}, {"ICMP", 1}};
	int n;

	for (const auto &p : names)
		if (strcmp(arg, p.name) == 0)
			return p.number;
	return get_int(arg, &n, 0, 255) ? -1 : n;
}

// BYTES, BYTESK or BYTESM; -1 unless a power of two within the bounds.
static long parse_ring_size(const char *arg)
{
	std::string num = arg;
	long shift = 0, val;

	if (!num.empty() && (num.back() == 'K' || num.back() == 'k'))
		shift = 10;
	else if (!num.empty() && (num.back() == 'M' || num.back() == 'm'))
		shift = 20;
	if (shift)
		num.pop_back();
	if (get_long(num.c_str(), &val, 1, RING_MAX_BYTES >> shift))
		return -1;
	val <<= shift;
	if (val < RING_MIN_BYTES || (val & (val - 1)))
		return -1;
	return val;
}

static error_t parse_arg(int key, char *arg, struct argp_state *state)
{
	if (lean_option(key))
		watch.lean = true;
	switch (key) {
	case 'i':
		watch.any = strcmp(arg, "any") == 0;
		ifindex = watch.any ? 0 : if_nametoindex(arg);
		watch.ifname = arg;
		fprintf(info, "IF: %s  Index: %d\n", arg, ifindex);
		if (ifindex == 0 && !watch.any) {
			fprintf(stderr, "Invalid if: %s\n", arg);
			argp_usage(state);
		}
		break;
	case 'q':
		watch.quiet = true;
		break;
	case 't':
		watch.timestamp = true;
		break;
	case '6':
		watch.ipv6 = true;
		break;
	case 'j':
		watch.json = true;
		break;
	case OPT_PROTO:
		watch.proto = parse_proto(arg);
		if (watch.proto < 0)
			invalid(state, "protocol", arg);
		break;
	case OPT_PORT: {
		int port;

		if (get_int(arg, &port, 1, 65535))
			invalid(state, "port", arg);
		if (watch.nports == MAX_PORTS) {
			fprintf(stderr, "invalid port: %s (at most %d --port options)\n", arg,
				MAX_PORTS);
			argp_usage(state);
		}
		watch.ports[watch.nports++] = (__u16)port;
		break;
	}
	case 'c':
		if (get_long(arg, &watch.count, 1, INT_MAX))
			invalid(state, "count", arg);
		break;
	case OPT_RING_SIZE:
		watch.ring_size = parse_ring_size(arg);
		if (watch.ring_size < 0)
			invalid(state, "ring size", arg);
		break;
	case ARGP_KEY_ARG:
		// The first positional argument is tolerated and ignored.
		if (pos_args++ > 0) {
			fprintf(stderr, "Unrecognized positional argument: %s\n", arg);
			argp_usage(state);
		}
		break;
	case ARGP_KEY_END:
		// "any" counts only when it is the last -i.
		watch.lean = watch.lean || watch.any;
		break;
	default:
		return ARGP_ERR_UNKNOWN;
	}
	return 0;
}

// The parse proper prints the "IF:" line at each -i, so before it the
// command line is read once, silently, for the options that decide where
// that line goes and how stdout is buffered: -j, and whether the lean mode
// is on at all. Errors are left to the parse proper.
static error_t look_ahead(int key, char *arg, struct argp_state *state)
{
	(void)state;
	if (lean_option(key))
		watch.lean = true;
	if (key == 'j')
		watch.json = true;
	else if (key == 'i')
		watch.any = strcmp(arg, "any") == 0;
	else if (key == ARGP_KEY_END)
		watch.lean = watch.lean || watch.any;
	return 0;
}

static void sig_int(int signo)
{
	(void)signo;
	exiting = 1;
}

// The PID namespace this process runs in, as ps reports it for the shell that
// popen starts (a child, so in the same namespace). Shown, not used; 0 when
// ps cannot be run or prints nothing.
static __u32 getpidnamespaceinum(void)
{
	char buf[NS_TEXT_MAX + 1] = "";
	long inum = 0;
	FILE *ps;

	ps = popen("ps -h -o pidns -p $$", "r");
	if (ps) {
		if (fgets(buf, sizeof(buf), ps))
			inum = strtol(buf, nullptr, 0);
		pclose(ps);
	}
	fprintf(info, "cur ns:%ld\n", inum);
	return (__u32)inum;
}

// The same number as ps prints, from the namespace file's inode, without
// starting a shell and ps.
static __u32 pid_namespace_of_self(void)
{
	struct stat st;
	long inum = 0;

	if (stat("/proc/self/ns/pid", &st) == 0)
		inum = (long)st.st_ino;
	fprintf(info, "cur ns:%ld\n", inum);
	return (__u32)inum;
}

// Interface indices are per network namespace: the probe compares the
// device's namespace with the one the name was looked up in, which is this
// process's own. 0 (and errno set) when it cannot be read.
static __u32 net_namespace_of_self(void)
{
	struct stat st;

	if (stat("/proc/self/ns/net", &st) != 0)
		return 0;
	return (__u32)st.st_ino;
}

// The first failed write to stdout. stdio remembers only that one failed,
// and by the end of the run errno says something else: the reason is taken
// right after the write that met it.
static int write_errno;

static void note_write_error(void)
{
	if (!write_errno && ferror(stdout))
		write_errno = errno ? errno : EIO;
}

static void handle_event(void *ctx, int cpu, void *data, __u32 data_sz)
{
	struct print_packet text;
	struct packet pkt;

	(void)ctx;
	(void)cpu;
	(void)data_sz;
	memcpy(&pkt, data, sizeof(pkt));
	fill_print_packet(&pkt, &text);
	errno = 0;
	print_packet_line(stdout, &text);
	note_write_error();
}

static void handle_lost_events(void *ctx, int cpu, __u64 lost_cnt)
{
	(void)ctx;
	fprintf(stderr, "Lost %llu events on CPU #%d!\n", (unsigned long long)lost_cnt, cpu);
}

// State of the lean consumer: the options that shape each line, the names
// of the interfaces seen so far, and what has been printed and reported.
static struct line_opts line_opts;
static std::unordered_map<__u32, std::string> if_names;
static long printed;
static bool unflushed;
static std::vector<__u64> lost_seen; // per CPU, as last reported

static const char *name_of(__u32 index)
{
	auto it = if_names.find(index);
	if (it == if_names.end()) {
		char name[IF_NAMESIZE];

		// A device gone since the packet arrived keeps its number.
		it = if_names.emplace(index, if_indextoname(index, name) ? name
							 : std::to_string(index)).first;
	}
	return it->second.c_str();
}

static int handle_record(void *ctx, void *data, size_t size)
{
	struct lean_packet rec;
	struct lean_fields f;

	(void)ctx;
	// Records past the count are left unprinted (the stop at exit
	// consumes what is left).
	if (watch.count && printed >= watch.count)
		return STOP_CONSUMING;
	if (size < sizeof(rec))
		return 0;
	memcpy(&rec, data, sizeof(rec));
	fill_lean_fields(&rec, name_of(rec.ifindex), &line_opts, &f);
	errno = 0;
	if (watch.json) {
		std::string j = lean_json(&f);

		j += '\n';
		fwrite(j.data(), 1, j.size(), stdout);
	} else {
		char line[LEAN_LINE_MAX];
		int n = format_lean_line(&f, line, sizeof(line));

		fwrite(line, 1, (size_t)n, stdout);
	}
	note_write_error();
	printed++;
	unflushed = true;
	if (watch.count && printed >= watch.count) {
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

static void flush_lines(void)
{
	errno = 0;
	fflush(stdout);
	note_write_error();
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
static long long wall_offset_ns(void)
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

// SIGINT, SIGTERM and SIGHUP end the wait; 0, or 1 after saying why not.
static int catch_stop_signals(void)
{
	if (install_stop_handler(sig_int) == 0)
		return 0;
	fprintf(stderr, "can't set signal handler: %s\n", strerror(errno));
	return 1;
}

// Packets of the watched interface that gave no line, when there were any.
static void report_unreadable(__u64 n)
{
	if (n)
		fprintf(stderr, "%llu packets with unreadable headers\n", (unsigned long long)n);
}

// The default run: the probe of trace lines and the perf buffer.
static int watch_default(__u32 netns)
{
	struct pktwatcher_bpf *obj = nullptr;
	struct perf_buffer *pb = nullptr;
	__u32 curns;
	int err;

	obj = pktwatcher_bpf__open();
	if (!obj) {
		fprintf(stderr, "Failed to open BPF skeleton\n");
		return -1;
	}

	obj->bss->ifindex = ifindex;
	obj->bss->netns_ino = netns;

	curns = getpidnamespaceinum();
	(void)curns;

	err = pktwatcher_bpf__load(obj);
	if (err) {
		fprintf(stderr, "Failed to load and verify BPF skeleton\n");
		goto cleanup;
	}

	err = pktwatcher_bpf__attach(obj);
	if (err) {
		fprintf(stderr, "Failed to attach BPF skeleton\n");
		goto cleanup;
	}

	pb = perf_buffer__new(bpf_map__fd(obj->maps.events), PERF_BUFFER_PAGES,
			      handle_event, handle_lost_events, nullptr, nullptr);
	if (!pb) {
		err = -errno;
		fprintf(stderr, "failed to open perf buffer: %d\n", err);
		goto cleanup;
	}

	err = catch_stop_signals();
	if (err)
		goto cleanup;

	printf("Successfully started! Please run `sudo cat /sys/kernel/debug/tracing/trace_pipe` "
	       "to see output of the BPF programs .\n");

	while (!exiting) {
		err = perf_buffer__poll(pb, POLL_TIMEOUT_MS);
		// A SIGINT during the wait interrupts it; the loop then sees
		// the flag.
		if (err < 0 && err != -EINTR) {
			fprintf(stderr, "error polling perf buffer: %s\n", strerror(-err));
			goto cleanup;
		}
		err = 0;
	}

	report_unreadable(obj->bss->unreadable);

cleanup:
	perf_buffer__free(pb);
	pktwatcher_bpf__destroy(obj);
	return err;
}

// The lean run: filters in the probe, one ring buffer, lines collected in a
// large buffer and written at least once per poll time-out.
static int watch_lean(__u32 netns)
{
	struct pktwatcher_lean_bpf *obj = nullptr;
	struct ring_buffer *rb = nullptr;
	long long last_look;
	__u64 lost, unreadable;
	__u32 curns;
	int err;

	obj = pktwatcher_lean_bpf__open();
	if (!obj) {
		fprintf(stderr, "Failed to open BPF skeleton\n");
		return -1;
	}

	obj->rodata->ifindex = ifindex;
	obj->rodata->watch_any = watch.any;
	obj->rodata->netns_ino = netns;
	obj->rodata->want_ipv6 = watch.ipv6;
	obj->rodata->want_ts = watch.timestamp;
	obj->rodata->proto_filter = watch.proto;
	for (int i = 0; i < watch.nports; i++)
		obj->rodata->ports[i] = watch.ports[i];
	obj->rodata->nports = watch.nports;
	obj->rodata->wakeup_every = WAKEUP_EVERY;
	if (watch.ring_size) {
		err = bpf_map__set_max_entries(obj->maps.ring, (__u32)watch.ring_size);
		if (err) {
			fprintf(stderr, "can't set the ring size: %s\n", strerror(-err));
			goto cleanup;
		}
	}

	curns = pid_namespace_of_self();
	(void)curns;

	err = pktwatcher_lean_bpf__load(obj);
	if (err) {
		fprintf(stderr, "Failed to load and verify BPF skeleton\n");
		goto cleanup;
	}

	err = pktwatcher_lean_bpf__attach(obj);
	if (err) {
		fprintf(stderr, "Failed to attach BPF skeleton\n");
		goto cleanup;
	}

	rb = ring_buffer__new(bpf_map__fd(obj->maps.ring), handle_record, nullptr, nullptr);
	if (!rb) {
		err = -errno;
		fprintf(stderr, "failed to open ring buffer: %d\n", err);
		goto cleanup;
	}

	err = catch_stop_signals();
	if (err)
		goto cleanup;

	line_opts.show_ts = watch.timestamp;
	line_opts.show_if = watch.any;
	line_opts.wall_offset_ns = wall_offset_ns();
	if (!watch.any && watch.ifname)
		if_names[ifindex] = watch.ifname;

	// A script that waits for the start line gets it now, not with the
	// first block of packet lines.
	fprintf(info, "Successfully started! Press Ctrl+C to stop.\n");
	flush_lines();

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
			per_cpu_total(obj->maps.lost, &lost_seen);
			if (unflushed)
				flush_lines();
			unflushed = false;
			last_look = monotonic_ns();
		}
	}
	err = 0;

	// With the probe detached, what is in the ring is all there will be:
	// print it, so that the summary's numbers add up.
	pktwatcher_lean_bpf__detach(obj);
	ring_buffer__consume(rb);
	lost = per_cpu_total(obj->maps.lost, &lost_seen);
	unreadable = per_cpu_total(obj->maps.unreadable, nullptr);
	flush_lines();
	fprintf(stderr, "%ld packets captured, %llu lost\n", printed, (unsigned long long)lost);
	report_unreadable(unreadable);

cleanup:
	ring_buffer__free(rb);
	pktwatcher_lean_bpf__destroy(obj);
	return err;
}

int main(int argc, char **argv)
{
	static const struct argp argp = {
		opts, parse_arg, nullptr, nullptr, nullptr, nullptr, nullptr,
	};
	static const struct argp ahead = {
		opts, look_ahead, nullptr, nullptr, nullptr, nullptr, nullptr,
	};
	__u32 netns;
	int err;

	hold_closed_output_streams();
	argp_parse(&ahead, argc, argv, ARGP_SILENT, nullptr, nullptr);
	if (watch.json)
		info = stderr;
	// A terminal shows each line at once; elsewhere lines are written in
	// large blocks, and at least once per poll time-out.
	if (watch.lean)
		setvbuf(stdout, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF,
			OUT_BUFFER_BYTES);
	// The parse proper decides them again, from the same command line.
	watch.json = false;
	watch.lean = false;
	watch.any = false;

	err = argp_parse(&argp, argc, argv, 0, nullptr, nullptr);
	if (err)
		return err;

	libbpf_set_strict_mode(LIBBPF_STRICT_ALL);
	libbpf_set_print(libbpf_print_fn);

	netns = net_namespace_of_self();
	if (!netns) {
		fprintf(stderr, "can't read /proc/self/ns/net: %s\n", strerror(errno));
		return 1;
	}

	err = watch.lean ? watch_lean(netns) : watch_default(netns);

	if (write_errno) {
		fprintf(stderr, "write error: %s\n", strerror(write_errno));
		if (!err)
			err = -1;
	} else if (!output_ok(stdout) && !err) {
		err = -1;
	}
	return -err;
}
