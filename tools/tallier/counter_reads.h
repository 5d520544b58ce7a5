// Reading tallier's counter maps into report rows. The reads leave the maps
// as they are, for interval reports and anything else that reads the
// counters while the probe goes on; read_vals is the drain of a single
// window, which deletes what it read.
#ifndef COUNTER_READS_H
#define COUNTER_READS_H

#include <linux/types.h>
#include <vector>

#include "callmeter.h"
#include "tallier_report.h"

// One drained entry: data_t extended by the system-call number it counts.
struct data_ext_t {
	__u64 count;
	__u64 total_ns;
	char comm[CALLMETER_COMM_LEN];
	__u32 key;
};

// The drain of a default-probe map (number -> data_t): every key listed, read,
// then deleted, at most *count of them; *count is set to the rows produced.
// false after a message.
bool read_vals(int fd, struct data_ext_t *vals, __u32 *count);

// The same drain, each entry appended straight as a row of table abi.
bool drain_data(int fd, __u32 abi, std::vector<row_t> &rows);

// Appends the cumulative count of every key of a default-probe map as rows
// of table abi; nothing is deleted. false after a message.
bool snapshot_data(int fd, __u32 abi, std::vector<row_t> &rows);

// The lean probe's maps, by file descriptor.
struct lean_fds_t {
	int counts;	 // per-CPU array, slot abi * CALLMETER_NR_BOUND + number
	int overflow;	 // hash CALLMETER_WIDE_KEY(abi, number) -> lean_count_t
	int procs;	 // per-CPU hash lean_proc_key_t -> lean_proc_t
	int not_counted; // per-CPU array of one __u64
};

// Appends the cumulative rows of the lean probe: per call (counts summed over
// the CPUs, merged with overflow) or, with per_process, per process and table
// (procs); nothing is deleted. false after a message.
bool snapshot_lean(const struct lean_fds_t &fds, bool per_process, std::vector<row_t> &rows);

// Takes the rows of processes that have ended out of the per-CPU map of
// processes fd, and appends their final figures to gone. false after a
// message.
bool sweep_procs(int fd, std::vector<row_t> &gone);
// Appends the cumulative rows of the lean probe per cgroup (cgroups: per-CPU
// hash cgroup id -> lean_count_t), each with the path of its cgroup, read
// while it lives or, once removed, from removed (hash cgroup id ->
// lean_cgroup_path_t); nothing is deleted. false after a message.
// A cgroup created while counting is named from created (hash cgroup id ->
// lean_cgroup_path_t, -1: none), whose entry is then taken out.
bool snapshot_cgroups(int cgroups_fd, int removed_fd, std::vector<row_t> &rows,
		      int created_fd = -1);

// Takes the rows of the cgroups removed since (those in removed) out of the
// table, with their paths, and appends their final figures to gone, so that
// only cgroups alive at once compete for room. false after a message.
bool sweep_cgroups(int cgroups_fd, int removed_fd, std::vector<row_t> &gone);

// The lean probe's count of calls it could not store, summed over the CPUs.
bool lean_not_counted(int fd, __u64 *total);

#endif
