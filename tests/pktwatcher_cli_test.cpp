// pktwatcher's command line through the real executable, for every case that
// ends while the options are parsed (so no kernel is needed): each spelling
// of the interface option, the positional-argument rule, unknown options.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

testutil::run_result pktwatcher(const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {testutil::tool_path("pktwatcher")};
	argv.insert(argv.end(), args.begin(), args.end());
	return testutil::run(argv);
}

bool starts_with(const std::string &s, const std::string &prefix)
{
	return s.compare(0, prefix.size(), prefix) == 0;
}

// The run ends while the options are parsed: usage status, stdout exactly
// out, stderr beginning with err_start (the usage text follows it).
void expect_parse_end(const std::vector<std::string> &args, const std::string &out,
		      const std::string &err_start)
{
	testutil::run_result r = pktwatcher(args);
	EXPECT_EQ(r.status, 64);
	EXPECT_EQ(r.out, out);
	EXPECT_TRUE(starts_with(r.err, err_start)) << r.err;
}

// No interface has this name, so every spelling ends at the lookup.
const std::string NOSUCH = "pwnosuch0";

// The options before it were all taken: the run ends at the lookup of NOSUCH.
void expect_end_at_nosuch(const std::vector<std::string> &args)
{
	expect_parse_end(args, "IF: " + NOSUCH + "  Index: 0\n",
			 "Invalid if: " + NOSUCH + "\nUsage: ");
}

TEST(pktwatcher_cli, EverySpellingOfTheInterfaceOptionReachesTheLookup)
{
	const std::vector<std::vector<std::string>> spellings = {
		{"-i", NOSUCH},
		{"-i" + NOSUCH},
		{"--net interface", NOSUCH},
		{"--net interface=" + NOSUCH},
		{"--net", NOSUCH},
		{"--net=" + NOSUCH},
		{"--n", NOSUCH},
		// tcpdump's name beside it.
		{"--interface", NOSUCH},
		{"--interface=" + NOSUCH},
		{"--interf", NOSUCH},
		{"first-positional", "-i", NOSUCH},
	};
	for (const auto &args : spellings) {
		SCOPED_TRACE(args[0]);
		expect_end_at_nosuch(args);
	}
}

// Each -i prints its line; the run ends at the first unknown name or at an
// expression that is no filter (the words after the options, wherever they
// stand, are one expression), after the lines of the options before it.
TEST(pktwatcher_cli, ParsingStopsAtTheFirstError)
{
	struct parse_case {
		std::vector<std::string> args;
		std::string out, err_start;
	};
	const std::vector<parse_case> cases = {
		{{"-i", "lo", "-i", NOSUCH, "-i", "lo"},
		 "IF: lo  Index: 1\nIF: " + NOSUCH + "  Index: 0\n", "Invalid if: " + NOSUCH + "\n"},
		{{"-i", "lo", "tcp", "port"}, "IF: lo  Index: 1\n",
		 "invalid filter: can't parse filter expression: syntax error\n"},
		{{"tcp", "port", "-i", "lo"}, "IF: lo  Index: 1\n",
		 "invalid filter: can't parse filter expression: syntax error\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args.back());
		expect_parse_end(c.args, c.out, c.err_start + "Usage: ");
	}
}

TEST(pktwatcher_cli, BadOptionsEndWithTheParsersError)
{
	const std::vector<std::vector<std::string>> cases = {
		{"-x"}, {"--nosuch"}, {"-i"}, {"--net interface"},
	};
	for (const auto &args : cases) {
		SCOPED_TRACE(args[0]);
		testutil::run_result r = pktwatcher(args);
		EXPECT_EQ(r.status, 64);
		EXPECT_EQ(r.out, "");
		EXPECT_NE(r.err.find("Try `"), std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("Invalid if"), std::string::npos) << r.err;
	}
}

TEST(pktwatcher_cli, HelpNamesTheOptionAndTheExpression)
{
	testutil::run_result r = pktwatcher({"--help"});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("-i, --net interface=IF"), std::string::npos) << r.out;
	testutil::run_result u = pktwatcher({"--usage"});
	EXPECT_EQ(u.status, 0);
	EXPECT_NE(u.out.find("[-i IF]"), std::string::npos) << u.out;
	// argp wraps the usage wherever the options fall: between words too.
	std::string joined;
	for (char ch : u.out)
		if (!isspace((unsigned char)ch) || (joined.size() && joined.back() != ' '))
			joined += isspace((unsigned char)ch) ? ' ' : ch;
	EXPECT_NE(joined.find("[--net interface=IF]"), std::string::npos) << u.out;
	EXPECT_NE(u.out.find("[EXPRESSION]"), std::string::npos) << u.out;
	EXPECT_EQ(u.out.find("ARG"), std::string::npos) << u.out;
}

} // namespace

