// The privilege drop on the real kernel: afterwards no capability is left,
// the process runs as nobody, and what the tools opened before (BPF maps by
// descriptor, a mapped ring buffer a program writes into) still works.
#include "http_client.h"
#include "metrics_server.h"
#include "privileges.h"
#include "testutil.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <linux/bpf.h>
#include <linux/capability.h>
#include <map>
#include <sstream>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The lines of /proc/self/status that tell the process's powers, by name.
std::map<std::string, std::string> status_fields()
{
	std::map<std::string, std::string> fields;
	std::ifstream in("/proc/self/status");
	std::string line;
	while (std::getline(in, line)) {
		size_t colon = line.find(':');
		if (colon == std::string::npos)
			continue;
		std::string value = line.substr(colon + 1);
		size_t start = value.find_first_not_of(" \t");
		fields[line.substr(0, colon)] = start == std::string::npos ? "" : value.substr(start);
	}
	return fields;
}

// Threads of this process whose CapEff is not zero, and how many threads.
std::string threads_with_capabilities()
{
	int threads = 0, with = 0;
	DIR *d = opendir("/proc/self/task");
	while (struct dirent *e = d ? readdir(d) : nullptr) {
		if (e->d_name[0] == '.')
			continue;
		threads++;
		std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
		std::string line;
		while (std::getline(in, line))
			if (line.compare(0, 7, "CapEff:") == 0 && line.find_first_not_of("0\t ", 7) != std::string::npos)
				with++;
	}
	if (d)
		closedir(d);
	return std::to_string(with) + " of " + std::to_string(threads);
}

// A socket filter that puts the 8-byte value 42 into the ring buffer for
// each datagram and keeps the datagram.
int load_ringbuf_writer(int ringbuf_fd)
{
	struct bpf_insn insns[] = {
		{0x7a, 10, 0, -8, 42},                    // *(u64 *)(r10 - 8) = 42
		{0x18, 1, BPF_PSEUDO_MAP_FD, 0, ringbuf_fd}, // r1 = ring buffer
		{0, 0, 0, 0, 0},
		{0xbf, 2, 10, 0, 0},                      // r2 = r10
		{0x07, 2, 0, 0, -8},                      // r2 += -8
		{0xb7, 3, 0, 0, 8},                       // r3 = 8
		{0xb7, 4, 0, 0, 0},                       // r4 = 0
		{0x85, 0, 0, 0, BPF_FUNC_ringbuf_output}, // bpf_ringbuf_output()
		{0xb7, 0, 0, 0, 0xffff},                  // keep the datagram
		{0x95, 0, 0, 0, 0},                       // exit
	};
	return bpf_prog_load(BPF_PROG_TYPE_SOCKET_FILTER, "ringbuf_writer", "GPL", insns,
			     sizeof(insns) / sizeof(insns[0]), nullptr);
}

int on_record(void *ctx, void *data, size_t size)
{
	uint64_t v = 0;
	memcpy(&v, data, std::min(size, sizeof(v)));
	*(uint64_t *)ctx += v;
	return 0;
}

// Keeps only the capabilities in mask (the low 32 bits suffice here).
bool keep_only(uint32_t mask)
{
	struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
	struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
	data[0].effective = data[0].permitted = mask;
	return syscall(SYS_capset, &header, data) == 0;
}

// Everything the child found, as name=value lines. A child given
// started_with keeps only those capabilities before it drops them all.
std::string run_dropped_child(bool switch_user, uint32_t started_with = 0)
{
	int out[2];
	if (pipe(out) != 0)
		return "pipe failed";
	pid_t pid = fork();
	if (pid == 0) {
		close(out[0]);
		std::ostringstream report;
		int array = bpf_map_create(BPF_MAP_TYPE_ARRAY, "drop_array", 4, 8, 4, nullptr);
		int hash = bpf_map_create(BPF_MAP_TYPE_HASH, "drop_hash", 4, 8, 16, nullptr);
		int ringbuf = bpf_map_create(BPF_MAP_TYPE_RINGBUF, "drop_ring", 0, 0, 4096, nullptr);
		int prog = load_ringbuf_writer(ringbuf);
		int pair[2] = {-1, -1};
		socketpair(AF_UNIX, SOCK_DGRAM, 0, pair);
		uint32_t key = 1;
		uint64_t value = 1234, found = 0, consumed = 0;
		bpf_map_update_elem(array, &key, &value, BPF_ANY);
		key = 7;
		bpf_map_update_elem(hash, &key, &value, BPF_ANY);
		setsockopt(pair[1], SOL_SOCKET, SO_ATTACH_BPF, &prog, sizeof(prog));
		struct ring_buffer *rb = ring_buffer__new(ringbuf, on_record, &consumed, nullptr);
		report << "setup=" << (array >= 0 && hash >= 0 && prog >= 0 && rb ? "ok" : strerror(errno)) << "\n";

		// The tools' order: listen as root, drop, then serve from a thread.
		metrics_server server;
		std::string listen_error;
		bool listening = server.listen({"127.0.0.1", 0}, [] {
			return std::vector<metrics::family>{{"after_drop_total", "x", metrics::metric_type::counter, {{{}, 1}}, {}}};
		}, &listen_error);
		report << "listen=" << (listening ? "ok" : listen_error) << "\n";
		if (started_with && !keep_only(started_with))
			report << "keep_only=" << strerror(errno) << "\n";
		std::string error;
		report << "drop=" << (drop_privileges(find_unprivileged_user(), switch_user, &error) ? "ok" : error) << "\n";
		std::string start_error;
		report << "start=" << (server.start(&start_error) ? "ok" : start_error) << "\n";
		http_client::response scrape = http_client::get(server.port(), "/metrics");
		report << "scrape=" << scrape.status << " "
		       << (scrape.body.find("after_drop_total 1\n") != std::string::npos) << "\n";
		report << "threads_with_caps=" << threads_with_capabilities() << "\n";
		for (const char *field : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb", "NoNewPrivs",
					  "Uid", "Gid", "Groups"})
			report << field << "=" << status_fields()[field] << "\n";
		key = 1;
		report << "array_lookup=" << (bpf_map_lookup_elem(array, &key, &found) == 0 ? std::to_string(found) : strerror(errno)) << "\n";
		uint32_t next = 0;
		report << "hash_next_key=" << (bpf_map_get_next_key(hash, nullptr, &next) == 0 ? std::to_string(next) : strerror(errno)) << "\n";
		found = 0;
		report << "hash_lookup=" << (bpf_map_lookup_elem(hash, &next, &found) == 0 ? std::to_string(found) : strerror(errno)) << "\n";
		for (int i = 0; i < 3; i++)
			send(pair[0], "x", 1, 0);
		int polled = 0;
		for (int i = 0; i < 50 && consumed < 3 * 42; i++)
			polled += std::max(0, ring_buffer__poll(rb, 20));
		report << "ringbuf_records=" << polled << " sum=" << consumed << "\n";
		// What root could do is refused now.
		int again = bpf_map_create(BPF_MAP_TYPE_ARRAY, "drop_new", 4, 8, 1, nullptr);
		report << "new_map=" << (again >= 0 ? "created" : strerror(errno)) << "\n";
		report << "setuid0=" << (setuid(0) == 0 ? "done" : strerror(errno)) << "\n";
		ring_buffer__free(rb);
		server.stop();
		std::string text = report.str();
		(void)!write(out[1], text.data(), text.size());
		_exit(0);
	}
	close(out[1]);
	std::string text;
	char buf[1024];
	ssize_t n;
	while ((n = read(out[0], buf, sizeof(buf))) > 0)
		text.append(buf, (size_t)n);
	close(out[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	return text;
}

} // namespace

