// The parts of tallier's driver that tests link directly: system-call names
// and the drain of the counter map.
#ifndef TALLIER_CORE_H
#define TALLIER_CORE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <linux/types.h>

#include "callmeter.h"
#include "tool_common.h"

// One report row: data_t extended by the system-call number it counts.
struct data_ext_t {
	__u64 count;
	__u64 total_ns;
	char comm[CALLMETER_COMM_LEN];
	__u32 key;
};

// System-call names.
extern char **syscall_names;
extern size_t syscall_names_size;
extern const char *const syscall_names_x86_64[];
extern const size_t syscall_names_x86_64_size;
// The same for IA-32 numbers (int $0x80 and 32-bit processes).
extern char **syscall_names32;
extern size_t syscall_names32_size;
extern const char *const syscall_names_i386[];
extern const size_t syscall_names_i386_size;

// The tool's own process id as the probes see it (the initial PID
// namespace's), or 0 when it cannot be known: in another PID namespace
// getpid() is that namespace's number, and leaving out the host process that
// happens to carry it would drop a stranger's calls.
pid_t own_host_pid(void);

void init_syscall_names(void);
void import_syscall_names(FILE *in);
void free_syscall_names(void);
const char *parse_syscall(char *buf, int *number);
void syscall_name(unsigned n, char *buf, size_t size);
void import_syscall_names32(FILE *in);
// The report's text for number n of ABI abi (CALLMETER_ABI_64 or _32):
// 32-bit calls read "NAME (32-bit)" or "[unknown 32-bit: N]"; a long name is
// cut so that the mark still fits in size.
void syscall_name_abi(unsigned abi, unsigned n, char *buf, size_t size);
// The name alone, without the mark (JSON carries the ABI in a key of its own).
void syscall_name_bare(unsigned abi, unsigned n, char *buf, size_t size);

// The drain of a single window: every key listed, read, then deleted. The
// report itself is made by tallier_report.
bool read_vals(int fd, struct data_ext_t *vals, __u32 *count);

#define REPORT_MAX_ROWS 100

#endif
