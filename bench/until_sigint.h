// What each bench-only loader does around its probe: SIGINT ends the wait,
// and "attached" tells the benchmark that the probe is in place.
#ifndef BENCH_UNTIL_SIGINT_H
#define BENCH_UNTIL_SIGINT_H

#include <signal.h>

#include <cstdio>

static volatile sig_atomic_t stop;

static void on_sigint(int)
{
	stop = 1;
}

// Installs the handler; called before the probe is loaded.
static inline void catch_sigint()
{
	struct sigaction sa = {};
	sa.sa_handler = on_sigint;
	sigaction(SIGINT, &sa, nullptr);
}

// Prints "attached" and sleeps until SIGINT. The signal is blocked while the
// flag is looked at, so one arriving just before the sleep still ends it.
static inline void wait_for_sigint()
{
	sigset_t block, old;
	sigemptyset(&block);
	sigaddset(&block, SIGINT);
	sigprocmask(SIG_BLOCK, &block, &old);
	printf("attached\n");
	fflush(stdout);
	while (!stop)
		sigsuspend(&old);
	sigprocmask(SIG_SETMASK, &old, nullptr);
}

#endif
