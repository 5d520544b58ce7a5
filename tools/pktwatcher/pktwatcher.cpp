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
//
// With -w the capture probe copies whole frames instead, and watch_capture
// writes them to a pcap capture file.
//
// This file holds the options and main. probe_setup readies either probe,
// watch_default and watch_lean read its records, pktwatcher_format turns a
// record into its fields and their texts, and the output chosen here
// (output_text, output_json) writes each.
#include <argp.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <bpf/libbpf.h>

#include "cgroup_mount.h"
#include "containers.h"
#include "filter_attach.h"
#include "filter_compile.h"
#include "filter_translate.h"
#include "pcap_file.h"
#include "pktwatcher_run.h"
#include "tool_common.h"

#define NS_TEXT_MAX 19
// Lines of an opt-in run are collected in this much memory before a write.
#define OUT_BUFFER_BYTES (1 << 20)
#define RING_MIN_BYTES 4096L
#define RING_MAX_BYTES (1L << 30)
// The shortest snapshot that still holds the headers the filters read: the
// longest link-layer header of a capture file (LINUX_SLL2, 20 bytes), an
// IPv4 header with options or an IPv6 header with extension headers, and
// the ports.
#define SNAPLEN_MIN 96

enum {
	OPT_PROTO = 256,
	OPT_PORT,
	OPT_RING_SIZE,
	OPT_METRICS,
	OPT_TEXTFILE,
	OPT_INTERVAL,
	OPT_CONTAINERS,
	OPT_CONTAINER,
	OPT_POD,
	OPT_DROPS,
	OPT_PCAPNG,
	OPT_LIVE,
	OPT_ONCE,
	OPT_FLOWS,
};

// The options that shape packet lines only; a capture file (-w) has none.
static const int line_only_keys[] = {'j', OPT_PROTO, OPT_PORT, OPT_RING_SIZE,
				     OPT_CONTAINER, OPT_POD};

// The help groups of the options that load the lean probe, of the capture
// file's options and of the exporter's, which load the counting probe (as
// the lean probe: filters in the kernel).
#define LEAN_GROUP 1
#define CAPTURE_GROUP 2
#define METRICS_GROUP 3
#define FILTER_GROUP 4
#define LIVE_GROUP 5
// The live view's table of flows in the kernel, in flows.
#define FLOWS_MIN 64
#define FLOWS_MAX (1 << 20)
#define MAX_SECONDS 86400

static __u32 ifindex;
// The filter expression: the words after the options, or -F's file.
static std::vector<std::string> filter_words;
static const char *filter_file;
static bool dump_filter;
static filter_code filter;
static filter_links filter_programs;
// Any option beyond -i: libbpf's debug and info messages only with -v.
static bool opted_in;
static bool verbose;

// The options beyond -i, and what they imply.
static struct {
	bool opt_in;     // any option beyond -i: buffered lines, no ps at start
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
	const struct packet_output *out; // where every record goes
	bool in, out_dir;   // -Q: the directions watched
	const char *write_path; // -w: the capture file, "-" for stdout
	long snaplen;       // -s
	int line_only;      // the first option given that -w does not take
	run_fn run;         // the run path, chosen at the end of the parse
	bool stdout_data;   // -j or -w -: stdout carries the packets only
	bool drops;         // --drops: the packets the kernel dropped
	bool pcapng;        // --pcapng
	long file_size;     // -C, millions of bytes
	long rotate_seconds; // -G
	long file_count;    // -W
	const char *user;   // -Z
} watch = {false, false, false, false, false, false, -1, {}, 0, 0, 0, nullptr, &text_output,
	   true, false, nullptr, 0, 0, nullptr, false, false, false, 0, 0, 0, nullptr};
// -Z's user, looked up while the options are read.
static unprivileged_user capture_user;

// --containers, --container and --pod.
static bool containers_named;
static std::vector<std::string> chosen_containers, chosen_pods;

// --metrics and --textfile: counters instead of packet lines.
static export_options exports;
// Whether --interval was given: it means something only with --textfile
// and --live.
static bool interval_given;

