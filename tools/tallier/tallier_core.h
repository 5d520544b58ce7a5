// The parts of tallier's driver that tests link directly: system-call names,
// option-value conversion, the drain of the counter map and the report.
#ifndef TALLIER_CORE_H
#define TALLIER_CORE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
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

void init_syscall_names(void);
void import_syscall_names(FILE *in);
void free_syscall_names(void);
const char *parse_syscall(char *buf, int *number);
void syscall_name(unsigned n, char *buf, size_t size);

// Drain and report.
bool read_vals(int fd, struct data_ext_t *vals, __u32 *count);
void sort_vals(struct data_ext_t *vals, size_t count);
void print_count(const struct data_ext_t *vals, size_t count);
void print_timestamp(void);

#define REPORT_MAX_ROWS 100

#endif
