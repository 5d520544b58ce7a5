// System-call names: the machine's own tables, imported from ausyscall at
// start-up, and the built-in x86-64 and i386 tables that answer for numbers
// the import did not cover.
#ifndef SYSCALL_NAMES_H
#define SYSCALL_NAMES_H

#include <cstddef>
#include <cstdio>

// The x86-64 names: imported, and built in.
extern char **syscall_names;
extern size_t syscall_names_size;
extern const char *const syscall_names_x86_64[];
extern const size_t syscall_names_x86_64_size;
// The same for IA-32 numbers (int $0x80 and 32-bit processes).
extern char **syscall_names32;
extern size_t syscall_names32_size;
extern const char *const syscall_names_i386[];
extern const size_t syscall_names_i386_size;

// The kernel's complete tables of both ABIs through the newest release the
// build knows, generated from the kernel headers and completed by hand
// (syscalls_beyond_headers.txt).
extern const char *const syscall_names_complete_x86_64[];
extern const size_t syscall_names_complete_x86_64_size;
extern const char *const syscall_names_complete_i386[];
extern const size_t syscall_names_complete_i386_size;

// What follows the name of a call made through the 32-bit table.
#define SYSCALL_MARK_32 " (32-bit)"

void init_syscall_names(void);
// With on, every lookup below names calls from the complete tables alone,
// whatever the import holds, so that the same call carries the same name on
// every host; otherwise (the start) the import answers first, then the
// built-in tables.
void use_complete_syscall_tables(bool on);
void import_syscall_names(FILE *in);
void free_syscall_names(void);
const char *parse_syscall(char *buf, int *number);
void syscall_name(unsigned n, char *buf, size_t size);
void import_syscall_names32(FILE *in);
// The report's text for number n of ABI abi (CALLMETER_ABI_64 or _32):
// 32-bit calls read "NAME" SYSCALL_MARK_32 or "[unknown 32-bit: N]"; a long
// name is cut so that the mark still fits in size.
void syscall_name_abi(unsigned abi, unsigned n, char *buf, size_t size);
// The name alone, without the mark (JSON carries the ABI in a key of its own).
void syscall_name_bare(unsigned abi, unsigned n, char *buf, size_t size);

#endif
