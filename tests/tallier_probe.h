// The kernel tests' view of tallier's probes: either probe set up through the
// tool's own probe_set_up, a child of the test's own making known calls, and
// the counters read straight from the maps, apart from the tool's own reads,
// through one view of what either probe counted.
#ifndef TALLIER_PROBE_H
#define TALLIER_PROBE_H

#include <gtest/gtest.h>

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <bpf/bpf.h>

#include "bpf_objects.h"
#include "compat_calls.h"
#include "syscall_child.h"
#include "tallier.skel.h"
#include "tallier_core.h"
#include "tallier_lean.skel.h"
#include "testutil.h"

// Numbers far above the x86-64 table: the kernel answers ENOSYS and nothing
// else on the machine makes them.
constexpr long NR_A = 600, NR_B = 601, NR_C = 602;

// The test name of a probe: "default" or "lean"; and how gtest shows it.
std::string probe_name(const testing::TestParamInfo<const probe_ops_t *> &info);
void PrintTo(const probe_ops_t *ops, std::ostream *os);

// What one probe counted under one ABI and number (or one process).
struct row {
	__u64 count = 0, errors = 0, total_ns = 0, timed = 0;
	std::string comm; // the default probe names the process per number
};

using abi_nr = std::pair<__u32, __u32>; // CALLMETER_ABI_*, number

std::string comm_of(const char *comm);

// Lists the keys of a hash map, at most limit of them.
template <typename K> std::vector<K> keys_of(int fd, size_t limit = 2 * CALLMETER_MAX_ENTRIES)
{
	std::vector<K> out;
	K key, *prev = nullptr;
	while (out.size() < limit && bpf_map_get_next_key(fd, prev, &key) == 0) {
		out.push_back(key);
		prev = &out.back();
	}
	return out;
}

// Either probe, set up the way the tool does it.
struct loaded_probe {
	const probe_ops_t *ops;
	probe_t p = {};

	explicit loaded_probe(const probe_ops_t *ops_) : ops(ops_) {}
	loaded_probe(const loaded_probe &) = delete;
	~loaded_probe() { probe_destroy(&p); }

	// Opened and loaded, not attached yet.
	bool open_and_load(const probe_opts_t &o) { return probe_set_up(&p, ops, o, PROBE_LOADED) == 0; }
	bool attach() { return probe_attach(&p) == 0; }
	bool load(const probe_opts_t &o) { return probe_set_up(&p, ops, o, PROBE_ATTACHED) == 0; }

	tallier_bpf *default_skel() const { return p.default_skel; }
	tallier_lean_bpf *lean_skel() const { return p.lean_skel; }

	// Loads (unless loaded already), lets the child make its calls, waits
	// for it.
	testing::AssertionResult count(syscall_child &child, const probe_opts_t &o);

	// The same, with a bystander process that makes its calls and ends
	// first: what the filters select must leave its calls out.
	testing::AssertionResult count_beside(syscall_child &child, syscall_child &bystander,
					      const probe_opts_t &o);

	// Every counter, by ABI and number: per-CPU slots summed, the hash maps
	// of either probe merged in.
	std::map<abi_nr, row> rows() const;

	// The lean probe's counter in one slot, per CPU.
	std::vector<lean_count_t> slot_per_cpu(__u32 slot) const;

	using proc_rows = std::map<lean_proc_key_t, row,
				   bool (*)(const lean_proc_key_t &, const lean_proc_key_t &)>;
	// Per-process rows of the lean probe.
	proc_rows procs() const;

	// Exits that found no room for a new key.
	__u64 not_counted() const;

	// Keys in the hash map whose room runs out first when a process makes
	// up numbers: "data" of the default probe, "overflow" of the lean one.
	size_t wide_keys() const;

	bool names_per_number() const { return ops == &default_probe; }

private:
	row slot_sum(__u32 slot) const;
};

// The default probe, with its counter map "data" at hand.
struct loaded_default : loaded_probe {
	loaded_default() : loaded_probe(&default_probe) {}
	int fd() const { return bpf_map__fd(default_skel()->maps.data); }
	std::map<__u32, data_t> entries() const;
	bool load_counting_nothing();
};

// The options of a probe that counts one process and nothing else.
probe_opts_t only(pid_t pid);

abi_nr k64(long nr);
abi_nr k32(long nr);

// Exactly n exits counted under key, and a message naming the key when not.
testing::AssertionResult counted(const std::map<abi_nr, row> &r, abi_nr key, __u64 n);

void set_name(const char *name);

// Waits until the process sleeps in the system call nr, so that every exit
// it made before is over.
using testutil::wait_blocked_in;

using bpf_objects::helper_calls;

// Another loaded program called sys_exit besides ours (ours < 0: any at all):
// someone else's copy of the default probe, which writes trace lines for
// every task.
bool other_sys_exit_program(int ours);

#endif
