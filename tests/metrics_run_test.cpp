// Both tools as exporters, run as users run them: a real Prometheus server
// scrapes the tool every second and its API must return exactly the calls a
// child of the test made and the packets the test sent in namespaces of its
// own. Also: the exposition of a full table before promtool and the strict
// OpenMetrics parser, counters that never go down, the text file that a
// reader never sees half-written and that is there after the exit, no
// capability once serving, bad requests that leave the tool serving, and a
// port in use that ends the run with nothing left in the kernel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <iostream>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bpf_objects.h"
#include "compat_calls.h"
#include "exposition_check.h"
#include "http_client.h"
#include "netutil.h"
#include "prometheus_harness.h"
#include "support/cgroups.h"
#include "syscall_child.h"
#include "testutil.h"

namespace {

using prometheus_harness::by_labels;
using prometheus_harness::series;

const std::set<std::string> TOOL_OBJECTS = {
	"sys_exit", "sys_enter", "counts", "overflow", "procs", "not_counted", "starts",
	"durations", "tallier_.rodata", "tallier_.bss", "netif_receive_s", "unreadable",
	"created_cgroups", "net_dev_start_x",
	"pktwatch.rodata"};

const std::vector<std::string> ENV = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

// The value of the one series the query returns; "" unless exactly one.
std::string one_value(prometheus_harness::server &p, const std::string &query)
{
	std::vector<series> result;
	std::string error;
	if (!p.query(query, &result, &error) || result.size() != 1)
		return "";
	return result[0].value;
}

// A line of /proc/PID/status, such as "CapEff:", without the name.
std::string status_field(pid_t pid, const std::string &name)
{
	for (const std::string &line :
	     testutil::split_lines(testutil::read_file("/proc/" + std::to_string(pid) + "/status"))) {
		if (line.rfind(name, 0) == 0) {
			size_t v = line.find_first_not_of(" \t", name.size());
			return v == std::string::npos ? "" : line.substr(v);
		}
	}
	return "?";
}

// Every sample line of a text exposition: "name{labels}" -> value.
std::map<std::string, double> samples_of(const std::string &text)
{
	std::map<std::string, double> out;
	for (const std::string &line : testutil::split_lines(text)) {
		if (line.empty() || line[0] == '#')
			continue;
		size_t space = line.rfind(' ');
		out[line.substr(0, space)] = std::stod(line.substr(space + 1));
	}
	return out;
}

// The value of one sample of samples_of; a failure when there is no such
// sample (a missing series must not read as 0).
double sample(const std::map<std::string, double> &samples, const std::string &name)
{
	auto it = samples.find(name);
	if (it != samples.end())
		return it->second;
	ADD_FAILURE() << "no sample " << name;
	return std::nan("");
}

// The version the tools report: "callmeter 0.1" gives "0.1".
std::string tool_version()
{
	std::string out = testutil::run({testutil::tool_path("tallier"), "--version"}).out;
	size_t space = out.find(' ');
	return space == std::string::npos ? "" : out.substr(space + 1, out.find('\n') - space - 1);
}

// A socket listening on 127.0.0.1:port, or -1.
int listen_on(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof(a)) || listen(fd, 4)) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

bool start_prometheus(prometheus_harness::server &p, int port, std::string *why)
{
	std::vector<series> result;
	if (!p.start("127.0.0.1:" + std::to_string(port), why))
		return false;
	if (p.wait_for("up{job=\"test\"}", [](const std::vector<series> &r) {
		    return r.size() == 1 && r[0].value == "1";
	    }, 30000, &result))
		return true;
	*why = "the target never came up: " + p.log();
	return false;
}

// The exposition of a running tool passes both outside judges.
void expect_sound_exposition(int port)
{
	http_client::response text = http_client::get(port, "/metrics");
	ASSERT_EQ(text.status, 200);
	testutil::run_result r = exposition_check::promtool(text.body);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(r.out + r.err, "");
	http_client::response om = http_client::get(port, "/metrics", "application/openmetrics-text");
	ASSERT_EQ(om.status, 200);
	ASSERT_GE(om.body.size(), 6u);
	EXPECT_EQ(om.body.substr(om.body.size() - 6), "# EOF\n");
	r = exposition_check::openmetrics(om.body);
	EXPECT_EQ(r.status, 0) << r.err;
}

