#include "tool_common.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int get_long(const char *arg, long *ret, long min, long max)
{
	char *end;
	long val;

	errno = 0;
	val = strtol(arg, &end, 10);
	if (errno) {
		fprintf(stderr, "strtol: %s: %s\n", arg, strerror(errno));
		return -1;
	}
	if (end == arg || *end != '\0' || val < min || val > max)
		return -1;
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

int install_stop_handler(void (*handler)(int))
{
	static const int signals[] = {SIGINT, SIGTERM, SIGHUP};

	for (int sig : signals) {
		if (signal(sig, handler) == SIG_ERR)
			return -1;
	}
	return 0;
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

int libbpf_print_fn(enum libbpf_print_level level, const char *format, va_list args)
{
	(void)level;
	return vfprintf(stderr, format, args);
}
