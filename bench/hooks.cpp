// Attaches one bench-only program at every system-call exit and keeps it
// attached until SIGINT, so that the benchmark can price the hook itself.
//   bench_hook floor        the per-CPU counter (floor.bpf.c); at SIGINT
//                           prints "exits N", the exits it counted
//   bench_hook tracepoint   empty program on raw_syscalls:sys_exit
//   bench_hook raw_tp       empty program on the raw tracepoint sys_exit
//   bench_hook tp_btf       empty program on the BTF tracepoint sys_exit
// Prints "attached" once the program is attached and, at the end, "detach_ms
// MS": how long closing its link took (the kernel retires the program then).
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
#include "until_sigint.h"

static double timed_detach(struct bpf_link *link)
{
	auto t0 = std::chrono::steady_clock::now();
	bpf_link__destroy(link);
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

static int run_floor()
{
	struct floor_bpf *skel = floor_bpf__open_and_load();
	if (!skel) {
		fprintf(stderr, "cannot load the floor probe: %s\n", strerror(errno));
		return 1;
	}
	struct bpf_link *link = bpf_program__attach(skel->progs.count_exit);
	if (!link) {
		fprintf(stderr, "cannot attach the floor probe: %s\n", strerror(errno));
		floor_bpf__destroy(skel);
		return 1;
	}
	wait_for_sigint();
	double ms = timed_detach(link);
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

static int run_empty(const std::string &hook)
{
	struct empty_hooks_bpf *skel = empty_hooks_bpf__open();
	if (!skel) {
		fprintf(stderr, "cannot open the empty programs: %s\n", strerror(errno));
		return 1;
	}
	struct bpf_program *progs[] = {skel->progs.on_tracepoint, skel->progs.on_raw_tp,
				       skel->progs.on_tp_btf};
	const char *names[] = {"tracepoint", "raw_tp", "tp_btf"};
	struct bpf_program *chosen = nullptr;
	for (int i = 0; i < 3; i++) {
		bool it = hook == names[i];
		bpf_program__set_autoload(progs[i], it);
		if (it)
			chosen = progs[i];
	}
	if (!chosen) {
		fprintf(stderr, "unknown hook %s\n", hook.c_str());
		empty_hooks_bpf__destroy(skel);
		return 2;
	}
	struct bpf_link *link = nullptr;
	if (empty_hooks_bpf__load(skel) || !(link = bpf_program__attach(chosen))) {
		fprintf(stderr, "cannot load or attach the empty program on %s: %s\n", hook.c_str(),
			strerror(errno));
		empty_hooks_bpf__destroy(skel);
		return 1;
	}
	wait_for_sigint();
	double ms = timed_detach(link);
	empty_hooks_bpf__destroy(skel);
	printf("detach_ms %.3f\n", ms);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s floor|tracepoint|raw_tp|tp_btf\n", argv[0]);
		return 2;
	}
	catch_sigint();
	libbpf_set_strict_mode(LIBBPF_STRICT_ALL);
	libbpf_set_print([](enum libbpf_print_level level, const char *f, va_list a) {
		return level == LIBBPF_WARN ? vfprintf(stderr, f, a) : 0;
	});
	std::string which = argv[1];
	return which == "floor" ? run_floor() : run_empty(which);
}
