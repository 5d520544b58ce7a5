/*
 * Sums slot 0 of a per-CPU counter by sizing a buffer to the possible CPUs, having the kernel fill
 * it and adding up the values.
 */
#include "map_reads.h"

#include <cstdio>
#include <cstring>

#include <bpf/libbpf.h>

bool map_read_failed(const char *step, int err)
{
	fprintf(stderr, "failed to %s: %s\n", step, strerror(err));
	return false;
}

int possible_cpus(void)
{
	int n = libbpf_num_possible_cpus();

	// libbpf reports failure as a negative errno, hence the changed sign for strerror.
	if (n <= 0)
		map_read_failed("get the number of CPUs", -n);
	return n;
}

bool read_per_cpu(int fd, __u32 key, std::vector<__u64> &per_cpu)
{
	int cpus = possible_cpus();

	if (cpus <= 0)
		return false;
	// The lookup writes one value per possible CPU, so the buffer must have its full size
	// beforehand.
	per_cpu.assign(cpus, 0);
	if (bpf_map_lookup_elem(fd, &key, per_cpu.data()))
		return map_read_failed("lookup element", errno);
	return true;
}

bool per_cpu_sum(int fd, __u64 *total)
{
	std::vector<__u64> per_cpu;

	*total = 0;
	if (!read_per_cpu(fd, 0, per_cpu))
		return false;
	for (__u64 n : per_cpu)
		*total += n;
	return true;
}