// After start-up the process holds no capability, as whom it should run.
void expect_unprivileged(pid_t pid, const std::string &uid)
{
	for (const char *set : {"CapEff:", "CapPrm:", "CapInh:", "CapAmb:"})
		EXPECT_EQ(status_field(pid, set), "0000000000000000") << set;
	EXPECT_EQ(status_field(pid, "Uid:"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
}

const long CALLS = 1234, FAILED = 77, SLEEPS = 3, CALLS_32 = 55;

int child_calls(bool compat)
{
	struct timespec twenty_ms = {0, 20000000};
	for (long i = 0; i < CALLS; i++)
		syscall(SYS_getppid);
	for (long i = 0; i < FAILED; i++)
		if (syscall(SYS_fchdir, -1) == 0)
			return 1;
	for (long i = 0; i < SLEEPS; i++)
		syscall(SYS_nanosleep, &twenty_ms, nullptr);
	for (long i = 0; compat && i < CALLS_32; i++)
		compat_call(COMPAT_NR_GETPID);
	return 0;
}

TEST(tallier_export, prometheus_reads_the_childs_calls_exactly)
{
	REQUIRE_KERNEL();
	REQUIRE_COMPAT_CALLS();
	syscall_child child;
	ASSERT_TRUE(child.start({}, [] { return child_calls(true); }));
	const int port = prometheus_harness::free_port();
	testutil::pty_child tool;
	ASSERT_TRUE(testutil::start_pty(tool, {testutil::tool_path("tallier"), "--metrics",
					       std::to_string(port), "-e", "-L", "-p",
					       std::to_string(child.pid)}, ENV));
	ASSERT_TRUE(tool.wait_for("Serving metrics on http://127.0.0.1:" + std::to_string(port) +
				  "/metrics... Ctrl+C to quit.\n", 30000)) << tool.out << tool.err();
	expect_unprivileged(tool.pid, "65534");

	prometheus_harness::server prometheus;
	std::string why;
	ASSERT_TRUE(start_prometheus(prometheus, port, &why)) << why;
	child.go();
	ASSERT_EQ(child.wait(), 0);

	const std::string getppid = "{syscall=\"getppid\",abi=\"x86_64\"}";
	// A scrape made after the child's last call: each of its calls is there
	// with its whole count, and every other series is whole with them.
	const std::vector<std::string> all_calls = {
		"abi=i386 syscall=getpid -> " + std::to_string(CALLS_32),
		"abi=x86_64 syscall=fchdir -> " + std::to_string(FAILED),
		"abi=x86_64 syscall=getppid -> " + std::to_string(CALLS),
		"abi=x86_64 syscall=nanosleep -> " + std::to_string(SLEEPS)};
	std::vector<series> result;
	EXPECT_TRUE(prometheus.wait_for("tallier_syscalls_total", [&](const std::vector<series> &r) {
		std::vector<std::string> got = by_labels(r);
		return std::includes(got.begin(), got.end(), all_calls.begin(), all_calls.end());
	}, 30000, &result)) << testing::PrintToString(by_labels(result));
	EXPECT_EQ(one_value(prometheus, "tallier_syscall_duration_seconds_count" + getppid),
		  std::to_string(CALLS));
	const std::string nanosleep = "{syscall=\"nanosleep\",abi=\"x86_64\"";
	struct {
		std::string query;
		long expected;
	} cases[] = {
		{"tallier_syscalls_total" + getppid, CALLS},
		{"tallier_syscall_errors_total" + getppid, 0},
		{"tallier_syscall_errors_total{syscall=\"fchdir\",abi=\"x86_64\"}", FAILED},
		{"tallier_syscalls_total{syscall=\"fchdir\",abi=\"x86_64\"}", FAILED},
		{"tallier_syscall_duration_seconds_bucket{syscall=\"getppid\",abi=\"x86_64\",le=\"+Inf\"}", CALLS},
		// 20 ms sleeps: none within 16.384 ms, all within 8.4 s.
		{"tallier_syscall_duration_seconds_bucket" + nanosleep + ",le=\"0.016384\"}", 0},
		{"tallier_syscall_duration_seconds_bucket" + nanosleep + ",le=\"8.388608\"}", SLEEPS},
		{"tallier_syscall_duration_seconds_count" + nanosleep + "}", SLEEPS},
		{"tallier_not_counted_total", 0},
		// The getpid of the 32-bit table, named without a mark.
		{"tallier_syscalls_total{syscall=\"getpid\",abi=\"i386\"}", CALLS_32},
		{"max(resets(tallier_syscalls_total[5m]))", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.query);
		EXPECT_EQ(one_value(prometheus, c.query), std::to_string(c.expected));
	}
	double sum = std::stod("0" + one_value(prometheus, "tallier_syscall_duration_seconds_sum" +
							   nanosleep + "}"));
	EXPECT_GE(sum, SLEEPS * 0.020);
	EXPECT_LT(sum, 10.0);
	// Only the child's calls were counted: every name the report knows.
	ASSERT_TRUE(prometheus.query("count(tallier_syscalls_total{syscall=\"[invalid]\"})",
				     &result, &why)) << why;
	EXPECT_TRUE(result.empty()) << testing::PrintToString(by_labels(result));

	expect_sound_exposition(port);
	tool.sigint();
	EXPECT_EQ(tool.finish(20000), 0) << tool.err();
}

// With -G the counters are labelled by cgroup: two cgroups of the test's own,
// one named with a quote and a backslash (the exposition escapes both; the
// kernel refuses a newline in a cgroup's name), each with its child's exact
// count of the one call chosen.
TEST(tallier_export, rows_per_cgroup_are_labelled_by_their_paths)
{
	REQUIRE_KERNEL();
	const std::string mount = support::cgroup2_mount();
	ASSERT_FALSE(mount.empty()) << "no cgroup2 file system is mounted";
	testutil::scratch_cgroup top;
	std::string why;
	const std::string name = "tallier-export-" + std::to_string(getpid());
	ASSERT_TRUE(top.make(mount, mount, name, &why)) << why;
	// The kernel's name of the test's cgroup; its own name needs no escape.
	const std::string top_name = support::kernel_cgroup_path(top.path, &why);
	ASSERT_FALSE(top_name.empty()) << why;
	const struct {
		std::string dir, label; // its name below top, its label value escaped
		long calls;
	} groups[] = {
		{"quote\"back\\slash", top_name + "/quote\\\"back\\\\slash", CALLS},
		{"plain", top_name + "/plain", 2 * CALLS},
	};
	std::vector<std::unique_ptr<syscall_child>> children;
	for (const auto &g : groups) {
		ASSERT_TRUE(support::make_cgroup_dir(top.below(g.dir), &why)) << why;
		const long n = g.calls;
		children.push_back(std::make_unique<syscall_child>());
		ASSERT_TRUE(children.back()->start({}, [n] {
			for (long i = 0; i < n; i++)
				syscall(SYS_getppid);
			return 0;
		}));
		ASSERT_TRUE(support::move_to_cgroup(top.below(g.dir), children.back()->pid, &why)) << why;
	}
	const int port = prometheus_harness::free_port();
	testutil::pty_child tool;
	ASSERT_TRUE(testutil::start_pty(tool, {testutil::tool_path("tallier"), "--metrics",
					       std::to_string(port), "-G", "-e", "-s", "getppid",
					       "--cgroup", top.path}, ENV));
	ASSERT_TRUE(tool.wait_for("Serving metrics on http://127.0.0.1:" + std::to_string(port) +
				  "/metrics... Ctrl+C to quit.\n", 30000)) << tool.out << tool.err();
	for (auto &c : children)
		c->go();
	for (auto &c : children)
		ASSERT_EQ(c->wait(), 0);

	http_client::response r = http_client::get(port, "/metrics");
	ASSERT_EQ(r.status, 200);
	std::map<std::string, double> got = samples_of(r.body);
	for (const auto &g : groups) {
		SCOPED_TRACE(g.dir);
		const std::string labels = "{cgroup=\"" + g.label + "\"}";
		EXPECT_EQ(sample(got, "tallier_syscalls_total" + labels), (double)g.calls) << r.body;
		EXPECT_EQ(sample(got, "tallier_syscall_errors_total" + labels), 0.0) << r.body;
	}
	// Nothing but the two cgroups, and no label of a call.
	size_t series = 0;
	for (const auto &kv : got)
		series += kv.first.rfind("tallier_syscalls_total", 0) == 0;
	EXPECT_EQ(series, 2u) << r.body;
	EXPECT_EQ(r.body.find("syscall=\""), std::string::npos) << r.body;
	expect_sound_exposition(port);
	tool.sigint();
	EXPECT_EQ(tool.finish(20000), 0) << tool.err();
}

// Machine-wide, the whole table is served: both judges accept it, no value
// ever goes down between scrapes, and bad clients leave the tool serving.
TEST(tallier_export, full_table_is_sound_grows_only_and_survives_bad_clients)
{
	REQUIRE_KERNEL();
	const int port = prometheus_harness::free_port();
	testutil::pty_child tool;
	ASSERT_TRUE(testutil::start_pty(tool, {testutil::tool_path("tallier"), "--metrics",
					       "127.0.0.1:" + std::to_string(port), "-e", "-L"},
					ENV));
	ASSERT_TRUE(tool.wait_for("Serving metrics on", 30000)) << tool.err();

	std::map<std::string, double> before;
	for (int scrape = 0; scrape < 5; scrape++) {
		http_client::response r = http_client::get(port, "/metrics");
		ASSERT_EQ(r.status, 200);
		std::map<std::string, double> now = samples_of(r.body);
		for (const auto &s : before) {
			auto it = now.find(s.first);
			ASSERT_NE(it, now.end()) << s.first << " went away";
			EXPECT_GE(it->second, s.second) << s.first;
		}
		before.swap(now);
		usleep(200000);
	}
	EXPECT_GT(before.size(), 50u) << "a machine-wide table";
	expect_sound_exposition(port);

	// Huge headers, a client that never finishes its request, and more
	// connections at once than the server takes.
	http_client::response huge = http_client::exchange(
		port, "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'a') +
			      "\r\n\r\n");
	EXPECT_EQ(huge.status, 431);
	int slow = http_client::connect_local(port);
	ASSERT_GE(slow, 0);
	ASSERT_EQ(write(slow, "GET /met", 8), 8);
	std::vector<int> many;
	for (int i = 0; i < 100; i++) {
		int fd = http_client::connect_local(port);
		if (fd >= 0)
			many.push_back(fd);
	}
	for (int fd : many)
		close(fd);
	usleep(200000);
	EXPECT_EQ(http_client::get(port, "/metrics").status, 200) << "beside a slow client";
	close(slow);
	EXPECT_EQ(http_client::get(port, "/").status, 200);
	EXPECT_EQ(http_client::get(port, "/nothing").status, 404);
	EXPECT_FALSE(tool.exited());
	kill(tool.pid, SIGTERM);
	EXPECT_EQ(tool.finish(20000), 0) << tool.err();
}

// The text file: a reader looping over it sees whole expositions only; -d
// ends the run and the last counts are there after the exit. A text file
// alone keeps the user (its directory may be root's) but no capability.
TEST(tallier_export, text_file_is_always_whole_and_there_after_exit)
{
	REQUIRE_KERNEL();
	testutil::temp_dir dir;
	const std::string path = dir.path + "/tallier.prom";
	syscall_child child;
	ASSERT_TRUE(child.start({}, [] {
		for (long i = 0; i < CALLS; i++)
			syscall(SYS_getppid);
		return 0;
	}));
	testutil::pty_child tool;
	ASSERT_TRUE(testutil::start_pty(tool, {testutil::tool_path("tallier"), "--textfile", path,
					       "-i", "1", "-d", "4", "-p", std::to_string(child.pid)},
					ENV));
	ASSERT_TRUE(tool.wait_for("Writing metrics to " + path + " every 1 s... Ctrl+C to quit.\n",
				  30000)) << tool.out << tool.err();
	expect_unprivileged(tool.pid, "0");

	std::atomic<bool> stop{false};
	std::atomic<long> whole{0}, torn{0};
	std::string torn_text;
	std::thread reader([&] {
		const std::string head = "# HELP tallier_syscalls_total ";
		const std::string lost = "\ntallier_not_counted_total{rows=\"calls\"} 0\n";
		const std::string tail = "\ntallier_build_info{version=\"" + tool_version() +
					 "\",rows=\"calls\"} 1\n";
		while (!stop) {
			std::string text = testutil::read_file(path);
			if (text.rfind(head, 0) == 0 && text.size() > tail.size() &&
			    text.find(lost) != std::string::npos &&
			    text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
				whole++;
			else if (torn++ == 0)
				torn_text = text;
		}
	});
	child.go();
	EXPECT_EQ(child.wait(), 0);
	int status = tool.finish(20000);
	stop = true;
	reader.join();
	EXPECT_EQ(status, 0) << tool.err();
	EXPECT_EQ(torn, 0) << torn_text;
	EXPECT_GT(whole, 10);
	std::map<std::string, double> last = samples_of(testutil::read_file(path));
	EXPECT_EQ(sample(last, "tallier_syscalls_total{syscall=\"getppid\",abi=\"x86_64\"}"), CALLS);
	std::vector<std::string> files = testutil::split_lines(testutil::run({"/bin/ls", "-A", dir.path}).out);
	EXPECT_EQ(files, std::vector<std::string>{"tallier.prom"}) << "no temporary file left";
}

// -c names the namespace a process has just unshared for its children: the
// exporter counts that process's calls, as the report does.
TEST(tallier_export, namespace_just_unshared_is_counted)
{
	REQUIRE_KERNEL();
	testutil::temp_dir dir;
	const std::string path = dir.path + "/tallier.prom";
	syscall_child child;
	first_in_namespace first;
	ASSERT_TRUE(child.start([&first] {
		if (!start_first_in_new_namespace(first, [] { return 0; }))
			perror("unshare");
	}, [&first] {
		for (long i = 0; i < CALLS; i++)
			syscall(SYS_getppid);
		return first_in_namespace_go(first) ? 0 : 1;
	}));
	const unsigned long ns = pid_ns_for_children_inum(child.pid);
	ASSERT_NE(ns, 0u);
	ASSERT_NE(ns, pid_ns_inum(child.pid)) << "the child did not unshare";
	testutil::pty_child tool;
	ASSERT_TRUE(testutil::start_pty(tool, {testutil::tool_path("tallier"), "--textfile", path,
					       "-d", "3", "-c", std::to_string(ns)}, ENV));
	ASSERT_TRUE(tool.wait_for("Writing metrics to " + path, 30000)) << tool.out << tool.err();
	child.go();
	EXPECT_EQ(child.wait(), 0);
	EXPECT_EQ(tool.finish(20000), 0) << tool.err();
	std::map<std::string, double> last = samples_of(testutil::read_file(path));
	EXPECT_EQ(sample(last, "tallier_syscalls_total{syscall=\"getppid\",abi=\"x86_64\"}"), CALLS);
}

// A port in use: one line, status 1, and the probe loaded before is gone.
TEST(export_listen, port_in_use_ends_with_nothing_left)
{
	REQUIRE_KERNEL();
	const int port = prometheus_harness::free_port();
	testutil::temp_dir dir;
	int taken = listen_on(port);
	ASSERT_GE(taken, 0);
	const std::string p = std::to_string(port);
	const std::vector<std::vector<std::string>> runs = {
		{testutil::tool_path("tallier"), "--metrics", p},
		{testutil::tool_path("tallier"), "--metrics", "127.0.0.1:" + p, "-L", "--textfile", dir.path + "/x.prom"},
		{testutil::tool_path("pktwatcher"), "-i", "lo", "--metrics", p},
	};
	for (const auto &argv : runs) {
		SCOPED_TRACE(argv[0] + " " + argv.back());
		const bpf_objects::mark before = bpf_objects::now();
		testutil::run_opts opts;
		opts.env = ENV;
		testutil::run_result r = testutil::run(argv, opts);
		EXPECT_EQ(r.status, 1);
		// A line of its own (the first one: libbpf's debug messages show
		// only with -v here).
		EXPECT_NE(("\n" + r.err).find("\ncannot listen on 127.0.0.1:" + p + ": Address already in use\n"),
			  std::string::npos) << r.err;
		std::vector<std::string> left = bpf_objects::left_behind(before, TOOL_OBJECTS);
		EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
	}
	close(taken);
}

class pktwatcher_export : public netutil::world_test {
protected:
	netutil::bytes eth_ipv4(const netutil::bytes &l4, uint8_t proto) const
	{
		netutil::ipv4_opts o;
		o.proto = proto;
		return netutil::ether(w.mac_b, w.mac_a, 0x0800, netutil::ipv4(w.addr_a, w.addr_b, l4, o));
	}
	netutil::bytes eth_ipv6_udp() const
	{
		return netutil::ether(w.mac_b, w.mac_a, 0x86dd, netutil::ipv6_udp(4000, 53));
	}
};

TEST_F(pktwatcher_export, prometheus_reads_the_packets_sent_exactly)
{
	// The tool and Prometheus live in B, where the watched end is: this
	// thread goes there, and what it starts goes with it.
	netutil::in_netns in_b(w.ns_b);
	ASSERT_TRUE(in_b.ok);
	const int port = prometheus_harness::free_port();
	testutil::pty_child tool;
	ASSERT_TRUE(testutil::start_pty(tool, {testutil::tool_path("pktwatcher"), "-i", w.veth_b,
					       "--metrics", std::to_string(port)},
					ENV));
	ASSERT_TRUE(tool.wait_for("Serving metrics on http://127.0.0.1:" + std::to_string(port) +
				  "/metrics\nSuccessfully started! Press Ctrl+C to stop.\n", 30000))
		<< tool.out << tool.err();
	expect_unprivileged(tool.pid, "65534");
	prometheus_harness::server prometheus;
	std::string why;
	ASSERT_TRUE(start_prometheus(prometheus, port, &why)) << why;

	const int UDP = 25, TCP = 7, UDP6 = 3, ELSEWHERE = 4;
	ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv4(netutil::udp(4000, 53), 17), UDP));
	ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv4(netutil::tcp_syn(4000, 80), 6), TCP));
	ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv6_udp(), UDP6));
	ASSERT_TRUE(w.send_frame(w.other_a, eth_ipv4(netutil::udp(4000, 53), 17), ELSEWHERE));

	// Both families without -6, received only without -Q.
	const std::string b = "direction=in family=ipv4 interface=" + w.veth_b + " ";
	const std::string b6 = "direction=in family=ipv6 interface=" + w.veth_b + " ";
	const std::vector<std::string> packets = {
		b + "protocol=tcp -> " + std::to_string(TCP),
		b + "protocol=udp -> " + std::to_string(UDP),
		b6 + "protocol=udp -> " + std::to_string(UDP6)};
	std::vector<series> result;
	EXPECT_TRUE(prometheus.wait_for("pktwatcher_packets_total", [&](const std::vector<series> &r) {
		return by_labels(r) == packets;
	}, 30000, &result)) << testing::PrintToString(by_labels(result));
	// Whole frames: 14 + 20 + 8 + 8 for UDP, 14 + 20 + 20 for the SYN,
	// 14 + 40 + 16 for IPv6.
	ASSERT_TRUE(prometheus.query("pktwatcher_bytes_total", &result, &why)) << why;
	EXPECT_EQ(by_labels(result), (std::vector<std::string>{
		b + "protocol=tcp -> " + std::to_string(TCP * 54),
		b + "protocol=udp -> " + std::to_string(UDP * 50),
		b6 + "protocol=udp -> " + std::to_string(UDP6 * 70)}));
	EXPECT_EQ(one_value(prometheus, "pktwatcher_unreadable_total"), "0");
	EXPECT_EQ(one_value(prometheus, "pktwatcher_not_counted_total"), "0");
	expect_sound_exposition(port);

	tool.sigint();
	EXPECT_EQ(tool.finish(20000), 0) << tool.err();
	EXPECT_NE(("\n" + tool.err()).find("\n" + std::to_string(UDP + TCP + UDP6) + " packets counted\n"),
		  std::string::npos) << tool.err();
}

