// The kernel tests' harness of tallier's probes (see tallier_probe.h).
#include "tallier_probe.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <bpf/libbpf.h>

// Runs child processes under a loaded probe and reads back from the BPF maps what it counted, with
// the layouts of both probes merged into rows keyed by ABI and number. count and count_beside run
// the child to its end, so a reader called next sees finished counts. The readers take the default
// skeleton when it is set and the lean one otherwise, so one must be loaded first. The free
// functions check a count, wait for a process to block and look into loaded programs.
std::string probe_name(const testing::TestParamInfo<const probe_ops_t *> &info)
{
	return info.param->name;
}

void PrintTo(const probe_ops_t *ops, std::ostream *os)
{
	*os << ops->name;
}

std::string comm_of(const char *comm)
{
	// A name that fills the whole array has no terminating NUL, so strnlen keeps the read inside
	// it.
	return std::string(comm, strnlen(comm, CALLMETER_COMM_LEN));
}

namespace {

testing::AssertionResult run(syscall_child &child)
{
	child.go();
	int status = child.wait();
	if (status != 0)
		return testing::AssertionFailure() << "child exited with " << status;
	return testing::AssertionSuccess();
}

row to_row(const lean_count_t &v)
{
	row r;
	r.count = v.count;
	r.errors = v.errors;
	r.total_ns = v.total_ns;
	r.timed = v.timed;
	return r;
}

void read_data(int fd, __u32 abi, std::map<abi_nr, row> &out)
{
	for (__u32 k : keys_of<__u32>(fd)) {
		data_t v;
		// A key deleted since it was listed is skipped; errors and timed stay 0 in these rows.
		if (bpf_map_lookup_elem(fd, &k, &v) == 0) {
			row r;
			r.count = v.count;
			r.total_ns = v.total_ns;
			r.comm = comm_of(v.comm);
			out[{abi, k}] = r;
		}
	}
}

} // namespace

testing::AssertionResult loaded_probe::count(syscall_child &child, const probe_opts_t &o)
{
	// With either skeleton set, o is ignored and nothing is attached here, so a caller that loaded
	// the probe itself must have attached it too.
	if (!p.default_skel && !p.lean_skel && !load(o))
		return testing::AssertionFailure() << "probe not loaded and attached";
	return run(child);
}

testing::AssertionResult loaded_probe::count_beside(syscall_child &child, syscall_child &bystander,
						    const probe_opts_t &o)
{
	if (!load(o))
		return testing::AssertionFailure() << "probe not loaded and attached";
	testing::AssertionResult ran = run(bystander);
	if (!ran)
		return ran << " (the bystander)";
	return run(child);
}

std::map<abi_nr, row> loaded_probe::rows() const
{
	std::map<abi_nr, row> out;
	if (p.default_skel) {
		read_data(bpf_map__fd(p.default_skel->maps.data), CALLMETER_ABI_64, out);
		read_data(bpf_map__fd(p.default_skel->maps.data32), CALLMETER_ABI_32, out);
		return out;
	}
	for (__u32 abi = 0; abi < CALLMETER_ABIS; abi++)
		for (__u32 nr = 0; nr < CALLMETER_NR_BOUND; nr++) {
			row r = slot_sum(abi * CALLMETER_NR_BOUND + nr);
			if (r.count || r.errors || r.timed)
				out[{abi, nr}] = r;
		}
	int fd = bpf_map__fd(p.lean_skel->maps.overflow);
	// The key holds the ABI in its high half and the number in its low half: 0x100000258 becomes
	// {1, 600}.
	for (__u64 k : keys_of<__u64>(fd)) {
		lean_count_t v;
		if (bpf_map_lookup_elem(fd, &k, &v) == 0)
			out[{__u32(k >> 32), __u32(k)}] = to_row(v);
	}
	return out;
}

std::vector<lean_count_t> loaded_probe::slot_per_cpu(__u32 slot) const
{
	// The kernel writes one value for each possible CPU, online or not, so a smaller buffer would
	// be overrun.
	std::vector<lean_count_t> v(libbpf_num_possible_cpus());
	if (bpf_map_lookup_elem(bpf_map__fd(p.lean_skel->maps.counts), &slot, v.data()))
		v.clear();
	return v;
}

loaded_probe::proc_rows loaded_probe::procs() const
{
	proc_rows out([](const lean_proc_key_t &a, const lean_proc_key_t &b) {
		return std::make_pair(a.tgid, a.abi) < std::make_pair(b.tgid, b.abi);
	});
	int fd = bpf_map__fd(p.lean_skel->maps.procs);
	std::vector<lean_proc_t> v(libbpf_num_possible_cpus());
	for (const lean_proc_key_t &k : keys_of<lean_proc_key_t>(fd)) {
		if (bpf_map_lookup_elem(fd, &k, v.data()) == 0) {
			row &r = out[k];
			for (const auto &c : v) {
				r.count += c.c.count;
				r.errors += c.c.errors;
				r.total_ns += c.c.total_ns;
				r.timed += c.c.timed;
				// Only a CPU that counted calls gives a name; with several, the last one's stays.
				if (c.c.count)
					r.comm = comm_of(c.comm);
			}
		}
	}
	return out;
}

