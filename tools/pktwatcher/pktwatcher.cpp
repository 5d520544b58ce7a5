// pktwatcher: watches the receive path of one network interface and prints a
// line per IPv4 packet received on it (addresses, ports, protocol) until
// Ctrl+C.
#include <argp.h>
#include <net/if.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "pktwatcher.h"
#include "pktwatcher.skel.h"
#include "pktwatcher_core.h"
#include "tool_common.h"

#define PERF_BUFFER_PAGES 64
#define POLL_TIMEOUT_MS 100
#define NS_TEXT_MAX 19

static __u32 ifindex;
static volatile sig_atomic_t exiting;
static int pos_args;

static const struct argp_option opts[] = {
	{"net interface", 'i', "IF", 0, "Network interface to watch (e.g. eth0)", 0},
	{},
};

static error_t parse_arg(int key, char *arg, struct argp_state *state)
{
	switch (key) {
	case 'i':
		ifindex = if_nametoindex(arg);
		printf("IF: %s  Index: %d\n", arg, ifindex);
		if (ifindex == 0) {
			fprintf(stderr, "Invalid if: %s\n", arg);
			argp_usage(state);
		}
		break;
	case ARGP_KEY_ARG:
		// The first positional argument is tolerated and ignored.
		if (pos_args++ > 0) {
			fprintf(stderr, "Unrecognized positional argument: %s\n", arg);
			argp_usage(state);
		}
		break;
	default:
		return ARGP_ERR_UNKNOWN;
	}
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
	printf("cur ns:%ld\n", inum);
	return (__u32)inum;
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
	print_packet_line(stdout, &text);
}

static void handle_lost_events(void *ctx, int cpu, __u64 lost_cnt)
{
	(void)ctx;
	fprintf(stderr, "Lost %llu events on CPU #%d!\n", (unsigned long long)lost_cnt, cpu);
}

int main(int argc, char **argv)
{
	static const struct argp argp = {
		opts, parse_arg, nullptr, nullptr, nullptr, nullptr, nullptr,
	};
	struct pktwatcher_bpf *obj = nullptr;
	struct perf_buffer *pb = nullptr;
	__u32 curns;
	int err;

	err = argp_parse(&argp, argc, argv, 0, nullptr, nullptr);
	if (err)
		return err;

	libbpf_set_strict_mode(LIBBPF_STRICT_ALL);
	libbpf_set_print(libbpf_print_fn);

	obj = pktwatcher_bpf__open();
	if (!obj) {
		fprintf(stderr, "Failed to open BPF skeleton\n");
		return 1;
	}

	obj->bss->ifindex = ifindex;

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

	if (install_stop_handler(sig_int)) {
		fprintf(stderr, "can't set signal handler: %s\n", strerror(errno));
		err = 1;
		goto cleanup;
	}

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

cleanup:
	perf_buffer__free(pb);
	pktwatcher_bpf__destroy(obj);
	if (!output_ok(stdout) && !err)
		err = -1;
	return -err;
}
