// pktwatcher on a container host, with the real runtime: Debian's containerd
// and runc (tests/containerd_harness) run two containers in kubelet's cgroups
// with the CRI annotations, each with a veth into its own network namespace
// as a CNI plugin would make it. With --containers the host end of each veth
// is named with its container, --container and --pod watch exactly the
// interfaces of theirs (one started during the run included), in both
// directions, and every refused value is refused. The tool reads the
// runtime's files from the test daemon's state directory, which
// CALLMETER_RUNTIME_DIR names.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bpf_objects.h"
#include "containerd_harness.h"
#include "containers.h"
#include "pcap_read.h"
#include "prometheus_harness.h"
#include "testutil.h"
#include "tmux_pane.h"

namespace {

using json = nlohmann::json;

// Echo requests each ping sends: as many replies come back.
constexpr int PINGS = 3;

std::string container_id(int n)
{
	char buf[65];
	// The process id first: the 12 digits --container takes are this
	// process's and this container's alone, whatever else runs beside it.
	snprintf(buf, sizeof(buf), "%08x%04x%052x", (unsigned)getpid(), (unsigned)n, 0xbeefu);
	return buf;
}

struct member {
	std::string name, pod, id;
	pid_t pid = -1;
	containerd_harness::pod_link link;
};

struct tool_result {
	int status = -1;
	std::string out, err;
};

// A line's interface field (the first after the direction) and the rest.
struct packet_line {
	std::string dir, ifname, rest;
};

std::vector<packet_line> packet_lines(const std::string &out)
{
	std::vector<packet_line> lines;
	for (const std::string &l : testutil::split_lines(out)) {
		size_t a = l.find(' '), b = a == std::string::npos ? a : l.find(' ', a + 1);
		if (b == std::string::npos || (l.rfind("in ", 0) != 0 && l.rfind("out ", 0) != 0))
			continue;
		lines.push_back({l.substr(0, a), l.substr(a + 1, b - a - 1), l.substr(b + 1)});
	}
	return lines;
}

class PktwatcherContainers : public testing::Test {
protected:
	containerd_harness::daemon d;
	std::string tag = std::to_string(getpid());
	std::vector<std::unique_ptr<member>> members;

	void SetUp() override
	{
		REQUIRE_KERNEL();
		SKIP_OR_FAIL_UNLESS(containerd_harness::missing_reason());
		std::string error;
		ASSERT_TRUE(d.start(&error)) << error;
		ASSERT_TRUE(d.import_busybox("localhost/pktwatcher-test:" + tag, {}, &error)) << error;
		ASSERT_NO_FATAL_FAILURE(start_member("web-" + tag, "shop-" + tag));
		ASSERT_NO_FATAL_FAILURE(start_member("db-" + tag, "store-" + tag));
	}

	// A container alone in its pod, in the systemd driver's cgroup, with
	// the annotations containerd's CRI plugin writes, and its veth.
	void start_member(const std::string &name, const std::string &pod)
	{
		auto m = std::make_unique<member>();
		int n = (int)members.size() + 1;
		m->name = name;
		m->pod = pod;
		m->id = container_id(n);
		std::string uid = "2b3c4d5e-0000-4000-8000-" + std::string(12 - tag.size() - 1, '0') +
				  std::to_string(n) + tag;
		std::replace(uid.begin(), uid.end(), '-', '_');
		containerd_harness::container_opts o;
		o.cgroup = "/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod" + uid +
			   ".slice/cri-containerd-" + m->id + ".scope";
		o.annotations = {{"io.kubernetes.cri.container-type", "container"},
				 {"io.kubernetes.cri.container-name", name},
				 {"io.kubernetes.cri.sandbox-name", pod},
				 {"io.kubernetes.cri.sandbox-namespace", "ns-" + tag},
				 {"io.kubernetes.cri.sandbox-id", m->id}};
		o.command = {"/bin/sleep", "600"};
		std::string error;
		ASSERT_TRUE(d.run(m->id, o, &m->pid, &error)) << error << "\n" << d.log();
		ASSERT_TRUE(m->link.make(m->pid, &error, n)) << error;
		members.push_back(std::move(m));
	}

