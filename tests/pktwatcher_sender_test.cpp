// The sender of sent packets, on the loopback device with real sockets in a
// scratch cgroup: JSON objects carry the sending socket's cgroup, and a
// pcapng capture names the sending process and thread (epb_processid_threadid
// and the packet's comment, read back with tshark). A SYN-ACK, which the
// kernel sends for the listener from a softirq running on the connecting
// task, carries the listener's cgroup but names no task, although that task
// is in the same cgroup.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pcap_read.h"
#include "testutil.h"

namespace {

using json = nlohmann::json;

// Datagrams the sender's main thread sends; its second thread sends one.
constexpr int DATAGRAMS = 3;

// One enhanced packet block's options, read here rather than by the writer.
struct epb_options {
	bool has_ids = false;
	uint32_t pid = 0, tid = 0;
	std::string comment;
};

std::vector<epb_options> read_epb_options(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	std::vector<epb_options> out;
	auto u32 = [&](size_t at) {
		uint32_t v;
		memcpy(&v, &b[at], 4);
		return v;
	};
	for (size_t at = 0; at + 12 <= b.size();) {
		uint32_t type = u32(at), total = u32(at + 4);
		if (total < 12 || at + total > b.size())
			break;
		if (type == 6) {
			epb_options o;
			size_t p = at + 8 + 20 + ((u32(at + 20) + 3) & ~3u), end = at + total - 4;
			while (p + 4 <= end) {
				uint16_t code, len;
				memcpy(&code, &b[p], 2);
				memcpy(&len, &b[p + 2], 2);
				if (code == 0)
					break;
				if (code == 8 && len == 8) {
					o.has_ids = true;
					o.pid = u32(p + 4);
					o.tid = u32(p + 8);
				}
				if (code == 1)
					o.comment.assign(reinterpret_cast<const char *>(&b[p + 4]), len);
				p += 4 + ((len + 3u) & ~3u);
			}
			out.push_back(o);
		}
		at += total;
	}
	return out;
}

// A bound port of the loopback address of the given type, free now.
uint16_t free_port(int type)
{
	int s = socket(AF_INET, type, 0);
	sockaddr_in a = {};
	socklen_t n = sizeof(a);
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
	getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
	close(s);
	return ntohs(a.sin_port);
}

sockaddr_in loopback(uint16_t port)
{
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

// A child that waits for a byte on its pipe before doing its work, so that
// it is in its cgroup first (a socket takes the cgroup of the task that makes
// it) and the tools watch.
struct gated_child {
	pid_t pid = -1;
	int go = -1, back = -1; // to it, from it

	template <typename F> bool start(F work)
	{
		int to[2], from[2];
		if (pipe(to) || pipe(from))
			return false;
		pid = fork();
		if (pid == 0) {
			char c;
			close(to[1]);
			close(from[0]);
			if (read(to[0], &c, 1) != 1)
				_exit(2);
			_exit(work(from[1]));
		}
		close(to[0]);
		close(from[1]);
		go = to[1];
		back = from[0];
		return pid > 0;
	}
	bool release() const { return write(go, "g", 1) == 1; }
	template <typename T> bool receive(T *v) const
	{
		return read(back, v, sizeof(*v)) == (ssize_t)sizeof(*v);
	}
	int finish()
	{
		int st = -1;
		if (pid > 0 && waitpid(pid, &st, 0) == pid)
			pid = -1;
		return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	}
	~gated_child()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		if (go >= 0)
			close(go);
		if (back >= 0)
			close(back);
	}
};

testutil::pty_child *start_tool(testutil::pty_child &tool, const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {testutil::tool_path("pktwatcher")};
	argv.insert(argv.end(), args.begin(), args.end());
	if (!testutil::start_pty(tool, argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}))
		return nullptr;
	// The start line goes to stdout, or to stderr with -w -.
	for (int i = 0; i < 300; i++) {
		if (tool.out.find("Successfully started!") != std::string::npos ||
		    tool.err().find("Successfully started!") != std::string::npos)
			return &tool;
		tool.wait_for("Successfully started!", 50);
	}
	return nullptr;
}

