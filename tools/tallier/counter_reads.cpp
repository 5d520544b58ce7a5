// Reading tallier's counter maps into report rows: the drain of a single
// window, which lists, reads and deletes, and the reads that leave the maps
// as they are, for interval reports. The probe keeps adding meanwhile, so a
// later reading minus an earlier one is exactly what came in between (see
// rows_since).
#include "counter_reads.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "cgroups.h"
#include "map_reads.h"

// A row of the default probe, which keeps a count and a process name.
static row_t data_row(__u32 abi, __u32 key, const struct data_t &v)
{
	row_t r = {};

	r.abi = abi;
	r.id = key;
	r.count = v.count;
	memcpy(r.comm, v.comm, sizeof(r.comm));
	return r;
}

// Lists at most cap keys present, reads each and hands it to found, then
// deletes each that was read. The probe keeps counting meanwhile: what it
// adds between a key's lookup and its deletion is lost, and keys created
// after the listing stay in the map.
template <typename F> static bool drain(int fd, __u32 cap, F found)
{
	__u32 keys[CALLMETER_MAX_ENTRIES];
	__u32 *prev = nullptr;
	__u32 listed = 0, rows = 0;
	struct data_t val;

	cap = std::min<__u32>(cap, CALLMETER_MAX_ENTRIES);

	/* A missing previous key makes the kernel start at the first key, so
	 * every key present is listed, whatever its value. */
	while (listed < cap) {
		if (bpf_map_get_next_key(fd, prev, &keys[listed])) {
			if (errno == ENOENT)
				break;
			fprintf(stderr, "failed to get next key: %s\n", strerror(errno));
			return false;
		}
		prev = &keys[listed];
		listed++;
	}

	/* A key that vanished since the listing (only another reader of the map
	 * can delete one) yields no row and needs no deletion. keys[] is
	 * compacted to the keys that have a row. */
	for (__u32 i = 0; i < listed; i++) {
		if (bpf_map_lookup_elem(fd, &keys[i], &val)) {
			if (errno == ENOENT)
				continue;
			fprintf(stderr, "failed to lookup element: %s\n", strerror(errno));
			return false;
		}
		found(keys[i], val);
		keys[rows] = keys[i];
		rows++;
	}

	for (__u32 i = 0; i < rows; i++) {
		if (bpf_map_delete_elem(fd, &keys[i])) {
			fprintf(stderr, "failed to delete element: %s\n", strerror(errno));
			return false;
		}
	}
	return true;
}

bool read_vals(int fd, struct data_ext_t *vals, __u32 *count)
{
	__u32 rows = 0;

	if (!vals || !count || !*count)
		return true;
	if (!drain(fd, *count, [&](__u32 key, const struct data_t &v) {
		    vals[rows].count = v.count;
		    memcpy(vals[rows].comm, v.comm, sizeof(vals[rows].comm));
		    vals[rows].key = key;
		    rows++;
	    }))
		return false;
	*count = rows;
	return true;
}

bool drain_data(int fd, __u32 abi, std::vector<row_t> &rows)
{
	return drain(fd, CALLMETER_MAX_ENTRIES, [&](__u32 key, const struct data_t &v) {
		rows.push_back(data_row(abi, key, v));
	});
}

static row_t row_of(__u32 abi, __u32 id, const struct lean_count_t &c)
{
	row_t r = {};

	r.abi = abi;
	r.id = id;
	r.count = c.count;
	r.errors = c.errors;
	r.total_ns = c.total_ns;
	r.timed = c.timed;
	return r;
}

template <typename K, typename V, typename F> static bool each_entry(int fd, F found)
{
	V val;

	return walk_hash<K>(fd, &val, [&](const K &key) { found(key, val); });
}

bool snapshot_data(int fd, __u32 abi, std::vector<row_t> &rows)
{
	return each_entry<__u32, struct data_t>(fd, [&](__u32 key, const struct data_t &v) {
		rows.push_back(data_row(abi, key, v));
	});
}

static struct lean_count_t sum_of(const std::vector<struct lean_count_t> &per_cpu)
{
	struct lean_count_t sum = {};

	for (const auto &c : per_cpu) {
		sum.count += c.count;
		sum.errors += c.errors;
		sum.total_ns += c.total_ns;
		sum.timed += c.timed;
	}
	return sum;
}

static bool snapshot_counts(int fd, std::vector<row_t> &rows)
{
	int cpus = possible_cpus();

	if (cpus <= 0)
		return false;
	std::vector<struct lean_count_t> per_cpu(cpus);
	for (__u32 slot = 0; slot < CALLMETER_ABIS * CALLMETER_NR_BOUND; slot++) {
		struct lean_count_t sum;

		if (bpf_map_lookup_elem(fd, &slot, per_cpu.data())) {
			fprintf(stderr, "failed to lookup element: %s\n", strerror(errno));
			return false;
		}
		sum = sum_of(per_cpu);
		if (sum.count)
			rows.push_back(row_of(slot / CALLMETER_NR_BOUND, slot % CALLMETER_NR_BOUND, sum));
	}
	return true;
}

