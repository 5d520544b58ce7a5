// The exposition against the outside parsers (promtool for the text format,
// prometheus_client's strict OpenMetrics parser), and the text file that
// node_exporter reads while it is rewritten.
#include "metrics_text.h"
#include "metrics_textfile.h"
#include "exposition_check.h"
#include "testutil.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace metrics;

namespace {

// Holds a double quote, a backslash and a newline, the three characters that a label value must
// escape in both formats.
const std::string weird_cgroup = "/a \"quoted\" \\back\nslash";

// The samples stand out of label order, so a renderer that kept the order given would fail the
// exact comparisons. Tests reach into the result by index: 0 is the counter with three samples, 3
// the histogram.
std::vector<family> sample_families()
{
	family calls{"test_syscalls_total", "Completed system calls.", metric_type::counter, {}, {}};
	// The second value is 2^64 - 1, the largest a uint64_t holds; a detour through double would
	// round it and change the printed digits.
	calls.counters = {{{{"syscall", "write"}, {"abi", "x86_64"}, {"cgroup", weird_cgroup}}, 7},
			  {{{"syscall", "read"}, {"abi", "i386"}, {"cgroup", "/"}}, 18446744073709551615ull},
			  {{{"syscall", "read"}, {"abi", "x86_64"}, {"cgroup", "/"}}, 0}};
	// The quotes and the single backslash tell the two formats apart: the text format doubles only
	// the backslash in HELP, OpenMetrics escapes the quotes too.
	family unlabelled{"test_not_counted_total", "Calls that found the table \"full\"\\.",
			  metric_type::counter, {{{}, 3}}, {}};
	family empty{"test_errors_total", "No sample yet.", metric_type::counter, {}, {}};
	family duration{"test_duration_seconds", "Time in the call.", metric_type::histogram, {}, {}};
	// Bucket counts are cumulative, as 1, 4, 4, 5 for read: three calls fall between 1e-06 and
	// 1e-05, none up to 0.1, one more up to 10. After the buckets come the sum and the count. No
	// +Inf bucket is given; the rendered one equals the count.
	duration.histograms = {{{{"syscall", "read"}}, {{1e-06, 1}, {1e-05, 4}, {0.1, 4}, {10, 5}}, 0.25, 5},
			       {{{"syscall", "close"}}, {{1e-06, 0}, {1e-05, 0}, {0.1, 0}, {10, 0}}, 0, 0}};
	return {calls, unlabelled, empty, duration};
}

} // namespace

TEST(MetricsText, TextFormatIsExactAndOrderedByLabels)
{
	std::vector<family> families = sample_families();
	std::string text = render(families, exposition_format::text_0_0_4);
	// Cuts at the next family's HELP line. Were that line absent, find would give npos, the whole
	// text would be taken and the comparison would fail.
	std::string calls_part = text.substr(0, text.find("# HELP test_not_counted_total"));
	// Samples sort by label values in the order the labels were given: syscall first, then abi, so
	// read/i386 comes before read/x86_64 and both before write. Within a line the labels keep that
	// given order.
	EXPECT_EQ(calls_part,
		  "# HELP test_syscalls_total Completed system calls.\n"
		  "# TYPE test_syscalls_total counter\n"
		  "test_syscalls_total{syscall=\"read\",abi=\"i386\",cgroup=\"/\"} 18446744073709551615\n"
		  "test_syscalls_total{syscall=\"read\",abi=\"x86_64\",cgroup=\"/\"} 0\n"
		  "test_syscalls_total{syscall=\"write\",abi=\"x86_64\",cgroup=\"/a \\\"quoted\\\" \\\\back\\nslash\"} 7\n");
	EXPECT_NE(text.find("# HELP test_not_counted_total Calls that found the table \"full\"\\\\.\n"
			    "# TYPE test_not_counted_total counter\ntest_not_counted_total 3\n"),
		  std::string::npos) << text;
	EXPECT_NE(text.find("test_duration_seconds_bucket{syscall=\"read\",le=\"1e-06\"} 1\n"
			    "test_duration_seconds_bucket{syscall=\"read\",le=\"1e-05\"} 4\n"
			    "test_duration_seconds_bucket{syscall=\"read\",le=\"0.1\"} 4\n"
			    "test_duration_seconds_bucket{syscall=\"read\",le=\"10\"} 5\n"
			    "test_duration_seconds_bucket{syscall=\"read\",le=\"+Inf\"} 5\n"
			    "test_duration_seconds_sum{syscall=\"read\"} 0.25\n"
			    "test_duration_seconds_count{syscall=\"read\"} 5\n"),
		  std::string::npos) << text;
	// The end marker belongs to OpenMetrics alone.
	EXPECT_EQ(text.find("# EOF"), std::string::npos);
	// Reading the counters in another order gives the same text.
	std::reverse(families[0].counters.begin(), families[0].counters.end());
	// Swaps the read and close series; the buckets inside each stay in ascending order.
	std::reverse(families[3].histograms.begin(), families[3].histograms.end());
	EXPECT_EQ(render(families, exposition_format::text_0_0_4), text);
}