// --proto selects what is counted, -c ends the run after that many packets,
// and the text file holds the last counts after the exit.
TEST_F(pktwatcher_export, text_file_with_a_protocol_and_a_count)
{
	netutil::in_netns in_b(w.ns_b);
	ASSERT_TRUE(in_b.ok);
	testutil::temp_dir dir;
	const std::string path = dir.path + "/pktwatcher.prom";
	testutil::pty_child tool;
	ASSERT_TRUE(testutil::start_pty(tool, {testutil::tool_path("pktwatcher"), "-i", w.veth_b,
					       "--textfile", path, "--interval", "1", "--proto", "udp",
					       "-c", "5"},
					ENV));
	ASSERT_TRUE(tool.wait_for("Writing metrics to " + path + " every 1 s\n", 30000))
		<< tool.out << tool.err();
	ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv4(netutil::tcp_syn(4000, 80), 6), 3));
	ASSERT_TRUE(w.send_frame(w.veth_a, eth_ipv4(netutil::udp(4000, 53), 17), 5));
	EXPECT_EQ(tool.finish(20000), 0) << tool.err();
	std::map<std::string, double> last = samples_of(testutil::read_file(path));
	const std::string labels = "{interface=\"" + w.veth_b + "\",direction=\"in\",family=\"ipv4\",protocol=";
	EXPECT_EQ(sample(last, std::string("pktwatcher_packets_total") + labels + "\"udp\"}"), 5);
	EXPECT_EQ(last.count(std::string("pktwatcher_packets_total") + labels + "\"tcp\"}"), 0u);
	EXPECT_EQ(sample(last, "pktwatcher_unreadable_total"), 0);
}

