/*
 * Finds BPF programs, maps and links by walking the kernel's ids, and checks which of them outlive
 * a tool. now() records the highest ids as a baseline; left_behind later lists newer objects with
 * given names and drops those that held() finds in other processes' /proc fdinfo. held_by writes
 * entries such as "map 7 data", and still_there parses that same form, so the two must change
 * together. The remaining functions inspect a loaded program's helper calls and read per-CPU maps.
 */
#include "bpf_objects.h"

#include <dirent.h>
#include <unistd.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>
#include <tuple>

namespace bpf_objects {

namespace {

enum kind { PROG, MAP, LINK };

struct object {
	kind k;
	uint32_t id;
	std::string name;
};

// Stores the lowest id above start and returns 0, or fails when there is none. With ids 5 and 9 in
// use, a walk from 0 yields 5, then 9, then ends; any other failure ends it the same way.
int next_id(kind k, uint32_t start, uint32_t *next)
{
	switch (k) {
	case PROG:
		return bpf_prog_get_next_id(start, next);
	case MAP:
		return bpf_map_get_next_id(start, next);
	default:
		return bpf_link_get_next_id(start, next);
	}
}

// A descriptor of the object, or -1 when it is gone.
int fd_of(kind k, uint32_t id)
{
	return k == PROG ? bpf_prog_get_fd_by_id(id)
	       : k == MAP ? bpf_map_get_fd_by_id(id)
			  : bpf_link_get_fd_by_id(id);
}

// Fills info from the object behind fd and closes fd; false when it fails.
template <typename Info> bool info_of(int fd, Info *info)
{
	__u32 len = sizeof(*info);
	// The kernel also reads this struct: leftover bytes in its count and pointer fields would be
	// taken as requests to fill buffers.
	memset(info, 0, sizeof(*info));
	bool ok = bpf_obj_get_info_by_fd(fd, info, &len) == 0;
	close(fd);
	return ok;
}

// The name of an object (a link by its program's), or "" when it is gone
// (or cannot be looked at).
std::string name_of(kind k, uint32_t id)
{
	// The object may vanish between the id walk and this call, so a failure here is an ordinary
	// outcome.
	int fd = fd_of(k, id);
	if (fd < 0)
		return "";
	if (k == PROG) {
		struct bpf_prog_info info;
		return info_of(fd, &info) ? info.name : "";
	}
	if (k == MAP) {
		struct bpf_map_info info;
		return info_of(fd, &info) ? info.name : "";
	}
	struct bpf_link_info info;
	// The recursion is one level deep, since a PROG returns above. A link without a program id
	// yields "".
	return info_of(fd, &info) && info.prog_id ? name_of(PROG, info.prog_id) : "";
}

// The objects with an id above before's and up to until's.
std::vector<object> objects_between(const mark &before, const mark &until)
{
	std::vector<object> all;
	const std::tuple<kind, uint32_t, uint32_t> kinds[] = {{PROG, before.prog, until.prog},
							       {MAP, before.map, until.map},
							       {LINK, before.link, until.link}};
	for (auto [k, from, to] : kinds) {
		uint32_t id = from, next;
		// The lower bound is excluded and the upper included: marks 12 and 15 give ids 13, 14 and
		// 15.
		while (next_id(k, id, &next) == 0 && next <= to) {
			id = next;
			std::string name = name_of(k, id);
			if (!name.empty())
				all.push_back({k, id, name});
		}
	}
	return all;
}

// Every "prog_id:", "map_id:" and "link_id:" that process only (or, with 0,
// any live process other than this one) holds a descriptor of.
std::set<std::pair<kind, uint32_t>> held(pid_t only = 0)
{
	std::set<std::pair<kind, uint32_t>> ids;
	const std::string self = std::to_string(getpid());
	DIR *proc = opendir("/proc");
	if (!proc)
		return ids;
	while (struct dirent *p = readdir(proc)) {
		// Besides entries that are not processes, this skips the caller itself, so an object that
		// only this process holds counts as unheld.
		if (p->d_name[0] < '0' || p->d_name[0] > '9' || self == p->d_name)
			continue;
		if (only && std::to_string(only) != p->d_name)
			continue;
		std::string dir = std::string("/proc/") + p->d_name + "/fdinfo";
		DIR *fds = opendir(dir.c_str());
		// The process may have ended since readdir named it, or its fdinfo may not be readable; it
		// then adds no ids.
		if (!fds)
			continue;
		while (struct dirent *f = readdir(fds)) {
			if (f->d_name[0] == '.')
				continue;
			std::ifstream in(dir + "/" + f->d_name);
			std::string line;
			while (std::getline(in, line)) {
				static const std::pair<const char *, kind> keys[] = {
					{"prog_id:", PROG}, {"map_id:", MAP}, {"link_id:", LINK}};
				// A line "map_id:", a tab and 12 gives {MAP, 12}, as strtoul skips the blank. A
				// link's fdinfo also has a prog_id line, so its program counts as held too.
				for (auto [key, k] : keys)
					if (line.rfind(key, 0) == 0)
						ids.insert({k, (uint32_t)strtoul(line.c_str() + strlen(key),
										 nullptr, 10)});
			}
		}
		closedir(fds);
	}
	closedir(proc);
	return ids;
}

const char *kind_name(kind k)
{
	return k == PROG ? "prog" : k == MAP ? "map" : "link";
}

} // namespace

mark now()
{
	mark m;
	// Ids come in ascending order, so the last one stored is the highest. A kind with no objects
	// keeps the mark's 0.
	for (auto [k, last] : {std::pair<kind, uint32_t *>{PROG, &m.prog}, {MAP, &m.map}, {LINK, &m.link}}) {
		uint32_t next;
		for (uint32_t id = 0; next_id(k, id, &next) == 0; id = next)
			*last = next;
	}
	return m;
}

std::vector<std::string> held_by(pid_t pid)
{
	std::vector<std::string> objects;
	for (auto [k, id] : held(pid)) {
		std::string name = name_of(k, id);
		if (!name.empty())
			objects.push_back(std::string(kind_name(k)) + " " + std::to_string(id) + " " + name);
	}
	return objects;
}

std::vector<std::string> still_there(const std::vector<std::string> &objects, int grace_ms)
{
	auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
	std::vector<std::string> left;
	for (;;) {
		left.clear();
		for (const std::string &o : objects) {
			char kname[8];
			unsigned id;
			// The width 7 leaves room for the terminating null in kname. The object's name is not
			// parsed, and an entry of another form is skipped.
			if (sscanf(o.c_str(), "%7s %u", kname, &id) != 2)
				continue;
			kind k = kname[0] == 'p' ? PROG : kname[0] == 'm' ? MAP : LINK;
			// An id is not given again soon: ids are handed out in turn.
			if (!name_of(k, id).empty())
				left.push_back(o);
		}
		// The clock is read after the lookups, so even a grace_ms of 0 checks each object once.
		if (left.empty() || std::chrono::steady_clock::now() > until)
			return left;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
}

std::vector<std::string> left_behind(const mark &before, const std::set<std::string> &names,
				     int grace_ms)
{
	auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
	// Only what existed by the call: objects that other work makes while
	// this waits are none of the tool's.
	const mark by_the_call = now();
	std::vector<std::string> left;
	for (;;) {
		left.clear();
		std::vector<object> candidates;
		for (const object &o : objects_between(before, by_the_call))
			if (names.count(o.name))
				candidates.push_back(o);
		// The scan of all of /proc is made only when there is something to look for. Holders are
		// read after the candidates, and both anew in each round, so an object being closed
		// meanwhile is judged again until the grace time ends.
		if (!candidates.empty()) {
			auto holders = held();
			for (const object &o : candidates)
				if (!holders.count({o.k, o.id}))
					left.push_back(std::string(kind_name(o.k)) + " " +
						       std::to_string(o.id) + " " + o.name);
		}
		if (left.empty() || std::chrono::steady_clock::now() > until)
			return left;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
}

testing::AssertionResult helper_calls(int fd, const std::vector<std::string> &names,
				      std::map<std::string, int> &calls, std::vector<std::string> *in_order)
{
	std::map<std::string, long long> addr;
	std::ifstream syms("/proc/kallsyms");
	std::string line;
	while (std::getline(syms, line)) {
		char type;
		char name[256];
		unsigned long long a;
		if (sscanf(line.c_str(), "%llx %c %255s", &a, &type, name) != 3)
			continue;
		if (!strcmp(name, "__bpf_call_base") ||
		    std::find(names.begin(), names.end(), name) != names.end())
			addr[name] = (long long)a;
	}
	// One entry for each name plus the base must have been found, so names must be distinct and
	// must not include __bpf_call_base. The kernel shows addresses as 0 to readers it hides them
	// from, hence the test of the base.
	if (addr.size() != names.size() + 1 || !addr["__bpf_call_base"])
		return testing::AssertionFailure() << "helper addresses not in /proc/kallsyms";

	// The first query passes no buffer and learns the program's length in bytes; at 8 bytes an
	// instruction, 96 bytes make a vector of 12.
	bpf_prog_info info = {};
	__u32 len = sizeof(info);
	if (bpf_obj_get_info_by_fd(fd, &info, &len))
		return testing::AssertionFailure() << "program info: " << strerror(errno);
	std::vector<bpf_insn> insns(info.xlated_prog_len / sizeof(bpf_insn));
	if (insns.empty())
		return testing::AssertionFailure() << "no instructions to read";
	// Without this reset, counts filled in by the first query, such as that of map ids, would ask
	// the kernel to write through null pointers.
	info = {};
	info.xlated_prog_len = insns.size() * sizeof(bpf_insn);
	info.xlated_prog_insns = (__u64)(uintptr_t)insns.data();
	len = sizeof(info);
	if (bpf_obj_get_info_by_fd(fd, &info, &len))
		return testing::AssertionFailure() << "program instructions: " << strerror(errno);

	const long long base = addr["__bpf_call_base"];
	int helpers = 0;
	calls.clear();
	for (const std::string &n : names)
		calls[n] = 0;
	for (const bpf_insn &in : insns) {
		// A src_reg other than 0 marks a call to another BPF function or a kernel function, whose
		// imm is no helper offset.
		if (in.code != (BPF_JMP | BPF_CALL) || in.src_reg != 0)
			continue;
		helpers++;
		for (const std::string &n : names) {
			// With the base at 0x1000 and a helper at 0x1250, imm is 0x250. The offset is signed,
			// as a helper may lie below the base.
			if (in.imm == (__s32)(addr[n] - base)) {
				calls[n]++;
				// Unlike calls, in_order is not cleared first, so entries the caller already had
				// stay in front.
				if (in_order)
					in_order->push_back(n);
			}
		}
	}
	// Fails here so that a program without helper calls is not mistaken for one that merely avoids
	// the named helpers.
	if (!helpers)
		return testing::AssertionFailure() << "no helper call found at all";
	return testing::AssertionSuccess();
}

// Possible CPUs, not just those online: a per-CPU lookup writes a value for each, so buffers are
// sized by this count.
int possible_cpus()
{
	return libbpf_num_possible_cpus();
}

// The kernel rounds each CPU's value up to 8 bytes, so values needs that much room for every
// possible CPU.
int lookup_per_cpu(int map_fd, uint32_t key, void *values)
{
	return bpf_map_lookup_elem(map_fd, &key, values);
}

uint64_t per_cpu_sum(int map_fd, uint32_t key)
{
	std::vector<uint64_t> v = per_cpu<uint64_t>(map_fd, key);
	// An unreadable map gives ~0, which keeps it apart from a counter that is really 0.
	if (v.empty())
		return ~0ull;
	uint64_t sum = 0;
	for (uint64_t x : v)
		sum += x;
	return sum;
}

} // namespace bpf_objects
