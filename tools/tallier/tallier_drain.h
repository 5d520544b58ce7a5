// Reading tallier's counters out of the kernel into report rows: the default
// probe's hash maps, read without deleting for interval reports, and the lean
// probe's per-CPU array, overflow and per-process maps.
#ifndef TALLIER_DRAIN_H
#define TALLIER_DRAIN_H

#include <cstddef>
#include <linux/types.h>
#include <vector>

#include "callmeter.h"
#include "tallier_core.h"
#include "tallier_report.h"

// Appends the rows of a drain (read_vals) of the table abi.
void rows_from_vals(const struct data_ext_t *vals, size_t count, __u32 abi,
		    std::vector<row_t> &rows);

// Appends the cumulative count of every key of a default-probe map (number ->
// data_t) as rows of table abi; nothing is deleted. false after a message.
bool snapshot_data(int fd, __u32 abi, std::vector<row_t> &rows);

// The lean probe's maps, by file descriptor.
struct lean_fds_t {
	int counts;	 // per-CPU array, slot abi * CALLMETER_NR_BOUND + number
	int overflow;	 // hash CALLMETER_WIDE_KEY(abi, number) -> lean_count_t
	int procs;	 // hash lean_proc_key_t -> lean_proc_t
	int not_counted; // per-CPU array of one __u64
};

// Appends the cumulative rows of the lean probe: per call (counts summed over
// the CPUs, merged with overflow) or, with per_process, per process and table
// (procs). false after a message.
bool snapshot_lean(const struct lean_fds_t &fds, bool per_process, std::vector<row_t> &rows);

// The lean probe's count of calls it could not store, summed over the CPUs.
bool lean_not_counted(int fd, __u64 *total);

#endif
