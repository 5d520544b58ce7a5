// The one clock both tools measure with: CLOCK_MONOTONIC, which no change of
// the wall clock moves, and the offset that turns it into wall-clock time.
#ifndef MONOTONIC_CLOCK_H
#define MONOTONIC_CLOCK_H

#include <ctime>

inline long long ns_of(const struct timespec &t)
{
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}

long long monotonic_ns(void);
long long monotonic_ms(void);

// CLOCK_REALTIME - CLOCK_MONOTONIC, to turn the probes' time stamps into
// wall-clock time.
long long wall_offset_ns(void);

#endif
