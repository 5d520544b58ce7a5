#include "tool_common.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <linux/capability.h>
#include <sys/syscall.h>

int get_long(const char *arg, long *ret, long min, long max)
{
	char *end;
	long val;

	errno = 0;
	val = strtol(arg, &end, 10);
	if (errno)
		return -1;
	if (end == arg || *end != '\0' || val < min || val > max) {
		errno = EINVAL;
		return -1;
	}
	if (ret)
		*ret = val;
	return 0;
}

int get_int(const char *arg, int *ret, int min, int max)
{
	long val;

	if (get_long(arg, &val, min, max))
		return -1;
	if (ret)
		*ret = (int)val;
	return 0;
}

bool output_ok(FILE *f)
{
	int err = 0;

	errno = 0;
	if (fflush(f) != 0)
		err = errno;
	if (!err && !ferror(f))
		return true;
	// An error set by an earlier write no longer has its errno.
	fprintf(stderr, "write error: %s\n", strerror(err ? err : EIO));
	return false;
}

void hold_closed_output_streams(void)
{
	static const int fds[] = {STDOUT_FILENO, STDERR_FILENO};

	for (int fd : fds) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		int held = open("/dev/null", O_RDONLY);
		if (held >= 0 && held != fd) {
			dup2(held, fd);
			close(held);
		}
	}
}

static bool library_debug = true;

void show_library_debug(bool all)
{
	library_debug = all;
}

int libbpf_print_fn(enum libbpf_print_level level, const char *format, va_list args)
{
	if (!library_debug && level != LIBBPF_WARN)
		return 0;
	return vfprintf(stderr, format, args);
}

bool beyond_default_options(int key, const char *default_keys)
{
	// argp's own keys (a positional argument, the end, ...) are 0 or
	// above 0x1000000.
	if (key <= 0 || key >= 0x1000000)
		return false;
	return key > 255 || !strchr(default_keys, key);
}

// Whether the effective set holds cap (a capget of this process).
static bool has_capability(int cap)
{
	struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
	struct __user_cap_data_struct data[2] = {};

	if (syscall(SYS_capget, &hdr, data) != 0)
		return false;
	return data[cap / 32].effective & (1u << (cap % 32));
}

void explain_permission_error(int err)
{
	if (err != -EPERM && err != -EACCES)
		return;
	// As root an EACCES is the verifier's refusal, not a missing right.
	if (has_capability(CAP_SYS_ADMIN) ||
	    (has_capability(CAP_BPF) && has_capability(CAP_PERFMON)))
		return;
	fprintf(stderr, "needs root, or CAP_BPF and CAP_PERFMON\n");
}
