// tallier on a container host, with the real runtime: Debian's containerd
// and runc (tests/containerd_harness) run a pod as kubelet would have its
// runtime run it, a sandbox and two containers in kubelet's cgroups with the
// CRI annotations, each making a known number of calls of an unassigned number on cue. -G
// rows name them and count each exactly, --container and --pod count only
// theirs (also a container that starts during the run), the CRI-O and Docker
// layouts name theirs from their files, and a real Prometheus sees the
// labels. The tool reads the runtime's files from the test daemon's state
// directory, which CALLMETER_RUNTIME_DIR names.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bpf_objects.h"
#include "containerd_harness.h"
#include "containers.h"
#include "prometheus_harness.h"
#include "tally_report.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A number no table assigns: runc's own start-up in a container's cgroup, or
// anything else there, never makes it, so the callers' calls are all there is.
constexpr long NR_UNNAMED = 604;
const std::string UNNAMED = std::to_string(NR_UNNAMED);

// A 64-digit id of this test process's own.
std::string container_id(int n)
{
	char buf[65];
	snprintf(buf, sizeof(buf), "%08x%08x%048x", (unsigned)n, (unsigned)getpid(), 0xc0ffeeu);
	return buf;
}

struct pod_member {
	std::string name; // "" for the sandbox
	std::string id;
	long calls;
	pid_t pid = -1;
};

struct tool_result {
	int status = -1;
	std::string out, err;
};

// One row of a -G table with the container columns.
struct container_row {
	std::string cgroup, container, pod;
	unsigned long long count;
};

class TallierContainers : public testing::Test {
protected:
	containerd_harness::daemon d;
	std::string tag = std::to_string(getpid());
	std::string pod_name = "shop-" + tag, pod_ns = "ns-" + tag;
	std::string uid = "1a2b3c4d-0000-4000-8000-" + std::string(12 - tag.size(), '0') + tag;
	std::string pod_cgroup;
	std::vector<pod_member> pod;
	std::string dirs; // CALLMETER_RUNTIME_DIR for the tool

	void SetUp() override
	{
		REQUIRE_KERNEL();
		SKIP_OR_FAIL_UNLESS(containerd_harness::missing_reason());
		std::string error;
		ASSERT_TRUE(d.start(&error)) << error;
		ASSERT_TRUE(d.import_busybox("localhost/tallier-test:" + tag,
					     {{testutil::tool_path("tests/container_caller"), "bin/caller"}},
					     &error))
			<< error;
		std::string uid_ = uid;
		std::replace(uid_.begin(), uid_.end(), '-', '_');
		pod_cgroup = "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + uid_ +
			     ".slice";
		pod = {{"", container_id(0), 300}, {"web", container_id(1), 1200},
		       {"sidecar", container_id(2), 700}};
		for (auto &m : pod)
			ASSERT_NO_FATAL_FAILURE(run_in_pod(m));
		dirs = d.state_dir();
	}

	// Runs a member of the pod in the systemd driver's cgroup of its own,
	// with the annotations containerd's CRI plugin writes.
	void run_in_pod(pod_member &m)
	{
		containerd_harness::container_opts o;
		o.cgroup = pod_cgroup + "/cri-containerd-" + m.id + ".scope";
		o.annotations = {{"io.kubernetes.cri.container-type", m.name.empty() ? "sandbox" : "container"},
				 {"io.kubernetes.cri.sandbox-name", pod_name},
				 {"io.kubernetes.cri.sandbox-namespace", pod_ns},
				 {"io.kubernetes.cri.sandbox-id", pod[0].id}};
		if (!m.name.empty())
			o.annotations.push_back({"io.kubernetes.cri.container-name", m.name});
		o.command = {"/bin/caller", UNNAMED, std::to_string(m.calls), "/go"};
		std::string error;
		ASSERT_TRUE(d.run(m.id, o, &m.pid, &error)) << error << "\n" << d.log();
	}