// The interface's own byte counters of one direction ("rx", "tx") in
// namespace ns, as its sysfs shows them there; -1 when they cannot be read.
long long link_bytes(const std::string &ns, const std::string &dev, const char *dir)
{
	testutil::run_result r = testutil::run({"/usr/sbin/ip", "netns", "exec", ns, "cat",
						"/sys/class/net/" + dev + "/statistics/" + dir +
							"_bytes"});
	return r.status == 0 && !r.out.empty() ? std::stoll(r.out) : -1;
}

// Bytes from the packets, not from their headers, in both directions and
// both families by default: an IPv6 BIG TCP transfer of 20 MB whose buffers
// are far larger than 64 KiB, and frames whose IPv4 length field claims
// 65 535 bytes, received on an interface whose name is not UTF-8. The sums
// of each direction equal the interface's own counters; Prometheus takes
// the page and the name reads back as \xHH.
TEST_F(pktwatcher_export, bytes_of_big_and_lying_packets_in_both_directions_equal_the_interfaces)
{
	const std::string bad = "pb\xff" + std::to_string(getpid() % 100000);
	std::string why;
	for (const std::vector<std::string> &c : std::vector<std::vector<std::string>>{
		     {"netns", "exec", w.ns_a, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=0",
		      "net.ipv6.conf." + w.veth_a + ".disable_ipv6=0"},
		     {"netns", "exec", w.ns_b, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=0",
		      "net.ipv6.conf." + w.veth_b + ".disable_ipv6=0"},
		     {"-n", w.ns_b, "link", "set", w.veth_b, "name", bad},
		     {"-n", w.ns_a, "link", "set", w.veth_a, "gso_max_size", "185000"},
		     {"-n", w.ns_b, "link", "set", bad, "gro_max_size", "185000"},
		     {"-n", w.ns_a, "addr", "add", "fd77::1/64", "dev", w.veth_a, "nodad"},
		     {"-n", w.ns_b, "addr", "add", "fd77::2/64", "dev", bad, "nodad"},
		     {"-n", w.ns_a, "neigh", "replace", "fd77::2", "lladdr", netutil::mac_text(w.mac_b),
		      "dev", w.veth_a, "nud", "permanent"},
		     {"-n", w.ns_b, "neigh", "replace", "fd77::1", "lladdr", netutil::mac_text(w.mac_a),
		      "dev", bad, "nud", "permanent"}}) {
		std::vector<std::string> argv = {"/usr/sbin/ip"};
		argv.insert(argv.end(), c.begin(), c.end());
		ASSERT_TRUE(netutil::cmd(argv, &why)) << why;
	}
	const int port = prometheus_harness::free_port();
	testutil::pty_child tool;
	prometheus_harness::server prometheus;
	// The tool, Prometheus and the receiving end live in B; only the
	// sender goes to A.
	netutil::in_netns in_b(w.ns_b);
	ASSERT_TRUE(in_b.ok);
	ASSERT_TRUE(testutil::start_pty(tool, {testutil::tool_path("pktwatcher"), "-i", bad, "-Q",
					       "inout", "--metrics", std::to_string(port)}, ENV));
	ASSERT_TRUE(tool.wait_for("Successfully started!", 30000)) << tool.out << tool.err();
	ASSERT_TRUE(start_prometheus(prometheus, port, &why)) << why;
	int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in6 to_b = {};
	to_b.sin6_family = AF_INET6;
	to_b.sin6_port = htons(5201);
	inet_pton(AF_INET6, "fd77::2", &to_b.sin6_addr);
	ASSERT_EQ(bind(listener, (struct sockaddr *)&to_b, sizeof(to_b)), 0) << strerror(errno);
	ASSERT_EQ(listen(listener, 1), 0);
	auto page_bytes = [&](const char *dir) {
		long long total = 0;
		http_client::response r = http_client::get(port, "/metrics");
		for (const auto &s : samples_of(r.body))
			if (s.first.rfind("pktwatcher_bytes_total{", 0) == 0 &&
			    s.first.find("direction=\"" + std::string(dir) + "\"") != std::string::npos)
				total += (long long)s.second;
		return total;
	};
	// The interface's counters and the page's, read as one: the freshly
	// enabled IPv6 sends router solicitations and listener reports of its
	// own, and one that comes between the two reads is in one of them only.
	struct readings {
		long long rx, tx, in, out;
	};
	auto read_both = [&](readings *r) {
		for (int tries = 0; tries < 100; tries++) {
			r->rx = link_bytes(w.ns_b, bad, "rx");
			r->tx = link_bytes(w.ns_b, bad, "tx");
			r->in = page_bytes("in");
			r->out = page_bytes("out");
			if (link_bytes(w.ns_b, bad, "rx") == r->rx && link_bytes(w.ns_b, bad, "tx") == r->tx)
				return true;
			usleep(50000);
		}
		return false;
	};
	readings before;
	ASSERT_TRUE(read_both(&before));
	ASSERT_GE(before.rx, 0);

	// 20 MB from A to B, read whole in B.
	const size_t TOTAL = 20 << 20;
	size_t received = 0;
	std::thread reader([&] {
		int fd = accept(listener, nullptr, nullptr);
		char buf[1 << 16];
		ssize_t n;
		while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0)
			received += (size_t)n;
		if (fd >= 0)
			close(fd);
	});
	{
		netutil::in_netns in_a(w.ns_a);
		ASSERT_TRUE(in_a.ok);
		int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
		ASSERT_EQ(connect(fd, (struct sockaddr *)&to_b, sizeof(to_b)), 0) << strerror(errno);
		std::string chunk(1 << 20, 'z');
		for (size_t sent = 0; sent < TOTAL; sent += chunk.size())
			ASSERT_EQ(write(fd, chunk.data(), chunk.size()), (ssize_t)chunk.size());
		close(fd);
	}
	reader.join();
	close(listener);
	EXPECT_EQ(received, TOTAL);
	// Frames of 14 + 20 + 8 + 10 = 52 bytes whose IPv4 header claims 65 535.
	netutil::bytes lying = eth_ipv4(netutil::udp(4000, 53, netutil::bytes(10, 'l')), 17);
	lying[14 + 2] = 0xff;
	lying[14 + 3] = 0xff;
	const int LYING = 9;
	ASSERT_TRUE(w.send_frame(w.veth_a, lying, LYING));
	usleep(300000);

	readings after;
	ASSERT_TRUE(read_both(&after));
	const long long rx = after.rx - before.rx, tx = after.tx - before.tx;
	EXPECT_GT(rx, (long long)TOTAL);
	EXPECT_EQ(after.in - before.in, rx);
	EXPECT_EQ(after.out - before.out, tx);
	EXPECT_GT(tx, 0);
	const std::string udp = "pktwatcher_bytes_total{interface=\"pb\\\\xff" +
				bad.substr(3) + "\",direction=\"in\",family=\"ipv4\",protocol=\"udp\"}";
	http_client::response r = http_client::get(port, "/metrics");
	EXPECT_EQ(sample(samples_of(r.body), udp), LYING * 52.0) << r.body;
	std::vector<series> result;
	EXPECT_TRUE(prometheus.wait_for("pktwatcher_bytes_total{protocol=\"udp\"}",
					[&](const std::vector<series> &v) {
		return v.size() == 1 && v[0].value == std::to_string(LYING * 52) &&
		       v[0].labels.at("interface") == "pb\\xff" + bad.substr(3);
	}, 30000, &result)) << testing::PrintToString(by_labels(result)) << prometheus.log();
	EXPECT_EQ(one_value(prometheus, "up{job=\"test\"}"), "1");
	EXPECT_EQ(one_value(prometheus, "pktwatcher_build_info"), "1");
	expect_sound_exposition(port);
	tool.sigint();
	EXPECT_EQ(tool.finish(20000), 0) << tool.err();
}

} // namespace