// --live, --once and --flows; the first option given that the live view
// does not take.
static bool live, live_once;
static long live_flows;
static std::string live_refused_option;
// An option that shapes packet lines, which an exporter refuses.
static const char *export_refused_option;

// Where the start-up lines go: stdout, but stderr with -j so that stdout
// carries nothing but JSON Lines.
static FILE *info = stdout;

static const struct argp_option opts[] = {
	{"net interface", 'i', "IF", 0,
	 "Network interface to watch (e.g. eth0); \"any\" watches every interface of "
	 "this network namespace and names the receiving one on each line (lean mode)", 0},
	// tcpdump's name for the same option.
	{"interface", 'i', "IF", OPTION_ALIAS, nullptr, 0},
	{"verbose", 'v', nullptr, 0,
	 "With any option beyond -i, show libbpf's debug and info messages too", 0},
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
	{"drops", OPT_DROPS, nullptr, 0,
	 "The packets the kernel dropped instead: REASON IF SRC:SPORT > DST:DPORT > IP PROTO, "
	 "the reason by the kernel's own name (JSON adds \"reason\" and \"location\", the "
	 "kernel function that dropped it); with -i any also drops without a device; with -w "
	 "the dropped frames, in pcapng each with its reason and location as its comment",
	 LEAN_GROUP},
	{"direction", 'Q', "DIR", 0,
	 "Packets received (in, the default), sent (out) or both (inout); with inout each "
	 "line starts with \"in \" or \"out \", each JSON object carries \"dir\"", LEAN_GROUP},
	{"containers", OPT_CONTAINERS, nullptr, 0,
	 "Name an interface that leads into a container's network namespace (the host "
	 "side of its veth) with its container: IF@CONTAINER with -i any, \"container\" "
	 "and \"pod\" in JSON; and the container of a sent packet's socket: "
	 "\"cgroup_container\" and \"cgroup_pod\" in JSON, in the packet's comment with "
	 "-w --pcapng; with --metrics and --textfile the labels container, pod and "
	 "namespace", LEAN_GROUP},
	{"container", OPT_CONTAINER, "NAME|ID", 0,
	 "Watch only the interfaces that lead into this container's network namespace, "
	 "as containers start and stop (implies -i any); repeatable", LEAN_GROUP},
	{"pod", OPT_POD, "[NAMESPACE/]NAME", 0,
	 "Watch only the interfaces that lead into this pod's network namespace, as "
	 "its containers start and stop (implies -i any); repeatable", LEAN_GROUP},
	{nullptr, 0, nullptr, 0,
	 "Capture files: every frame of the interface, in the directions of -Q, with the "
	 "-i, -Q and -c options; the summary goes to stderr:", CAPTURE_GROUP},
	{"write", 'w', "FILE", 0,
	 "Write the frames to FILE as a pcap capture file (nanosecond time stamps) instead "
	 "of printing lines; - is stdout (the start-up lines then go to stderr)", CAPTURE_GROUP},
	{"pcapng", OPT_PCAPNG, nullptr, 0,
	 "Write FILE as pcapng instead (so is a FILE ending in .pcapng): each interface with "
	 "its name and link type, each frame with its direction, the capture's statistics at "
	 "the end", CAPTURE_GROUP},
	{"file-size", 'C', "SIZE", 0,
	 "Start a new file once one holds SIZE million bytes: FILE, FILE1, FILE2, ... "
	 "(1-1000000)", CAPTURE_GROUP},
	{"rotate-seconds", 'G', "SECONDS", 0,
	 "Start a new file every SECONDS seconds, named by strftime(3) on FILE (1-2147483647)",
	 CAPTURE_GROUP},
	{"file-count", 'W', "N", 0,
	 "At most N files: with -C a ring FILE0 ... FILE<N-1>, with -G the end of the run "
	 "after N files (1-2147483647)", CAPTURE_GROUP},
	{"relinquish-privileges", 'Z', "USER", 0,
	 "Once the probe is attached, become USER (and its group) with no capability, before "
	 "any file is opened: the files are USER's", CAPTURE_GROUP},
	{"snapshot-length", 's', "SNAPLEN", 0,
	 "Keep at most SNAPLEN bytes of each frame: 96 to 262144, 0 for 262144 (the default)",
	 CAPTURE_GROUP},
	{nullptr, 0, nullptr, 0,
	 "Metrics: instead of a line per packet, count packets and bytes in the kernel per "
	 "interface, direction (-Q), family (IPv4 and IPv6) and protocol (--proto, --port "
	 "and -c apply):",
	 METRICS_GROUP},
	{"metrics", OPT_METRICS, "[ADDR:]PORT", 0,
	 "Serve the counters to Prometheus at http://ADDR:PORT/metrics (127.0.0.1 when only "
	 "PORT, every IPv4 address when :PORT) until Ctrl+C", METRICS_GROUP},
	{"textfile", OPT_TEXTFILE, "PATH", 0,
	 "Write the counters in Prometheus's text format to PATH every --interval seconds and "
	 "at exit, for node_exporter", METRICS_GROUP},
	{"interval", OPT_INTERVAL, "SECONDS", 0,
	 "Seconds between writes of --textfile (1-86400, 15 by default); with --live, between "
	 "frames (1 by default)", METRICS_GROUP},
	{nullptr, 0, nullptr, 0,
	 "Filter expressions: the words after the options, joined by spaces, are a filter "
	 "in tcpdump's language (pcap-filter(7)), run in the kernel for every output; an "
	 "expression loads the lean probe:", FILTER_GROUP},
	{nullptr, 0, nullptr, 0,
	 "Live view: bytes and packets per second and totals by flow, counted in the kernel "
	 "for both IP families (-i, -Q, --proto, --port, -c and the filter expression apply):",
	 LIVE_GROUP},
	{"live", OPT_LIVE, nullptr, 0,
	 "A full-screen view, refreshed every --interval seconds (1 by default), of flows "
	 "(source, destination, protocol, ports); keys: i by interface, g by container, "
	 "1-9 < > sort, r reverse, / filter, space pause, q quit. When stdout is not a "
	 "terminal, one JSON object per interval", LIVE_GROUP},
	{"once", OPT_ONCE, nullptr, 0, "With --live: print the first frame only, as JSON",
	 LIVE_GROUP},
	{"flows", OPT_FLOWS, "N", 0,
	 "With --live: the kernel's table holds N flows (64-1048576, 8192 by default); the "
	 "least recently used make room for new ones, and the header counts them as evicted",
	 LIVE_GROUP},
	{"filter-file", 'F', "FILE", 0, "Read the filter expression from FILE", FILTER_GROUP},
	{"dump-filter", 'd', nullptr, 0,
	 "Print the compiled filter as tcpdump -d does and exit; with -i any, one program "
	 "per link type", FILTER_GROUP},
	{},
};