	// Has the container's caller make its calls, and waits until it has.
	static void make_calls(pid_t pid)
	{
		std::string root = "/proc/" + std::to_string(pid) + "/root";
		fs::remove(root + "/go.done");
		std::ofstream(root + "/go") << "go";
		bool done = false;
		for (int i = 0; i < 1000 && !done; i++) {
			done = fs::exists(root + "/go.done");
			if (!done)
				usleep(10000);
		}
		ASSERT_TRUE(done) << "the caller in process " << pid << " did not make its calls";
	}

	// Runs tallier with args until the containers of pids have made their
	// calls (between the start, once the banner shows, and the stop), then
	// stops it with SIGINT. before_calls runs once the tool counts.
	tool_result tally(const std::vector<std::string> &args, const std::vector<pid_t> &pids,
			  const std::function<void()> &before_calls = {})
	{
		tool_result r;
		testutil::pty_child tool;
		std::vector<std::string> argv = {testutil::tool_path("tallier")};
		argv.insert(argv.end(), args.begin(), args.end());
		EXPECT_TRUE(testutil::start_pty(tool, argv,
						{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
						 std::string(CONTAINER_DIRS_ENV) + "=" + dirs}));
		bool json = std::find(args.begin(), args.end(), "-j") != args.end();
		const std::string banner = tally_banner(100);
		bool up = false;
		for (int i = 0; i < 1000 && !up; i++) {
			up = json ? tool.err().find(banner) != std::string::npos : tool.wait_for(banner, 20);
			if (!up)
				usleep(20000);
		}
		EXPECT_TRUE(up) << tool.out << tool.err();
		if (!up)
			return r;
		if (before_calls)
			before_calls();
		for (pid_t p : pids)
			make_calls(p);
		kill(tool.pid, SIGINT);
		r.status = tool.finish(30000);
		r.out = tool.out;
		r.err = tool.err();
		return r;
	}

	std::vector<pid_t> pod_pids() const
	{
		std::vector<pid_t> pids;
		for (const auto &m : pod)
			pids.push_back(m.pid);
		return pids;
	}

	std::string cgroup_of(const pod_member &m) const
	{
		return pod_cgroup + "/cri-containerd-" + m.id + ".scope";
	}
};

// The rows of the one -G table in out with the CONTAINER and POD columns:
// the count last, before it the pod and the container, the path first.
std::vector<container_row> container_rows(const std::string &out)
{
	std::vector<container_row> rows;
	bool in_table = false;
	for (const std::string &line : testutil::split_lines(out)) {
		if (line.rfind("CGROUP ", 0) == 0) {
			std::istringstream h(line);
			std::vector<std::string> cols{std::istream_iterator<std::string>(h), {}};
			EXPECT_EQ(cols, (std::vector<std::string>{"CGROUP", "CONTAINER", "POD", "COUNT"}))
				<< line;
			in_table = true;
			continue;
		}
		if (!in_table || line.empty()) {
			in_table = false;
			continue;
		}
		std::istringstream in(line);
		std::vector<std::string> f{std::istream_iterator<std::string>(in), {}};
		if (f.size() < 4) {
			ADD_FAILURE() << "not a row: " << line;
			continue;
		}
		container_row r;
		r.count = std::stoull(f[f.size() - 1]);
		r.pod = f[f.size() - 2];
		r.container = f[f.size() - 3];
		for (size_t i = 0; i + 3 < f.size(); i++)
			r.cgroup += (i ? " " : "") + f[i];
		rows.push_back(r);
	}
	return rows;
}

const container_row *row_of_cgroup(const std::vector<container_row> &rows, const std::string &cgroup)
{
	for (const auto &r : rows)
		if (r.cgroup == cgroup)
			return &r;
	return nullptr;
}

std::string shown(const std::vector<container_row> &rows)
{
	std::string s;
	for (const auto &r : rows)
		s += "  " + r.cgroup + " " + r.container + " " + r.pod + " " + std::to_string(r.count) + "\n";
	return s;
}

