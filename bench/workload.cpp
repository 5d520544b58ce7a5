// The system-call workload: each thread, pinned to its own CPU, makes N
// getppid calls through syscall() (so that no library caching can skip the
// kernel) and measures its own loop. With --wait the calls start only after a
// byte arrives on stdin, so that a tracer can be attached to this process id
// first. With --fail N the process then makes N close(-1) calls, which fail
// with EBADF, outside the timed loops (a known count of failed calls). Prints
// one "thread CPU NS" line per thread, then "calls N" and "yields N", the
// sched_yield calls made while the threads were being started.
#include "support/cpus.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

static std::atomic<int> ready{0};
static std::atomic<bool> go{false};

static void pin(int cpu)
{
	if (!support::pin_to_cpu(cpu)) {
		perror("sched_setaffinity");
		exit(2);
	}
}

int main(int argc, char **argv)
{
	long calls = 1000000;
	std::vector<int> cpus;
	bool wait = false;
	long fail = 0;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--calls" && i + 1 < argc) {
			calls = strtol(argv[++i], nullptr, 10);
		} else if (a == "--cpus" && i + 1 < argc) {
			char *p = argv[++i];
			while (*p) {
				cpus.push_back((int)strtol(p, &p, 10));
				if (*p == ',')
					p++;
				else if (*p)
					break;
			}
		} else if (a == "--fail" && i + 1 < argc) {
			fail = strtol(argv[++i], nullptr, 10);
		} else if (a == "--wait") {
			wait = true;
		} else {
			fprintf(stderr, "usage: %s --calls N --cpus A,B,... [--wait] [--fail N]\n", argv[0]);
			return 2;
		}
	}
	if (cpus.empty())
		cpus.push_back(0);

	// Wait before the threads exist, so that nothing spins on the CPUs
	// while the tracer starts.
	if (wait) {
		char c;
		if (read(0, &c, 1) != 1) {
			fprintf(stderr, "no start signal\n");
			return 3;
		}
	}

	std::vector<double> ns(cpus.size());
	std::vector<std::thread> threads;
	for (size_t t = 0; t < cpus.size(); t++)
		threads.emplace_back([&, t] {
			pin(cpus[t]);
			ready++;
			while (!go.load(std::memory_order_acquire))
				; // spin briefly, so that all loops start together
			auto t0 = std::chrono::steady_clock::now();
			for (long i = 0; i < calls; i++)
				syscall(SYS_getppid);
			auto t1 = std::chrono::steady_clock::now();
			ns[t] = std::chrono::duration<double, std::nano>(t1 - t0).count();
		});
	long yields = 0;
	while (ready.load() < (int)cpus.size()) {
		std::this_thread::yield();
		yields++;
	}
	go.store(true, std::memory_order_release);
	for (auto &th : threads)
		th.join();
	for (long i = 0; i < fail; i++)
		syscall(SYS_close, -1);
	for (size_t t = 0; t < cpus.size(); t++)
		printf("thread %d %.0f\n", cpus[t], ns[t]);
	printf("calls %ld\nyields %ld\n", calls, yields);
	return 0;
}