// Whether key is one of the options that make the run an opt-in one: those
// of the lean probe and of the exporter.
static bool opt_in_option(int key)
{
	for (const auto &o : opts)
		if (o.key && o.key == key &&
		    (o.group == LEAN_GROUP || o.group == METRICS_GROUP || o.group == LIVE_GROUP))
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

// -Q's value into the directions; false unless in, out or inout.
static bool parse_direction(const char *arg, bool *in, bool *out)
{
	*in = strcmp(arg, "in") == 0 || strcmp(arg, "inout") == 0;
	*out = strcmp(arg, "out") == 0 || strcmp(arg, "inout") == 0;
	return *in || *out;
}

static bool line_only_option(int key)
{
	for (int k : line_only_keys)
		if (k == key)
			return true;
	return false;
}

// The long name of an option, as the user may have given it.
static const char *option_name(int key)
{
	for (const auto &o : opts)
		if (o.key == key && o.name)
			return o.name;
	return "?";
}

// The options of the lines, of the files and of the exporter, which the
// live view has no use for.
static bool live_refuses(int key)
{
	static const int keys[] = {'j', 't', 'w', OPT_RING_SIZE, OPT_DROPS, OPT_METRICS,
				   OPT_TEXTFILE, OPT_CONTAINERS, OPT_CONTAINER, OPT_POD};
	for (int k : keys)
		if (k == key)
			return true;
	return false;
}

// --once and --flows only with --live, and --live without the options it
// refuses.
static void check_live(struct argp_state *state)
{
	if (live_once && !live) {
		fprintf(stderr, "--once is a frame of --live\n");
		argp_usage(state);
	}
	if (live_flows && !live) {
		fprintf(stderr, "--flows is the table of --live\n");
		argp_usage(state);
	}
	if (live && !live_refused_option.empty()) {
		fprintf(stderr, "--live cannot be used with %s\n", live_refused_option.c_str());
		argp_usage(state);
	}
}

// The run path the options ask for, and the end of a parse that combined
// -w with an option of the lines or -s without -w.
static void choose_run(struct argp_state *state)
{
	if (watch.write_path && watch.line_only) {
		fprintf(stderr, "-w writes no lines: --%s cannot be used with it\n",
			option_name(watch.line_only));
		argp_usage(state);
	}
	if (!watch.write_path && watch.snaplen) {
		fprintf(stderr, "-s is the snapshot length of -w: it needs -w\n");
		argp_usage(state);
	}
	if ((watch.file_size || watch.rotate_seconds || watch.file_count || watch.user) &&
	    !watch.write_path) {
		fprintf(stderr, "-C, -G, -W and -Z are options of -w: they need -w\n");
		argp_usage(state);
	}
	if ((watch.file_size || watch.rotate_seconds) && watch.write_path &&
	    strcmp(watch.write_path, "-") == 0) {
		fprintf(stderr, "-C and -G start new files: -w - cannot be rotated\n");
		argp_usage(state);
	}
	if (watch.file_count && !watch.file_size && !watch.rotate_seconds) {
		fprintf(stderr, "-W is the file count of -C or -G: it needs one of them\n");
		argp_usage(state);
	}
	if (!watch.write_path && watch.pcapng) {
		fprintf(stderr, "--pcapng is the format of -w: it needs -w\n");
		argp_usage(state);
	}
	// pcapng keeps a comment on each sent packet, which names its sender's
	// container; a pcap file has no room for one.
	if (watch.write_path && containers_named && !watch.pcapng && !pcapng_name(watch.write_path)) {
		fprintf(stderr, "-w writes pcap, which names no containers: --containers needs "
			"--pcapng\n");
		argp_usage(state);
	}
	if (exporting(exports) && watch.write_path) {
		fprintf(stderr, "-w cannot be used with --metrics or --textfile\n");
		argp_usage(state);
	}
	if (watch.drops && (!chosen_containers.empty() || !chosen_pods.empty())) {
		fprintf(stderr, "--drops cannot be used with --container or --pod\n");
		argp_usage(state);
	}
	watch.run = live ? watch_live : exporting(exports) ? watch_count
		    : watch.write_path ? watch_capture : watch.opt_in ? watch_lean : watch_default;
}

// The link types the expression is compiled for: those of the watched
// device, or with -i any every one the probes know; Ethernet without -i.
static std::vector<unsigned int> watched_links(struct argp_state *state)
{
	char path[64], text[16] = "";
	unsigned int link;
	FILE *f;

	// A frame may be dropped after the kernel left its link-layer header
	// behind: it is judged as raw IP.
	if (watch.any || (watch.drops && !watch.ifname))
		return {FILTER_LINK_ETHERNET, FILTER_LINK_RAW};
	if (!watch.ifname)
		return {FILTER_LINK_ETHERNET};
	snprintf(path, sizeof(path), "/sys/class/net/%s/type", watch.ifname);
	f = fopen(path, "re");
	if (f) {
		if (!fgets(text, sizeof(text), f))
			text[0] = 0;
		fclose(f);
	}
	link = filter_link_of((unsigned int)strtoul(text, nullptr, 10));
	if (link == FILTER_LINK_NONE) {
		fprintf(stderr, "%s: filters know Ethernet and raw IP devices only\n", watch.ifname);
		argp_usage(state);
	}
	if (watch.drops && link != FILTER_LINK_RAW)
		return {link, FILTER_LINK_RAW};
	return {link};
}

// The expression of the command line or of -F, compiled for the watched
// link types and translated; with -d, printed instead.
static void take_filter(struct argp_state *state)
{
	std::string expr, why;
	compiled_filter compiled;

	if (filter_file && !filter_words.empty()) {
		fprintf(stderr, "-F reads the expression: no words can follow the options\n");
		argp_usage(state);
	}
	if (filter_file && !filter_read_file(filter_file, expr, why)) {
		fprintf(stderr, "cannot read %s: %s\n", filter_file, why.c_str());
		argp_usage(state);
	}
	if (!filter_file)
		expr = filter_join(filter_words);
	if (!filter_file && filter_words.empty()) {
		if (dump_filter) {
			fprintf(stderr, "-d prints the filter expression: it needs one\n");
			argp_usage(state);
		}
		return;
	}
	std::vector<unsigned int> links = watched_links(state);
	if (!filter_compile_links(expr, links, compiled, why) ||
	    !filter_translate(compiled, filter.insns, why)) {
		fprintf(stderr, "invalid filter: %s\n", why.c_str());
		argp_usage(state);
	}
	if (dump_filter) {
		for (unsigned int l : links) {
			if (links.size() > 1)
				printf("%s:\n", filter_link_name(l));
			if (compiled.have[l])
				filter_dump(compiled.prog[l], stdout);
		}
		exit(fflush(stdout) ? 1 : 0);
	}
}

// A --container or --pod value that names no running container is refused:
// a typo must not watch nothing for the whole run.
static void choose_container(struct argp_state *state, bool pod, const char *arg)
{
	static const std::string mount = find_cgroup2_mount().mount;
	bool found = false;

	if (!mount.empty())
		each_container_cgroup(mount, [&](__u64, const std::string &, const container_t &c) {
			found = found || (pod ? pod_is(c, arg) : container_is(c, arg));
		});
	if (!found) {
		fprintf(stderr, "unknown %s: %s\n", pod ? "pod" : "container", arg);
		argp_usage(state);
	}
	(pod ? chosen_pods : chosen_containers).push_back(arg);
}

static error_t parse_arg(int key, char *arg, struct argp_state *state)
{
	if (opt_in_option(key) || key == 'F' || key == ARGP_KEY_ARG)
		watch.opt_in = true;
	opted_in = opted_in || beyond_default_options(key, "i");
	if (line_only_option(key) && !watch.line_only)
		watch.line_only = key;
	if (live_refused_option.empty() && live_refuses(key))
		live_refused_option = key == 'j' ? "-j" : key == 't' ? "-t" : key == 'w' ? "-w"
				    : std::string("--") + option_name(key);
	switch (key) {
	case 'v':
		verbose = true;
		break;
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
		export_refused_option = "-t";
		break;
	case '6':
		watch.ipv6 = true;
		break;
	case 'j':
		watch.json = true;
		watch.out = &json_output;
		export_refused_option = "-j";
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
		export_refused_option = "--ring-size";
		break;
	case OPT_METRICS:
		if (!take_metrics_address(arg, &exports))
			argp_usage(state);
		break;
	case OPT_TEXTFILE:
		if (!take_textfile_path(arg, &exports))
			argp_usage(state);
		break;
	case OPT_INTERVAL:
		if (get_int(arg, &exports.interval, 1, MAX_SECONDS))
			invalid(state, "interval", arg);
		interval_given = true;
		break;
	case OPT_CONTAINERS:
		containers_named = true;
		break;
	case OPT_CONTAINER:
	case OPT_POD:
		choose_container(state, key == OPT_POD, arg);
		export_refused_option = key == OPT_POD ? "--pod" : "--container";
		break;
	case OPT_DROPS:
		watch.drops = true;
		break;
	case OPT_LIVE:
		live = true;
		break;
	case OPT_ONCE:
		live_once = true;
		break;
	case OPT_FLOWS:
		if (get_long(arg, &live_flows, FLOWS_MIN, FLOWS_MAX))
			invalid(state, "flow table size", arg);
		break;
	case 'Q':
		if (!parse_direction(arg, &watch.in, &watch.out_dir))
			invalid(state, "direction", arg);
		break;
	case 'w':
		// Buffered output and the start-up of the opt-in runs.
		watch.opt_in = true;
		watch.write_path = arg;
		break;
	case OPT_PCAPNG:
		watch.pcapng = true;
		break;
	case 'C':
		if (get_long(arg, &watch.file_size, 1, 1000000))
			invalid(state, "file size", arg);
		break;
	case 'G':
		if (get_long(arg, &watch.rotate_seconds, 1, 2147483647))
			invalid(state, "rotation interval", arg);
		break;
	case 'W':
		if (get_long(arg, &watch.file_count, 1, 2147483647))
			invalid(state, "file count", arg);
		break;
	case 'Z':
		if (!find_user(arg, capture_user)) {
			fprintf(stderr, "unknown user: %s\n", arg);
			argp_usage(state);
		}
		watch.user = arg;
		break;
	case 's':
		if (get_long(arg, &watch.snaplen, 0, PCAP_SNAPLEN_DEFAULT) ||
		    (watch.snaplen && watch.snaplen < SNAPLEN_MIN))
			invalid(state, "snapshot length", arg);
		if (!watch.snaplen)
			watch.snaplen = PCAP_SNAPLEN_DEFAULT;
		break;
	case ARGP_KEY_ARG:
		filter_words.push_back(arg);
		break;
	case 'F':
		filter_file = arg;
		break;
	case 'd':
		dump_filter = true;
		break;
	case ARGP_KEY_END:
		// "any" counts only when it is the last -i.
		watch.opt_in = watch.opt_in || watch.any;
		if ((!chosen_containers.empty() || !chosen_pods.empty()) && watch.ifname &&
		    !watch.any) {
			fprintf(stderr, "--container and --pod choose the interfaces: -i %s "
				"cannot be used with them\n", watch.ifname);
			argp_usage(state);
		}
		if (!shaping_option_allowed(exports, export_refused_option, "packet lines"))
			argp_usage(state);
		// An interval that nothing follows would look like it was taken.
		if (interval_given && exports.textfile.empty() && !live) {
			fprintf(stderr, "--interval is the interval of --textfile, which is not given\n");
			argp_usage(state);
		}
		check_live(state);
		choose_run(state);
		take_filter(state);
		break;
	default:
		return ARGP_ERR_UNKNOWN;
	}
	return 0;
}

// The parse proper prints the "IF:" line at each -i, so before it the
// command line is read once, silently, for the options that decide where
// that line goes and how stdout is buffered: -j and -w (whose "-" makes
// stdout the capture file), and whether the run is an opt-in one. Errors
// are left to the parse proper.
static error_t look_ahead(int key, char *arg, struct argp_state *state)
{
	(void)state;
	if (opt_in_option(key) || key == 'F' || key == ARGP_KEY_ARG)
		watch.opt_in = true;
	// The live view's frames own stdout, on the screen and off it.
	if (key == 'j' || key == OPT_LIVE || (key == 'w' && strcmp(arg, "-") == 0))
		watch.stdout_data = true;
	if (key == 'w')
		watch.opt_in = true;
	else if (key == 'i')
		watch.any = strcmp(arg, "any") == 0;
	else if (key == ARGP_KEY_END)
		watch.opt_in = watch.opt_in || watch.any;
	return 0;
}

// The inode number of this process's namespace of the given kind ("pid",
// "net"), the number ps and lsns show; 0 (and errno set) when it cannot be
// read.
static __u32 namespace_inum(const char *kind)
{
	std::string path = std::string("/proc/self/ns/") + kind;
	struct stat st;

	if (stat(path.c_str(), &st) != 0)
		return 0;
	return (__u32)st.st_ino;
}

// The PID namespace this process runs in, as ps reports it for the shell that
// popen starts (a child, so in the same namespace); 0 when ps cannot be run
// or prints nothing.
static long getpidnamespaceinum(void)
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
	return inum;
}