	static void ping(const member &m)
	{
		// busybox-static's ping, which the image needs anyway.
		testutil::run_result r = testutil::run({"/usr/bin/busybox", "ping", "-q", "-A", "-c",
							std::to_string(PINGS), "-W", "2",
							m.link.pod_address});
		ASSERT_EQ(r.status, 0) << r.out << r.err;
	}

	// A container of a pod of its own in the host's network namespace (as
	// a hostNetwork pod runs), whose pings to a member go out of that
	// member's host end from the container's cgroup.
	struct host_pinger {
		std::string name, pod, id, cgroup;
		int execs = 0;
	};
	void start_host_pinger(host_pinger &p)
	{
		p.name = "pinger-" + tag;
		p.pod = "tools-" + tag;
		p.id = container_id(9);
		containerd_harness::container_opts o;
		o.cgroup = "/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod9c8d7e6f_0000_"
			   "4000_8000_" + std::string(12 - tag.size(), '0') + tag + ".slice/cri-containerd-" +
			   p.id + ".scope";
		o.annotations = {{"io.kubernetes.cri.container-type", "container"},
				 {"io.kubernetes.cri.container-name", p.name},
				 {"io.kubernetes.cri.sandbox-name", p.pod},
				 {"io.kubernetes.cri.sandbox-namespace", "ns-" + tag},
				 {"io.kubernetes.cri.sandbox-id", p.id}};
		o.ctr_args = {"--net-host"};
		o.command = {"/bin/sleep", "600"};
		p.cgroup = o.cgroup;
		pid_t pid;
		std::string error;
		ASSERT_TRUE(d.run(p.id, o, &pid, &error)) << error << "\n" << d.log();
	}
	// ping, run in the container (and so in its cgroup) by the runtime.
	void ping_from(host_pinger &p, const member &m)
	{
		testutil::run_result r =
			d.ctr({"task", "exec", "--exec-id", "ping" + std::to_string(++p.execs), p.id,
			       "/bin/ping", "-q", "-A", "-c", std::to_string(PINGS), "-W", "2",
			       m.link.pod_address});
		ASSERT_EQ(r.status, 0) << r.out << r.err;
	}

	// Runs pktwatcher with args, once it has started calls during, then
	// stops it with SIGINT.
	tool_result watch(const std::vector<std::string> &args, const std::function<void()> &during)
	{
		tool_result r;
		testutil::pty_child tool;
		std::vector<std::string> argv = {testutil::tool_path("pktwatcher")};
		argv.insert(argv.end(), args.begin(), args.end());
		EXPECT_TRUE(testutil::start_pty(tool, argv,
						{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
						 std::string(CONTAINER_DIRS_ENV) + "=" + d.state_dir()}));
		bool up = false;
		for (int i = 0; i < 500 && !up; i++) {
			up = tool.out.find("Successfully started!") != std::string::npos ||
			     tool.err().find("Successfully started!") != std::string::npos;
			if (!up)
				tool.wait_for("Successfully started!", 20);
		}
		EXPECT_TRUE(up) << tool.out << tool.err();
		if (!up)
			return r;
		during();
		// The last lines reach stdout within a poll time-out.
		usleep(300000);
		kill(tool.pid, SIGINT);
		r.status = tool.finish(30000);
		r.out = tool.out;
		r.err = tool.err();
		return r;
	}

