/*
 * Builds the stop-signal set and sleeps towards a deadline with those signals let in only during
 * ppoll.
 */
#include "stop_signals.h"

#include <poll.h>

#include "monotonic_clock.h"

void stop_signal_set(sigset_t *set)
{
	sigemptyset(set);
	sigaddset(set, SIGINT);
	sigaddset(set, SIGTERM);
	sigaddset(set, SIGHUP);
}

void sleep_until(long long at_ns, bool (*stop_requested)(void))
{
	sigset_t stop, old;

	stop_signal_set(&stop);
	sigprocmask(SIG_BLOCK, &stop, &old);
	// A handled signal can end ppoll early, so each pass recomputes the time left.
	while (!stop_requested()) {
		long long left = at_ns - monotonic_ns();
		struct timespec t;

		if (left <= 0)
			break;
		t.tv_sec = left / 1000000000LL;
		t.tv_nsec = left % 1000000000LL;
		ppoll(nullptr, 0, &t, &old);
	}
	sigprocmask(SIG_SETMASK, &old, nullptr);
}