namespace {

// Without the privilege to load BPF programs the load fails, in both ways
// to run: its message, then the line that says what is missing, end stderr,
// the status is the error number (EPERM), and it never starts. With -j the
// start-up lines are on stderr.
TEST(pktwatcher_cli, LoadWithoutPrivilegeEndsWithTheErrorNumber)
{
	struct mode_case {
		std::vector<std::string> args;
		bool startup_on_stdout;
	};
	const std::vector<mode_case> cases = {
		{{}, true}, {{"-q"}, true}, {{"-j"}, false},
	};
	for (const auto &mc : cases) {
		SCOPED_TRACE(mc.args.empty() ? "default" : mc.args[0]);
		std::vector<std::string> argv;
		if (geteuid() == 0)
			argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
				"--clear-groups", "--inh-caps=-all", "--bounding-set=-all"};
		argv.push_back(testutil::tool_path("pktwatcher"));
		argv.insert(argv.end(), mc.args.begin(), mc.args.end());
		argv.insert(argv.end(), {"-i", "lo"});
		testutil::run_result r = testutil::run(argv);
		EXPECT_EQ(r.status, EPERM) << r.err;
		std::vector<std::string> err = testutil::split_lines(r.err);
		ASSERT_FALSE(err.empty());
		ASSERT_GE(err.size(), 2u);
		EXPECT_EQ(err[err.size() - 2], "Failed to load and verify BPF skeleton");
		// What is missing, on a line of its own.
		EXPECT_EQ(err.back(), "needs root, or CAP_BPF and CAP_PERFMON");
		std::vector<std::string> startup;
		if (mc.startup_on_stdout) {
			startup = testutil::split_lines(r.out);
		} else {
			EXPECT_EQ(r.out, "");
			for (const auto &l : err)
				if (l.rfind("libbpf: ", 0) != 0)
					startup.push_back(l);
			ASSERT_GE(startup.size(), 2u);
			startup.pop_back(); // the hint
			startup.pop_back(); // the load's message
		}
		ASSERT_EQ(startup.size(), 2u) << r.out << r.err;
		EXPECT_EQ(startup[0], "IF: lo  Index: 1");
		EXPECT_EQ(startup[1].rfind("cur ns:", 0), 0u) << startup[1];
		EXPECT_GT(std::stoull(startup[1].substr(7)), 0u) << startup[1];
	}
}

} // namespace