TEST(MetricsText, PromtoolAcceptsTheTextFormat)
{
	std::string text = render(sample_families(), exposition_format::text_0_0_4);
	testutil::run_result r = exposition_check::promtool(text);
	EXPECT_EQ(r.status, 0) << r.out << r.err << text;
	// The status alone is not enough: a remark printed with status 0 must fail the test too.
	EXPECT_EQ(r.out + r.err, "");
	// promtool does find faults: a counter without _total fails its lint.
	family bad{"test_calls", "x", metric_type::counter, {{{}, 1}}, {}};
	std::string bad_text = "# HELP test_calls x\n# TYPE test_calls counter\ntest_calls 1\n";
	r = exposition_check::promtool(bad_text);
	EXPECT_NE(r.status, 0);
}

TEST(MetricsText, StrictOpenMetricsParserReadsEverySample)
{
	std::string text = render(sample_families(), exposition_format::openmetrics_1_0_0);
	// Must come before the substr below: with fewer than 6 characters, size() - 6 would wrap
	// around and substr would throw.
	ASSERT_GE(text.size(), 6u);
	EXPECT_EQ(text.substr(text.size() - 6), "# EOF\n");
	// OpenMetrics names a counter family without _total, while its sample lines keep the suffix.
	EXPECT_NE(text.find("# TYPE test_syscalls counter\n"), std::string::npos);
	EXPECT_NE(text.find("# HELP test_not_counted Calls that found the table \\\"full\\\"\\\\.\n"),
		  std::string::npos) << text;
	testutil::run_result r = exposition_check::openmetrics(text);
	ASSERT_EQ(r.status, 0) << r.err << text;
	// This is the parser's view, not the rendered text: labels are sorted by name, the bound 10
	// reads back as 10.0, and strings are in Python's quoted form, where one backslash shows as
	// two and a newline as \n. The family without samples still appears, through its metadata.
	EXPECT_EQ(r.out,
		  "family test_syscalls counter 'Completed system calls.'\n"
		  "  test_syscalls_total [('abi', 'i386'), ('cgroup', '/'), ('syscall', 'read')] 18446744073709551615 None\n"
		  "  test_syscalls_total [('abi', 'x86_64'), ('cgroup', '/'), ('syscall', 'read')] 0 None\n"
		  "  test_syscalls_total [('abi', 'x86_64'), ('cgroup', '/a \"quoted\" \\\\back\\nslash'), ('syscall', 'write')] 7 None\n"
		  "family test_not_counted counter 'Calls that found the table \"full\"\\\\.'\n"
		  "  test_not_counted_total [] 3 None\n"
		  "family test_errors counter 'No sample yet.'\n"
		  "family test_duration_seconds histogram 'Time in the call.'\n"
		  "  test_duration_seconds_bucket [('le', '1e-06'), ('syscall', 'close')] 0 None\n"
		  "  test_duration_seconds_bucket [('le', '1e-05'), ('syscall', 'close')] 0 None\n"
		  "  test_duration_seconds_bucket [('le', '0.1'), ('syscall', 'close')] 0 None\n"
		  "  test_duration_seconds_bucket [('le', '10.0'), ('syscall', 'close')] 0 None\n"
		  "  test_duration_seconds_bucket [('le', '+Inf'), ('syscall', 'close')] 0 None\n"
		  "  test_duration_seconds_sum [('syscall', 'close')] 0 None\n"
		  "  test_duration_seconds_count [('syscall', 'close')] 0 None\n"
		  "  test_duration_seconds_bucket [('le', '1e-06'), ('syscall', 'read')] 1 None\n"
		  "  test_duration_seconds_bucket [('le', '1e-05'), ('syscall', 'read')] 4 None\n"
		  "  test_duration_seconds_bucket [('le', '0.1'), ('syscall', 'read')] 4 None\n"
		  "  test_duration_seconds_bucket [('le', '10.0'), ('syscall', 'read')] 5 None\n"
		  "  test_duration_seconds_bucket [('le', '+Inf'), ('syscall', 'read')] 5 None\n"
		  "  test_duration_seconds_sum [('syscall', 'read')] 0.25 None\n"
		  "  test_duration_seconds_count [('syscall', 'read')] 5 None\n");
	// The parser is strict: without # EOF it refuses the text.
	r = exposition_check::openmetrics(text.substr(0, text.size() - 6));
	EXPECT_NE(r.status, 0);
}

