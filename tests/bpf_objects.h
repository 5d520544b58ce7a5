// What a tool left in the kernel: the BPF programs, maps and links that were
// created while it ran and are still there after it exited, held by no
// process. Other work on the machine may load probes of the same names at
// the same time; those are held by the descriptors of their live processes,
// so they are not counted against the tool.
#ifndef BPF_OBJECTS_H
#define BPF_OBJECTS_H

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace bpf_objects {

// The highest program, map and link ids in use now.
struct mark {
	uint32_t prog = 0, map = 0, link = 0;
};
mark now();

// Objects with an id above the mark and a name in names (a link by the name
// of its program) that no process holds, after giving the kernel up to
// grace_ms to retire what was just closed. Each entry reads "prog 12 sys_exit".
std::vector<std::string> left_behind(const mark &before, const std::set<std::string> &names,
				     int grace_ms = 3000);

// The objects a live process holds descriptors of, as "prog 12 sys_exit".
std::vector<std::string> held_by(pid_t pid);

// Those of the given objects (as held_by names them) that still exist after
// up to grace_ms.
std::vector<std::string> still_there(const std::vector<std::string> &objects, int grace_ms = 3000);

} // namespace bpf_objects

#endif