__u64 loaded_probe::not_counted() const
{
	if (p.default_skel)
		return p.default_skel->bss->not_counted;
	std::vector<__u64> v(libbpf_num_possible_cpus());
	__u32 zero = 0;
	// A failed lookup gives the largest value, so that it can't pass for zero lost exits.
	if (bpf_map_lookup_elem(bpf_map__fd(p.lean_skel->maps.not_counted), &zero, v.data()))
		return ~0ull;
	__u64 sum = 0;
	for (__u64 n : v)
		sum += n;
	return sum;
}

size_t loaded_probe::wide_keys() const
{
	const size_t limit = CALLMETER_MAX_ENTRIES + 10;
	if (p.default_skel)
		return keys_of<__u32>(bpf_map__fd(p.default_skel->maps.data), limit).size();
	return keys_of<__u64>(bpf_map__fd(p.lean_skel->maps.overflow), limit).size();
}

row loaded_probe::slot_sum(__u32 slot) const
{
	row r;
	for (const lean_count_t &v : slot_per_cpu(slot)) {
		r.count += v.count;
		r.errors += v.errors;
		r.total_ns += v.total_ns;
		r.timed += v.timed;
	}
	return r;
}

std::map<__u32, data_t> loaded_default::entries() const
{
	std::map<__u32, data_t> out;
	for (__u32 k : keys_of<__u32>(fd())) {
		data_t v;
		if (bpf_map_lookup_elem(fd(), &k, &v) == 0)
			out[k] = v;
	}
	return out;
}

bool loaded_default::load_counting_nothing()
{
	probe_opts_t o = {};
	// This is 2^32, one more than a 32-bit namespace inode number can hold, so no task matches.
	o.targetnamespace = 4294967296ull;
	return load(o);
}

probe_opts_t only(pid_t pid)
{
	probe_opts_t o = {};
	o.filter_pid = pid;
	return o;
}

abi_nr k64(long nr)
{
	return {CALLMETER_ABI_64, __u32(nr)};
}

abi_nr k32(long nr)
{
	return {CALLMETER_ABI_32, __u32(nr)};
}

testing::AssertionResult counted(const std::map<abi_nr, row> &r, abi_nr key, __u64 n)
{
	const char *abi = key.first == CALLMETER_ABI_32 ? "32-bit" : "64-bit";
	auto it = r.find(key);
	// A missing key fails even for n = 0, with a message apart from that of a wrong count.
	if (it == r.end())
		return testing::AssertionFailure() << abi << " number " << key.second
						   << " never counted, expected " << n;
	if (it->second.count != n)
		return testing::AssertionFailure() << abi << " number " << key.second << " counted "
						   << it->second.count << " times, expected " << n;
	return testing::AssertionSuccess();
}

void set_name(const char *name)
{
	prctl(PR_SET_NAME, name);
}

bool wait_blocked_in(pid_t pid, long nr, int timeout_ms)
{
	const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
	for (int waited = 0; waited < timeout_ms; waited += 5) {
		std::ifstream in(path);
		long cur = -100;
		// The file starts with the number only while the task is blocked. For "running" the
		// extraction fails and stores 0, which is read's number on x86-64, so its success is
		// tested first.
		if (in >> cur && cur == nr)
			return true;
		usleep(5000);
	}
	return false;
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
	// Each name and the base must be found, so names may not repeat; a kernel that hides addresses
	// shows them as 0.
	if (addr.size() != names.size() + 1 || !addr["__bpf_call_base"])
		return testing::AssertionFailure() << "helper addresses not in /proc/kallsyms";

	bpf_prog_info info = {};
	__u32 len = sizeof(info);
	if (bpf_obj_get_info_by_fd(fd, &info, &len))
		return testing::AssertionFailure() << "program info: " << strerror(errno);
	std::vector<bpf_insn> insns(info.xlated_prog_len / sizeof(bpf_insn));
	if (insns.empty())
		return testing::AssertionFailure() << "no instructions to read";
	// The first query only told the length. Other lengths it filled in would be taken as sizes of
	// buffers to write to, hence the clearing.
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
		// A nonzero src_reg marks calls to other BPF functions or to kernel functions, whose imm
		// is no helper offset.
		if (in.code != (BPF_JMP | BPF_CALL) || in.src_reg != 0)
			continue;
		helpers++;
		for (const std::string &n : names) {
			// The loaded code holds a helper as its distance from __bpf_call_base: with the base
			// at 0x1000 and the helper at 0x1450, imm is 0x450.
			if (in.imm == (__s32)(addr[n] - base)) {
				calls[n]++;
				if (in_order)
					in_order->push_back(n);
			}
		}
	}
	// Zero counts mean something only if some helper call was recognised.
	if (!helpers)
		return testing::AssertionFailure() << "no helper call found at all";
	return testing::AssertionSuccess();
}

bool other_sys_exit_program(int ours)
{
	bpf_prog_info mine = {};
	__u32 len = sizeof(mine);
	// With ours < 0, mine.id stays 0, an id no program has, so none is left out. A failed query of
	// our own program answers true.
	if (ours >= 0 && bpf_obj_get_info_by_fd(ours, &mine, &len))
		return true;
	for (__u32 id = 0; bpf_prog_get_next_id(id, &id) == 0;) {
		int fd = bpf_prog_get_fd_by_id(id);
		if (fd < 0)
			continue;
		bpf_prog_info info = {};
		len = sizeof(info);
		bool other = bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && info.id != mine.id &&
			     !strcmp(info.name, "sys_exit");
		close(fd);
		if (other)
			return true;
	}
	return false;
}
