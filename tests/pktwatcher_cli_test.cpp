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

// No interface has this name, so every spelling ends at the lookup.
const std::string NOSUCH = "pwnosuch0";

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
		{"first-positional", "-i", NOSUCH},
	};
	for (const auto &args : spellings) {
		SCOPED_TRACE(args[0]);
		testutil::run_result r = pktwatcher(args);
		EXPECT_EQ(r.status, 64);
		EXPECT_EQ(r.out, "IF: " + NOSUCH + "  Index: 0\n");
		EXPECT_TRUE(starts_with(r.err, "Invalid if: " + NOSUCH + "\nUsage: ")) << r.err;
	}
}

// Each -i prints its line; the run ends at the first unknown name or at the
// second positional argument, after the lines of the options before it.
TEST(pktwatcher_cli, ParsingStopsAtTheFirstError)
{
	struct parse_case {
		std::vector<std::string> args;
		std::string out, err_start;
	};
	const std::vector<parse_case> cases = {
		{{"-i", "lo", "-i", NOSUCH, "-i", "lo"},
		 "IF: lo  Index: 1\nIF: " + NOSUCH + "  Index: 0\n", "Invalid if: " + NOSUCH + "\n"},
		{{"-i", "lo", "one", "two"}, "IF: lo  Index: 1\n",
		 "Unrecognized positional argument: two\n"},
		{{"one", "two", "-i", "lo"}, "IF: lo  Index: 1\n",
		 "Unrecognized positional argument: two\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args.back());
		testutil::run_result r = pktwatcher(c.args);
		EXPECT_EQ(r.status, 64);
		EXPECT_EQ(r.out, c.out);
		EXPECT_TRUE(starts_with(r.err, c.err_start + "Usage: ")) << r.err;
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

TEST(pktwatcher_cli, HelpNamesTheOptionAndNoPositionalArgument)
{
	testutil::run_result r = pktwatcher({"--help"});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("-i, --net interface=IF"), std::string::npos) << r.out;
	testutil::run_result u = pktwatcher({"--usage"});
	EXPECT_EQ(u.status, 0);
	EXPECT_NE(u.out.find("[-i IF] [--net interface=IF]"), std::string::npos) << u.out;
	EXPECT_EQ(u.out.find("ARG"), std::string::npos) << u.out;
}

} // namespace

namespace {

// Without the privilege to load BPF programs the load fails: its message is
// the last line, the status is the error number (EPERM), and it never starts.
TEST(pktwatcher_cli, LoadWithoutPrivilegeEndsWithTheErrorNumber)
{
	std::vector<std::string> argv;
	if (geteuid() == 0)
		argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
			"--inh-caps=-all", "--bounding-set=-all"};
	argv.push_back(testutil::tool_path("pktwatcher"));
	argv.insert(argv.end(), {"-i", "lo"});
	testutil::run_result r = testutil::run(argv);
	EXPECT_EQ(r.status, EPERM) << r.err;
	std::vector<std::string> err = testutil::split_lines(r.err);
	ASSERT_FALSE(err.empty());
	EXPECT_EQ(err.back(), "Failed to load and verify BPF skeleton");
	std::vector<std::string> out = testutil::split_lines(r.out);
	ASSERT_EQ(out.size(), 2u) << r.out;
	EXPECT_EQ(out[0], "IF: lo  Index: 1");
	EXPECT_EQ(out[1].rfind("cur ns:", 0), 0u) << out[1];
}

} // namespace
