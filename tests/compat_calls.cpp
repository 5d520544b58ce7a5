/*
 * Issues i386 calls directly, probes for them in a forked child so that a fatal signal ends only
 * the child, and mixes them with 64-bit calls.
 */
#include "compat_calls.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

long compat_call(long nr, long a, long b, long c)
{
	long ret;
	// The 32-bit entry takes its arguments from ebx, ecx and edx and may
	// leave r8-r11 changed.
	asm volatile("int $0x80"
		     : "=a"(ret)
		     : "a"(nr), "b"(a), "c"(b), "d"(c)
		     : "r8", "r9", "r10", "r11", "memory", "cc");
	return ret;
}

std::string compat_calls_unavailable_reason()
{
	pid_t pid = fork();
	if (pid < 0)
		return "fork failed";
	// _exit skips the exit handlers and stdio buffers copied from the parent.
	if (pid == 0)
		_exit(compat_call(COMPAT_NR_GETPID) == getpid() ? 0 : 1);
	int status = 0;
	if (waitpid(pid, &status, 0) != pid)
		return "waitpid failed";
	if (WIFSIGNALED(status))
		return "32-bit calls are not available (IA-32 emulation off): signal " +
		       std::to_string(WTERMSIG(status));
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return "32-bit getpid did not return the process id";
	return "";
}

int make_mixed_calls(long n32, long n64)
{
	// With n32 at 0 the extra getpid is skipped, so exactly n64 calls are made.
	const long me = n32 > 0 ? getpid() : 0;
	int bad = 0;
	// A mismatch is recorded without stopping, which keeps the number of calls exact.
	for (long i = 0; i < n32; i++)
		bad |= compat_call(COMPAT_NR_GETPID) != me;
	for (long i = 0; i < n64; i++)
		bad |= !(syscall(COMPAT_NR_GETPID, -1, nullptr, 0) == -1 && errno == EBADF);
	return bad;
}