TEST_F(TallierContainers, RowsNameEachContainerOfThePodAndCountItsCalls)
{
	tool_result r = tally({"-G", "--containers", "-s", UNNAMED}, pod_pids());
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<container_row> rows = container_rows(r.out);
	for (const auto &m : pod) {
		const container_row *row = row_of_cgroup(rows, cgroup_of(m));
		ASSERT_NE(row, nullptr) << cgroup_of(m) << "\n" << shown(rows);
		EXPECT_EQ(row->container, m.name.empty() ? CONTAINER_SANDBOX_NAME : m.name);
		EXPECT_EQ(row->pod, pod_ns + "/" + pod_name);
		EXPECT_EQ(row->count, (unsigned long long)m.calls) << m.name;
	}
	// Every other row is no container of the test's.
	for (const auto &row : rows)
		if (row.cgroup.rfind(pod_cgroup, 0) != 0)
			EXPECT_NE(row.pod, pod_ns + "/" + pod_name) << row.cgroup;

	// The same in JSON Lines, with the container's id.
	r = tally({"-G", "--containers", "-j", "-s", UNNAMED}, pod_pids());
	ASSERT_EQ(r.status, 0) << r.err;
	json report = json::parse(r.out.substr(0, r.out.find('\n')), nullptr, false);
	ASSERT_TRUE(report.is_object()) << r.out;
	for (const auto &m : pod) {
		json found;
		for (const auto &row : report["rows"])
			if (row.value("cgroup", json()) == cgroup_of(m))
				found = row;
		ASSERT_TRUE(found.is_object()) << cgroup_of(m) << "\n" << r.out;
		EXPECT_EQ(found.value("container", ""), m.name.empty() ? CONTAINER_SANDBOX_NAME : m.name);
		EXPECT_EQ(found.value("pod", ""), pod_name);
		EXPECT_EQ(found.value("namespace", ""), pod_ns);
		EXPECT_EQ(found.value("container_id", ""), m.id);
		EXPECT_EQ(found.value("count", 0ull), (unsigned long long)m.calls);
	}
	for (const auto &row : report["rows"])
		if (!row.contains("container_id"))
			EXPECT_FALSE(row.contains("container")) << row.dump();

	// Without --containers -G keeps its two columns, and its JSON its keys.
	r = tally({"-G", "-s", UNNAMED}, pod_pids());
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<tally_report> plain = parse_tables(r.out.substr(r.out.find('\n') + 1), 8192);
	ASSERT_EQ(plain.size(), 1u) << r.out;
	for (const auto &m : pod)
		EXPECT_TRUE(row_counts(plain[0], cgroup_of(m), m.calls)) << r.out;
	r = tally({"-G", "-j", "-s", UNNAMED}, pod_pids());
	EXPECT_EQ(r.out.find("\"container"), std::string::npos) << r.out;
}

TEST_F(TallierContainers, ContainerAndPodCountOnlyTheirs)
{
	const long pod_calls = pod[0].calls + pod[1].calls + pod[2].calls;
	struct {
		std::vector<std::string> args;
		long calls;
	} cases[] = {
		{{"--container", "web"}, pod[1].calls},
		{{"--container", pod[2].id.substr(0, 12)}, pod[2].calls},
		{{"--container", pod[2].id}, pod[2].calls},
		{{"--container", "web", "--container", "sidecar"}, pod[1].calls + pod[2].calls},
		{{"--pod", pod_name}, pod_calls},
		{{"--pod", pod_ns + "/" + pod_name}, pod_calls},
		// The lean probe's other filters still apply.
		{{"--pod", pod_name, "--cgroup", cgroup_of(pod[1])}, pod[1].calls},
	};
	for (const auto &c : cases) {
		std::vector<std::string> args = c.args;
		args.insert(args.end(), {"-s", UNNAMED});
		tool_result r = tally(args, pod_pids());
		ASSERT_EQ(r.status, 0) << r.err;
		std::vector<tally_report> reports = parse_tables(r.out.substr(r.out.find('\n') + 1));
		ASSERT_EQ(reports.size(), 1u) << r.out;
		EXPECT_TRUE(row_counts(reports[0], "[unknown: " + UNNAMED + "]", c.calls)) << testing::PrintToString(c.args);
		EXPECT_EQ(reports[0].rows.size(), 1u) << r.out;
	}
}

