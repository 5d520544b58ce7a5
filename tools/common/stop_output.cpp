#include "stop_output.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "monotonic_clock.h"
#include "tool_common.h"

// Interrupts a write that blocks after the stop this often.
#define INTERRUPT_EVERY_US 100000

static void (*tool_handler)(int);
static volatile sig_atomic_t stopped;
static long long stopped_at_ms;

static void on_stop(int signo)
{
	int saved = errno;

	tool_handler(signo);
	if (!stopped) {
		struct itimerval every = {{0, INTERRUPT_EVERY_US}, {0, INTERRUPT_EVERY_US}};

		stopped_at_ms = monotonic_ms();
		stopped = 1;
		setitimer(ITIMER_REAL, &every, nullptr);
	}
	errno = saved;
}

// SIGALRM only makes a blocked write return.
static void on_alarm(int signo)
{
	(void)signo;
}

static int catch_without_restart(int sig, void (*handler)(int))
{
	struct sigaction sa = {};

	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	// No SA_RESTART: a write that blocks returns when the signal comes.
	sa.sa_flags = 0;
	return sigaction(sig, &sa, nullptr);
}

int install_stop_handler(void (*handler)(int))
{
	static const int signals[] = {SIGINT, SIGTERM, SIGHUP};

	tool_handler = handler;
	if (catch_without_restart(SIGALRM, on_alarm))
		goto fail;
	for (int sig : signals) {
		if (catch_without_restart(sig, on_stop))
			goto fail;
	}
	return 0;
fail:
	fprintf(stderr, "can't set signal handler: %s\n", strerror(errno));
	return -1;
}

bool stop_signal_seen(void)
{
	return stopped;
}

// Past the grace after the stop, or past twice the grace for a record begun,
// so that a reader that reads on gets it whole.
static bool grace_over(bool record_begun)
{
	long long grace = record_begun ? 2 * STOP_GRACE_MS : STOP_GRACE_MS;

	return stopped && monotonic_ms() - stopped_at_ms >= grace;
}

// A pipe takes a write of up to PIPE_BUF bytes whole or not at all, also when
// a signal ends it; other files take every write whole.
static size_t whole_write_bytes(int fd)
{
	struct stat st;

	return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) ? PIPE_BUF : SIZE_MAX;
}

// The end of the next write from off, done records being written: whole
// records, as many as fit in one write that a stop cannot cut (a longer one
// alone), so that a stop leaves the output at the end of a record.
static size_t next_write_end(const struct stop_output *o, size_t off, size_t done)
{
	size_t k = done;

	while (k + 1 < o->ends.size() && o->ends[k + 1] - off <= o->whole_write)
		k++;
	return o->ends[k];
}

bool stop_output_flush(struct stop_output *o)
{
	size_t off = 0, done = 0;

	if (o->error || o->blocked)
		return false;
	if (!o->whole_write)
		o->whole_write = whole_write_bytes(o->fd);
	while (off < o->buf.size()) {
		size_t begun = done ? o->ends[done - 1] : 0;

		if (grace_over(off > begun)) {
			o->blocked = true;
			break;
		}
		ssize_t n = write(o->fd, o->buf.data() + off, next_write_end(o, off, done) - off);
		if (n > 0)
			off += (size_t)n;
		else if (n < 0 && errno == EINTR)
			continue;
		else {
			o->error = n < 0 ? errno : EIO;
			break;
		}
		while (done < o->ends.size() && o->ends[done] <= off)
			done++;
	}
	o->written += (long)done;
	if (off == o->buf.size()) {
		o->buf.clear();
		o->ends.clear();
		return true;
	}
	// What is left stays counted as unwritten.
	o->buf.erase(0, off);
	o->ends.erase(o->ends.begin(), o->ends.begin() + (long)done);
	for (auto &e : o->ends)
		e -= off;
	return false;
}

bool stop_output_add(struct stop_output *o, const char *data, size_t size)
{
	if (o->error || o->blocked) {
		o->ends.push_back(o->buf.size());
		return false;
	}
	o->buf.append(data, size);
	o->ends.push_back(o->buf.size());
	return o->buf.size() < o->block || stop_output_flush(o);
}

long stop_output_unwritten(const struct stop_output *o)
{
	return (long)o->ends.size();
}

bool report_blocked_output(const struct stop_output *o, const char *one, const char *many)
{
	return report_blocked_count(o, stop_output_unwritten(o), one, many);
}

bool report_blocked_count(const struct stop_output *o, long n, const char *one, const char *many)
{
	if (!o->blocked)
		return false;
	fprintf(stderr, "%ld %s not written: stdout blocked at the stop\n", n,
		n == 1 ? one : many);
	return true;
}
