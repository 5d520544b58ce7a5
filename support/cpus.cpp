/*
 * Reads and sets the calling thread's affinity through a fixed-size cpu_set_t, which limits both
 * functions to CPU numbers from 0 to CPU_SETSIZE - 1.
 */
#include "support/cpus.h"

#include <sched.h>

namespace support {

std::vector<int> allowed_cpus()
{
	cpu_set_t set;
	std::vector<int> cpus;
	if (sched_getaffinity(0, sizeof(set), &set) != 0)
		return cpus;
	for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
		if (CPU_ISSET(cpu, &set))
			cpus.push_back(cpu);
	return cpus;
}

bool pin_to_cpu(int cpu)
{
	if (cpu < 0 || cpu >= CPU_SETSIZE)
		return false;
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	return sched_setaffinity(0, sizeof(set), &set) == 0;
}

} // namespace support