// Calls found(key, row, exited) for every row of the per-CPU map of
// processes, its copies summed over the CPUs. The name is that of the copy
// where the process's end was marked, else of the CPU that made most of its
// calls.
template <typename F> static bool each_proc(int fd, F found)
{
	int cpus = possible_cpus();

	if (cpus <= 0)
		return false;
	std::vector<struct lean_proc_t> per_cpu(cpus);
	return walk_hash<struct lean_proc_key_t>(
		fd, per_cpu.data(), [&](const struct lean_proc_key_t &k) {
			struct lean_count_t sum = {};
			const struct lean_proc_t *named = &per_cpu[0];
			bool exited = false;

			for (const auto &v : per_cpu) {
				sum.count += v.c.count;
				sum.errors += v.c.errors;
				sum.total_ns += v.c.total_ns;
				sum.timed += v.c.timed;
				if (exited)
					continue;
				if (v.exited || v.c.count > named->c.count)
					named = &v;
				exited = v.exited != 0;
			}
			row_t r = row_of(k.abi, k.tgid, sum);
			r.birth = k.start;
			memcpy(r.comm, named->comm, sizeof(r.comm));
			found(k, r, exited);
		});
}

bool snapshot_lean(const struct lean_fds_t &fds, bool per_process, std::vector<row_t> &rows)
{
	if (per_process)
		return each_proc(fds.procs, [&](const struct lean_proc_key_t &, const row_t &r, bool) {
			rows.push_back(r);
		});

	// Numbers past the array's bound are outside both tables, so the
	// overflow rows never meet an array row of the same number.
	if (!snapshot_counts(fds.counts, rows))
		return false;
	return each_entry<__u64, struct lean_count_t>(
		fds.overflow, [&](__u64 key, const struct lean_count_t &c) {
			rows.push_back(row_of((__u32)(key >> 32), (__u32)key, c));
		});
}

bool sweep_procs(int fd, std::vector<row_t> &gone)
{
	std::vector<struct lean_proc_key_t> done;

	if (!each_proc(fd, [&](const struct lean_proc_key_t &k, const row_t &r, bool exited) {
		    if (!exited)
			    return;
		    gone.push_back(r);
		    done.push_back(k);
	    }))
		return false;
	// Deleted after the listing: a listing goes on from the key it was
	// given, and starts again from the first when that key is gone.
	for (const auto &k : done) {
		if (bpf_map_delete_elem(fd, &k) && errno != ENOENT) {
			fprintf(stderr, "failed to delete element: %s\n", strerror(errno));
			return false;
		}
	}
	return true;
}

// The path of a removed cgroup as the probe kept it, "" when it kept none.
static std::string removed_path(int removed_fd, __u64 id)
{
	struct lean_cgroup_path_t p;

	if (bpf_map_lookup_elem(removed_fd, &id, &p))
		return "";
	return std::string(p.path, strnlen(p.path, sizeof(p.path)));
}

// The path of a cgroup created since the start, taken out of created once it
// is remembered; "" when the probe kept none.
static std::string created_path(int created_fd, __u64 id)
{
	struct lean_cgroup_path_t p;
	std::string path;

	if (created_fd < 0 || bpf_map_lookup_elem(created_fd, &id, &p))
		return "";
	path.assign(p.path, strnlen(p.path, sizeof(p.path)));
	remember_cgroup_path(id, path);
	bpf_map_delete_elem(created_fd, &id);
	return path;
}

bool snapshot_cgroups(int cgroups_fd, int removed_fd, std::vector<row_t> &rows, int created_fd)
{
	int cpus = possible_cpus();

	if (cpus <= 0)
		return false;
	std::vector<struct lean_count_t> per_cpu(cpus);
	return walk_hash<__u64>(cgroups_fd, per_cpu.data(), [&](__u64 id) {
		row_t r = row_of(CALLMETER_ABI_64, 0, sum_of(per_cpu));

		r.cgroup = id;
		// What memory and the maps know; name_cgroup_rows looks for
		// the live path of the rest.
		r.cgroup_path = known_cgroup_path(id);
		if (r.cgroup_path.empty())
			r.cgroup_path = created_path(created_fd, id);
		if (r.cgroup_path.empty())
			r.cgroup_path = removed_path(removed_fd, id);
		rows.push_back(r);
	});
}

bool sweep_cgroups(int cgroups_fd, int removed_fd, std::vector<row_t> &gone)
{
	int cpus = possible_cpus();
	std::vector<__u64> done;

	if (cpus <= 0)
		return false;
	std::vector<struct lean_count_t> per_cpu(cpus);
	if (!each_entry<__u64, struct lean_cgroup_path_t>(
		    removed_fd, [&](__u64 id, const struct lean_cgroup_path_t &p) {
			    done.push_back(id);
			    // No task is left in a removed cgroup: its counts are final.
			    if (bpf_map_lookup_elem(cgroups_fd, &id, per_cpu.data()))
				    return;
			    row_t r = row_of(CALLMETER_ABI_64, 0, sum_of(per_cpu));
			    r.cgroup = id;
			    r.cgroup_path = known_cgroup_path(id);
			    if (r.cgroup_path.empty())
				    r.cgroup_path.assign(p.path, strnlen(p.path, sizeof(p.path)));
			    gone.push_back(r);
		    }))
		return false;
	for (__u64 id : done) {
		if ((bpf_map_delete_elem(cgroups_fd, &id) && errno != ENOENT) ||
		    (bpf_map_delete_elem(removed_fd, &id) && errno != ENOENT)) {
			fprintf(stderr, "failed to delete element: %s\n", strerror(errno));
			return false;
		}
		forget_cgroup_path(id);
	}
	return true;
}

bool lean_not_counted(int fd, __u64 *total)
{
	return per_cpu_sum(fd, total);
}
