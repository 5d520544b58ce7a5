// pktwatcher while the devices of its namespace change under it, through the
// real executable and the real kernel, each case in namespaces of its own:
// under -i any a line names the device as it is when the packet arrives
// (renamed, renamed to a name a terminal would obey, deleted and replaced by
// a new device with the same index); under -i IF the run ends when IF goes,
// before a new device with its index is watched.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "netns_pair.h"
#include "netutil.h"
#include "pcap_read.h"
#include "pktwatcher_runner.h"
#include "testutil.h"

namespace {

using netutil::bytes;

const int INDEX_A = 10, INDEX_B = 20;
const char ADDR_A[] = "10.78.0.1", ADDR_B[] = "10.78.0.2";

bytes frame_to(const netutil::ns_pair &p, uint16_t sport)
{
	return netutil::ether(p.mac_b, p.mac_a, 0x0800,
			      netutil::ipv4(ADDR_A, ADDR_B, netutil::udp(sport, 5200)));
}

std::string text_line(uint16_t sport)
{
	return std::string(ADDR_A) + ":" + std::to_string(sport) + " > " + ADDR_B + ":5200 > IP UDP";
}

bool ip(const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {"/usr/sbin/ip"};
	argv.insert(argv.end(), args.begin(), args.end());
	std::string why;
	bool ok = netutil::cmd(argv, &why);
	EXPECT_TRUE(ok) << why;
	return ok;
}

bool rename_b(netutil::ns_pair &p, const std::string &name)
{
	bool ok = ip({"-n", p.ns_b, "link", "set", p.dev_b, "down"}) &&
		  ip({"-n", p.ns_b, "link", "set", p.dev_b, "name", name}) &&
		  ip({"-n", p.ns_b, "link", "set", name, "up"});
	p.dev_b = name;
	return ok;
}

// Deletes the pair (both ends go) and joins the namespaces again with new
// devices that get the same indices.
bool replace_pair(netutil::ns_pair &p, const std::string &tag)
{
	std::string why, id = std::to_string(getpid());
	std::string a = "pw" + tag + "A" + id, b = "pw" + tag + "B" + id;
	if (!ip({"-n", p.ns_b, "link", "del", p.dev_b}))
		return false;
	bool ok = netutil::veth_pair(p.ns_a, a, INDEX_A, p.mac_a, p.ns_b, b, INDEX_B, p.mac_b, why);
	EXPECT_TRUE(ok) << why;
	p.dev_a = a;
	p.dev_b = b;
	return ok && ip({"-n", p.ns_a, "link", "set", a, "up"}) &&
	       ip({"-n", p.ns_b, "link", "set", b, "up"});
}

bool start_in(testutil::pty_child &c, const netutil::ns_pair &p, const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", p.ns_b,
					 testutil::tool_path("pktwatcher")};
	argv.insert(argv.end(), args.begin(), args.end());
	return testutil::start_pty(c, argv) && pwrun::wait_ready(c.pid, 30000);
}

// What the line of sport says about the interface: the text line's first
// word, or the JSON object's "if"; "" until that line has come.
std::string if_of(const testutil::pty_child &c, uint16_t sport, bool json)
{
	for (const auto &l : testutil::split_lines(c.out)) {
		if (json && l.find("\"sport\":" + std::to_string(sport)) != std::string::npos)
			return nlohmann::json::parse(l)["if"].get<std::string>();
		size_t sp = l.find(' ');
		if (!json && sp != std::string::npos && l.substr(sp + 1) == text_line(sport))
			return l.substr(0, sp);
	}
	return "";
}

std::string wait_if_of(testutil::pty_child &c, uint16_t sport, bool json)
{
	std::string name;
	for (int i = 0; i < 50 && (name = if_of(c, sport, json)).empty(); i++)
		c.wait_for("\n" + std::string(ADDR_B), 100);
	return name;
}

class pktwatcher_links : public ::testing::Test {
protected:
	void SetUp() override { REQUIRE_KERNEL(); }
};

