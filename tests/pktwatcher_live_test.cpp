// pktwatcher --live: three flows of known rates from the test's namespace A
// to B, as JSON frames (with the filters that apply) and on the screen of a
// real terminal (tmux, on a server socket of the test's own) with the keys
// that group the rows; and more flows than the kernel's table holds.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "pktwatcher_runner.h"
#include "tmux_pane.h"

using namespace testutil;
using nlohmann::json;

namespace {

// The pacing: every TICK_MS each flow sends its frames per tick, on absolute
// deadlines, so a late tick is caught up and the long-run rate is exact.
constexpr int TICK_MS = 10;
struct flow {
	uint16_t sport, dport;
	int per_tick;
	size_t payload;
	size_t frame_len() const { return 14 + 20 + 8 + payload; } // Ethernet, IPv4, UDP
	double rate() const { return per_tick * 1000.0 / TICK_MS; }
	// A one-second frame may gain or lose the ticks around its two edges,
	// and a loaded machine delays the sender by some more: ten ticks'.
	double tolerance() const { return 10.0 * per_tick; }
};
const flow FLOWS[] = {{4001, 5001, 1, 100}, {4002, 5002, 2, 300}, {4003, 5003, 4, 60}};

// A packet socket on A's end of the pair, made in A's namespace.
struct frame_socket {
	int sk = -1;
	struct sockaddr_ll to = {};
	frame_socket(const netutil::world &w)
	{
		netutil::in_netns guard(w.ns_a);
		if (guard.ok)
			sk = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
		to.sll_family = AF_PACKET;
		to.sll_ifindex = w.index_a;
		to.sll_halen = 6;
		memcpy(to.sll_addr, w.mac_b.b, 6);
	}
	bool send(const netutil::bytes &frame) const
	{
		return sendto(sk, frame.data(), frame.size(), 0, (const struct sockaddr *)&to,
			      sizeof(to)) == (ssize_t)frame.size();
	}
	~frame_socket()
	{
		if (sk >= 0)
			close(sk);
	}
};

class PktwatcherLive : public pwrun::fixture {
protected:
	std::atomic<bool> stop{false};
	std::thread pacer;
	std::atomic<long> failed{0};

	// Sends the three flows at their pace until the test ends.
	void start_flows()
	{
		pacer = std::thread([this] {
			frame_socket s(w);
			std::vector<netutil::bytes> frames;
			for (const auto &f : FLOWS)
				frames.push_back(eth_ipv4(netutil::udp(f.sport, f.dport,
								      netutil::bytes(f.payload, 'p'))));
			struct timespec at;
			clock_gettime(CLOCK_MONOTONIC, &at);
			while (!stop) {
				for (size_t i = 0; i < frames.size(); i++)
					for (int n = 0; n < FLOWS[i].per_tick; n++)
						if (!s.send(frames[i]))
							failed++;
				at.tv_nsec += TICK_MS * 1000000L;
				if (at.tv_nsec >= 1000000000L) {
					at.tv_nsec -= 1000000000L;
					at.tv_sec++;
				}
				clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
			}
		});
	}
	void TearDown() override
	{
		stop = true;
		if (pacer.joinable())
			pacer.join();
		EXPECT_EQ(failed, 0) << "frames the pacer could not send";
	}