TEST_F(TallierContainers, AContainerStartedDuringTheRunCounts)
{
	pod_member late{"late", container_id(3), 450};
	tool_result r = tally({"-G", "--containers", "--pod", pod_name, "-s", UNNAMED}, {}, [&] {
		ASSERT_NO_FATAL_FAILURE(run_in_pod(late));
		// The tool looks for new containers once a second.
		usleep(2500 * 1000);
		make_calls(late.pid);
		make_calls(pod[1].pid);
	});
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<container_row> rows = container_rows(r.out);
	const container_row *row = row_of_cgroup(rows, cgroup_of(late));
	ASSERT_NE(row, nullptr) << shown(rows);
	EXPECT_EQ(row->container, "late");
	EXPECT_EQ(row->count, 450u);
	row = row_of_cgroup(rows, cgroup_of(pod[1]));
	ASSERT_NE(row, nullptr) << shown(rows);
	EXPECT_EQ(row->count, (unsigned long long)pod[1].calls);
	// Nothing but the pod's cgroups is counted.
	for (const auto &x : rows)
		EXPECT_EQ(x.cgroup.rfind(pod_cgroup, 0), 0u) << x.cgroup;
}

// Containers that come and go while the tool follows them: the run ends
// cleanly with its report, and leaves nothing of its probe in the kernel.
TEST_F(TallierContainers, ContainersComingAndGoingLeaveNothingBehind)
{
	bpf_objects::mark before = bpf_objects::now();
	pod_member brief{"brief", container_id(4), 90};
	tool_result r = tally({"-G", "--containers", "--pod", pod_name, "--container", "web", "-s", UNNAMED}, {}, [&] {
		ASSERT_NO_FATAL_FAILURE(run_in_pod(brief));
		usleep(2500 * 1000);
		make_calls(brief.pid);
		std::string error;
		ASSERT_TRUE(d.remove(brief.id, &error)) << error;
		ASSERT_TRUE(d.remove(pod[2].id, &error)) << error;
		// Looked at again with both gone.
		usleep(1500 * 1000);
		make_calls(pod[1].pid);
	});
	EXPECT_EQ(r.status, 0) << r.err;
	std::vector<container_row> rows = container_rows(r.out);
	const container_row *row = row_of_cgroup(rows, cgroup_of(brief));
	ASSERT_NE(row, nullptr) << shown(rows);
	EXPECT_EQ(row->count, 90u);
	row = row_of_cgroup(rows, cgroup_of(pod[1]));
	ASSERT_NE(row, nullptr) << shown(rows);
	EXPECT_EQ(row->count, (unsigned long long)pod[1].calls);
	EXPECT_EQ(bpf_objects::left_behind(before, {"sys_exit", "counts", "cgroups", "chosen_cgroups",
						   "removed_cgroups", "cgroup_rmdir", "not_counted",
						   "tallier_.rodata", "tallier_.bss"}),
		  std::vector<std::string>{});
}

TEST_F(TallierContainers, ValuesThatNameNoneAreRefused)
{
	struct {
		std::vector<std::string> args;
		std::string message;
	} cases[] = {
		{{"--container", "nosuch"}, "unknown container: nosuch"},
		{{"--container", pod[1].id.substr(0, 11)}, "unknown container: " + pod[1].id.substr(0, 11)},
		{{"--container", CONTAINER_SANDBOX_NAME}, "unknown container: " CONTAINER_SANDBOX_NAME},
		{{"--container", ""}, "unknown container: "},
		{{"--container", "web", "--container", "nosuch"}, "unknown container: nosuch"},
		{{"--pod", "nosuch"}, "unknown pod: nosuch"},
		{{"--pod", "other/" + pod_name}, "unknown pod: other/" + pod_name},
		{{"--pod", pod_ns + "/"}, "unknown pod: " + pod_ns + "/"},
		{{"--containers"}, "--containers names the rows of -G"},
		{{"--containers", "--pod", pod_name}, "--containers names the rows of -G"},
	};
	for (const auto &c : cases) {
		std::vector<std::string> argv = {testutil::tool_path("tallier")};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		testutil::run_opts o;
		o.env = {"PATH=/usr/bin:/bin", std::string(CONTAINER_DIRS_ENV) + "=" + dirs};
		testutil::run_result r = testutil::run(argv, o);
		EXPECT_EQ(r.status, 64) << testing::PrintToString(c.args);
		EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
		EXPECT_NE(r.err.find("Usage: tallier"), std::string::npos) << r.err;
		EXPECT_EQ(r.out, "");
	}
}