TEST(Privileges, DropLeavesNoCapabilityAndOpenMapsStillWork)
{
	REQUIRE_KERNEL();
	unprivileged_user nobody = find_unprivileged_user();
	std::string ids = std::to_string(nobody.uid);
	std::string gids = std::to_string(nobody.gid);
	const std::string zero = "0000000000000000";
	// What the test itself was started with.
	std::string full = status_fields()["CapBnd"];
	std::string nobody_uid = ids + "\t" + ids + "\t" + ids + "\t" + ids;
	std::string nobody_gid = gids + "\t" + gids + "\t" + gids + "\t" + gids;
	uint32_t without_setpcap = (1u << CAP_SETUID) | (1u << CAP_SETGID) | (1u << CAP_SYS_ADMIN);
	struct {
		const char *name;
		bool switch_user;
		uint32_t started_with;
		std::string uid, gid, bounding, setuid0;
	} cases[] = {
		{"root to nobody", true, 0, nobody_uid, nobody_gid, zero, "Operation not permitted"},
		// Staying root (for a text file in a directory only root may write):
		// still without any capability.
		{"staying uid 0", false, 0, "0\t0\t0\t0", "0\t0\t0\t0", zero, "done"},
		// Without CAP_SETPCAP the bounding set stays, and no_new_privs
		// stands in for it.
		{"started without CAP_SETPCAP", true, without_setpcap, nobody_uid, nobody_gid, full,
		 "Operation not permitted"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string expected = "setup=ok\nlisten=ok\ndrop=ok\nstart=ok\nscrape=200 1\n"
				       "threads_with_caps=0 of 2\n"
				       "CapInh=" + zero + "\nCapPrm=" + zero + "\nCapEff=" + zero +
				       "\nCapBnd=" + c.bounding + "\nCapAmb=" + zero + "\nNoNewPrivs=1\n"
				       "Uid=" + c.uid + "\nGid=" + c.gid + "\nGroups=\n"
				       "array_lookup=1234\nhash_next_key=7\nhash_lookup=1234\n"
				       "ringbuf_records=3 sum=126\nnew_map=Operation not permitted\n"
				       "setuid0=" + c.setuid0 + "\n";
		EXPECT_EQ(run_dropped_child(c.switch_user, c.started_with), expected);
	}
}

TEST(Privileges, FindsNobodyInThePasswdFile)
{
	struct {
		const char *name;
		const char *content; // nullptr: no file
		uid_t uid;
		gid_t gid;
	} cases[] = {
		{"debian", "root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n", 65534, 65534},
		{"other ids", "root:x:0:0::/:/bin/sh\nnobodyelse:x:5:5::/:/bin/sh\nnobody:x:99:98::/:/sbin/nologin\n", 99, 98},
		{"empty password field", "nobody::4000:4001::/:/bin/false\n", 4000, 4001},
		{"no nobody", "root:x:0:0::/:/bin/sh\n", 65534, 65534},
		{"nobody as root is refused", "nobody:x:0:0::/:/bin/sh\n", 65534, 65534},
		{"malformed", "nobody:x:abc\n", 65534, 65534},
		{"no file", nullptr, 65534, 65534},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		testutil::temp_dir dir;
		std::string path = c.content ? dir.file("passwd", c.content) : dir.path + "/missing";
		unprivileged_user user = find_unprivileged_user(path.c_str());
		EXPECT_EQ(user.uid, c.uid);
		EXPECT_EQ(user.gid, c.gid);
	}
}