namespace {

// Every sample line of a page with how often its name and labels occur, so
// that a label set served twice shows.
std::map<std::string, int> sample_names(const std::string &text)
{
	std::map<std::string, int> out;
	for (const std::string &line : testutil::split_lines(text))
		if (!line.empty() && line[0] != '#')
			out[line.substr(0, line.rfind(' '))]++;
	return out;
}

// Scrapes the tool every 100 ms on a thread of its own until stopped, and
// keeps what no scrape may show: a label set twice, a value lower than in
// the scrape before, a series that went away, a cgroup labelled by its id,
// a scrape not answered 200.
struct page_watch {
	int port;
	std::atomic<bool> stop{false};
	std::vector<std::string> faults;
	int pages = 0;
	std::thread thread;

	explicit page_watch(int p) : port(p)
	{
		thread = std::thread([this] {
			std::map<std::string, double> before;
			while (!stop) {
				http_client::response r = http_client::get(port, "/metrics");
				if (r.status != 200) {
					faults.push_back("status " + std::to_string(r.status));
					continue;
				}
				pages++;
				for (const auto &n : sample_names(r.body))
					if (n.second > 1)
						faults.push_back("twice: " + n.first);
				if (r.body.find("[cgroup id: ") != std::string::npos)
					faults.push_back("a cgroup labelled by its id");
				std::map<std::string, double> now = samples_of(r.body);
				for (const auto &s : before) {
					auto it = now.find(s.first);
					if (it == now.end())
						faults.push_back("gone: " + s.first);
					else if (it->second < s.second)
						faults.push_back("down: " + s.first);
				}
				before.swap(now);
				usleep(100000);
			}
		});
	}
	std::vector<std::string> finish()
	{
		stop = true;
		thread.join();
		if (faults.size() > 10)
			faults.resize(10);
		return faults;
	}
};

// Moves the calling process (cgroup.procs takes "0" for the writer).
bool move_self(const std::string &dir)
{
	std::string why;
	return support::move_to_cgroup(dir, 0, &why);
}

// Makes one getppid in the cgroup dir from a child born there and reaps it.
// No process migrates: a migration takes the kernel's thread-group write
// lock, whose wait for RCU grace periods made thousands of them take minutes
// on a busy machine of two CPUs. The child shares the memory of its parent,
// which waits (vfork), so that no page table is copied either (a sanitizer's
// process has huge ones); it touches no memory, not even the stack, since
// the stack is its parent's.
bool one_call_born_in(const std::string &dir)
{
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return false;
	struct clone_args args = {};
	args.flags = CLONE_INTO_CGROUP | CLONE_VM | CLONE_VFORK;
	args.exit_signal = SIGCHLD;
	args.cgroup = (__u64)fd;
	long pid;
	register long a0 asm("rdi") = (long)&args;
	register long a1 asm("rsi") = sizeof(args);
	asm volatile("syscall\n\t"
		     "test %%rax, %%rax\n\t"
		     "jnz 1f\n\t"
		     "mov %[getppid], %%eax\n\t"
		     "syscall\n\t"
		     "mov %[exit_group], %%eax\n\t"
		     "xor %%edi, %%edi\n\t"
		     "syscall\n\t"
		     "1:"
		     : "=a"(pid)
		     : "0"((long)SYS_clone3), "r"(a0), "r"(a1), [getppid] "i"(SYS_getppid),
		       [exit_group] "i"(SYS_exit_group)
		     : "rcx", "r11", "memory");
	close(fd);
	int status;
	return pid > 0 && waitpid((pid_t)pid, &status, 0) == pid && WIFEXITED(status) &&
	       WEXITSTATUS(status) == 0;
}

} // namespace

