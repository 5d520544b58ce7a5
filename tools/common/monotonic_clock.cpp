#include "monotonic_clock.h"

long long monotonic_ns(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return ns_of(t);
}

long long monotonic_ms(void)
{
	return monotonic_ns() / 1000000;
}

// The probes stamp records with the monotonic clock (all the kernel offers
// there); the wall clock read between two monotonic readings gives the
// offset to within their distance. The closest of a few tries wins.
long long wall_offset_ns(void)
{
	long long best_gap = -1, offset = 0;

	for (int i = 0; i < 5; i++) {
		struct timespec real;
		long long before = monotonic_ns();

		clock_gettime(CLOCK_REALTIME, &real);
		long long after = monotonic_ns();
		if (best_gap < 0 || after - before < best_gap) {
			best_gap = after - before;
			offset = ns_of(real) - (before + after) / 2;
		}
	}
	return offset;
}