// Shows the PID namespace, between the probe's open and its load; the number
// is not used further. The default run asks ps, an opt-in one reads the same
// number from the namespace file without starting a shell and ps.
static void report_curns(void)
{
	long curns = watch.opt_in ? (long)namespace_inum("pid") : getpidnamespaceinum();

	fprintf(info, "cur ns:%ld\n", curns);
}

// What the run is given: the options, and the namespace the interface index
// belongs to (indices are per network namespace: the probe compares the
// device's namespace with the one the name was looked up in, this process's
// own).
static struct run_options run_options_of(__u32 netns)
{
	struct run_options o;

	o.probe = default_probe_options();
	o.probe.ifindex = ifindex;
	o.probe.netns = netns;
	o.probe.any = watch.any;
	// An exporter counts both families: a family left out would be
	// traffic that no series shows.
	o.probe.ipv6 = watch.ipv6 || exporting(exports) || live;
	o.probe.timestamp = watch.timestamp;
	o.probe.proto = watch.proto;
	memcpy(o.probe.ports, watch.ports, sizeof(o.probe.ports));
	o.probe.nports = watch.nports;
	if (!filter.insns.empty()) {
		o.probe.filter = &filter;
		o.probe.filter_links = &filter_programs;
	}
	o.probe.ring_size = watch.ring_size;
	o.probe.in = watch.in;
	o.probe.out = watch.out_dir;
	o.count = watch.count;
	o.write_path = watch.write_path;
	o.pcapng = watch.pcapng || (watch.write_path && pcapng_name(watch.write_path));
	o.rotate_bytes = watch.file_size * 1000000LL;
	o.rotate_seconds = watch.rotate_seconds;
	o.file_count = watch.file_count;
	o.user = watch.user ? &capture_user : nullptr;
	o.probe.snaplen = watch.snaplen ? (__u32)watch.snaplen : PCAP_SNAPLEN_DEFAULT;
	o.ifname = watch.ifname;
	o.info = info;
	o.report_curns = report_curns;
	o.exports = exports;
	o.containers = containers_named;
	o.chosen_containers = chosen_containers;
	o.chosen_pods = chosen_pods;
	// The chosen containers' interfaces are any of the namespace's.
	if (!chosen_containers.empty() || !chosen_pods.empty()) {
		o.probe.any = true;
		o.probe.ifaces_chosen = true;
	}
	o.drops = watch.drops;
	o.live_once = live_once;
	o.live_interval = interval_given ? exports.interval : 1;
	o.probe.flow_slots = (__u32)live_flows;
	return o;
}