// -G under hostile names and churn, with a real Prometheus scraping: a
// cgroup whose name is not UTF-8, one 70 levels deep made before the start
// and one made after, and 9 000 cgroups made and removed during the export
// under ten paths that come back again and again. Every cgroup is one
// series named by its path from its first scrape on, counted exactly,
// never lower than before, and the table never fills.
TEST(tallier_export, hostile_cgroup_names_and_churn_are_exact_series)
{
	REQUIRE_KERNEL();
	const std::string mount = support::cgroup2_mount();
	ASSERT_FALSE(mount.empty()) << "no cgroup2 file system is mounted";
	testutil::scratch_cgroup top;
	std::string why;
	const std::string name = "tallier-hostile-" + std::to_string(getpid());
	ASSERT_TRUE(top.make(mount, mount, name, &why)) << why;
	const std::string bad = "bad\xff\xfe\xc3 name";
	ASSERT_TRUE(support::make_cgroup_dir(top.below(bad), &why)) << why;
	std::string deep_before = top.path, deep_label_before = "/" + name;
	for (int level = 0; level < 70; level++) {
		deep_before += "/d";
		deep_label_before += "/d";
		ASSERT_TRUE(support::make_cgroup_dir(deep_before, &why)) << why;
	}
	const long BAD_CALLS = 321, DEEP_CALLS = 123, ROUNDS = 9000, PATHS = 10, AFTER_CALLS = 77;
	syscall_child in_bad, in_deep;
	ASSERT_TRUE(in_bad.start({}, [&] {
		for (long i = 0; i < BAD_CALLS; i++)
			syscall(SYS_getppid);
		return 0;
	}));
	ASSERT_TRUE(support::move_to_cgroup(top.below(bad), in_bad.pid, &why)) << why;
	ASSERT_TRUE(in_deep.start({}, [&] {
		for (long i = 0; i < DEEP_CALLS; i++)
			syscall(SYS_getppid);
		return 0;
	}));
	ASSERT_TRUE(support::move_to_cgroup(deep_before, in_deep.pid, &why)) << why;

	const int port = prometheus_harness::free_port();
	testutil::pty_child tool;
	ASSERT_TRUE(testutil::start_pty(tool, {testutil::tool_path("tallier"), "--metrics",
					       std::to_string(port), "-G", "-s", "getppid",
					       "--cgroup", top.path}, ENV));
	ASSERT_TRUE(tool.wait_for("Serving metrics on", 30000)) << tool.out << tool.err();
	prometheus_harness::server prometheus;
	ASSERT_TRUE(start_prometheus(prometheus, port, &why)) << why;
	page_watch watch(port);

	// The churn: under each of the ten paths a cgroup is made, holds one
	// call, and is removed, again and again, each path by a process of its
	// own; then come the cgroups made after the start.
	const std::string home = top.path, dir = top.path;
	std::vector<std::unique_ptr<syscall_child>> churners;
	for (long k = 0; k < PATHS; k++) {
		churners.push_back(std::make_unique<syscall_child>());
		const std::string c = dir + "/r" + std::to_string(k);
		ASSERT_TRUE(churners.back()->start({}, [&, c] {
			for (long i = 0; i < ROUNDS / PATHS; i++) {
				if (mkdir(c.c_str(), 0755) || !one_call_born_in(c))
					return 1;
				int tries = 0;
				while (rmdir(c.c_str()) && errno == EBUSY && tries++ < 1000)
					usleep(1000);
			}
			return 0;
		}));
	}
	syscall_child later;
	ASSERT_TRUE(later.start({}, [&] {
		std::string after = dir + "/after", deep = dir + "/e";
		if (mkdir(after.c_str(), 0755) || mkdir(deep.c_str(), 0755))
			return 3;
		for (int level = 0; level < 70; level++) {
			deep += "/e";
			if (mkdir(deep.c_str(), 0755))
				return 4;
		}
		for (const std::string &c : {after, deep}) {
			if (!move_self(c))
				return 5;
			for (long i = 0; i < AFTER_CALLS; i++)
				syscall(SYS_getppid);
		}
		return move_self(home) ? 0 : 6;
	}));
	in_bad.go();
	in_deep.go();
	const auto churn_start = std::chrono::steady_clock::now();
	for (auto &churner : churners)
		churner->go();
	EXPECT_EQ(in_bad.wait(), 0);
	EXPECT_EQ(in_deep.wait(), 0);
	for (auto &churner : churners)
		EXPECT_EQ(churner->wait(200000), 0);
	later.go();
	EXPECT_EQ(later.wait(), 0);
	// Said so that a slow machine's log tells where the time went.
	std::cerr << "the churn of " << ROUNDS << " cgroups took "
		  << std::chrono::duration_cast<std::chrono::milliseconds>(
			     std::chrono::steady_clock::now() - churn_start).count()
		  << " ms\n";
	usleep(300000);
	EXPECT_EQ(watch.finish(), std::vector<std::string>{});
	EXPECT_GT(watch.pages, 10);

	std::string deep_label_after = "/" + name + "/e";
	for (int level = 0; level < 70; level++)
		deep_label_after += "/e";
	// The label values as the page writes them: the stray bytes as \xHH.
	std::map<std::string, double> expected = {
		{"/" + name + "/bad\\\\xff\\\\xfe\\\\xc3 name", BAD_CALLS},
		{deep_label_before, DEEP_CALLS},
		{"/" + name + "/after", AFTER_CALLS},
		{deep_label_after, AFTER_CALLS},
	};
	for (long k = 0; k < PATHS; k++)
		expected["/" + name + "/r" + std::to_string(k)] = ROUNDS / PATHS;
	http_client::response r = http_client::get(port, "/metrics");
	ASSERT_EQ(r.status, 200);
	std::map<std::string, double> got;
	for (const auto &s : samples_of(r.body))
		if (s.first.rfind("tallier_syscalls_total{cgroup=\"", 0) == 0)
			got[s.first.substr(31, s.first.size() - 33)] = s.second;
	EXPECT_EQ(got, expected);
	EXPECT_NE(r.body.find("\ntallier_not_counted_total{rows=\"cgroups\"} 0\n"), std::string::npos)
		<< r.body.substr(r.body.find("# HELP tallier_not"));
	expect_sound_exposition(port);

	// Prometheus took every page: the target is up, each series one, the
	// stray bytes read back as the text \xHH.
	std::vector<series> result;
	EXPECT_TRUE(prometheus.wait_for("sum(tallier_syscalls_total)", [&](const std::vector<series> &s) {
		return s.size() == 1 && s[0].value == std::to_string(BAD_CALLS + DEEP_CALLS + ROUNDS +
								     2 * AFTER_CALLS);
	}, 30000, &result)) << testing::PrintToString(by_labels(result));
	EXPECT_EQ(one_value(prometheus, "count(tallier_syscalls_total)"), std::to_string(expected.size()));
	EXPECT_EQ(one_value(prometheus, "tallier_syscalls_total{cgroup=\"/" + name +
					      "/bad\\\\xff\\\\xfe\\\\xc3 name\"}"),
		  std::to_string(BAD_CALLS));
	EXPECT_EQ(one_value(prometheus, "up{job=\"test\"}"), "1");
	EXPECT_EQ(one_value(prometheus, "max(resets(tallier_syscalls_total[5m]))"), "0");
	tool.sigint();
	EXPECT_EQ(tool.finish(20000), 0) << tool.err();
}