TEST(MetricsText, FormatDoubleIsShortestAndReadsBack)
{
	// 0.1 must not come out as 0.10000000000000001, and a third needs 16 digits. 1e+06 is spelled
	// out while 1e22 keeps its exponent, and infinity takes the spelling that the le label uses.
	struct {
		double v;
		const char *text;
	} cases[] = {{1e-06, "1e-06"}, {0.25, "0.25"}, {10, "10"}, {0.1, "0.1"},
		     {1.0 / 3, "0.3333333333333333"}, {1e+06, "1000000"}, {1e22, "1e+22"}, {0, "0"}, {HUGE_VAL, "+Inf"}};
	for (const auto &c : cases)
		EXPECT_EQ(format_double(c.v), c.text);
}

namespace {

// Hidden names are included, so a leftover temporary file shows up whatever it is called. Sorted
// because readdir promises no order; a directory that cannot be opened gives an empty list, which
// no caller here expects.
std::vector<std::string> entries(const std::string &dir)
{
	std::vector<std::string> names;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return names;
	while (struct dirent *e = readdir(d))
		if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
			names.push_back(e->d_name);
	closedir(d);
	std::sort(names.begin(), names.end());
	return names;
}

} // namespace

TEST(MetricsTextfile, ReaderNeverSeesAHalfWrittenFile)
{
	testutil::temp_dir dir;
	std::string path = dir.path + "/tool.prom";
	// Large enough that one write takes several system calls' worth of pages.
	const std::string versions[2] = {std::string(1 << 20, 'a') + "\n",
					 std::string(3 << 19, 'b') + "\n"};
	std::string error;
	// Written before the reader starts, so the path exists from its first read on.
	ASSERT_TRUE(write_file_atomically(path, versions[0], &error)) << error;
	std::atomic<bool> done{false};
	std::atomic<int> reads{0}, torn{0};
	std::thread reader([&] {
		for (int i = 0; i < 100000 && !done; i++) {
			// The versions differ in both letter and length (1 MiB and 1.5 MiB, plus a newline),
			// so a cut, mixed or empty read equals neither.
			std::string seen = testutil::read_file(path);
			if (seen != versions[0] && seen != versions[1])
				torn++;
			reads++;
		}
	});
	for (int i = 0; i < 60; i++)
		ASSERT_TRUE(write_file_atomically(path, versions[i % 2], &error)) << error;
	done = true;
	reader.join();
	EXPECT_EQ(torn, 0);
	// Without a fair number of reads, zero torn ones would prove nothing.
	EXPECT_GT(reads, 10);
	EXPECT_EQ(entries(dir.path), std::vector<std::string>{"tool.prom"});
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Each failure in a child, where it can be an unprivileged user or have a
// file size limit: the error names the path, the old file stays whole and
// nothing new is left in the directory.
TEST(MetricsTextfile, FailuresLeaveNothingBehind)
{
	struct failure {
		const char *name;
		bool as_nobody;
		bool size_limit;
		bool path_is_directory;
		const char *reason;
	} cases[] = {
		{"directory not writable", true, false, false, "Permission denied"},
		{"write fails part way", false, true, false, "File too large"},
		{"rename onto a directory", false, false, true, "Is a directory"},
	};
	for (const failure &c : cases) {
		SCOPED_TRACE(c.name);
		testutil::temp_dir dir;
		// Lets the unprivileged child enter the directory but not create files in it, so the
		// refusal comes from the write itself.
		ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
		std::string path = dir.path + "/tool.prom";
		if (c.path_is_directory)
			ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
		else
			dir.file("tool.prom", "old\n");
		// Root passes over permission bits, so as root the child changes user instead; any other
		// user cannot do that and loses the directory's write bit here.
		if (c.as_nobody && geteuid() != 0) {
			ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
		}
		int pipefd[2];
		ASSERT_EQ(pipe(pipefd), 0);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			close(pipefd[0]);
			// The group goes first, since after setuid the process may no longer change it. Status
			// 2 keeps a failed switch apart from the expected 1.
			if (c.as_nobody && geteuid() == 0 && (setgid(65534) || setuid(65534)))
				_exit(2);
			if (c.size_limit) {
				// Passing the limit raises SIGXFSZ, which kills the process by default; when
				// ignored, write fails with EFBIG instead. The 100000 bytes below are far past the
				// 4096 allowed.
				signal(SIGXFSZ, SIG_IGN);
				struct rlimit lim = {4096, 4096};
				setrlimit(RLIMIT_FSIZE, &lim);
			}
			std::string error;
			bool ok = write_file_atomically(path, std::string(100000, 'x'), &error);
			(void)!write(pipefd[1], error.data(), error.size());
			// Leaves without unwinding, so dir's destructor runs only in the parent, which still
			// has to inspect the directory.
			_exit(ok ? 0 : 1);
		}
		// While the parent held this end open, the read loop below would never see end of file.
		close(pipefd[1]);
		std::string error;
		char buf[512];
		ssize_t n;
		while ((n = read(pipefd[0], buf, sizeof(buf))) > 0)
			error.append(buf, (size_t)n);
		close(pipefd[0]);
		int status;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		// Gives back the write bit taken above, without which an ordinary user could not delete
		// the directory's contents.
		chmod(dir.path.c_str(), 0755);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
		EXPECT_EQ(error, "cannot write " + path + ": " + c.reason);
		EXPECT_EQ(entries(dir.path), std::vector<std::string>{"tool.prom"});
		if (!c.path_is_directory)
			EXPECT_EQ(testutil::read_file(path), "old\n");
	}
}