int main(int argc, char **argv)
{
	static const struct argp argp = {
		opts, parse_arg, "[EXPRESSION]", nullptr, nullptr, nullptr, nullptr,
	};
	static const struct argp ahead = {
		opts, look_ahead, nullptr, nullptr, nullptr, nullptr, nullptr,
	};
	struct run_options run;
	__u32 netns;
	int err;

	hold_closed_output_streams();
	argp_parse(&ahead, argc, argv, ARGP_SILENT, nullptr, nullptr);
	if (watch.stdout_data)
		info = stderr;
	// A terminal shows each line at once; elsewhere lines are written in
	// large blocks, and at least once per poll time-out.
	if (watch.opt_in)
		setvbuf(stdout, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF,
			OUT_BUFFER_BYTES);
	// The packet lines likewise, in the default run in blocks as stdio
	// writes to a pipe or a file.
	set_stdout_block(isatty(STDOUT_FILENO) ? 1 : watch.opt_in ? OUT_BUFFER_BYTES : 4096);
	// The parse proper decides them again, from the same command line.
	watch.json = false;
	watch.opt_in = false;
	watch.any = false;

	err = argp_parse(&argp, argc, argv, 0, nullptr, nullptr);
	if (err)
		return err;

	libbpf_set_strict_mode(LIBBPF_STRICT_ALL);
	show_library_debug(!opted_in || verbose);
	libbpf_set_print(libbpf_print_fn);

	netns = namespace_inum("net");
	if (!netns) {
		fprintf(stderr, "can't read /proc/self/ns/net: %s\n", strerror(errno));
		return 1;
	}
	run = run_options_of(netns);

	err = watch.run(&run, watch.out);
	filter_detach(filter_programs);

	// A failed write was said when it happened; lines a blocked reader
	// kept back at the stop are said now.
	if (stdout_failed() || report_unwritten_lines()) {
		if (!err)
			err = -1;
	} else if (!output_ok(stdout) && !err) {
		err = -1;
	}
	return -err;
}
