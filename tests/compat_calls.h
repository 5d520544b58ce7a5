// 32-bit system calls made from a 64-bit program through int $0x80, so that
// a test can make calls of both ABIs with the same number from one process.
#ifndef COMPAT_CALLS_H
#define COMPAT_CALLS_H

#include <string>

// i386 numbers used by the tests, and the 64-bit calls that share them.
constexpr long COMPAT_NR_GETPID = 20; // i386 getpid; x86-64 20 is writev
constexpr long COMPAT_NR_CLOSE = 6;   // i386 close; x86-64 6 is lstat

// The 32-bit call nr with up to three arguments (in ebx, ecx, edx); returns
// the kernel's result, a negative error number on failure.
long compat_call(long nr, long a = 0, long b = 0, long c = 0);

// Why this machine cannot make 32-bit calls (IA-32 emulation off), or "".
// Tries one in a child, which the kernel kills when the emulation is off.
std::string compat_calls_unavailable_reason();

// A test that needs 32-bit calls (through SKIP_OR_FAIL_UNLESS of testutil.h).
#define REQUIRE_COMPAT_CALLS() SKIP_OR_FAIL_UNLESS(compat_calls_unavailable_reason())

// Makes n32 32-bit getpid calls and n64 64-bit calls of number 20 (writev on
// descriptor -1, which fails harmlessly with EBADF), and when n32 > 0 one
// 64-bit getpid to check the 32-bit ones against. Returns 0 when every
// call gave the expected result, 1 otherwise: a usable child exit status.
int make_mixed_calls(long n32, long n64);

#endif
