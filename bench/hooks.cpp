// Attaches bench-only programs to a hook and keeps them attached until
// SIGINT, so that the benchmark can price the hook itself.
//   bench_hook floor        the per-CPU counter (floor.bpf.c); at SIGINT
//                           prints "exits N", the exits it counted
//   bench_hook floor2       the same counter and an empty program on the
//                           BTF tracepoint sys_enter: the floor of a probe
//                           that needs both ends of a call
//   bench_hook tracepoint   empty program on raw_syscalls:sys_exit
//   bench_hook raw_tp       empty program on the raw tracepoint sys_exit
//   bench_hook tp_btf       empty program on the BTF tracepoint sys_exit
//   bench_hook receive      empty program on netif_receive_skb
//   bench_hook transmit     empty program on net_dev_start_xmit
//   bench_hook drop         empty program on kfree_skb
// Prints "attached" once the programs are attached and, at the end,
// "detach_ms MS": how long closing the links took (the kernel retires the
// programs then).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "empty_hooks.skel.h"
#include "floor.skel.h"
#include "packet_hooks.skel.h"
#include "until_sigint.h"

static double timed_detach(struct bpf_link *link)
{
	auto t0 = std::chrono::steady_clock::now();
	bpf_link__destroy(link);
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// With `enter`, an empty program on sys_enter goes beside the counter.
static int run_floor(bool enter)
{
	struct floor_bpf *skel = floor_bpf__open_and_load();
	if (!skel) {
		fprintf(stderr, "cannot load the floor probe: %s\n", strerror(errno));
		return 1;
	}
	struct empty_hooks_bpf *entry = nullptr;
	struct bpf_link *link = nullptr, *enter_link = nullptr;
	if (enter) {
		entry = empty_hooks_bpf__open();
		if (entry) {
			bpf_program__set_autoload(entry->progs.on_tracepoint, false);
			bpf_program__set_autoload(entry->progs.on_raw_tp, false);
			bpf_program__set_autoload(entry->progs.on_tp_btf, false);
		}
		if (!entry || empty_hooks_bpf__load(entry) ||
		    !(enter_link = bpf_program__attach(entry->progs.on_enter))) {
			fprintf(stderr, "cannot load or attach the empty program on sys_enter: %s\n", strerror(errno));
			empty_hooks_bpf__destroy(entry);
			floor_bpf__destroy(skel);
			return 1;
		}
	}
	link = bpf_program__attach(skel->progs.count_exit);
	if (!link) {
		fprintf(stderr, "cannot attach the floor probe: %s\n", strerror(errno));
		bpf_link__destroy(enter_link);
		empty_hooks_bpf__destroy(entry);
		floor_bpf__destroy(skel);
		return 1;
	}
	wait_for_sigint();
	double ms = timed_detach(link) + (enter_link ? timed_detach(enter_link) : 0);
	empty_hooks_bpf__destroy(entry);
	int ncpu = libbpf_num_possible_cpus();
	std::vector<__u64> per_cpu(ncpu > 0 ? ncpu : 1);
	__u32 key = 0;
	int err = bpf_map_lookup_elem(bpf_map__fd(skel->maps.exits), &key, per_cpu.data());
	floor_bpf__destroy(skel);
	if (ncpu <= 0 || err) {
		fprintf(stderr, "cannot read the floor's counter\n");
		return 1;
	}
	unsigned long long sum = 0;
	for (__u64 n : per_cpu)
		sum += n;
	printf("exits %llu\ndetach_ms %.3f\n", sum, ms);
	return 0;
}

// Loads only the chosen one of a skeleton's programs, attaches it, keeps it
// until SIGINT. Works for either skeleton of empty programs.
template <typename Skel>
static int run_chosen(Skel *skel, void (*destroy)(Skel *), int (*load)(Skel *), struct bpf_program *const *progs,
		      const char *const *names, int n, const std::string &hook)
{
	struct bpf_program *chosen = nullptr;
	for (int i = 0; i < n; i++) {
		bool it = hook == names[i];
		bpf_program__set_autoload(progs[i], it);
		if (it)
			chosen = progs[i];
	}
	if (!chosen) {
		fprintf(stderr, "unknown hook %s\n", hook.c_str());
		destroy(skel);
		return 2;
	}
	struct bpf_link *link = nullptr;
	if (load(skel) || !(link = bpf_program__attach(chosen))) {
		fprintf(stderr, "cannot load or attach the empty program on %s: %s\n", hook.c_str(),
			strerror(errno));
		destroy(skel);
		return 1;
	}
	wait_for_sigint();
	double ms = timed_detach(link);
	destroy(skel);
	printf("detach_ms %.3f\n", ms);
	return 0;
}

static int run_empty(const std::string &hook)
{
	if (hook == "receive" || hook == "transmit" || hook == "drop") {
		struct packet_hooks_bpf *skel = packet_hooks_bpf__open();
		if (!skel) {
			fprintf(stderr, "cannot open the empty programs: %s\n", strerror(errno));
			return 1;
		}
		struct bpf_program *progs[] = {skel->progs.on_receive, skel->progs.on_transmit, skel->progs.on_drop};
		const char *names[] = {"receive", "transmit", "drop"};
		return run_chosen(skel, packet_hooks_bpf__destroy, packet_hooks_bpf__load, progs, names, 3, hook);
	}
	struct empty_hooks_bpf *skel = empty_hooks_bpf__open();
	if (!skel) {
		fprintf(stderr, "cannot open the empty programs: %s\n", strerror(errno));
		return 1;
	}
	// The entry program only runs beside the floor's counter.
	bpf_program__set_autoload(skel->progs.on_enter, false);
	struct bpf_program *progs[] = {skel->progs.on_tracepoint, skel->progs.on_raw_tp, skel->progs.on_tp_btf};
	const char *names[] = {"tracepoint", "raw_tp", "tp_btf"};
	return run_chosen(skel, empty_hooks_bpf__destroy, empty_hooks_bpf__load, progs, names, 3, hook);
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s floor|floor2|tracepoint|raw_tp|tp_btf|receive|transmit|drop\n", argv[0]);
		return 2;
	}
	catch_sigint();
	libbpf_set_strict_mode(LIBBPF_STRICT_ALL);
	libbpf_set_print([](enum libbpf_print_level level, const char *f, va_list a) {
		return level == LIBBPF_WARN ? vfprintf(stderr, f, a) : 0;
	});
	std::string which = argv[1];
	if (which == "floor" || which == "floor2")
		return run_floor(which == "floor2");
	return run_empty(which);
}