// A caller making up call numbers adds one series per ABI, and the one
// answer's histogram never holds more calls than the counter beside it,
// read while a child makes calls as fast as it can.
TEST(tallier_export, made_up_numbers_are_one_series_and_one_answer_agrees_with_itself)
{
	REQUIRE_KERNEL();
	const long MADE_UP = 300;
	syscall_child child;
	ASSERT_TRUE(child.start({}, [] {
		// Below the array's bound and past it, each number once.
		for (long i = 0; i < MADE_UP / 2; i++)
			if (call_n(600 + i, 1) != 1 || call_n(5000 + i, 1) != 1)
				return 1;
		const long long end = testutil::monotonic_ns() + 3000000000LL;
		do {
			for (int i = 0; i < 1000; i++)
				syscall(SYS_getppid);
		} while (testutil::monotonic_ns() < end);
		return 0;
	}));
	const int port = prometheus_harness::free_port();
	testutil::pty_child tool;
	ASSERT_TRUE(testutil::start_pty(tool, {testutil::tool_path("tallier"), "--metrics",
					       std::to_string(port), "-e", "-L", "-p",
					       std::to_string(child.pid)}, ENV));
	ASSERT_TRUE(tool.wait_for("Serving metrics on", 30000)) << tool.out << tool.err();
	prometheus_harness::server prometheus;
	std::string why;
	ASSERT_TRUE(start_prometheus(prometheus, port, &why)) << why;
	child.go();
	const std::string getppid = "{syscall=\"getppid\",abi=\"x86_64\"";
	int pages = 0, busy_pages = 0;
	std::vector<std::string> faults;
	auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
	while (std::chrono::steady_clock::now() < until) {
		http_client::response r = http_client::get(port, "/metrics");
		ASSERT_EQ(r.status, 200);
		pages++;
		std::map<std::string, double> s = samples_of(r.body);
		double total = s["tallier_syscalls_total" + getppid + "}"];
		double count = s["tallier_syscall_duration_seconds_count" + getppid + "}"];
		double inf = s["tallier_syscall_duration_seconds_bucket" + getppid + ",le=\"+Inf\"}"];
		busy_pages += total > 0;
		if (count > total || inf != count)
			faults.push_back("total " + std::to_string(total) + ", count " +
					 std::to_string(count) + ", +Inf " + std::to_string(inf));
	}
	EXPECT_EQ(child.wait(), 0);
	EXPECT_GT(busy_pages, 10);
	faults.resize(std::min<size_t>(faults.size(), 5));
	EXPECT_EQ(faults, std::vector<std::string>{});

	http_client::response r = http_client::get(port, "/metrics");
	std::map<std::string, double> s = samples_of(r.body);
	const std::string invalid = "{syscall=\"[invalid]\",abi=\"x86_64\"}";
	EXPECT_EQ(sample(s, "tallier_syscalls_total" + invalid), MADE_UP) << r.body;
	EXPECT_EQ(sample(s, "tallier_syscall_errors_total" + invalid), MADE_UP);
	// Only the numbers below the array's bound are timed in buckets.
	EXPECT_EQ(sample(s, "tallier_syscall_duration_seconds_count" + invalid), MADE_UP / 2);
	size_t calls = 0;
	for (const auto &n : s)
		calls += n.first.rfind("tallier_syscalls_total{", 0) == 0;
	EXPECT_LT(calls, 20u) << r.body;
	expect_sound_exposition(port);
	std::vector<series> result;
	EXPECT_TRUE(prometheus.wait_for("tallier_syscalls_total" + invalid, [&](const std::vector<series> &v) {
		return v.size() == 1 && v[0].value == std::to_string(MADE_UP);
	}, 30000, &result)) << testing::PrintToString(by_labels(result));
	EXPECT_TRUE(prometheus.wait_for("tallier_build_info", [](const std::vector<series> &v) {
		return v.size() == 1 && v[0].value == "1";
	}, 30000, &result));
	ASSERT_EQ(result.size(), 1u);
	EXPECT_EQ(result[0].labels["version"], tool_version());
	EXPECT_EQ(result[0].labels["rows"], "calls");
	tool.sigint();
	EXPECT_EQ(tool.finish(20000), 0) << tool.err();
}

