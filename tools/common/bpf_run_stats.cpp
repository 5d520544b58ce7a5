/*
 * Reads the kernel's run-time counters of BPF programs through libbpf; they advance only while the
 * statistics are on, so hold those before the runs to be measured.
 */
#include "bpf_run_stats.h"

#include <cerrno>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

int bpf_stats_hold(void)
{
	int fd = bpf_enable_stats(BPF_STATS_RUN_TIME);

	return fd < 0 ? -errno : fd;
}

bool bpf_object_runs(const struct bpf_object *obj, struct bpf_runs_t *sum)
{
	struct bpf_program *prog;

	*sum = {};
	bpf_object__for_each_program(prog, obj) {
		struct bpf_prog_info info = {};
		__u32 len = sizeof(info);
		int fd = bpf_program__fd(prog);

		if (fd < 0)
			continue; // not loaded
		// On failure sum keeps what was added so far.
		if (bpf_obj_get_info_by_fd(fd, &info, &len))
			return false;
		sum->runs += info.run_cnt;
		sum->ns += info.run_time_ns;
	}
	return true;
}