// The options of the lean mode: every bad value ends the parse with one line
// naming what is wrong and the usage text; good values, even at their
// bounds, let the parse go on to the interface lookup behind them.
namespace {

TEST(pktwatcher_cli, EveryBadValueIsNamed)
{
	struct bad_case {
		std::vector<std::string> args;
		std::string err_start;
	};
	std::vector<bad_case> cases = {
		{{"--proto", ""}, "invalid protocol: \n"},
		{{"--proto", "tcpx"}, "invalid protocol: tcpx\n"},
		{{"--proto", "Tcp"}, "invalid protocol: Tcp\n"},
		{{"--proto", "sctp"}, "invalid protocol: sctp\n"},
		{{"--proto", "256"}, "invalid protocol: 256\n"},
		{{"--proto", "-1"}, "invalid protocol: -1\n"},
		{{"--proto", "6 "}, "invalid protocol: 6 \n"},
		{{"--proto=0x11"}, "invalid protocol: 0x11\n"},
		{{"--port", "0"}, "invalid port: 0\n"},
		{{"--port", "65536"}, "invalid port: 65536\n"},
		{{"--port", "-80"}, "invalid port: -80\n"},
		{{"--port", "http"}, "invalid port: http\n"},
		{{"--port", ""}, "invalid port: \n"},
		{{"--port", "80", "--port", "8o"}, "invalid port: 8o\n"},
		{{"-c", "0"}, "invalid count: 0\n"},
		{{"-c", "-3"}, "invalid count: -3\n"},
		{{"-c", "2147483648"}, "invalid count: 2147483648\n"},
		{{"--count", "3x"}, "invalid count: 3x\n"},
		{{"-c", ""}, "invalid count: \n"},
		{{"-c", "99999999999999999999"}, "invalid count: 99999999999999999999\n"},
		{{"--port", "99999999999999999999"}, "invalid port: 99999999999999999999\n"},
		{{"--ring-size", "0"}, "invalid ring size: 0\n"},
		{{"--ring-size", "2048"}, "invalid ring size: 2048\n"},
		{{"--ring-size", "5000"}, "invalid ring size: 5000\n"},
		{{"--ring-size", "1K"}, "invalid ring size: 1K\n"},
		{{"--ring-size", "3M"}, "invalid ring size: 3M\n"},
		{{"--ring-size", "2048M"}, "invalid ring size: 2048M\n"},
		{{"--ring-size", "2147483648"}, "invalid ring size: 2147483648\n"},
		{{"--ring-size", "4G"}, "invalid ring size: 4G\n"},
		{{"--ring-size", "M"}, "invalid ring size: M\n"},
		{{"--ring-size", "-4096"}, "invalid ring size: -4096\n"},
		{{"--metrics", "0"}, "invalid address '0': the port must be a number from 1 to 65535\n"},
		{{"--metrics", "65536"},
		 "invalid address '65536': the port must be a number from 1 to 65535\n"},
		{{"--metrics", ""}, "invalid address '': the port must be a number from 1 to 65535\n"},
		{{"--metrics", "host:80"},
		 "invalid address 'host:80': 'host' is not an IPv4 address (names are not looked up)\n"},
		{{"--metrics", "[::1]80"}, "invalid address '[::1]80': expected [IPV6]:PORT\n"},
		{{"--textfile", ""}, "invalid text file: an empty path\n"},
		{{"--interval", "0"}, "invalid interval: 0\n"},
		{{"--interval", "86401"}, "invalid interval: 86401\n"},
		{{"--interval", "1s"}, "invalid interval: 1s\n"},
		{{"--interval", ""}, "invalid interval: \n"},
		// An interval without the file it is the interval of.
		{{"--interval", "5"}, "--interval is the interval of --textfile, which is not given\n"},
		{{"--metrics", "9435", "--interval", "5"},
		 "--interval is the interval of --textfile, which is not given\n"},
		{{"--metrics", "9435", "-t"},
		 "-t shapes packet lines, and --metrics and --textfile print none\n"},
		{{"--textfile", "/tmp/p.prom", "--ring-size", "4K"},
		 "--ring-size shapes packet lines, and --metrics and --textfile print none\n"},
		{{"-w", "x", "-s", "95"}, "invalid snapshot length: 95\n"},
		{{"-w", "x", "-s", "1"}, "invalid snapshot length: 1\n"},
		{{"-w", "x", "-s", "262145"}, "invalid snapshot length: 262145\n"},
		{{"-w", "x", "-s", "-100"}, "invalid snapshot length: -100\n"},
		{{"-w", "x", "-s", "100b"}, "invalid snapshot length: 100b\n"},
		{{"-w", "x", "--snapshot-length="}, "invalid snapshot length: \n"},
		{{"-w", "x", "-C", "0"}, "invalid file size: 0\n"},
		{{"-w", "x", "-C", "-1"}, "invalid file size: -1\n"},
		{{"-w", "x", "-C", "1M"}, "invalid file size: 1M\n"},
		{{"-w", "x", "-C", "1000001"}, "invalid file size: 1000001\n"},
		{{"-w", "x", "-G", "0"}, "invalid rotation interval: 0\n"},
		{{"-w", "x", "-G", "1.5"}, "invalid rotation interval: 1.5\n"},
		{{"-w", "x", "-G", "2147483648"}, "invalid rotation interval: 2147483648\n"},
		{{"-w", "x", "-C", "1", "-W", "0"}, "invalid file count: 0\n"},
		{{"-w", "x", "-C", "1", "-W", "x"}, "invalid file count: x\n"},
		{{"-w", "x", "-Z", "no-such-user-h31"}, "unknown user: no-such-user-h31\n"},
		{{"-w", "x", "-Z", ""}, "unknown user: \n"},
		{{"-C", "1"}, "-C, -G, -W and -Z are options of -w: they need -w\n"},
		{{"-Z", "nobody"}, "-C, -G, -W and -Z are options of -w: they need -w\n"},
		{{"-w", "-", "-G", "5"}, "-C and -G start new files: -w - cannot be rotated\n"},
		{{"-w", "x", "-W", "3"}, "-W is the file count of -C or -G: it needs one of them\n"},
		{{"--pcapng"}, "--pcapng is the format of -w: it needs -w\n"},
		{{"-Q", "up"}, "invalid direction: up\n"},
		{{"-Q", ""}, "invalid direction: \n"},
		{{"-Q", "IN"}, "invalid direction: IN\n"},
		{{"-Q", "in out"}, "invalid direction: in out\n"},
		{{"--direction=both"}, "invalid direction: both\n"},
		{{"-w", "x", "-Q", "outin"}, "invalid direction: outin\n"},
		// Combinations that make no sense, wherever -w stands.
		{{"-s", "100"}, "-s is the snapshot length of -w: it needs -w\n"},
		{{"-w", "x", "-j"}, "-w writes no lines: --json cannot be used with it\n"},
		{{"--port", "53", "-w", "x"}, "-w writes no lines: --port cannot be used with it\n"},
		{{"-w", "x", "--proto", "udp"}, "-w writes no lines: --proto cannot be used with it\n"},
		{{"--ring-size=8M", "-w", "-"}, "-w writes no lines: --ring-size cannot be used with it\n"},
	};
	// A ninth --port is one too many, however good its value.
	bad_case nine = {{}, "invalid port: 9 (at most 8 --port options)\n"};
	for (int p = 1; p <= 9; p++)
		nine.args.insert(nine.args.end(), {"--port", std::to_string(p)});
	cases.push_back(nine);

	for (const auto &c : cases) {
		std::string what;
		for (const auto &a : c.args)
			what += a + " ";
		SCOPED_TRACE(what);
		expect_parse_end(c.args, "", c.err_start + "Usage: ");
	}
}

TEST(pktwatcher_cli, GoodValuesAtTheirBoundsAreAccepted)
{
	const std::vector<std::vector<std::string>> cases = {
		{"--proto", "tcp"}, {"--proto", "udp"}, {"--proto", "icmp"}, {"--proto", "TCP"},
		{"--proto", "0"}, {"--proto", "255"}, {"--proto=58"},
		{"--port", "1"}, {"--port", "65535"},
		{"--port", "1", "--port", "2", "--port", "3", "--port", "4", "--port", "5",
		 "--port", "6", "--port", "7", "--port", "8"},
		{"-c", "1"}, {"-c", "2147483647"}, {"--count=10"},
		{"--ring-size", "4096"}, {"--ring-size", "4K"}, {"--ring-size", "1M"},
		{"--ring-size", "1024M"}, {"--ring-size", "1073741824"}, {"--ring-size", "64k"},
		{"-q"}, {"-t"}, {"-6"}, {"--ipv6"}, {"--timestamp"}, {"--quiet"},
		{"--metrics", "1"}, {"--metrics", "65535"}, {"--metrics=0.0.0.0:9435"},
		{"--metrics", "[::]:9435"}, {"--metrics", "[::1]:9435", "--textfile", "/tmp/p.prom"},
		{"--textfile", "p.prom", "--interval", "86400"}, {"--interval", "1", "--textfile=p.prom"},
		{"--metrics", ":9435"},
		{"-Q", "in"}, {"-Q", "out"}, {"-Q", "inout"}, {"--direction=out"},
		{"-w", "x", "-s", "96"}, {"-w", "x", "-s", "262144"}, {"-w", "x", "-s", "0"},
		{"-s", "100", "--write=x"}, {"-w", "x", "-Q", "inout", "-c", "5", "-t", "-6", "-q"},
	};
	for (auto args : cases) {
		SCOPED_TRACE(args[0] + " " + args.back());
		args.insert(args.end(), {"-i", NOSUCH});
		expect_end_at_nosuch(args);
	}
}

// With -j the start-up lines go to stderr, wherever -j stands; an "-j" that
// is the interface option's argument is a name, not the option.
TEST(pktwatcher_cli, JsonModeKeepsStdoutForRecords)
{
	struct json_case {
		std::vector<std::string> args;
		std::string out, err_start;
	};
	const std::string if_line = "IF: " + NOSUCH + "  Index: 0\n";
	const std::string invalid = "Invalid if: " + NOSUCH + "\nUsage: ";
	const std::vector<json_case> cases = {
		{{"-j", "-i", NOSUCH}, "", if_line + invalid},
		{{"-i", NOSUCH, "-j"}, "", if_line + invalid},
		// -w - makes stdout the capture file.
		{{"-w", "-", "-i", NOSUCH}, "", if_line + invalid},
		{{"-i", "lo", "--write=-", "-i", NOSUCH}, "", "IF: lo  Index: 1\n" + if_line + invalid},
		{{"-w", "x", "-i", NOSUCH}, if_line, invalid},
		{{"-i", "lo", "--json", "-i", NOSUCH}, "", "IF: lo  Index: 1\n" + if_line + invalid},
		{{"-i", "lo", "--js", "-c", "0"}, "", "IF: lo  Index: 1\ninvalid count: 0\nUsage: "},
		{{"-i", "-j"}, "IF: -j  Index: 0\n", "Invalid if: -j\nUsage: "},
		{{"-i", NOSUCH, "-q"}, if_line, invalid},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[0] + " " + c.args[1]);
		expect_parse_end(c.args, c.out, c.err_start);
	}
}

TEST(pktwatcher_cli, HelpNamesEveryOptionAndTheLeanMode)
{
	testutil::run_result r = pktwatcher({"--help"});
	EXPECT_EQ(r.status, 0);
	for (const char *want : {"-q, --quiet", "-t, --timestamp", "-6, --ipv6", "--proto=P",
				 "--port=N", "-c, --count=N", "-j, --json", "--ring-size=BYTES",
				 "\"any\"", "Lean mode", "no trace"})
		EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
}

} // namespace