// -i any: the packet after each change carries the device's name as it is
// then; the packet before it, the name it had.
TEST_F(pktwatcher_links, AnyNamesTheDeviceAsItIsWhenThePacketArrives)
{
	const std::string id = std::to_string(getpid());
	struct change_case {
		const char *name;
		std::vector<std::string> args;
		std::function<bool(netutil::ns_pair &)> change;
		std::string shown; // the name after the change, as printed
	};
	const std::string hostile = "\x1b[2K\xff" + id.substr(0, 5);
	const std::string hostile_shown = "\\x1b[2K\\xff" + id.substr(0, 5);
	const std::vector<change_case> cases = {
		{"renamed", {"-i", "any"}, [&](netutil::ns_pair &p) { return rename_b(p, "ren" + id); },
		 "ren" + id},
		{"renamed to a name with ESC and a byte that is not UTF-8", {"-i", "any"},
		 [&](netutil::ns_pair &p) { return rename_b(p, hostile); }, hostile_shown},
		{"the same in JSON", {"-j", "-i", "any"},
		 [&](netutil::ns_pair &p) { return rename_b(p, hostile); }, hostile_shown},
		{"deleted, and a new device has its index", {"-i", "any"},
		 [&](netutil::ns_pair &p) { return replace_pair(p, "n"); }, "pwnB" + id},
	};
	for (const auto &cc : cases) {
		SCOPED_TRACE(cc.name);
		const bool json = cc.args[0] == "-j";
		netutil::ns_pair p;
		std::string why;
		ASSERT_TRUE(p.build("l", INDEX_A, INDEX_B, why)) << why;
		const std::string before = p.dev_b;
		testutil::pty_child c;
		ASSERT_TRUE(start_in(c, p, cc.args)) << c.err();

		ASSERT_TRUE(p.send_frame(frame_to(p, 40201)));
		EXPECT_EQ(wait_if_of(c, 40201, json), before) << c.out;
		ASSERT_TRUE(cc.change(p));
		ASSERT_TRUE(p.send_frame(frame_to(p, 40202)));
		EXPECT_EQ(wait_if_of(c, 40202, json), cc.shown) << c.out;

		EXPECT_EQ(pwrun::interrupt(c), 0) << c.err();
		size_t packets = 0;
		for (const auto &l : testutil::split_lines(c.out))
			packets += l.find(ADDR_B) != std::string::npos;
		EXPECT_EQ(packets, 2u) << c.out;
	}
}

// -i IF: when IF is deleted the run ends by itself with "IF: interface went
// away", the summary of the lean modes and status 1; a new device with the
// same index is not watched.
TEST_F(pktwatcher_links, WatchedInterfaceThatGoesEndsTheRun)
{
	for (const auto *m : {&pwrun::default_mode(), &pwrun::quiet_mode(), &pwrun::json_mode()}) {
		SCOPED_TRACE(m->name);
		const bool json = m == &pwrun::json_mode();
		netutil::ns_pair p;
		std::string why;
		ASSERT_TRUE(p.build("w", INDEX_A, INDEX_B, why)) << why;
		const std::string watched = p.dev_b;
		std::vector<std::string> args = m->args;
		args.insert(args.end(), {"-i", watched});
		testutil::pty_child c;
		ASSERT_TRUE(start_in(c, p, args)) << c.err();

		ASSERT_TRUE(p.send_frame(frame_to(p, 40211)));
		ASSERT_TRUE(c.wait_for(json ? "\"sport\":40211" : text_line(40211), 5000)) << c.out;
		ASSERT_TRUE(replace_pair(p, "r"));
		// Frames into the new device of the same index, if it still ran.
		ASSERT_TRUE(p.send_frame(frame_to(p, 40212), 5));

		ASSERT_TRUE(c.wait_exit(5000)) << "still watching after its interface went away";
		EXPECT_EQ(c.status, 1) << c.err();
		EXPECT_EQ(c.out.find("40212"), std::string::npos) << c.out;
		std::vector<std::string> err = testutil::split_lines(c.err());
		ASSERT_FALSE(err.empty());
		if (m == &pwrun::default_mode()) {
			EXPECT_EQ(err.back(), watched + ": interface went away") << c.err();
		} else {
			ASSERT_GE(err.size(), 2u);
			EXPECT_EQ(err[err.size() - 2], watched + ": interface went away") << c.err();
			EXPECT_EQ(err.back(), "1 packets captured, 0 lost") << c.err();
		}
	}
}