// The layouts of the other runtimes, written as they write them: the same
// runc containers, in the cgroups CRI-O, Docker and kubelet's cgroupfs
// driver give theirs, named only by those runtimes' files.
TEST_F(TallierContainers, OtherRuntimesAndTheCgroupfsDriverAreNamedFromTheirFiles)
{
	testutil::temp_dir storage, docker;
	std::string uid2 = uid.substr(0, uid.size() - 1) + "f";
	std::string uid2_ = uid2;
	std::replace(uid2_.begin(), uid2_.end(), '-', '_');
	struct member {
		std::string cgroup;
		std::vector<std::pair<std::string, std::string>> annotations;
		std::string container, pod, ns; // "" : no container
		long calls;
		pod_member m;
	};
	std::vector<member> members = {
		{"/kubepods/besteffort/pod" + uid2 + "/" + container_id(10),
		 {{"io.kubernetes.cri.container-type", "container"},
		  {"io.kubernetes.cri.container-name", "fs-web"},
		  {"io.kubernetes.cri.sandbox-name", "fs-" + tag},
		  {"io.kubernetes.cri.sandbox-namespace", pod_ns}},
		 "fs-web", "fs-" + tag, pod_ns, 210, {}},
		{"/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod" + uid2_ +
			 ".slice/crio-" + container_id(11) + ".scope",
		 {{"io.kubernetes.cri-o.ContainerType", "container"},
		  {"io.kubernetes.container.name", "db"},
		  {"io.kubernetes.pod.name", "store-" + tag},
		  {"io.kubernetes.pod.namespace", "data"}},
		 "db", "store-" + tag, "data", 220, {}},
		{"/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod" + uid2_ +
			 ".slice/crio-" + container_id(12) + ".scope",
		 {{"io.kubernetes.cri-o.ContainerType", "sandbox"},
		  {"io.kubernetes.cri-o.KubeName", "store-" + tag},
		  {"io.kubernetes.cri-o.Namespace", "data"}},
		 CONTAINER_SANDBOX_NAME, "store-" + tag, "data", 230, {}},
		// CRI-O's monitor of a container is not one.
		{"/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod" + uid2_ +
			 ".slice/crio-conmon-" + container_id(11) + ".scope",
		 {}, "", "", "", 240, {}},
		{"/system.slice/docker-" + container_id(14) + ".scope", {}, "cache", "", "", 250, {}},
	};
	for (size_t i = 0; i < members.size(); i++) {
		member &x = members[i];
		// A container's id is the one its cgroup carries; the monitor's
		// is its container's, so its runc container takes another.
		x.m = {x.container, i == 3 ? container_id(99) : container_id(10 + (int)i), x.calls};
		containerd_harness::container_opts o;
		o.cgroup = x.cgroup;
		o.annotations = x.annotations;
		o.command = {"/bin/caller", UNNAMED, std::to_string(x.calls), "/go"};
		std::string error;
		ASSERT_TRUE(d.run(x.m.id, o, &x.m.pid, &error)) << error;
	}
	// CRI-O's config.json is the container's OCI spec, as containerd's is.
	for (int i : {1, 2}) {
		std::string id = members[i].m.id;
		fs::create_directories(storage.path + "/overlay-containers/" + id + "/userdata");
		fs::copy_file(d.state_dir() + "/io.containerd.runtime.v2.task/k8s.io/" + members[i].m.id +
				      "/config.json",
			      storage.path + "/overlay-containers/" + id + "/userdata/config.json");
	}
	fs::create_directories(docker.path + "/containers/" + container_id(14));
	docker.file("containers/" + container_id(14) + "/config.v2.json",
		    "{\"ID\":\"" + container_id(14) + "\",\"Name\":\"/cache\",\"Config\":{\"Image\":"
		    "\"busybox\",\"Labels\":{}},\"State\":{\"Running\":true}}");
	dirs = d.state_dir() + ":" + storage.path + ":" + docker.path;

	std::vector<pid_t> pids;
	for (const auto &x : members)
		pids.push_back(x.m.pid);
	tool_result r = tally({"-G", "--containers", "-j", "-s", UNNAMED}, pids);
	ASSERT_EQ(r.status, 0) << r.err;
	json report = json::parse(r.out.substr(0, r.out.find('\n')), nullptr, false);
	ASSERT_TRUE(report.is_object()) << r.out;
	for (const auto &x : members) {
		json found;
		for (const auto &row : report["rows"])
			if (row.value("cgroup", json()) == x.cgroup)
				found = row;
		ASSERT_TRUE(found.is_object()) << x.cgroup << "\n" << r.out;
		EXPECT_EQ(found.value("count", 0ull), (unsigned long long)x.calls) << x.cgroup;
		SCOPED_TRACE(found.dump());
		if (x.container.empty()) {
			EXPECT_FALSE(found.contains("container")) << found.dump();
			continue;
		}
		EXPECT_EQ(found["container"], json(x.container)) << x.cgroup;
		EXPECT_EQ(found["pod"], x.pod.empty() ? json(nullptr) : json(x.pod)) << x.cgroup;
		EXPECT_EQ(found["namespace"], x.ns.empty() ? json(nullptr) : json(x.ns)) << x.cgroup;
	}
}

