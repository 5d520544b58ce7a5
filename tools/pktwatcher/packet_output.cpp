#include "packet_output.h"

#include <cerrno>
#include <cstdio>

static int write_errno;

void note_stdout_error(void)
{
	if (!write_errno && ferror(stdout))
		write_errno = errno ? errno : EIO;
}

void flush_stdout(void)
{
	errno = 0;
	fflush(stdout);
	note_stdout_error();
}

int stdout_write_errno(void)
{
	return write_errno;
}