// Two text files of both forms (per call, per cgroup with a name that is not
// UTF-8) in one directory of node_exporter's text-file collector: it reads
// both whole, with no error, and every count is there exactly.
TEST(tallier_export, text_files_of_both_forms_share_node_exporters_directory)
{
	REQUIRE_KERNEL();
	const std::string node_exporter = "/usr/bin/prometheus-node-exporter";
	REQUIRE_PROGRAM(node_exporter);
	const std::string mount = support::cgroup2_mount();
	ASSERT_FALSE(mount.empty()) << "no cgroup2 file system is mounted";
	testutil::scratch_cgroup top;
	std::string why;
	const std::string name = "tallier-textfiles-" + std::to_string(getpid());
	ASSERT_TRUE(top.make(mount, mount, name, &why)) << why;
	ASSERT_TRUE(support::make_cgroup_dir(top.below("bad\xff"), &why)) << why;
	auto calls = [] {
		for (long i = 0; i < CALLS; i++)
			syscall(SYS_getppid);
		return 0;
	};
	syscall_child per_call, in_bad;
	ASSERT_TRUE(per_call.start({}, calls));
	ASSERT_TRUE(in_bad.start({}, calls));
	ASSERT_TRUE(support::move_to_cgroup(top.below("bad\xff"), in_bad.pid, &why)) << why;

	testutil::temp_dir dir;
	ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
	testutil::pty_child by_call, by_cgroup;
	ASSERT_TRUE(testutil::start_pty(by_call, {testutil::tool_path("tallier"), "--textfile",
						  dir.path + "/calls.prom", "-d", "3", "-p",
						  std::to_string(per_call.pid)}, ENV));
	ASSERT_TRUE(testutil::start_pty(by_cgroup, {testutil::tool_path("tallier"), "--textfile",
						    dir.path + "/cgroups.prom", "-d", "3", "-G", "-s",
						    "getppid", "--cgroup", top.path}, ENV));
	ASSERT_TRUE(by_call.wait_for("Writing metrics to", 30000)) << by_call.err();
	ASSERT_TRUE(by_cgroup.wait_for("Writing metrics to", 30000)) << by_cgroup.err();
	per_call.go();
	in_bad.go();
	ASSERT_EQ(per_call.wait(), 0);
	ASSERT_EQ(in_bad.wait(), 0);
	EXPECT_EQ(by_call.finish(20000), 0) << by_call.err();
	EXPECT_EQ(by_cgroup.finish(20000), 0) << by_cgroup.err();

	const int port = prometheus_harness::free_port();
	support::child collector;
	ASSERT_TRUE(support::spawn(collector, {node_exporter, "--collector.disable-defaults",
					       "--collector.textfile",
					       "--collector.textfile.directory=" + dir.path,
					       "--web.listen-address=127.0.0.1:" + std::to_string(port)}));
	http_client::response r;
	for (int i = 0; i < 100 && r.status != 200; i++) {
		usleep(100000);
		r = http_client::get(port, "/metrics");
	}
	ASSERT_EQ(r.status, 200) << collector.err();
	std::map<std::string, double> got = samples_of(r.body);
	const std::string version = tool_version();
	struct {
		std::string sample;
		double value;
	} cases[] = {
		{"node_textfile_scrape_error", 0},
		{"tallier_syscalls_total{abi=\"x86_64\",syscall=\"getppid\"}", CALLS},
		{"tallier_syscalls_total{cgroup=\"/" + name + "/bad\\\\xff\"}", CALLS},
		{"tallier_not_counted_total{rows=\"calls\"}", 0},
		{"tallier_not_counted_total{rows=\"cgroups\"}", 0},
		{"tallier_build_info{rows=\"calls\",version=\"" + version + "\"}", 1},
		{"tallier_build_info{rows=\"cgroups\",version=\"" + version + "\"}", 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.sample);
		auto it = got.find(c.sample);
		ASSERT_NE(it, got.end()) << r.body << collector.err();
		EXPECT_EQ(it->second, c.value);
	}
}