	// The frames in file once it holds n (each takes an interval of 1 s, a
	// run its start-up), or those it holds after the wait.
	static std::vector<json> wait_frames(const std::string &file, size_t n)
	{
		std::vector<json> out;
		for (int waited = 0; waited < 30000 + (int)n * 1000; waited += 100) {
			out.clear();
			for (const auto &l : support::split_lines(support::read_file(file)))
				out.push_back(json::parse(l));
			if (out.size() >= n)
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		return out;
	}
	// The tool with args, its frames into file; waits for n of them.
	std::vector<json> frames(pty_child &c, const std::vector<std::string> &args,
				 const std::string &file, size_t n)
	{
		if (!start_to_file(c, args, file))
			return {};
		return wait_frames(file, n);
	}
};

const flow *flow_of(const json &row)
{
	for (const auto &f : FLOWS)
		if (row["destination_port"] == f.dport)
			return &f;
	return nullptr;
}

TEST_F(PktwatcherLive, JsonFramesShowTheFlowsAtTheirRates)
{
	start_flows();
	temp_dir d;
	pty_child c;
	auto got = frames(c, {"--live", "-i", w.veth_b}, d.path + "/frames", 4);
	ASSERT_GE(got.size(), 4u) << c.out;
	EXPECT_EQ(pwrun::interrupt(c), 0) << c.out;

	// The first frame's interval began as the flows entered the table.
	for (size_t i = 1; i < got.size(); i++) {
		const json &fr = got[i];
		ASSERT_EQ(fr["rows"].size(), 3u) << fr.dump();
		double total_rate = 0;
		for (const auto &row : fr["rows"]) {
			const flow *f = flow_of(row);
			ASSERT_NE(f, nullptr) << row.dump();
			EXPECT_EQ(row["source"], w.addr_a);
			EXPECT_EQ(row["destination"], w.addr_b);
			EXPECT_EQ(row["source_port"], f->sport);
			EXPECT_EQ(row["protocol"], "udp");
			EXPECT_EQ(row["interface"], w.veth_b);
			EXPECT_NEAR(row["packets_per_second"].get<double>(), f->rate(), f->tolerance())
				<< row.dump();
			EXPECT_NEAR(row["bytes_per_second"].get<double>(), f->rate() * f->frame_len(),
				    f->tolerance() * f->frame_len())
				<< row.dump();
			// Every frame counted whole, from its Ethernet header on.
			EXPECT_EQ(row["bytes"].get<double>(),
				  row["packets"].get<double>() * f->frame_len());
			total_rate += f->rate();
		}
		EXPECT_NEAR(fr["packets_per_second"].get<double>(), total_rate, 10.0 * 7) << fr.dump();
		EXPECT_EQ(fr["flows"], 3);
		EXPECT_EQ(fr["evicted"], 0);
		// Busiest first: bytes per second, highest first.
		EXPECT_EQ(fr["rows"][0]["destination_port"], 5002) << fr.dump();
	}
}

TEST_F(PktwatcherLive, FiltersAndOptionsApply)
{
	start_flows();
	struct {
		std::vector<std::string> args;
		std::set<int> dports;
	} cases[] = {
		{{"-i", w.veth_b, "--port", "5002"}, {5002}},
		{{"-i", w.veth_b, "udp", "and", "dst", "port", "5003"}, {5003}},
		{{"-i", w.veth_b, "--proto", "tcp"}, {}},
		{{"-i", "any", "--port", "5001", "--port", "5003"}, {5001, 5003}},
		{{"-i", w.veth_b, "-Q", "inout", "--proto", "udp"}, {5001, 5002, 5003}},
	};
	for (const auto &k : cases) {
		temp_dir d;
		pty_child c;
		std::vector<std::string> args = {"--live", "--once"};
		args.insert(args.end(), k.args.begin(), k.args.end());
		auto got = frames(c, args, d.path + "/frames", 1);
		std::string said = ::testing::PrintToString(k.args);
		// --once ends the run by itself after one frame.
		EXPECT_EQ(c.finish(10000), 0) << said << c.out;
		ASSERT_EQ(got.size(), 1u) << said;
		std::set<int> seen;
		for (const auto &row : got[0]["rows"]) {
			seen.insert(row["destination_port"].get<int>());
			EXPECT_EQ(row["interface"], w.veth_b) << said;
			const flow *f = flow_of(row);
			ASSERT_NE(f, nullptr) << said << row.dump();
			EXPECT_NEAR(row["packets_per_second"].get<double>(), f->rate(), f->tolerance())
				<< said << row.dump();
		}
		EXPECT_EQ(seen, k.dports) << said << got[0].dump();
	}

	// -c ends the run after the frame that saw that many packets.
	temp_dir d;
	pty_child c;
	auto got = frames(c, {"--live", "-i", w.veth_b, "-c", "50"}, d.path + "/frames", 1);
	EXPECT_EQ(c.finish(10000), 0) << c.out;
	ASSERT_EQ(got.size(), 1u);
	EXPECT_GE(got[0]["rows"].size(), 1u);
}

TEST(PktwatcherLiveCli, OptionErrors)
{
	struct {
		std::vector<std::string> args;
		std::string message;
	} cases[] = {
		{{"--once"}, "--once is a frame of --live"},
		{{"--flows", "128"}, "--flows is the table of --live"},
		{{"--live", "-j"}, "--live cannot be used with -j"},
		{{"--live", "--metrics", "9999"}, "--live cannot be used with --metrics"},
		{{"--live", "-w", "x.pcap"}, "--live cannot be used with -w"},
		{{"--live", "--flows", "63"}, "invalid flow table size: 63"},
		{{"--live", "--interval", "0"}, "invalid interval: 0"},
	};
	for (const auto &c : cases) {
		std::vector<std::string> argv = {tool_path("pktwatcher")};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		auto r = run(argv);
		EXPECT_EQ(r.status, 64) << c.message;
		EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
		EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
	}
}

// More flows than the table holds, two frames each, in two rounds: every
// flow inserted is either in the table or counted as evicted, and the tool
// goes on.
TEST_F(PktwatcherLive, EvictedFlowsAreCounted)
{
	constexpr int TABLE = 64, ROUND = 4 * TABLE;
	temp_dir d;
	pty_child c;
	std::string file = d.path + "/frames";
	auto got = frames(c, {"--live", "-i", w.veth_b, "--flows", std::to_string(TABLE)}, file, 1);
	ASSERT_EQ(got.size(), 1u) << c.out;
	EXPECT_EQ(got[0]["table_size"], TABLE);

	double evicted = 0;
	for (int round = 1; round <= 2; round++) {
		{
			netutil::pin_cpu pin;
			ASSERT_TRUE(pin.ok);
			frame_socket s(w);
			// Two frames a flow: the second finds it in the table.
			for (int i = 0; i < ROUND; i++) {
				auto frame = eth_ipv4(netutil::udp(7000, (uint16_t)(10000 + round * ROUND + i)));
				ASSERT_TRUE(s.send(frame) && s.send(frame));
			}
			ASSERT_TRUE(w.wait_received_in_b());
		}
		// A frame that began after the last of them was received.
		size_t have = support::split_lines(support::read_file(file)).size();
		got = wait_frames(file, have + 2);
		ASSERT_GE(got.size(), have + 2) << c.out;
		const json &fr = got.back();
		double inserted = round * ROUND;
		EXPECT_LE(fr["flows"].get<double>(), TABLE) << fr.dump();
		EXPECT_EQ(fr["rows"].size(), fr["flows"].get<size_t>());
		for (const auto &row : fr["rows"])
			EXPECT_EQ(row["packets"], 2) << row.dump();
		EXPECT_GE(fr["evicted"].get<double>(), inserted - TABLE) << fr.dump();
		EXPECT_EQ(fr["evicted"].get<double>() + fr["flows"].get<double>() +
				  fr["not_counted"].get<double>(),
			  inserted)
			<< fr.dump();
		EXPECT_GT(fr["evicted"].get<double>(), evicted);
		evicted = fr["evicted"].get<double>();
	}
	EXPECT_EQ(pwrun::interrupt(c), 0) << c.out;
}

// The row of the flow to dport on screen: its words.
std::vector<std::string> flow_words(const std::vector<std::string> &lines, int dport)
{
	for (const auto &l : lines) {
		std::istringstream in(l);
		std::vector<std::string> words;
		for (std::string x; in >> x;)
			words.push_back(x);
		if (words.size() >= 8 && words[3] == std::to_string(dport))
			return words;
	}
	return {};
}

double number_at(const std::vector<std::string> &words, size_t i)
{
	return i < words.size() ? atof(words[i].c_str()) : -1;
}

TEST_F(PktwatcherLive, ScreenShowsFlowsAndGroupsThem)
{
	REQUIRE_PROGRAM(support::which("tmux"));
	start_flows();
	tmux_server t;
	ASSERT_TRUE(t.start("/usr/sbin/ip netns exec " + w.ns_b + " " + tool_path("pktwatcher") +
				    " --live -i " + w.veth_b,
			    160, 30));

	// The second frame covers a whole interval of the pacing.
	ASSERT_TRUE(t.wait_for([](const auto &s) { return number_at(flow_words(s, 5003), 7) > 0; }))
		<< ::testing::PrintToString(t.screen());
	std::this_thread::sleep_for(std::chrono::milliseconds(1200));
	auto s = t.screen();
	for (const auto &f : FLOWS) {
		auto words = flow_words(s, f.dport);
		ASSERT_FALSE(words.empty()) << f.dport << ::testing::PrintToString(s);
		EXPECT_EQ(words[0], w.addr_a);
		EXPECT_EQ(words[1], std::to_string(f.sport));
		EXPECT_EQ(words[2], w.addr_b);
		EXPECT_EQ(words[4], "udp");
		EXPECT_NEAR(number_at(words, 6), f.rate() * f.frame_len(),
			    f.tolerance() * f.frame_len())
			<< ::testing::PrintToString(s);
		EXPECT_NEAR(number_at(words, 7), f.rate(), f.tolerance()) << ::testing::PrintToString(s);
	}
	// The flows to these ports from the top down.
	auto order = [](const std::vector<std::string> &lines) {
		std::vector<std::string> dports;
		for (const auto &w : testutil::table_rows(lines, "SOURCE"))
			if (w.size() >= 4)
				dports.push_back(w[3]);
		return dports;
	};
	// Most bytes per second first, then by p most packets per second.
	EXPECT_EQ(order(s), (std::vector<std::string>{"5002", "5003", "5001"}))
		<< ::testing::PrintToString(s);
	t.keys("p");
	EXPECT_TRUE(t.wait_for([&](const auto &s) {
		return order(s) == std::vector<std::string>{"5003", "5002", "5001"};
	})) << ::testing::PrintToString(t.screen());

	// i: one row for the interface, carrying all three flows.
	double all = 0, tolerance = 0;
	for (const auto &f : FLOWS)
		all += f.rate(), tolerance += f.tolerance();
	auto group_rate = [](const std::vector<std::string> &lines, const std::string &name) {
		for (const auto &l : lines) {
			std::istringstream in(l);
			std::string first;
			double bytes, packets;
			if (in >> first && first == name && in >> bytes >> packets)
				return packets;
		}
		return -1.0;
	};
	t.keys("i");
	ASSERT_TRUE(t.wait_for([&](const auto &s) {
		return row_names(s, "INTERFACE") == std::vector<std::string>{w.veth_b};
	})) << ::testing::PrintToString(t.screen());
	EXPECT_NEAR(group_rate(t.screen(), w.veth_b), all, tolerance)
		<< ::testing::PrintToString(t.screen());

	// g: by container; B's interface leads into no container, and a
	// received packet has no socket yet: the host's row.
	t.keys("g");
	ASSERT_TRUE(t.wait_for([&](const auto &s) {
		return row_names(s, "CONTAINER") == std::vector<std::string>{"-"};
	})) << ::testing::PrintToString(t.screen());
	EXPECT_NEAR(group_rate(t.screen(), "-"), all, tolerance) << ::testing::PrintToString(t.screen());

	// g again: the flows, and the filter keeps one of them.
	t.keys("g");
	t.cmd({"send-keys", "-t", "live", "/", "5002", "Enter"});
	ASSERT_TRUE(t.wait_for([&](const auto &s) {
		return row_names(s, "SOURCE").size() == 1 && !flow_words(s, 5002).empty();
	})) << ::testing::PrintToString(t.screen());

	t.keys("q");
	t.expect_restored(0);
}

} // namespace
