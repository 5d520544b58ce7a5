// The exporters' container image as a node runs it: built by
// scripts/build-image with podman, imported into a containerd of the test's
// own and run by ctr with exactly the capabilities, namespaces, mounts and
// limits the DaemonSet manifest names (read from the manifest), then scraped
// by a real Prometheus. tallier in the container counts a workload on the
// host under the host's cgroup path, also when the container has a cgroup
// namespace of its own; without one of its capabilities it ends with the
// one-line hint; nothing is left behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bpf_objects.h"
#include "cgroups.h"
#include "containerd_harness.h"
#include "prometheus_harness.h"
#include "support/cgroups.h"
#include "syscall_child.h"
#include "testutil.h"

namespace {

using nlohmann::json;
using prometheus_harness::series;

const std::string SOURCE = SOURCE_DIR;

const std::set<std::string> TOOL_OBJECTS = {
	"sys_exit", "sys_enter", "counts", "overflow", "procs", "not_counted", "starts",
	"durations", "cgroups", "removed_cgroups", "sched_process_e", "cgroup_rmdir",
	"tallier_.rodata", "tallier_.bss", "netif_receive_s", "unreadable", "pktwatch.rodata"};

// Every document of a YAML file, through Debian's python3-yaml.
bool load_yaml(const std::string &path, json *docs, std::string *why)
{
	testutil::run_result r = testutil::run(
		{"/usr/bin/python3", "-c",
		 "import sys, yaml, json; print(json.dumps(list(yaml.safe_load_all(open(sys.argv[1])))))",
		 path});
	if (r.status != 0) {
		*why = path + " does not parse as YAML: " + r.err;
		return false;
	}
	*docs = json::parse(r.out);
	return true;
}

// "cgroup:[INODE]": the cgroup namespace of pid.
std::string ns_link(pid_t pid)
{
	char buf[64];
	ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/cgroup").c_str(), buf, sizeof(buf));
	return n > 0 ? std::string(buf, (size_t)n) : "";
}

// What the DaemonSet gives its one container, as ctr takes it.
struct pod_run {
	std::string image;
	std::vector<std::string> command;
	std::vector<std::string> caps;	     // CAP_... added after dropping all
	std::vector<std::string> ctr_args;   // everything but the capabilities
	bool host_network = false;
};

// "64Mi" in bytes; "500m" in thousandths of a CPU.
long long quantity_bytes(const std::string &q)
{
	static const std::pair<const char *, long long> units[] = {
		{"Ki", 1LL << 10}, {"Mi", 1LL << 20}, {"Gi", 1LL << 30}};
	for (const auto &u : units)
		if (q.size() > 2 && q.compare(q.size() - 2, 2, u.first) == 0)
			return std::stoll(q.substr(0, q.size() - 2)) * u.second;
	return std::stoll(q);
}

long long quantity_millicpu(const std::string &q)
{
	return q.back() == 'm' ? std::stoll(q.substr(0, q.size() - 1)) : std::stoll(q) * 1000;
}

bool read_daemonset(const std::string &file, pod_run *out, std::string *why)
{
	json docs;
	if (!load_yaml(SOURCE + "/deploy/kubernetes/" + file, &docs, why))
		return false;
	for (const json &doc : docs) {
		if (doc.value("kind", "") != "DaemonSet")
			continue;
		const json &spec = doc["spec"]["template"]["spec"];
		if (spec["containers"].size() != 1) {
			*why = file + ": expected one container";
			return false;
		}
		const json &c = spec["containers"][0];
		const json &sc = c["securityContext"];
		out->image = c["image"];
		for (const json &w : c["command"])
			out->command.push_back(w);
		for (const json &w : c["args"])
			out->command.push_back(w);
		if (sc.value("privileged", false) || sc.value("allowPrivilegeEscalation", true) ||
		    sc["capabilities"]["drop"] != json::array({"ALL"})) {
			*why = file + ": the container must drop every capability and may not gain any";
			return false;
		}
		for (const json &cap : sc["capabilities"]["add"])
			out->caps.push_back("CAP_" + cap.get<std::string>());
		if (sc.value("readOnlyRootFilesystem", false))
			out->ctr_args.push_back("--read-only");
		if (sc.contains("seccompProfile") && sc["seccompProfile"]["type"] == "RuntimeDefault")
			out->ctr_args.push_back("--seccomp");
		if (spec.value("hostPID", false))
			out->ctr_args.push_back("--with-ns=pid:/proc/" + std::to_string(getpid()) + "/ns/pid");
		out->host_network = spec.value("hostNetwork", false);
		if (out->host_network)
			out->ctr_args.push_back("--net-host");
		std::map<std::string, std::string> host_paths;
		for (const json &v : spec["volumes"])
			host_paths[v["name"]] = v["hostPath"]["path"];
		for (const json &m : c["volumeMounts"]) {
			std::string host = host_paths[m["name"]];
			if (host.empty()) {
				*why = file + ": mount " + m["name"].get<std::string>() + " has no host path";
				return false;
			}
			// The runtime makes a missing DirectoryOrCreate directory.
			testutil::run({"/bin/mkdir", "-p", host});
			out->ctr_args.push_back("--mount=type=bind,src=" + host + ",dst=" +
						m["mountPath"].get<std::string>() + ",options=rbind:" +
						(m.value("readOnly", false) ? "ro" : "rw"));
		}
		const json &limits = c["resources"]["limits"];
		out->ctr_args.push_back("--memory-limit=" +
					std::to_string(quantity_bytes(limits["memory"])));
		out->ctr_args.push_back("--cpu-period=100000");
		out->ctr_args.push_back("--cpu-quota=" +
					std::to_string(quantity_millicpu(limits["cpu"]) * 100));
		return true;
	}
	*why = file + " holds no DaemonSet";
	return false;
}

// The capabilities a container may be given here, by number.
const std::map<std::string, int> CAP_NUMBERS = {
	{"CAP_CHOWN", 0}, {"CAP_DAC_OVERRIDE", 1}, {"CAP_DAC_READ_SEARCH", 2}, {"CAP_FOWNER", 3},
	{"CAP_FSETID", 4}, {"CAP_KILL", 5}, {"CAP_SETGID", 6}, {"CAP_SETUID", 7},
	{"CAP_SETPCAP", 8}, {"CAP_NET_BIND_SERVICE", 10}, {"CAP_NET_ADMIN", 12},
	{"CAP_NET_RAW", 13}, {"CAP_SYS_CHROOT", 18}, {"CAP_SYS_PTRACE", 19},
	{"CAP_SYS_ADMIN", 21}, {"CAP_SYS_RESOURCE", 24}, {"CAP_MKNOD", 27},
	{"CAP_AUDIT_WRITE", 29}, {"CAP_SETFCAP", 31}, {"CAP_PERFMON", 38}, {"CAP_BPF", 39}};

// The set as /proc/PID/status prints it ("00000000000000c4").
std::string cap_mask(const std::vector<std::string> &caps)
{
	unsigned long long mask = 0;
	for (const std::string &cap : caps) {
		auto it = CAP_NUMBERS.find(cap);
		mask |= it == CAP_NUMBERS.end() ? 1ULL << 63 : 1ULL << it->second;
	}
	char text[17];
	snprintf(text, sizeof(text), "%016llx", mask);
	return text;
}

// ctr 1.6 takes no "ALL": what it gives every container unless dropped
// (containerd's default set) is dropped one by one.
const char *const CTR_DEFAULT_CAPS[] = {
	"CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_FSETID", "CAP_FOWNER", "CAP_MKNOD",
	"CAP_NET_RAW", "CAP_SETGID", "CAP_SETUID", "CAP_SETFCAP", "CAP_SETPCAP",
	"CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT", "CAP_KILL", "CAP_AUDIT_WRITE"};

std::vector<std::string> with_caps(const pod_run &p, const std::vector<std::string> &caps)
{
	std::vector<std::string> args;
	for (const char *cap : CTR_DEFAULT_CAPS)
		if (std::find(caps.begin(), caps.end(), cap) == caps.end())
			args.push_back(std::string("--cap-drop=") + cap);
	for (const std::string &cap : caps)
		args.push_back("--cap-add=" + cap);
	args.insert(args.end(), p.ctr_args.begin(), p.ctr_args.end());
	return args;
}

// What the test shares between its cases: the image, built once.
struct image_build {
	std::unique_ptr<testutil::temp_dir> dir;
	std::string name, archive, why;
};

image_build &built_image()
{
	static image_build b;
	if (b.dir)
		return b;
	b.dir = std::make_unique<testutil::temp_dir>();
	b.archive = b.dir->path + "/callmeter.tar";
	// podman's own store of the machine, which a build with a root of its
	// own must not leave behind.
	const bool had_store = access("/var/lib/containers", F_OK) == 0;
	testutil::run_result r = testutil::run({SOURCE + "/scripts/build-image", "--root",
						b.dir->path + "/podman", "--archive", b.archive,
						std::string(TOOLS_DIR)},
					       {{}, 300000});
	if (r.status != 0)
		b.why = "scripts/build-image: " + r.err;
	b.name = r.out.substr(0, r.out.find('\n'));
	// The archive is all the test needs; podman's storage goes at once.
	testutil::run({"/bin/rm", "-rf", b.dir->path + "/podman"});
	if (!had_store && access("/var/lib/containers", F_OK) == 0)
		b.why += "scripts/build-image left /var/lib/containers behind";
	return b;
}

std::string prerequisites()
{
	std::string why = containerd_harness::missing_reason();
	if (why.empty())
		why = testutil::program_missing_reason("/usr/bin/podman");
	if (why.empty() && testutil::run({"/usr/bin/python3", "-c", "import yaml"}).status != 0)
		why = "python3-yaml is not installed";
	return why;
}

TEST(container_image, manifests_parse_and_name_the_built_image)
{
	SKIP_OR_FAIL_UNLESS(prerequisites());
	image_build &b = built_image();
	ASSERT_EQ(b.why, "");
	std::string version = testutil::run({testutil::tool_path("tallier"), "--version"}).out;
	version = version.substr(version.find(' ') + 1);
	version = version.substr(0, version.find('\n'));
	EXPECT_EQ(b.name, "localhost/callmeter:" + version);
	for (const char *file : {"tallier-exporter.yaml", "pktwatcher-exporter.yaml"}) {
		SCOPED_TRACE(file);
		pod_run p;
		std::string why;
		ASSERT_TRUE(read_daemonset(file, &p, &why)) << why;
		EXPECT_EQ(p.image, b.name);
		EXPECT_FALSE(p.caps.empty());
	}
	for (const char *file : {"namespace.yaml", "prometheus.yml"}) {
		json docs;
		std::string why;
		EXPECT_TRUE(load_yaml(SOURCE + "/deploy/kubernetes/" + file, &docs, &why)) << why;
	}
}

const long CALLS = 2000;

// The cgroups tallier's series name, for a failure's message.
std::string cgroup_series(prometheus_harness::server &p)
{
	std::vector<series> result;
	std::string why, out;
	p.query("tallier_syscalls_total", &result, &why);
	for (const series &s : result)
		out += s.labels.at("cgroup") + " " + s.value + "\n";
	return out + why;
}

// tallier from the image, as the manifest runs it, counts a workload of the
// host in the host's cgroup, which Prometheus reads through the pod's
// network; with a cgroup namespace of its own too.
TEST(container_image, tallier_pod_counts_a_host_workload_by_its_host_cgroup)
{
	REQUIRE_KERNEL();
	SKIP_OR_FAIL_UNLESS(prerequisites());
	image_build &b = built_image();
	ASSERT_EQ(b.why, "");
	pod_run p;
	std::string why;
	ASSERT_TRUE(read_daemonset("tallier-exporter.yaml", &p, &why)) << why;
	const cgroup2_mount_t m = find_cgroup2_mount();
	ASSERT_NE(m.mount, "");
	const bpf_objects::mark before = bpf_objects::now();
	{
		containerd_harness::daemon d;
		ASSERT_TRUE(d.start(&why)) << why;
		ASSERT_TRUE(d.import(b.archive, &why)) << why;
		const std::string tag = std::to_string(getpid());
		struct {
			const char *name;
			std::vector<std::string> extra;
		} cases[] = {
			{"the host's cgroup namespace", {}},
			// A new cgroup namespace, rooted at the container's cgroup.
			{"a cgroup namespace of its own", {"--with-ns=cgroup:"}},
		};
		int n = 0;
		for (const auto &c : cases) {
			SCOPED_TRACE(c.name);
			const std::string id = "tallier-" + tag + "-" + std::to_string(n++);
			containerd_harness::container_opts o;
			o.image = b.name;
			o.command = p.command;
			o.cgroup = "/h33pods-" + tag + "/pod-" + id + "/" + id;
			o.ctr_args = with_caps(p, p.caps);
			o.ctr_args.insert(o.ctr_args.end(), c.extra.begin(), c.extra.end());
			o.log_file = d.state_dir() + "/../" + id + ".log";
			pid_t task = -1;
			ASSERT_TRUE(d.run(id, o, &task, &why)) << why << d.log();
			EXPECT_EQ(ns_link(task) != ns_link(getpid()), !c.extra.empty());
			// Exactly the manifest's capabilities: the tool has given up
			// its own, and the bounding set shows what it was given.
			std::string status = testutil::read_file("/proc/" + std::to_string(task) + "/status");
			EXPECT_NE(status.find("CapBnd:\t" + cap_mask(p.caps) + "\n"), std::string::npos)
				<< status;
			containerd_harness::pod_link link;
			ASSERT_TRUE(link.make(task, &why)) << why;

			support::scratch_cgroup work;
			ASSERT_TRUE(work.make(m.mount, m.mount, "h33work-" + id, &why)) << why;
			syscall_child child;
			ASSERT_TRUE(child.start([&work] { work.add(getpid(), nullptr); }, [] {
				for (long i = 0; i < CALLS; i++)
					syscall(SYS_getppid);
				return 0;
			}));

			prometheus_harness::server prometheus;
			ASSERT_TRUE(prometheus.start(link.pod_address + ":9435", &why)) << why;
			std::vector<series> result;
			ASSERT_TRUE(prometheus.wait_for("up{job=\"test\"}", [](const std::vector<series> &r) {
				return r.size() == 1 && r[0].value == "1";
			}, 30000, &result)) << testutil::read_file(o.log_file) << prometheus.log();
			child.go();
			ASSERT_EQ(child.wait(), 0);
			const std::string query =
				"tallier_syscalls_total{cgroup=\"/h33work-" + id + "\"}";
			EXPECT_TRUE(prometheus.wait_for(query, [](const std::vector<series> &r) {
				return r.size() == 1 && std::stol(r[0].value) >= CALLS;
			}, 30000, &result)) << testutil::read_file(o.log_file) << cgroup_series(prometheus);
			if (result.size() == 1)
				EXPECT_LT(std::stol(result[0].value), CALLS + 200);
			// The container's own cgroup by its host path, never one
			// relative to a namespace.
			EXPECT_TRUE(prometheus.wait_for("tallier_syscalls_total{cgroup=~\".*/\\\\.\\\\..*\"}",
							[](const std::vector<series> &r) { return r.empty(); },
							1000, &result));
			EXPECT_EQ(testutil::read_file(o.log_file).find("relative to this cgroup namespace"),
				  std::string::npos);
			ASSERT_TRUE(d.remove(id, &why)) << why;
		}

		// One capability fewer than the manifest names: the one-line hint.
		for (const std::string &missing : {"CAP_BPF", "CAP_PERFMON"}) {
			SCOPED_TRACE(missing);
			std::vector<std::string> fewer;
			for (const std::string &cap : p.caps)
				if (cap != missing)
					fewer.push_back(cap);
			const std::string id = "tallier-" + tag + "-without-" + missing;
			containerd_harness::container_opts o;
			o.image = b.name;
			o.command = p.command;
			o.ctr_args = with_caps(p, fewer);
			o.log_file = d.state_dir() + "/../" + id + ".log";
			pid_t task = -1;
			ASSERT_TRUE(d.run(id, o, &task, &why)) << why;
			// The runtime copies the output into the file as it comes.
			const std::string hint = "needs root, or CAP_BPF and CAP_PERFMON\n";
			std::string log;
			for (int i = 0; i < 300 && log.find(hint) == std::string::npos; i++) {
				std::this_thread::sleep_for(std::chrono::milliseconds(100));
				log = testutil::read_file(o.log_file);
			}
			EXPECT_NE(log.find(hint), std::string::npos) << log;
			EXPECT_EQ(log.find("Serving metrics"), std::string::npos) << log;
			ASSERT_TRUE(d.remove(id, &why)) << why;
		}

		// Without the host's hierarchy, in a namespace of its own, the
		// paths cannot be the host's: tallier says so and goes on.
		{
			const std::string id = "tallier-" + tag + "-own-hierarchy";
			containerd_harness::container_opts o;
			o.image = b.name;
			o.command = p.command;
			o.cgroup = "/h33pods-" + tag + "/pod-" + id + "/" + id;
			for (const std::string &arg : with_caps(p, p.caps))
				if (arg.find(",dst=/sys/fs/cgroup,") == std::string::npos)
					o.ctr_args.push_back(arg);
			o.ctr_args.push_back("--with-ns=cgroup:");
			o.log_file = d.state_dir() + "/../" + id + ".log";
			pid_t task = -1;
			ASSERT_TRUE(d.run(id, o, &task, &why)) << why;
			std::string log;
			for (int i = 0; i < 300 && log.find("Serving metrics") == std::string::npos; i++) {
				std::this_thread::sleep_for(std::chrono::milliseconds(100));
				log = testutil::read_file(o.log_file);
			}
			// runc mounts the namespace's part of the hierarchy, or
			// on a hybrid host none of it.
			const bool relative = log.find("cgroup paths are relative to this cgroup namespace: "
						       "mount the host's cgroup2 hierarchy (its "
						       "/sys/fs/cgroup) to see the host's\n") != std::string::npos;
			const bool unmounted = log.find("cgroup paths cannot be read: no cgroup2 hierarchy "
							"is mounted (mount the host's /sys/fs/cgroup)\n") !=
					       std::string::npos;
			EXPECT_TRUE(relative || unmounted) << log;
			EXPECT_NE(log.find("Serving metrics"), std::string::npos) << log;
			ASSERT_TRUE(d.remove(id, &why)) << why;
		}
	}
	EXPECT_EQ(bpf_objects::left_behind(before, TOOL_OBJECTS), std::vector<std::string>{});
}

// pktwatcher from the image on the host's network, as its manifest runs it,
// counts datagrams the host sends on the loopback device. The port is the
// only change: the manifest's is replaced by a free one, since the host's
// network is shared with whatever else runs here.
TEST(container_image, pktwatcher_pod_counts_the_hosts_packets)
{
	REQUIRE_KERNEL();
	SKIP_OR_FAIL_UNLESS(prerequisites());
	image_build &b = built_image();
	ASSERT_EQ(b.why, "");
	pod_run p;
	std::string why;
	ASSERT_TRUE(read_daemonset("pktwatcher-exporter.yaml", &p, &why)) << why;
	ASSERT_TRUE(p.host_network);
	const int port = prometheus_harness::free_port();
	for (std::string &w : p.command)
		if (w.rfind(":94", 0) == 0)
			w = ":" + std::to_string(port);
	const bpf_objects::mark before = bpf_objects::now();
	{
		containerd_harness::daemon d;
		ASSERT_TRUE(d.start(&why)) << why;
		ASSERT_TRUE(d.import(b.archive, &why)) << why;
		const std::string id = "pktwatcher-" + std::to_string(getpid());
		containerd_harness::container_opts o;
		o.image = b.name;
		o.command = p.command;
		o.ctr_args = with_caps(p, p.caps);
		o.log_file = d.state_dir() + "/../" + id + ".log";
		pid_t task = -1;
		ASSERT_TRUE(d.run(id, o, &task, &why)) << why << d.log();
		std::string status = testutil::read_file("/proc/" + std::to_string(task) + "/status");
		EXPECT_NE(status.find("CapBnd:\t" + cap_mask(p.caps) + "\n"), std::string::npos) << status;

		prometheus_harness::server prometheus;
		ASSERT_TRUE(prometheus.start("127.0.0.1:" + std::to_string(port), &why)) << why;
		std::vector<series> result;
		ASSERT_TRUE(prometheus.wait_for("up{job=\"test\"}", [](const std::vector<series> &r) {
			return r.size() == 1 && r[0].value == "1";
		}, 30000, &result)) << testutil::read_file(o.log_file) << prometheus.log();
		const std::string query =
			"pktwatcher_packets_total{interface=\"lo\",direction=\"in\",family=\"ipv4\",protocol=\"udp\"}";
		long start = 0;
		if (prometheus.query(query, &result, &why) && result.size() == 1)
			start = std::stol(result[0].value);
		const int DATAGRAMS = 300;
		int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		struct sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_port = htons((uint16_t)prometheus_harness::free_port());
		to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		for (int i = 0; i < DATAGRAMS; i++)
			sendto(fd, "x", 1, 0, (struct sockaddr *)&to, sizeof(to));
		close(fd);
		EXPECT_TRUE(prometheus.wait_for(query, [start](const std::vector<series> &r) {
			return r.size() == 1 && std::stol(r[0].value) >= start + DATAGRAMS;
		}, 30000, &result)) << testutil::read_file(o.log_file);
		ASSERT_TRUE(d.remove(id, &why)) << why;
	}
	EXPECT_EQ(bpf_objects::left_behind(before, TOOL_OBJECTS), std::vector<std::string>{});
}

} // namespace
