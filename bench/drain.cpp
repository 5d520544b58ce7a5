// The drain figure: how long tallier's drain (list every key, read it, delete
// it: three system calls per key) takes for the number of keys a real
// collection window produces and for a full map, with the probe detached and
// attached (the tool drains while its probe still runs, so its own map calls
// pass through the probe too).
//   bench_drain --window-ms MS --reps R [--charts DIR]
// First the real probe counts machine-wide for the window and its keys are
// drained; then the map is filled from here with that many keys, or with all
// 8192, and drained, conditions interleaved.
#include <unistd.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "tallier.skel.h"
#include "tallier_core.h"

using namespace bench;

static struct data_ext_t vals[CALLMETER_MAX_ENTRIES];

struct skeleton {
	struct tallier_bpf *skel = nullptr;
	~skeleton() { tallier_bpf__destroy(skel); }
	bool attach()
	{
		skel->links.sys_exit = bpf_program__attach(skel->progs.sys_exit);
		return skel->links.sys_exit != nullptr;
	}
	// Returns the milliseconds the detach took.
	double detach()
	{
		auto t0 = clk::now();
		bpf_link__destroy(skel->links.sys_exit);
		skel->links.sys_exit = nullptr;
		return since_ms(t0);
	}
};

static void clear_map(int fd)
{
	for (__u32 k = 0; k < CALLMETER_MAX_ENTRIES; k++)
		bpf_map_delete_elem(fd, &k);
	__u32 k = 0xFFFFFFFF;
	bpf_map_delete_elem(fd, &k);
}

static bool fill(int fd, const std::vector<__u32> &keys)
{
	struct data_t v = {};
	v.count = 1;
	strcpy(v.comm, "bench");
	for (__u32 k : keys)
		if (bpf_map_update_elem(fd, &k, &v, BPF_ANY) && errno != E2BIG)
			return false;
	return true;
}

// Milliseconds for one drain; count receives the rows produced.
static double timed_drain(int fd, __u32 &count)
{
	count = CALLMETER_MAX_ENTRIES;
	auto t0 = clk::now();
	bool ok = read_vals(fd, vals, &count);
	double ms = since_ms(t0);
	return ok ? ms : NAN;
}

int main(int argc, char **argv)
{
	long window_ms = 10000;
	int reps = 5;
	for (int i = 1; i + 1 < argc; i += 2) {
		std::string k = argv[i];
		if (k == "--window-ms")
			window_ms = atol(argv[i + 1]);
		else if (k == "--reps")
			reps = atoi(argv[i + 1]);
		else if (k == "--charts")
			set_chart_dir(argv[i + 1]);
	}
	libbpf_set_strict_mode(LIBBPF_STRICT_ALL);
	libbpf_set_print([](enum libbpf_print_level level, const char *f, va_list a) {
		return level == LIBBPF_WARN ? vfprintf(stderr, f, a) : 0;
	});

	skeleton s;
	s.skel = tallier_bpf__open();
	if (!s.skel || tallier_bpf__load(s.skel)) {
		fprintf(stderr, "cannot load tallier's probe\n");
		return 1;
	}
	int fd = bpf_map__fd(s.skel->maps.data);

	// A real window, machine-wide as tallier runs by default.
	if (!s.attach()) {
		fprintf(stderr, "cannot attach tallier's probe\n");
		return 1;
	}
	usleep(window_ms * 1000);
	__u32 real_count;
	double real_ms = timed_drain(fd, real_count);
	s.detach();
	std::vector<__u32> real_keys, all_keys;
	for (__u32 i = 0; i < real_count; i++)
		real_keys.push_back(vals[i].key);
	for (__u32 k = 0; k < CALLMETER_MAX_ENTRIES; k++)
		all_keys.push_back(k);
	check(!std::isnan(real_ms) && real_count > 0, "the real window's drain failed or found no key");
	clear_map(fd);

	std::string kr = std::to_string(real_keys.size());
	std::vector<row> rows = {
		{kr + " keys (a " + std::to_string(window_ms / 1000.0).substr(0, 4) +
			 " s machine-wide window), probe detached (baseline)", {}, ""},
		{"8192 keys (full map), probe detached", {}, ""},
		{kr + " keys, probe attached (as tallier drains)", {}, ""},
		{"8192 keys, probe attached", {}, ""},
	};
	row detach_row = {"detach of tallier's tracepoint link (`bpf_link__destroy`)", {}, ""};
	for (int r = 0; r < reps; r++)
		for (size_t c = 0; c < rows.size(); c++) {
			const auto &keys = (c % 2 == 0) ? real_keys : all_keys;
			bool attached = c >= 2;
			double ms = NAN;
			__u32 count = 0;
			if (!fill(fd, keys)) {
				check(false, "cannot fill the map");
			} else if (attached && !s.attach()) {
				check(false, "cannot attach tallier's probe");
			} else {
				ms = timed_drain(fd, count);
				if (attached)
					detach_row.vals.push_back(s.detach());
				// Detached, nothing else writes the map: every key must come
				// back. Attached, the probe adds the keys of the machine's
				// calls meanwhile (a full map has no room for them).
				if (attached)
					check(count >= keys.size(), rows[c].name + ": drained " +
									    std::to_string(count) + " keys");
				else
					check(count == keys.size(), rows[c].name + ": drained " +
									    std::to_string(count) + " keys of " +
									    std::to_string(keys.size()));
				rows[c].note = std::to_string(count) + " keys drained, " +
					       std::to_string(ms * 1000 / (count ? count : 1)).substr(0, 4) +
					       " µs per key";
			}
			clear_map(fd);
			rows[c].vals.push_back(ms);
		}
	print_table("Drain of tallier's counter map, " + std::to_string(reps) + " repetitions", "ms", rows,
		    0, 3,
		    "The real window's own drain (probe still attached) took " + std::to_string(real_ms).substr(0, 6) +
			    " ms for " + kr + " keys. Notes are from the last repetition.",
		    {"drain", true});
	print_table("Detach of tallier's probe (part of its exit), " + std::to_string(reps) + " repetitions",
		    "ms", {detach_row}, -1, 3,
		    "Closing the tracepoint's link waits for the kernel to retire the program; tallier "
		    "does this at exit, after its drain.",
		    "detach");
	return finish();
}
