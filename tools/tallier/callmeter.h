/* Record shared by tallier's probe and driver: one counter per system-call
 * number in the map "data". The driver reads it through the map-lookup system
 * call, so field order and widths are part of the interface. */
#ifndef CALLMETER_H
#define CALLMETER_H

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

#define CALLMETER_COMM_LEN 16
#define CALLMETER_MAX_ENTRIES 8192

struct data_t {
	__u64 count;
	__u64 total_ns;
	char comm[CALLMETER_COMM_LEN];
};

/* The lean probe (tallier -q, and the report options that need it) counts
 * numbers below CALLMETER_NR_BOUND in per-CPU array slots, one block of slots
 * per ABI: slot = abi * CALLMETER_NR_BOUND + number. Every real system-call
 * number of either ABI is below the bound; larger numbers (only a caller
 * making up numbers reaches them) go to a hash map keyed by
 * CALLMETER_WIDE_KEY(abi, number). */
#define CALLMETER_NR_BOUND 1024
#define CALLMETER_ABI_64 0 /* x86-64 system calls */
#define CALLMETER_ABI_32 1 /* IA-32 calls (int $0x80, 32-bit processes) */
#define CALLMETER_ABIS 2
#define CALLMETER_WIDE_KEY(abi, nr) (((__u64)(abi) << 32) | (__u32)(nr))

/* What the rows of the live view are, which its keys switch while the lean
 * probe counts (its .bss variable live_rows). */
#define CALLMETER_ROWS_CALLS 0
#define CALLMETER_ROWS_PROCESSES 1
#define CALLMETER_ROWS_CGROUPS 2

/* One counter of the lean probe: per CPU in the array "counts", updated
 * atomically in the hash maps "overflow" and "procs". */
struct lean_count_t {
	__u64 count;    /* counted exits */
	__u64 errors;   /* of them, returned a negative value (count_errors) */
	__u64 total_ns; /* entry-to-exit time summed over the timed exits */
	__u64 timed;    /* exits that had an entry time (measure_latency) */
};

/* Per-process rows (per_process): one per process and ABI, one copy per CPU.
 * start tells a process from a later one that is given the same id. */
struct lean_proc_key_t {
	__u32 tgid;
	__u32 abi;
	__u64 start; /* the process's start time (task start_time, ns) */
};

struct lean_proc_t {
	struct lean_count_t c;
	char comm[CALLMETER_COMM_LEN];
	/* Set in the copy of the CPU where the process's last thread exited:
	 * the row is final, and the driver takes it out of the table once it
	 * has its figures. */
	__u64 exited;
};

/* Entry-to-exit times in buckets (duration_buckets, for the exported
 * histogram): bucket k < CALLMETER_DURATION_FINITE holds the calls that took
 * more than 2^(k-1) and at most 2^k microseconds (bucket 0: at most 1 us),
 * the last one every longer call. One record per slot of "counts". */
#define CALLMETER_DURATION_FINITE 24 /* bounds 1 us, 2 us, ..., 2^23 us = 8.4 s */
#define CALLMETER_DURATION_BUCKETS (CALLMETER_DURATION_FINITE + 1)

struct lean_durations_t {
	__u64 n[CALLMETER_DURATION_BUCKETS];
	/* The times of the calls in the buckets, summed: a histogram's sum
	 * from the very record its buckets come from. */
	__u64 total_ns;
};

/* Rows per cgroup (per_cgroup): the per-CPU hash "cgroups" is keyed by the
 * cgroup v2 id (the inode number of its directory). A cgroup removed while
 * counting leaves the path the kernel gave its removal in "removed_cgroups",
 * relative to the root of the cgroup2 hierarchy and cut to fit; one created
 * while counting leaves the path of its creation in "created_cgroups" until
 * the driver has taken it or the cgroup is removed. */
#define CALLMETER_CGROUP_PATH_LEN 512

struct lean_cgroup_path_t {
	char path[CALLMETER_CGROUP_PATH_LEN];
};

/* The calls chosen with -s: one bit per slot of "counts" (abi *
 * CALLMETER_NR_BOUND + number), in 64-bit words. */
#define CALLMETER_CHOSEN_WORDS (CALLMETER_ABIS * CALLMETER_NR_BOUND / 64)

#ifdef __cplusplus
#define CALLMETER_ASSERT static_assert
#else
#define CALLMETER_ASSERT _Static_assert
#endif
CALLMETER_ASSERT(sizeof(struct data_t) == 32, "data_t must be 32 bytes");
CALLMETER_ASSERT(sizeof(struct lean_count_t) == 32, "lean_count_t must be 32 bytes");
CALLMETER_ASSERT(sizeof(struct lean_proc_key_t) == 16, "lean_proc_key_t must be 16 bytes");
CALLMETER_ASSERT(sizeof(struct lean_proc_t) == 56, "lean_proc_t must be 56 bytes");
#undef CALLMETER_ASSERT

#endif
