// Reading a probe's maps the same way in both tools: the possible CPUs, the
// sum of a per-CPU counter and a bounded walk of a hash map. Each failure is
// one line on stderr, "failed to STEP: REASON", and false to the caller,
// which decides what becomes of its run; nothing here touches the file
// system.
#ifndef MAP_READS_H
#define MAP_READS_H

#include <linux/types.h>

#include <cerrno>
#include <vector>

#include <bpf/bpf.h>

// No map of the tools holds more entries than this; a walk that goes on
// longer means the kernel keeps handing out keys, and is cut.
#define MAP_WALK_BOUND (1u << 20)

// The CPUs a per-CPU map holds a value for; <= 0 after the failure's line.
int possible_cpus(void);

// Prints "failed to STEP: REASON" for errno err; returns false.
bool map_read_failed(const char *step, int err);

// Reads slot key of a per-CPU array, one value per possible CPU, into
// per_cpu (resized). false after the failure's line.
bool read_per_cpu(int fd, __u32 key, std::vector<__u64> &per_cpu);

// The sum over the CPUs of a per-CPU counter of one slot, into *total (0
// after a failure). false after the failure's line.
bool per_cpu_sum(int fd, __u64 *total);

// Calls found(key) for every key of a hash map, in the kernel's order, at
// most MAP_WALK_BOUND of them, with its value read into val (of a per-CPU
// map: one value per CPU). A key that vanished between listing and lookup
// (another reader deleted it) is skipped; any other failed read ends the
// walk: false after the failure's line.
template <typename K, typename F> bool walk_hash(int fd, void *val, F found)
{
	K key, next;
	bool first = true;

	for (unsigned n = 0; n < MAP_WALK_BOUND; n++) {
		if (bpf_map_get_next_key(fd, first ? nullptr : &key, &next)) {
			if (errno == ENOENT)
				return true;
			return map_read_failed("get next key", errno);
		}
		first = false;
		key = next;
		if (bpf_map_lookup_elem(fd, &key, val)) {
			if (errno == ENOENT)
				continue;
			return map_read_failed("lookup element", errno);
		}
		found(key);
	}
	return true;
}

#endif