	// The ICMP lines of m's addresses, by "DIR IF", in out.
	std::map<std::string, int> icmp_lines(const std::string &out, const member &m)
	{
		std::map<std::string, int> seen;
		const std::string to = m.link.host_address + ":0 > " + m.link.pod_address + ":0 > IP PROTO:1";
		const std::string back = m.link.pod_address + ":0 > " + m.link.host_address + ":0 > IP PROTO:1";
		for (const packet_line &l : packet_lines(out))
			if (l.rest == to || l.rest == back)
				seen[l.dir + " " + l.ifname + (l.rest == to ? " to" : " back")]++;
		return seen;
	}
};

// Every interface of the namespace, each veth named with its container,
// and the same interfaces without --containers keep their plain names.
TEST_F(PktwatcherContainers, ContainersNamesEachVethWithItsContainer)
{
	const member &web = *members[0], &db = *members[1];
	for (bool named : {true, false}) {
		SCOPED_TRACE(named ? "--containers" : "without --containers");
		std::vector<std::string> args = {"-i", "any", "-Q", "inout"};
		if (named)
			args.push_back("--containers");
		// The machine's other traffic stays in the kernel.
		args.insert(args.end(), {"net", web.link.host_address.substr(
							0, web.link.host_address.rfind('.')) + ".0/24"});
		tool_result r = watch(args, [&] {
			ping(web);
			ping(db);
		});
		EXPECT_EQ(r.status, 0) << r.err;
		std::string w = web.link.host_end + (named ? "@" + web.name : "");
		std::string b = db.link.host_end + (named ? "@" + db.name : "");
		EXPECT_EQ(icmp_lines(r.out, web),
			  (std::map<std::string, int>{{"in " + w + " back", PINGS},
						      {"out " + w + " to", PINGS}}))
			<< r.out;
		EXPECT_EQ(icmp_lines(r.out, db),
			  (std::map<std::string, int>{{"in " + b + " back", PINGS},
						      {"out " + b + " to", PINGS}}))
			<< r.out;
		// Only containers' interfaces are named.
		for (const packet_line &l : packet_lines(r.out))
			if (l.ifname.find('@') != std::string::npos)
				EXPECT_TRUE(l.ifname == w || l.ifname == b) << l.ifname;
	}
}

// JSON names the container and its pod, for every interface given by -i.
TEST_F(PktwatcherContainers, JsonCarriesTheContainerAndThePod)
{
	const member &web = *members[0];
	tool_result r = watch({"-i", web.link.host_end, "-Q", "inout", "-j", "--containers"},
			      [&] { ping(web); });
	EXPECT_EQ(r.status, 0) << r.err;
	int icmp = 0;
	for (const std::string &l : testutil::split_lines(r.out)) {
		if (l.empty() || l[0] != '{')
			continue;
		json o = json::parse(l);
		EXPECT_EQ(o["if"], web.link.host_end) << l;
		EXPECT_EQ(o["container"], web.name) << l;
		EXPECT_EQ(o["pod"], "ns-" + tag + "/" + web.pod) << l;
		icmp += o["proto"] == "icmp";
	}
	EXPECT_EQ(icmp, 2 * PINGS) << r.out;
}

// --container and --pod watch their container's veth, both ways, and no
// other interface; a container of the pod started during the run is
// watched within a second or so; the probe leaves nothing behind.
TEST_F(PktwatcherContainers, ContainerAndPodWatchOnlyTheirInterfaces)
{
	const member &web = *members[0], &db = *members[1];
	for (const std::vector<std::string> &choice :
	     {std::vector<std::string>{"--container", web.name},
	      std::vector<std::string>{"--container", web.id.substr(0, 12)},
	      std::vector<std::string>{"--pod", "ns-" + tag + "/" + web.pod}}) {
		SCOPED_TRACE(choice[0] + " " + choice[1]);
		std::vector<std::string> args = {"-Q", "inout"};
		args.insert(args.end(), choice.begin(), choice.end());
		bpf_objects::mark before = bpf_objects::now();
		tool_result r = watch(args, [&] {
			ping(web);
			ping(db);
		});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(icmp_lines(r.out, web),
			  (std::map<std::string, int>{{"in " + web.link.host_end + " back", PINGS},
						      {"out " + web.link.host_end + " to", PINGS}}))
			<< r.out;
		for (const packet_line &l : packet_lines(r.out))
			EXPECT_EQ(l.ifname, web.link.host_end) << l.dir << " " << l.rest;
		EXPECT_EQ(bpf_objects::left_behind(before, {"netif_receive_skb", "net_dev_start_xmit",
							   "ring", "chosen_ifaces"}),
			  std::vector<std::string>{});
	}

	// A second container of db's pod, started once the tool runs.
	tool_result r = watch({"-Q", "inout", "--pod", db.pod}, [&] {
		ASSERT_NO_FATAL_FAILURE(start_member("late-" + tag, db.pod));
		usleep(2500000);
		ping(*members[2]);
		std::string error;
		EXPECT_TRUE(d.remove(members[2]->id, &error)) << error;
	});
	EXPECT_EQ(r.status, 0) << r.err;
	const member &late = *members[2];
	EXPECT_EQ(icmp_lines(r.out, late),
		  (std::map<std::string, int>{{"in " + late.link.host_end + " back", PINGS},
					      {"out " + late.link.host_end + " to", PINGS}}))
		<< r.out;
}

// A packet that a container's process sends from the host's network
// namespace (as a hostNetwork pod sends) carries its socket's cgroup and,
// with --containers, that cgroup's container and pod, beside the container
// the interface leads to: in JSON, and in each packet's comment of a pcapng
// capture, which tshark reads.
TEST_F(PktwatcherContainers, SentPacketsNameTheSendersContainer)
{
	const member &web = *members[0];
	host_pinger pinger;
	ASSERT_NO_FATAL_FAILURE(start_host_pinger(pinger));
	const std::string &name = pinger.name, &pod = pinger.pod, &id = pinger.id;
	auto ping_from_container = [&] { ping_from(pinger, web); };
	std::string error;
	const std::string requests = "icmp and src " + web.link.host_address;

	for (bool named : {true, false}) {
		SCOPED_TRACE(named ? "--containers" : "without --containers");
		std::vector<std::string> args = {"-i", web.link.host_end, "-Q", "out", "-j", requests};
		if (named)
			args.push_back("--containers");
		tool_result r = watch(args, ping_from_container);
		EXPECT_EQ(r.status, 0) << r.err;
		int sent = 0;
		for (const std::string &l : testutil::split_lines(r.out)) {
			if (l.empty() || l[0] != '{')
				continue;
			json j = json::parse(l);
			EXPECT_EQ(j.value("cgroup", ""), pinger.cgroup) << l;
			if (named) {
				EXPECT_EQ(j.value("cgroup_container", ""), name) << l;
				EXPECT_EQ(j.value("cgroup_pod", ""), "ns-" + tag + "/" + pod) << l;
				EXPECT_EQ(j.value("container", ""), web.name) << l;
			} else {
				EXPECT_FALSE(j.contains("cgroup_container")) << l;
				EXPECT_FALSE(j.contains("container")) << l;
			}
			sent++;
		}
		EXPECT_EQ(sent, PINGS) << r.out;
	}

	testutil::temp_dir dir;
	const std::string file = dir.path + "/sent.pcapng";
	tool_result r = watch({"-i", web.link.host_end, "-Q", "out", "-w", file, "--pcapng",
			       "--containers", requests},
			      ping_from_container);
	EXPECT_EQ(r.status, 0) << r.err;
	std::vector<std::vector<std::string>> rows;
	std::string err;
	ASSERT_EQ(pcapread::tshark_fields(file, {"frame.comment"}, rows, err), 0) << err;
	ASSERT_EQ(rows.size(), (size_t)PINGS);
	const std::string said = ", cgroup " + pinger.cgroup + ", container " + name + ", pod ns-" + tag +
				 "/" + pod;
	for (const std::vector<std::string> &row : rows) {
		ASSERT_EQ(row.size(), 1u);
		// "process PID (ping) thread PID, ...": busybox's ping is one
		// thread, whose pid the host sees.
		const std::string &c = row[0];
		size_t open = c.find(" (ping) thread ");
		ASSERT_EQ(c.rfind("process ", 0), 0u) << c;
		ASSERT_NE(open, std::string::npos) << c;
		std::string p = c.substr(8, open - 8);
		EXPECT_EQ(c, "process " + p + " (ping) thread " + p + said);
	}
	EXPECT_TRUE(d.remove(id, &error)) << error;
}

// pktwatcher --live by container (key g), on a real terminal: the echo
// requests a container sends from the host's network namespace are its
// container's (their socket's cgroup says so), the replies, received on
// web's veth before any socket has them, web's (the interface leads there).
TEST_F(PktwatcherContainers, LiveRowsByContainer)
{
	REQUIRE_PROGRAM(support::which("tmux"));
	const member &web = *members[0];
	host_pinger pinger;
	ASSERT_NO_FATAL_FAILURE(start_host_pinger(pinger));
	testutil::tmux_server t;
	ASSERT_TRUE(t.start(std::string(CONTAINER_DIRS_ENV) + "=" + d.state_dir() + " " +
				    testutil::tool_path("pktwatcher") + " --live -Q inout -i " +
				    web.link.host_end + " icmp",
			    160, 20));
	// Its header: the probe is attached.
	ASSERT_TRUE(t.wait_for([](const auto &s) { return !s.empty() && s[0].rfind("pktwatcher", 0) == 0; }))
		<< ::testing::PrintToString(t.screen());
	t.keys("g");
	ASSERT_TRUE(t.wait_for([](const auto &s) {
		for (const auto &l : s)
			if (l.rfind("CONTAINER", 0) == 0)
				return true;
		return false;
	})) << ::testing::PrintToString(t.screen());
	ASSERT_NO_FATAL_FAILURE(ping_from(pinger, web));

	// Each row's packets since start: the fifth word.
	auto totals = [](const std::vector<std::string> &lines) {
		std::map<std::string, long> rows;
		for (const auto &w : testutil::table_rows(lines, "CONTAINER"))
			if (w.size() >= 5)
				rows[w[0]] = atol(w[4].c_str());
		return rows;
	};
	const std::map<std::string, long> want = {{pinger.name, PINGS}, {web.name, PINGS}};
	EXPECT_TRUE(t.wait_for([&](const auto &s) { return totals(s) == want; }))
		<< ::testing::PrintToString(t.screen());
	t.keys("q");
	t.expect_restored(0);
	std::string error;
	EXPECT_TRUE(d.remove(pinger.id, &error)) << error;
}

// The exporter with --containers: the series of a container's veth carry
// its container, pod and namespace, as a real Prometheus sees them; a
// container that ends keeps its series, with their final counts, in the
// scrapes that follow (for five minutes), and leaves the text file after
// the next write, while the others stay exact.
TEST_F(PktwatcherContainers, ExporterLabelsContainersAndForgetsThoseGone)
{
	const member &web = *members[0];
	ASSERT_NO_FATAL_FAILURE(start_member("brief-" + tag, "short-" + tag));
	member &brief = *members[2];
	const std::string subnet = web.link.host_address.substr(0, web.link.host_address.rfind('.')) +
				   ".0/24";
	const std::string ns = "ns-" + tag;
	auto series = [&](const member &m, const char *dir) {
		return "pktwatcher_packets_total{interface=\"" + m.link.host_end + "\",direction=\"" +
		       dir + "\",family=\"ipv4\",protocol=\"icmp\",container=\"" + m.name +
		       "\",pod=\"" + m.pod + "\",namespace=\"" + ns + "\"} " + std::to_string(PINGS);
	};
	auto start = [&](testutil::pty_child &tool, const std::vector<std::string> &args) {
		std::vector<std::string> argv = {testutil::tool_path("pktwatcher"), "-i", "any", "-Q",
						 "inout", "--containers"};
		argv.insert(argv.end(), args.begin(), args.end());
		argv.insert(argv.end(), {"icmp", "and", "net", subnet});
		ASSERT_TRUE(testutil::start_pty(tool, argv,
						{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
						 std::string(CONTAINER_DIRS_ENV) + "=" + d.state_dir()}));
		ASSERT_TRUE(tool.wait_for("Successfully started!", 30000)) << tool.out << tool.err();
	};

	// A real Prometheus: the labels, and the gone container's series
	// still scraped after it ended.
	{
		const int port = prometheus_harness::free_port();
		testutil::pty_child tool;
		ASSERT_NO_FATAL_FAILURE(start(tool, {"--metrics", std::to_string(port)}));
		prometheus_harness::server prometheus;
		std::string why;
		ASSERT_TRUE(prometheus.start("127.0.0.1:" + std::to_string(port), &why)) << why;
		ping(web);
		ping(brief);
		const std::string query = "pktwatcher_packets_total{namespace=\"" + ns + "\"}";
		auto labels = [&](const member &m, const char *dir) {
			return "container=" + m.name + " direction=" + dir +
			       " family=ipv4 interface=" + m.link.host_end + " namespace=" + ns +
			       " pod=" + m.pod + " protocol=icmp -> " + std::to_string(PINGS);
		};
		std::vector<std::string> want = {labels(web, "in"), labels(web, "out"),
						 labels(brief, "in"), labels(brief, "out")};
		std::sort(want.begin(), want.end());
		std::vector<prometheus_harness::series> result;
		EXPECT_TRUE(prometheus.wait_for(query, [&](const std::vector<prometheus_harness::series> &r) {
			return prometheus_harness::by_labels(r) == want;
		}, 30000, &result)) << testing::PrintToString(prometheus_harness::by_labels(result));
		std::string error;
		ASSERT_TRUE(d.remove(brief.id, &error)) << error;
		// Scraped every second: a few scrapes after the veth went.
		usleep(3500000);
		ASSERT_TRUE(prometheus.query(query, &result, &why)) << why;
		EXPECT_EQ(prometheus_harness::by_labels(result), want);
		kill(tool.pid, SIGINT);
		EXPECT_EQ(tool.finish(30000), 0) << tool.err();
	}

	// The text file: every second; a container started once the exporter
	// has given up its privileges is named all the same, and when it is
	// gone it leaves the file.
	testutil::temp_dir dir;
	const std::string file = dir.path + "/pktwatcher.prom";
	testutil::pty_child tool;
	ASSERT_NO_FATAL_FAILURE(start(tool, {"--textfile", file, "--interval", "1"}));
	ASSERT_NO_FATAL_FAILURE(start_member("brief2-" + tag, "short2-" + tag));
	member &later = *members[3];
	// Its owner is read again at most once a second.
	usleep(1500000);
	ping(web);
	ping(later);
	auto has = [](const std::string &text, const std::string &line) {
		std::vector<std::string> lines = testutil::split_lines(text);
		return std::find(lines.begin(), lines.end(), line) != lines.end();
	};
	auto wait_file = [&](const std::function<bool(const std::string &)> &done) {
		std::string text;
		// Written every second; a loaded machine may take a few.
		for (int i = 0; i < 300 && !done(text = testutil::read_file(file)); i++)
			usleep(100000);
		return text;
	};
	std::string text = wait_file([&](const std::string &t) {
		return has(t, series(later, "out")) && has(t, series(later, "in"));
	});
	EXPECT_TRUE(has(text, series(later, "out")) && has(text, series(later, "in"))) << text;
	EXPECT_TRUE(has(text, series(web, "out")) && has(text, series(web, "in"))) << text;
	const std::string gone_if = "interface=\"" + later.link.host_end + "\"";
	std::string error;
	ASSERT_TRUE(d.remove(later.id, &error)) << error;
	text = wait_file([&](const std::string &t) {
		return !t.empty() && t.find(gone_if) == std::string::npos;
	});
	EXPECT_EQ(text.find(gone_if), std::string::npos) << text;
	EXPECT_TRUE(has(text, series(web, "out")) && has(text, series(web, "in"))) << text;
	kill(tool.pid, SIGINT);
	EXPECT_EQ(tool.finish(30000), 0) << tool.err();
}

TEST_F(PktwatcherContainers, RefusedValues)
{
	const member &web = *members[0];
	struct refusal {
		std::vector<std::string> args;
		std::string line;
	} cases[] = {
		{{"--container", "nosuch-" + tag}, "unknown container: nosuch-" + tag},
		{{"--pod", "nosuch-" + tag}, "unknown pod: nosuch-" + tag},
		{{"--pod", "elsewhere/" + web.pod}, "unknown pod: elsewhere/" + web.pod},
		{{"-i", "lo", "--container", web.name},
		 "--container and --pod choose the interfaces: -i lo cannot be used with them"},
		{{"--container", web.name, "--metrics", "127.0.0.1:1"},
		 "--container shapes packet lines, and --metrics and --textfile print none"},
		{{"--drops", "--container", web.name},
		 "--drops cannot be used with --container or --pod"},
		{{"-i", "any", "--containers", "-w", "/dev/null"},
		 "-w writes pcap, which names no containers: --containers needs --pcapng"},
	};
	for (const refusal &c : cases) {
		std::vector<std::string> argv = {testutil::tool_path("pktwatcher")};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		testutil::run_opts o;
		o.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
			 std::string(CONTAINER_DIRS_ENV) + "=" + d.state_dir()};
		testutil::run_result r = testutil::run(argv, o);
		EXPECT_EQ(r.status, 64) << c.line;
		std::vector<std::string> err = testutil::split_lines(r.err);
		EXPECT_NE(std::find(err.begin(), err.end(), c.line), err.end()) << r.err;
		EXPECT_NE(r.err.find("Usage: pktwatcher"), std::string::npos) << r.err;
	}
}

} // namespace