TEST_F(TallierContainers, PrometheusSeesTheLabels)
{
	const int port = prometheus_harness::free_port();
	testutil::pty_child tool;
	ASSERT_TRUE(testutil::start_pty(tool, {testutil::tool_path("tallier"), "--metrics",
					       std::to_string(port), "-G", "--containers", "-s", UNNAMED},
					{"PATH=/usr/bin:/bin", "LC_ALL=C",
					 std::string(CONTAINER_DIRS_ENV) + "=" + dirs}));
	ASSERT_TRUE(tool.wait_for("Serving metrics on", 30000)) << tool.out << tool.err();
	prometheus_harness::server prometheus;
	std::string why;
	ASSERT_TRUE(prometheus.start("127.0.0.1:" + std::to_string(port), &why)) << why;
	for (const auto &m : pod)
		ASSERT_NO_FATAL_FAILURE(make_calls(m.pid));
	std::vector<prometheus_harness::series> result;
	const std::string query = "tallier_syscalls_total{pod=\"" + pod_name + "\"}";
	bool all = prometheus.wait_for(query, [&](const std::vector<prometheus_harness::series> &s) {
		long total = 0;
		for (const auto &x : s)
			total += std::stol(x.value);
		return s.size() == pod.size() && total == pod[0].calls + pod[1].calls + pod[2].calls;
	}, 30000, &result);
	EXPECT_TRUE(all) << result.size() << " series; " << prometheus.log() << tool.err();
	for (const auto &m : pod) {
		const prometheus_harness::series *s = nullptr;
		for (const auto &x : result)
			if (x.labels.count("cgroup") && x.labels.at("cgroup") == cgroup_of(m))
				s = &x;
		ASSERT_NE(s, nullptr) << cgroup_of(m);
		EXPECT_EQ(s->labels.at("container"), m.name.empty() ? CONTAINER_SANDBOX_NAME : m.name);
		EXPECT_EQ(s->labels.at("namespace"), pod_ns);
		EXPECT_EQ(s->value, std::to_string(m.calls));
	}
	kill(tool.pid, SIGINT);
	EXPECT_EQ(tool.finish(30000), 0) << tool.err();
}

} // namespace
