// Both exporters as systemd starts them: with the options of the file their
// unit reads, inside the capability bounding set the unit names and with
// no_new_privs, and a real AF_UNIX datagram socket as $NOTIFY_SOCKET, read
// the way the service manager reads it. READY=1 comes once the port accepts
// (and never when it cannot listen), STATUS= tells the count, SIGHUP leaves
// the run going, SIGTERM says STOPPING=1 and ends it cleanly.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "bpf_objects.h"
#include "http_client.h"
#include "prometheus_harness.h"
#include "testutil.h"

namespace {

// The socket a service manager listens on for its services' notifications.
struct manager_socket {
	int fd = -1;
	std::string name; // what $NOTIFY_SOCKET says

	// A path in dir, or with abstract an abstract name ("@...").
	bool open(const std::string &dir, bool abstract)
	{
		struct sockaddr_un sa = {};
		socklen_t len;

		name = abstract ? "@callmeter-notify-" + std::to_string(getpid())
				: dir + "/notify";
		sa.sun_family = AF_UNIX;
		memcpy(sa.sun_path, name.data(), name.size());
		len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + name.size());
		if (abstract)
			sa.sun_path[0] = '\0';
		fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		return fd >= 0 && bind(fd, (struct sockaddr *)&sa, len) == 0;
	}
	// The next datagram, or "" when none comes within timeout_ms.
	std::string next(int timeout_ms)
	{
		struct pollfd p = {fd, POLLIN, 0};
		char buf[4096];

		if (poll(&p, 1, timeout_ms) != 1)
			return "";
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		return n > 0 ? std::string(buf, (size_t)n) : "";
	}
	~manager_socket()
	{
		if (fd >= 0)
			close(fd);
	}
};

std::string source_file(const std::string &rel)
{
	return testutil::read_file(std::string(SOURCE_DIR) + "/" + rel);
}

// The value of KEY= on a line of its own in text (a unit or an options
// file), without quotes.
std::string setting(const std::string &text, const std::string &key)
{
	for (const std::string &line : testutil::split_lines(text))
		if (line.rfind(key + "=", 0) == 0) {
			std::string v = line.substr(key.size() + 1);
			if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
				v = v.substr(1, v.size() - 2);
			return v;
		}
	return "";
}

std::vector<std::string> words(const std::string &s)
{
	std::vector<std::string> out;
	std::istringstream in(s);
	for (std::string w; in >> w;)
		out.push_back(w);
	return out;
}

// "CAP_BPF CAP_PERFMON" as setpriv's --bounding-set takes it: "-all,+bpf,+perfmon".
std::string bounding_set(const std::string &unit_caps)
{
	std::string out = "-all";
	for (std::string cap : words(unit_caps)) {
		for (char &c : cap)
			c = (char)tolower(c);
		out += ",+" + cap.substr(4);
	}
	return out;
}

// The command line systemd would run for the tool's unit, on port instead
// of the packaged one.
std::vector<std::string> service_command(const std::string &tool, int port)
{
	const std::string unit = source_file("deploy/systemd/" + tool + "-exporter.service");
	const std::string defaults = source_file("deploy/systemd/" + tool + "-exporter.default");
	std::string var = tool + "_EXPORTER_OPTS";
	for (char &c : var)
		c = (char)toupper(c);
	std::vector<std::string> argv = {"/usr/bin/setpriv", "--bounding-set",
					  bounding_set(setting(unit, "CapabilityBoundingSet")),
					  "--no-new-privs", "--", testutil::tool_path(tool)};
	for (std::string w : words(setting(defaults, var))) {
		if (w.rfind(":94", 0) == 0)
			w = ":" + std::to_string(port);
		argv.push_back(w);
	}
	return argv;
}

struct service_case {
	const char *tool;
	bool abstract;
	const char *counted; // what STATUS= says is counted
};

const service_case CASES[] = {
	{"tallier", false, "system calls counted"},
	{"pktwatcher", true, "packets counted"},
};

TEST(service, readiness_status_hangup_and_stop_through_the_notify_socket)
{
	REQUIRE_KERNEL();
	REQUIRE_PROGRAM("/usr/bin/setpriv");
	for (const service_case &c : CASES) {
		SCOPED_TRACE(c.tool);
		testutil::temp_dir dir;
		manager_socket manager;
		ASSERT_TRUE(manager.open(dir.path, c.abstract)) << strerror(errno);
		const int port = prometheus_harness::free_port();
		const std::vector<std::string> argv = service_command(c.tool, port);
		ASSERT_GT(argv.size(), 6u) << "no options in the tool's defaults file";

		testutil::pty_child tool;
		ASSERT_TRUE(testutil::start_pty(tool, argv,
						{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
						 "NOTIFY_SOCKET=" + manager.name}));
		std::string ready = manager.next(30000);
		// The moment the manager hears it, the port answers.
		http_client::response first = http_client::get(port, "/metrics");
		ASSERT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready << tool.out << tool.err();
		EXPECT_EQ(first.status, 200);
		EXPECT_TRUE(std::regex_search(
			ready, std::regex("\nSTATUS=Serving metrics on http://0\\.0\\.0\\.0:" +
					  std::to_string(port) + "/metrics; [0-9]+ " + c.counted + "$")))
			<< ready;
		const std::vector<std::string> held = bpf_objects::held_by(tool.pid);
		EXPECT_FALSE(held.empty());

		std::string status = manager.next(5000);
		EXPECT_TRUE(std::regex_match(status, std::regex(std::string("STATUS=[0-9]+ ") + c.counted)))
			<< status;

		ASSERT_EQ(kill(tool.pid, SIGHUP), 0);
		std::this_thread::sleep_for(std::chrono::milliseconds(1500));
		EXPECT_FALSE(tool.exited()) << "SIGHUP ended the run: " << tool.err();
		EXPECT_EQ(http_client::get(port, "/metrics").status, 200);

		ASSERT_EQ(kill(tool.pid, SIGTERM), 0);
		std::string stopping;
		for (int i = 0; i < 5 && stopping.rfind("STOPPING=1", 0) != 0; i++)
			stopping = manager.next(5000);
		EXPECT_TRUE(std::regex_match(
			stopping, std::regex(std::string("STOPPING=1\nSTATUS=Stopping; [0-9]+ ") + c.counted)))
			<< stopping;
		EXPECT_EQ(tool.finish(10000), 0) << tool.err();
		EXPECT_EQ(bpf_objects::still_there(held), std::vector<std::string>{});
	}
}

// A port that cannot listen ends the run before any readiness: the manager
// hears nothing, and the unit fails instead of counting as started.
TEST(service, no_readiness_when_the_port_cannot_listen)
{
	REQUIRE_KERNEL();
	for (const service_case &c : CASES) {
		SCOPED_TRACE(c.tool);
		testutil::temp_dir dir;
		manager_socket manager;
		ASSERT_TRUE(manager.open(dir.path, c.abstract));
		const int port = prometheus_harness::free_port();
		int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_port = htons(port);
		ASSERT_EQ(bind(taken, (struct sockaddr *)&a, sizeof(a)), 0);
		ASSERT_EQ(listen(taken, 1), 0);
		std::vector<std::string> argv = service_command(c.tool, port);
		argv.erase(argv.begin(), argv.begin() + 5);
		testutil::run_result r = testutil::run(
			argv, {{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "NOTIFY_SOCKET=" + manager.name}});
		close(taken);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find("cannot listen on 0.0.0.0:" + std::to_string(port)),
			  std::string::npos) << r.err;
		EXPECT_EQ(manager.next(200), "");
	}
}

} // namespace
