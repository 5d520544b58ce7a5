// The CPUs a process may run on, and pinning a thread to one of them: for
// the tests and the benchmark that spread or confine work by CPU.
#ifndef SUPPORT_CPUS_H
#define SUPPORT_CPUS_H

#include <vector>

namespace support {

// The CPUs the calling thread may run on (its affinity mask), in order.
std::vector<int> allowed_cpus();

// Pins the calling thread to cpu; false when the kernel refuses.
bool pin_to_cpu(int cpu);

} // namespace support

#endif
