// What both drivers do the same way: strict option values, the end-of-run
// check of standard output, the stop signals and libbpf's diagnostics.
#ifndef TOOL_COMMON_H
#define TOOL_COMMON_H

#include <cstdarg>
#include <cstdio>

#include <bpf/libbpf.h>

// Converts arg, which must be wholly a base-10 number (leading blanks and a
// sign allowed, nothing after the digits), into [min, max]. Refusals are
// silent, the caller names the option in its one line. 0 on success (ret set
// when given), -1 with errno ERANGE (the conversion overflowed) or EINVAL.
int get_int(const char *arg, int *ret, int min, int max);
int get_long(const char *arg, long *ret, long min, long max);

// Flushes f and tells whether everything written to it arrived; if not, prints
// "write error: REASON" on stderr. A full disk or a closed pipe must not look
// like success to the script that ran the tool.
bool output_ok(FILE *f);

// Installs handler for SIGINT, SIGTERM and SIGHUP, so that timeout(1), service
// managers and a closed terminal stop the tool as Ctrl+C does; without
// SA_RESTART, and a blocked write is interrupted after the stop too (see
// stop_output.h). -1 after "can't set signal handler: REASON" on stderr when a
// handler cannot be installed.
int install_stop_handler(void (*handler)(int));

// A standard output or error stream the tool was started without would be
// taken by the first descriptor opened, a BPF map's say, and the report or
// the diagnostics written into it. Holds each such place with a descriptor
// that refuses writes, so that they fail as they would have (EBADF, "write
// error: Bad file descriptor") and every descriptor of the probe lies above.
// Called first thing in main.
void hold_closed_output_streams(void);

// libbpf's diagnostics callback: its messages go to stderr unchanged; every
// level of them unless show_library_debug(false) leaves out the debug and
// info messages (warnings and errors always show).
int libbpf_print_fn(enum libbpf_print_level level, const char *format, va_list args);
void show_library_debug(bool all);

// Whether key, as argp hands it to a parser, is an option beyond the short
// options in default_keys: an opt-in mode, where libbpf's debug and info
// messages wait for -v.
bool beyond_default_options(int key, const char *default_keys);

// After a failed load: when err is a permission error and this process lacks
// the rights to load probes, says so on one line of stderr ("needs root, or
// CAP_BPF and CAP_PERFMON").
void explain_permission_error(int err);

#endif