// Names the kernel takes as raw bytes: every byte outside well-formed UTF-8
// becomes the text \xHH, well-formed text stays, and both outside parsers
// take the page and read the value back as that text.
TEST(MetricsText, LabelValuesThatAreNotUtf8ReadBackAsHexText)
{
	// Each bad byte is replaced on its own: the surrogate's three bytes become three \xHH texts. A
	// backslash already in the value is left as it is, so "\x" followed by byte fe reads back as
	// \x\xfe.
	struct {
		const char *name;
		std::string value, read_back;
	} cases[] = {
		{"stray byte", "/a\xff", "/a\\xff"},
		{"cut sequence", "eth\xc3", "eth\\xc3"},
		{"overlong slash", "\xc0\xaf" "x", "\\xc0\\xafx"},
		{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
		{"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
		{"well-formed", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa7"},
		{"backslash and bytes", "\\x\xfe", "\\x\\xfe"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		family f{"test_names_total", "Names.", metric_type::counter, {{{{"name", c.value}}, 1}}, {}};
		family g{"test_build_info", "Always 1.", metric_type::gauge, {{{{"version", c.value}}, 1}}, {}};
		std::string text = render({f, g}, exposition_format::text_0_0_4);
		testutil::run_result r = exposition_check::promtool(text);
		EXPECT_EQ(r.status, 0) << r.out << r.err << text;
		EXPECT_EQ(r.out + r.err, "");
		r = exposition_check::openmetrics(render({f, g}, exposition_format::openmetrics_1_0_0));
		ASSERT_EQ(r.status, 0) << r.err;
		std::string quoted;
		// The checker prints values in Python's quoted form, so each backslash of read_back is
		// doubled to match: /a\xff is expected as /a\\xff.
		for (char ch : c.read_back)
			quoted += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
		EXPECT_EQ(r.out, "family test_names counter 'Names.'\n"
				 "  test_names_total [('name', '" + quoted + "')] 1 None\n"
				 "family test_build_info gauge 'Always 1.'\n"
				 "  test_build_info [('version', '" + quoted + "')] 1 None\n");
	}
}

// Any name the file itself may have works: the temporary name beside it is
// cut to fit NAME_MAX.
TEST(MetricsTextfile, NamesUpToTheLongestAreWritten)
{
	// 255 is NAME_MAX on Linux, so there even one byte added to the name would be refused.
	for (size_t length : {243u, 244u, 250u, 255u}) {
		SCOPED_TRACE(length);
		testutil::temp_dir dir;
		// The 5 is the length of ".prom", so the whole name has exactly the wanted length: 238 + 5
		// = 243.
		std::string name = std::string(length - 5, 'n') + ".prom";
		std::string error;
		ASSERT_TRUE(write_file_atomically(dir.path + "/" + name, "x 1\n", &error)) << error;
		// The first call creates the file, this one replaces it, and the listing below must still
		// show a single name.
		ASSERT_TRUE(write_file_atomically(dir.path + "/" + name, "x 2\n", &error)) << error;
		EXPECT_EQ(testutil::read_file(dir.path + "/" + name), "x 2\n");
		EXPECT_EQ(entries(dir.path), std::vector<std::string>{name});
	}
}
