// Loads a bench-only build of one tool's probe in which the trace lines are
// compiled out, and keeps it attached until SIGINT, so that the benchmark can
// show what those lines cost next to the real tool.
//   bench_quiet tallier PID        counts PID's system calls like
//                                  `tallier -p PID`; at SIGINT prints
//                                  "NUMBER COUNT" per system call
//   bench_quiet pktwatcher IFINDEX runs the receive probe for IFINDEX
//                                  (records are not read)
// Prints "attached" once the probe is attached.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <bpf/libbpf.h>

#include "pktwatcher_quiet.skel.h"
#include "tallier_core.h"
#include "tallier_quiet.skel.h"
#include "until_sigint.h"

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: %s tallier PID | pktwatcher IFINDEX\n", argv[0]);
		return 2;
	}
	std::string which = argv[1];
	long value = strtol(argv[2], nullptr, 10);
	catch_sigint();
	libbpf_set_strict_mode(LIBBPF_STRICT_ALL);

	if (which == "tallier") {
		struct tallier_quiet_bpf *skel = tallier_quiet_bpf__open();
		if (!skel)
			return 1;
		skel->rodata->filter_pid = (pid_t)value;
		if (tallier_quiet_bpf__load(skel) || tallier_quiet_bpf__attach(skel)) {
			fprintf(stderr, "cannot load or attach the quiet tallier probe\n");
			tallier_quiet_bpf__destroy(skel);
			return 1;
		}
		wait_for_sigint();
		static struct data_ext_t vals[CALLMETER_MAX_ENTRIES];
		__u32 count = CALLMETER_MAX_ENTRIES;
		bool ok = read_vals(bpf_map__fd(skel->maps.data), vals, &count);
		tallier_quiet_bpf__destroy(skel);
		for (__u32 i = 0; ok && i < count; i++)
			printf("%u %llu\n", vals[i].key, (unsigned long long)vals[i].count);
		return ok ? 0 : 1;
	}
	if (which == "pktwatcher") {
		struct pktwatcher_quiet_bpf *skel = pktwatcher_quiet_bpf__open();
		if (!skel)
			return 1;
		skel->bss->ifindex = (int)value;
		if (pktwatcher_quiet_bpf__load(skel) || pktwatcher_quiet_bpf__attach(skel)) {
			fprintf(stderr, "cannot load or attach the quiet pktwatcher probe\n");
			pktwatcher_quiet_bpf__destroy(skel);
			return 1;
		}
		wait_for_sigint();
		pktwatcher_quiet_bpf__destroy(skel);
		return 0;
	}
	fprintf(stderr, "unknown probe %s\n", which.c_str());
	return 2;
}