// The same for a capture file and for the exporter's counters: the run ends
// with the line and status 1, the summary written and the file complete,
// holding the packet before and nothing of the new device. Either holds no
// capability while it runs.
TEST_F(pktwatcher_links, WatchedInterfaceThatGoesEndsTheCaptureAndTheCounters)
{
	testutil::temp_dir dir;
	const struct {
		const char *name;
		std::vector<std::string> args;
		std::string summary;
	} cases[] = {
		{"-w", {"-w", dir.path + "/c.pcap"}, "1 packets captured, 0 lost"},
		{"--textfile", {"--textfile", dir.path + "/c.prom", "--interval", "1"}, "1 packets counted"},
	};
	for (const auto &m : cases) {
		SCOPED_TRACE(m.name);
		netutil::ns_pair p;
		std::string why;
		ASSERT_TRUE(p.build("c", INDEX_A, INDEX_B, why)) << why;
		const std::string watched = p.dev_b;
		std::vector<std::string> args = m.args;
		args.insert(args.end(), {"-i", watched});
		std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", p.ns_b,
						 testutil::tool_path("pktwatcher")};
		argv.insert(argv.end(), args.begin(), args.end());
		testutil::pty_child c;
		// The exporter holds the stop signals blocked outside its waits:
		// its start line says it is ready.
		ASSERT_TRUE(testutil::start_pty(c, argv));
		ASSERT_TRUE(c.wait_for("Successfully started! Press Ctrl+C to stop.", 30000)) << c.err();

		// Attached and the file open, it holds no capability of root.
		std::string status = testutil::read_file("/proc/" + std::to_string(c.pid) + "/status");
		for (const char *set : {"CapEff:", "CapPrm:", "CapBnd:"})
			EXPECT_NE(status.find(std::string(set) + "\t0000000000000000\n"), std::string::npos)
				<< set << "\n" << status;

		ASSERT_TRUE(p.send_frame(frame_to(p, 40221)));
		usleep(300 * 1000);
		if (m.args[0] == "-w") {
			ASSERT_TRUE(replace_pair(p, "c"));
			ASSERT_TRUE(p.send_frame(frame_to(p, 40222), 5));
		} else {
			// The counters look at the interfaces every 100 ms: a
			// new device with the index made within that time would
			// still be counted, so none is made here.
			ASSERT_TRUE(ip({"-n", p.ns_b, "link", "del", p.dev_b}));
		}

		ASSERT_TRUE(c.wait_exit(5000)) << "still watching after its interface went away";
		EXPECT_EQ(c.status, 1) << c.err();
		std::vector<std::string> err = testutil::split_lines(c.err());
		ASSERT_GE(err.size(), 2u) << c.err();
		EXPECT_EQ(err[err.size() - 2], watched + ": interface went away") << c.err();
		EXPECT_EQ(err.back(), m.summary) << c.err();
		if (m.args[0] == "-w") {
			pcapread::file f;
			ASSERT_TRUE(pcapread::read(m.args[1], f, why)) << why;
			ASSERT_EQ(f.records.size(), 1u);
			EXPECT_EQ(f.records[0].caplen, frame_to(p, 40221).size());
		} else {
			std::string text = testutil::read_file(m.args[1]);
			EXPECT_NE(text.find("pktwatcher_packets_total{interface=\"" + watched +
					    "\",direction=\"in\",family=\"ipv4\",protocol=\"udp\"} 1\n"),
				  std::string::npos)
				<< text;
		}
	}
}

} // namespace