TEST(PktwatcherSender, SentPacketsNameTheirSocketsCgroupAndTask)
{
	REQUIRE_KERNEL();
	REQUIRE_PROGRAM("/usr/bin/tshark");
	const std::string tag = std::to_string(getpid());
	testutil::scratch_cgroup cg;
	std::string why;
	ASSERT_TRUE(cg.make(support::cgroup2_mount(), support::cgroup2_mount(), "pktw-sender-" + tag,
			    &why))
		<< why;
	std::string path = support::kernel_cgroup_path(cg.path, &why);
	ASSERT_NE(path, "") << why;
	const uint16_t udp_port = free_port(SOCK_DGRAM);

	// The listener, in the cgroup.
	gated_child listener;
	ASSERT_TRUE(listener.start([](int back) {
		int s = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in a = loopback(0);
		socklen_t n = sizeof(a);
		if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) || listen(s, 4) ||
		    getsockname(s, reinterpret_cast<sockaddr *>(&a), &n))
			return 3;
		uint16_t port = ntohs(a.sin_port);
		if (write(back, &port, sizeof(port)) != sizeof(port))
			return 4;
		int c = accept(s, nullptr, nullptr);
		char buf[16];
		while (c >= 0 && read(c, buf, sizeof(buf)) > 0) {
		}
		return c >= 0 ? 0 : 5;
	}));
	ASSERT_TRUE(cg.add(listener.pid, &why)) << why;
	ASSERT_TRUE(listener.release());
	uint16_t tcp_port = 0;
	ASSERT_TRUE(listener.receive(&tcp_port));

	// The sender, in the same cgroup, named so its packets can say so.
	const std::string comm = "sndr-" + tag.substr(0, 9);
	gated_child sender;
	ASSERT_TRUE(sender.start([&](int back) {
		prctl(PR_SET_NAME, comm.c_str());
		int u = socket(AF_INET, SOCK_DGRAM, 0);
		sockaddr_in to = loopback(udp_port);
		for (int i = 0; i < DATAGRAMS; i++)
			if (sendto(u, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 1)
				return 3;
		pid_t tid = 0;
		std::thread t([&] {
			tid = (pid_t)syscall(SYS_gettid);
			sendto(u, "y", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
		});
		t.join();
		int s = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in l = loopback(tcp_port);
		if (connect(s, reinterpret_cast<sockaddr *>(&l), sizeof(l)))
			return 4;
		close(s);
		return write(back, &tid, sizeof(tid)) == sizeof(tid) ? 0 : 5;
	}));
	ASSERT_TRUE(cg.add(sender.pid, &why)) << why;

	testutil::temp_dir dir;
	const std::string file = dir.path + "/sent.pcapng";
	const std::string filter = "port " + std::to_string(udp_port) + " or port " +
				   std::to_string(tcp_port);
	testutil::pty_child lines, capture;
	ASSERT_NE(start_tool(lines, {"-i", "lo", "-Q", "out", "-j", filter}), nullptr)
		<< lines.out << lines.err();
	ASSERT_NE(start_tool(capture, {"-i", "lo", "-Q", "out", "-w", file, "--pcapng", filter}),
		  nullptr)
		<< capture.out << capture.err();
	const pid_t spid = sender.pid;
	ASSERT_TRUE(sender.release());
	pid_t tid = 0;
	ASSERT_TRUE(sender.receive(&tid));
	EXPECT_EQ(sender.finish(), 0);
	EXPECT_EQ(listener.finish(), 0);
	ASSERT_NE(tid, 0);
	ASSERT_NE(tid, spid);
	// The last records reach the output within a poll time-out.
	usleep(300000);
	lines.sigint();
	capture.sigint();
	ASSERT_EQ(lines.finish(10000), 0) << lines.err();
	ASSERT_EQ(capture.finish(10000), 0) << capture.err();

	// JSON: every packet of the two sockets carries the cgroup, the
	// listener's SYN-ACK included; only the last ACK may leave from a
	// time-wait socket (once the connector has closed and gone), which
	// keeps no cgroup.
	int udp = 0, tcp = 0;
	for (const std::string &l : testutil::split_lines(lines.out)) {
		if (l.empty() || l[0] != '{')
			continue;
		json o = json::parse(l);
		EXPECT_FALSE(o.contains("cgroup_container")) << l;
		if (o["proto"] == "udp") {
			EXPECT_EQ(o.value("cgroup", ""), path) << l;
			udp++;
		} else if (o.contains("cgroup")) {
			EXPECT_EQ(o["cgroup"], path) << l;
			tcp++;
		}
	}
	EXPECT_EQ(udp, DATAGRAMS + 1) << lines.out;
	EXPECT_GE(tcp, 4) << lines.out; // SYN, SYN-ACK, ACK, a FIN at least

	// pcapng, as tshark reads it: the comment of each packet, in order.
	std::vector<std::vector<std::string>> rows;
	std::string err;
	ASSERT_EQ(pcapread::tshark_fields(file, {"udp.payload", "tcp.flags", "frame.comment"}, rows,
					  err),
		  0)
		<< err;
	std::vector<epb_options> opts = read_epb_options(file);
	ASSERT_EQ(opts.size(), rows.size());
	const std::string main_thread = "process " + std::to_string(spid) + " (" + comm +
					") thread " + std::to_string(spid) + ", cgroup " + path;
	const std::string second_thread = "process " + std::to_string(spid) + " (" + comm +
					  ") thread " + std::to_string(tid) + ", cgroup " + path;
	std::map<std::string, int> seen;
	for (size_t i = 0; i < rows.size(); i++) {
		std::vector<std::string> r = rows[i];
		r.resize(3); // tshark leaves out an empty last field
		SCOPED_TRACE(r[0] + " " + r[1] + " " + r[2]);
		EXPECT_EQ(opts[i].comment, r[2]);
		if (r[0] == "78" || r[0] == "79") { // "x" from the main thread, "y" from the other
			bool second = r[0] == "79";
			EXPECT_EQ(r[2], second ? second_thread : main_thread);
			EXPECT_TRUE(opts[i].has_ids);
			EXPECT_EQ(opts[i].pid, (uint32_t)spid);
			EXPECT_EQ(opts[i].tid, (uint32_t)(second ? tid : spid));
			seen[second ? "y" : "x"]++;
		} else if (r[1] == "0x0002") {
			// The SYN goes out in connect(), on the sender.
			EXPECT_EQ(r[2], main_thread);
			EXPECT_EQ(opts[i].pid, (uint32_t)spid);
			seen["syn"]++;
		} else if (r[1] == "0x0012") {
			// The SYN-ACK: the listener's cgroup, and no task.
			EXPECT_EQ(r[2], "cgroup " + path);
			EXPECT_FALSE(opts[i].has_ids);
			seen["syn-ack"]++;
		} else if (r[2].empty()) {
			// The last ACK, from a time-wait socket.
			EXPECT_EQ(r[1], "0x0010");
			EXPECT_FALSE(opts[i].has_ids);
		} else {
			// Every other segment carries the cgroup, with or without
			// the task that sent it.
			EXPECT_NE(r[2].find("cgroup " + path), std::string::npos);
		}
	}
	EXPECT_EQ(seen, (std::map<std::string, int>{
				{"x", DATAGRAMS}, {"y", 1}, {"syn", 1}, {"syn-ack", 1}}));
}

} // namespace
