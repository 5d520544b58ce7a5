// The signals that stop either tool (SIGINT, SIGTERM, SIGHUP: Ctrl+C,
// timeout(1) and service managers, a closed terminal) and the sleep they end.
#ifndef STOP_SIGNALS_H
#define STOP_SIGNALS_H

#include <csignal>

// The stop signals as a set, for blocking them.
void stop_signal_set(sigset_t *set);

// Sleeps until the monotonic time at_ns, or until stop_requested is true.
// The stop signals stay blocked from the test until ppoll unblocks them
// while it waits, so that one arriving just before the wait still ends it
// instead of being noticed only at the deadline.
void sleep_until(long long at_ns, bool (*stop_requested)(void));

#endif
