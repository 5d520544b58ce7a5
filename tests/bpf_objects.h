// What a tool left in the kernel: the BPF programs, maps and links that were
// created while it ran and are still there after it exited, held by no
// process. Other work on the machine may load probes of the same names at
// the same time; those are held by the descriptors of their live processes,
// so they are not counted against the tool.
#ifndef BPF_OBJECTS_H
#define BPF_OBJECTS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace bpf_objects {

int possible_cpus();
// Reads every CPU's value of key in the per-CPU map map_fd into values; 0 on
// success, as bpf_map_lookup_elem.
int lookup_per_cpu(int map_fd, uint32_t key, void *values);

// The highest program, map and link ids in use now.
struct mark {
	uint32_t prog = 0, map = 0, link = 0;
};
mark now();

// Objects made since the mark and by the call, with a name in names (a link
// by the name of its program), that no process holds after giving the kernel
// up to grace_ms to retire what was just closed: under the load of a parallel
// suite, the objects of other tools that ended just before take seconds to
// go. Each entry reads "prog 12 sys_exit".
std::vector<std::string> left_behind(const mark &before, const std::set<std::string> &names,
				     int grace_ms = 20000);

// The objects a live process holds descriptors of, as "prog 12 sys_exit".
std::vector<std::string> held_by(pid_t pid);

// Those of the given objects (as held_by names them) that still exist after
// up to grace_ms.
std::vector<std::string> still_there(const std::vector<std::string> &objects, int grace_ms = 20000);

// How often the loaded program fd calls each of the named helpers. A loaded
// program's helper calls carry the helper's address less that of
// __bpf_call_base, both found in /proc/kallsyms.
// in_order, when given, receives the named helpers in the order of their
// calls in the program.
testing::AssertionResult helper_calls(int fd, const std::vector<std::string> &names,
				      std::map<std::string, int> &calls,
				      std::vector<std::string> *in_order = nullptr);

// Every CPU's value of key in the per-CPU array map_fd; empty when it
// cannot be read.
template <class T> std::vector<T> per_cpu(int map_fd, uint32_t key)
{
	int n = possible_cpus();
	std::vector<T> v(n > 0 ? n : 0);
	if (v.empty() || lookup_per_cpu(map_fd, key, v.data()) != 0)
		v.clear();
	return v;
}

// The sum over CPUs of the per-CPU counter at key; ~0 when unreadable.
uint64_t per_cpu_sum(int map_fd, uint32_t key = 0);

} // namespace bpf_objects

#endif
