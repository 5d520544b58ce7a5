// System-call names and option-value conversion, without the kernel: the
// import reads whatever `ausyscall --dump` prints, so each case puts a fake
// ausyscall that prints a fixture text first on PATH.
#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tallier_core.h"
#include "testutil.h"

namespace {

const std::string HDR = "Using x86_64 syscall table:\n";

std::string name_of(unsigned n, size_t size = 64)
{
	std::vector<char> buf(size, '#');
	syscall_name(n, buf.data(), size);
	return buf.data();
}

std::string unknown(unsigned n)
{
	return "[unknown: " + std::to_string(n) + "]";
}

std::string name32_of(unsigned n, size_t size = 64)
{
	std::vector<char> buf(size, '#');
	syscall_name_abi(CALLMETER_ABI_32, n, buf.data(), size);
	return buf.data();
}

std::string bare32_of(unsigned n)
{
	char buf[32];
	syscall_name_bare(CALLMETER_ABI_32, n, buf, sizeof(buf));
	return buf;
}

std::string unknown32(unsigned n)
{
	return "[unknown 32-bit: " + std::to_string(n) + "]";
}

const std::string HDR32 = "Using i386 syscall table:\n";

// Every test starts from an empty import and a PATH that holds only its own
// directory, so the machine's audit tools never answer.
class tallier_names : public ::testing::Test {
protected:
	testutil::temp_dir dir;
	std::string saved_path;

	void SetUp() override
	{
		ASSERT_FALSE(dir.path.empty());
		const char *p = getenv("PATH");
		saved_path = p ? p : "";
		setenv("PATH", dir.path.c_str(), 1);
		free_syscall_names();
	}

	void TearDown() override
	{
		free_syscall_names();
		setenv("PATH", saved_path.c_str(), 1);
	}

	// Installs a fake ausyscall that prints text for "--dump" and text32
	// for "i386 --dump" (nothing for anything else) and exits with status,
	// then imports; returns what the import wrote on stderr.
	std::string import(const std::string &text, int status = 0,
			   const std::string &text32 = "")
	{
		std::string fixture = dir.file("dump.txt", text);
		std::string fixture32 = dir.file("dump32.txt", text32);
		dir.file("ausyscall",
			 "#!/bin/sh\n"
			 "case \"$*\" in\n"
			 "'--dump') /bin/cat '" + fixture + "' ;;\n"
			 "'i386 --dump') /bin/cat '" + fixture32 + "' ;;\n"
			 "esac\n"
			 "exit " + std::to_string(status) + "\n",
			 true);
		return import_as_is();
	}

	std::string import_as_is()
	{
		testing::internal::CaptureStderr();
		init_syscall_names();
		return testing::internal::GetCapturedStderr();
	}
};

struct import_case {
	const char *what;
	std::string input;
	std::string err;
	size_t size; // expected syscall_names_size
	std::map<unsigned, std::string> names;
	int status = 0;
};

TEST_F(tallier_names, import_table)
{
	const std::string n61(61, 'n'), n70(70, 'n');
	const std::vector<import_case> cases = {
		{"imported names win; numbers above the import use the built-in table",
		 HDR + "0\tmyread\n1\tmywrite\n", "", 2,
		 {{0, "myread"}, {1, "mywrite"}, {2, "open"}, {500, unknown(500)}}},
		{"the command's exit status is not examined",
		 HDR + "0\tmyread\n", "", 1, {{0, "myread"}}, 3},
		{"only the header", HDR, "", 0, {{0, "read"}}},
		{"no output at all", "", "", 0, {{0, "read"}}},
		{"leading blank and plus sign are accepted",
		 HDR + " +7\tseven\n", "", 8, {{7, "seven"}, {6, unknown(6)}}},
		{"last line without a line end", HDR + "3\tc", "", 4, {{3, "c"}}},
		{"blank instead of tab stops the import",
		 HDR + "0\tzero\n12 brk\n13\tafter\n",
		 "bad input: 12 brk (expected <num>\t<name>)\n", 1,
		 {{0, "zero"}, {12, "brk"}, {13, "rt_sigaction"}}},
		{"negative number stops the import",
		 HDR + "3\tc\n-1\tx\n4\td\n",
		 "strtol(-1\tx): bad syscall number: -1\n", 4,
		 {{0, unknown(0)}, {3, "c"}, {4, "stat"}}},
		{"number above the signed 32-bit range",
		 HDR + "3\tc\n2147483648\tx\n4\td\n",
		 "strtol(2147483648\tx): bad syscall number: 2147483648\n", 4,
		 {{3, "c"}, {4, "stat"}}},
		{"number too large for the conversion",
		 HDR + "3\tc\n99999999999999999999\tx\n4\td\n",
		 "strtol(99999999999999999999\tx): Numerical result out of range\n", 4,
		 {{3, "c"}, {4, "stat"}}},
		{"no digits", HDR + "3\tc\nabc\tx\n4\td\n",
		 "strtol(abc\tx): no digits found\n", 4, {{3, "c"}, {4, "stat"}}},
		{"empty line", HDR + "3\tc\n\n4\td\n", "strtol(): no digits found\n", 4,
		 {{3, "c"}, {4, "stat"}}},
		{"duplicate keeps the first name and ignores everything from it on",
		 HDR + "5\tfirst\n6\tsix\n5\tsecond\n7\tseven\n",
		 "duplicate number: 5 (stored: first)\n", 7,
		 {{5, "first"}, {6, "six"}, {7, "poll"}}},
		{"empty name ends the import silently",
		 HDR + "4\tfour\n5\t\n6\tsix\n", "", 5,
		 {{4, "four"}, {5, "fstat"}, {6, "lstat"}}},
		{"header of 62 characters is read whole",
		 std::string(62, 'H') + "\n3\tc\n", "", 4, {{3, "c"}}},
		{"header of 63 characters leaves its line end as a data line",
		 std::string(63, 'H') + "\n3\tc\n", "strtol(): no digits found\n", 0,
		 {{3, "close"}}},
		{"longer header leaves its rest as the first data line",
		 std::string(70, 'H') + "\n3\tc\n", "strtol(HHHHHHH): no digits found\n", 0,
		 {{3, "close"}}},
		{"data line of 62 characters is read whole",
		 HDR + "1\t" + std::string(60, 'n') + "\n2\tb\n", "", 3,
		 {{1, std::string(60, 'n')}, {2, "b"}}},
		{"longer data line: name cut to the first 63 characters, rest read as a line",
		 HDR + "1\t" + n70 + "\n2\tb\n", "strtol(nnnnnnnnn): no digits found\n", 2,
		 {{1, n61}, {2, "open"}}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		free_syscall_names();
		EXPECT_EQ(import(c.input, c.status), c.err);
		EXPECT_EQ(syscall_names_size, c.size);
		for (const auto &[n, name] : c.names)
			EXPECT_EQ(name_of(n), name) << "number " << n;
	}
}

TEST_F(tallier_names, free_resets_to_the_built_in_table)
{
	EXPECT_EQ(import(HDR + "0\tmine\n"), "");
	ASSERT_EQ(name_of(0), "mine");
	free_syscall_names();
	EXPECT_EQ(syscall_names, nullptr);
	EXPECT_EQ(syscall_names_size, 0u);
	EXPECT_EQ(name_of(0), "read");
}

// Capacity is private to the import; the allocation it made shows it. Slots
// beyond the capacity would be read past the block, so check its size first.
TEST_F(tallier_names, growth_to_multiples_of_1024)
{
	const struct {
		unsigned number;
		size_t capacity;
	} cases[] = {{1023, 1024}, {1024, 2048}, {5000, 5120}};

	for (const auto &c : cases) {
		SCOPED_TRACE("number " + std::to_string(c.number));
		free_syscall_names();
		ASSERT_EQ(import(HDR + "3\tthree\n" + std::to_string(c.number) + "\tbig\n"), "");
		ASSERT_NE(syscall_names, nullptr);
		size_t usable = malloc_usable_size(syscall_names) / sizeof(char *);
		ASSERT_GE(usable, c.capacity);
		EXPECT_LT(usable, c.capacity + 1024);
		EXPECT_EQ(syscall_names_size, c.number + 1u);
		EXPECT_EQ(name_of(c.number), "big");
		EXPECT_EQ(name_of(3), "three");
		// Below the imported range a gap is unknown, even where the
		// built-in table has a name.
		EXPECT_EQ(name_of(4), unknown(4));
		EXPECT_EQ(name_of(438), unknown(438));
		EXPECT_EQ(name_of(c.number + 1), unknown(c.number + 1));
		for (size_t i = 0; i < c.capacity; i++)
			if (i != 3 && i != c.number)
				ASSERT_EQ(syscall_names[i], nullptr) << "slot " << i;
	}
}

// The largest accepted number asks for 2^31 slots; under an address-space
// limit that growth fails and the names stored before it stay in use. The
// sanitizer build cannot run under such a limit (its shadow memory alone is
// larger); there its allocator refuses anything above 4 GiB instead (see
// sanitizer_options.cpp), which fails the same growth the same way.
TEST_F(tallier_names, failed_growth_keeps_earlier_names)
{
	struct rlimit saved, low;
	ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
	low = saved;
#ifndef __SANITIZE_ADDRESS__
	low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4ul << 30);
#endif
	ASSERT_EQ(setrlimit(RLIMIT_AS, &low), 0);
	std::string err = import(HDR + "7\tseven\n2147483647\tlast\n8\teight\n");
	ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
#ifdef __SANITIZE_ADDRESS__
	// The runtime says so on stderr too ("==PID==WARNING: ... failed to
	// allocate"); only the tool's own line is under test.
	if (err.rfind("==", 0) == 0)
		err.erase(0, err.find('\n') + 1);
#endif

	EXPECT_EQ(err, "realloc: Cannot allocate memory\n");
	EXPECT_EQ(syscall_names_size, 8u);
	EXPECT_EQ(name_of(7), "seven");
	EXPECT_EQ(name_of(8), "lseek");
	EXPECT_EQ(name_of(2147483647), unknown(2147483647));
}

TEST_F(tallier_names, long_names_cut_to_the_buffer)
{
	const std::string n31(31, 'a'), n32(32, 'b'), n40(40, 'c');
	ASSERT_EQ(import(HDR + "0\t" + n31 + "\n1\t" + n32 + "\n2\t" + n40 + "\n"), "");
	EXPECT_EQ(name_of(0, 32), n31);
	EXPECT_EQ(name_of(1, 32), n32.substr(0, 31));
	EXPECT_EQ(name_of(2, 32), n40.substr(0, 31));
	EXPECT_EQ(name_of(2, 64), n40);
	EXPECT_EQ(name_of(500, 8), "[unknow");
	EXPECT_EQ(name_of(4294967295u, 32), "[unknown: 4294967295]");
}

TEST_F(tallier_names, without_ausyscall_the_built_in_table_answers)
{
	EXPECT_EQ(import_as_is(), "");
	EXPECT_EQ(syscall_names_size, 0u);

	const std::map<unsigned, std::string> known = {
		{0, "read"},	  {1, "write"},	      {17, "pread64"},
		{18, "pwrite64"}, {156, "_sysctl"},   {183, "afs_syscall"},
		{334, "rseq"},	  {424, "pidfd_send_signal"},
		{435, "clone3"},  {437, "openat2"},   {438, "pidfd_getfd"},
	};
	for (const auto &[n, name] : known)
		EXPECT_EQ(name_of(n), name);
	for (unsigned n = 335; n <= 423; n++)
		EXPECT_EQ(name_of(n), unknown(n));
	for (unsigned n : {436u, 439u, 450u, 500u, 4294967295u})
		EXPECT_EQ(name_of(n), unknown(n));
}

TEST_F(tallier_names, import_over_the_whole_built_in_range)
{
	std::string text = HDR;
	for (int n = 0; n <= 450; n++)
		if (n != 100)
			text += std::to_string(n) + "\tcall_" + std::to_string(n) + "\n";
	EXPECT_EQ(import(text), "");
	EXPECT_EQ(syscall_names_size, 451u);
	EXPECT_EQ(name_of(0), "call_0");
	EXPECT_EQ(name_of(436), "call_436");
	EXPECT_EQ(name_of(450), "call_450");
	EXPECT_EQ(name_of(100), unknown(100)); // built in: "times"
	EXPECT_EQ(name_of(451), unknown(451));
}

std::map<unsigned, std::string> header_numbers(const char *path)
{
	std::ifstream in(path);
	const std::regex def("#define __NR_([A-Za-z0-9_]+) ([0-9]+)");
	std::map<unsigned, std::string> header;
	std::string line;
	std::smatch m;
	while (std::getline(in, line))
		if (std::regex_match(line, m, def))
			header[std::stoul(m[2])] = m[1];
	return header;
}

// The built-in tables must hold exactly the kernel's names, which the
// machine's kernel headers also give (436 came after the tables' kernel).
TEST(tallier_names_builtin, matches_kernel_headers)
{
	const struct {
		const char *header;
		const char *const *table;
		size_t size;
		size_t min_defined;
	} cases[] = {
		{"/usr/include/x86_64-linux-gnu/asm/unistd_64.h", syscall_names_x86_64,
		 syscall_names_x86_64_size, 330},
		{"/usr/include/x86_64-linux-gnu/asm/unistd_32.h", syscall_names_i386,
		 syscall_names_i386_size, 420},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.header);
		auto header = header_numbers(c.header);
		ASSERT_GT(header.size(), c.min_defined) << "kernel headers (linux-libc-dev) missing";
		ASSERT_EQ(c.size, 439u);
		for (unsigned n = 0; n < c.size; n++) {
			const char *builtin = c.table[n];
			auto it = header.find(n);
			if (n == 436 || it == header.end()) {
				EXPECT_EQ(builtin, nullptr) << "slot " << n;
			} else {
				ASSERT_NE(builtin, nullptr) << "slot " << n << " (" << it->second << ")";
				EXPECT_EQ(std::string(builtin), it->second) << "slot " << n;
			}
		}
	}
}

// Outside the default run every name comes from the complete tables, which
// hold the kernel headers' names at their numbers and go on past them.
TEST(tallier_names_complete, hold_the_kernel_headers)
{
	const struct {
		const char *header;
		const char *const *table;
		size_t size;
	} cases[] = {
		{"/usr/include/x86_64-linux-gnu/asm/unistd_64.h", syscall_names_complete_x86_64,
		 syscall_names_complete_x86_64_size},
		{"/usr/include/x86_64-linux-gnu/asm/unistd_32.h", syscall_names_complete_i386,
		 syscall_names_complete_i386_size},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.header);
		auto header = header_numbers(c.header);
		ASSERT_GT(header.size(), 330u) << "kernel headers (linux-libc-dev) missing";
		// Linux 6.17's file_setattr is 469 in both tables.
		ASSERT_EQ(c.size, 470u);
		for (const auto &[n, name] : header) {
			ASSERT_NE(c.table[n], nullptr) << "slot " << n << " (" << name << ")";
			EXPECT_EQ(std::string(c.table[n]), name) << "slot " << n;
		}
	}
}

TEST_F(tallier_names, complete_tables_outside_the_default_run)
{
	// An import that names differently: the complete tables never ask it.
	ASSERT_EQ(import(HDR + "0\tmyread\n436\tmine\n", 0, HDR32 + "20\tmygetpid\n"), "");
	const struct {
		__u32 abi, nr;
		std::string name;
	} cases[] = {
		{CALLMETER_ABI_64, 0, "read"},
		{CALLMETER_ABI_64, 435, "clone3"},
		{CALLMETER_ABI_64, 436, "close_range"},
		{CALLMETER_ABI_64, 437, "openat2"},
		{CALLMETER_ABI_64, 439, "faccessat2"},
		{CALLMETER_ABI_64, 441, "epoll_pwait2"},
		{CALLMETER_ABI_64, 449, "futex_waitv"},
		{CALLMETER_ABI_64, 451, "cachestat"},
		{CALLMETER_ABI_64, 453, "map_shadow_stack"},
		{CALLMETER_ABI_64, 458, "listmount"},
		{CALLMETER_ABI_64, 462, "mseal"},
		{CALLMETER_ABI_64, 469, "file_setattr"},
		{CALLMETER_ABI_64, 335, "uretprobe"},
		{CALLMETER_ABI_64, 337, "[unknown: 337]"},
		{CALLMETER_ABI_64, 470, "[unknown: 470]"},
		{CALLMETER_ABI_32, 20, "getpid (32-bit)"},
		{CALLMETER_ABI_32, 436, "close_range (32-bit)"},
		{CALLMETER_ABI_32, 462, "mseal (32-bit)"},
		{CALLMETER_ABI_32, 453, "[unknown 32-bit: 453]"},
		{CALLMETER_ABI_32, 470, "[unknown 32-bit: 470]"},
	};
	use_complete_syscall_tables(true);
	for (const auto &c : cases) {
		char buf[32];
		syscall_name_abi(c.abi, c.nr, buf, sizeof(buf));
		EXPECT_EQ(std::string(buf), c.name) << "table " << c.abi << " number " << c.nr;
	}
	// -s takes the same names, and no longer the import's.
	syscall_choice_t choice = {};
	std::string bad;
	EXPECT_TRUE(choose_syscalls("close_range,mseal (32-bit)", &choice, &bad)) << bad;
	EXPECT_TRUE(syscall_chosen(choice, CALLMETER_ABI_64, 436));
	EXPECT_TRUE(syscall_chosen(choice, CALLMETER_ABI_32, 462));
	EXPECT_FALSE(choose_syscalls("myread", &choice, &bad));
	EXPECT_FALSE(choose_syscalls("mygetpid (32-bit)", &choice, &bad));
	use_complete_syscall_tables(false);
	// The default run's lookup is back: the import, then the 5.6 table.
	EXPECT_EQ(name_of(0), "myread");
	EXPECT_EQ(name_of(436), "mine");
	EXPECT_EQ(name_of(451), unknown(451));
	EXPECT_EQ(name32_of(20), "mygetpid (32-bit)");
}

// The kernel's own list of the calls it traces, events/syscalls/sys_enter_*,
// named after each call's entry point: every one must be in the complete
// 64-bit table, and each call the tables add beyond the kernel headers must
// reach the kernel under its number as that call.
TEST(tallier_names_complete, against_the_running_kernel)
{
	std::string top = testutil::tracing_dir();
	SKIP_OR_FAIL_UNLESS(top.empty() ? "tracefs cannot be mounted" : "");
	std::string events = top + "/events/syscalls";
	SKIP_OR_FAIL_UNLESS(access(events.c_str(), R_OK) == 0
				    ? ""
				    : "the kernel has no system-call trace events");
	// Entry points whose names are not the table's.
	const std::map<std::string, std::string> table_name_of = {
		{"newstat", "stat"},	   {"newfstat", "fstat"},	 {"newlstat", "lstat"},
		{"newuname", "uname"},	   {"sendfile64", "sendfile"}, {"umount", "umount2"},
	};
	std::map<std::string, unsigned> numbers;
	for (unsigned n = 0; n < syscall_names_complete_x86_64_size; n++)
		if (syscall_names_complete_x86_64[n])
			numbers[syscall_names_complete_x86_64[n]] = n;

	std::vector<std::string> traced;
	{
		DIR *d = opendir(events.c_str());
		ASSERT_NE(d, nullptr);
		while (struct dirent *e = readdir(d)) {
			std::string n = e->d_name;
			if (n.rfind("sys_enter_", 0) == 0)
				traced.push_back(n.substr(10));
		}
		closedir(d);
	}
	ASSERT_GT(traced.size(), 300u);
	for (const auto &t : traced) {
		auto alias = table_name_of.find(t);
		std::string name = alias == table_name_of.end() ? t : alias->second;
		EXPECT_TRUE(numbers.count(name)) << "the kernel traces " << t << ", the table has no "
						 << name;
	}

	// The calls beyond the headers, made in a child each (uprobe and
	// uretprobe kill a caller outside a probe's trampoline) with arguments
	// every one refuses, traced in an instance of the trace buffer of
	// this test's own.
	auto header = header_numbers("/usr/include/x86_64-linux-gnu/asm/unistd_64.h");
	ASSERT_GT(header.size(), 330u) << "kernel headers (linux-libc-dev) missing";
	std::map<unsigned, std::string> beyond;
	for (const auto &[name, n] : numbers)
		if (!header.count(n) &&
		    std::find(traced.begin(), traced.end(), name) != traced.end())
			beyond[n] = name;
	ASSERT_GE(beyond.size(), 15u) << "the kernel traces few calls newer than Linux 6.1";

	struct instance_t {
		std::string dir;
		std::vector<std::string> enabled;
		~instance_t()
		{
			for (const auto &e : enabled)
				write_to(dir + "/events/syscalls/sys_enter_" + e + "/enable", "0");
			if (!dir.empty())
				rmdir(dir.c_str());
		}
		static bool write_to(const std::string &path, const std::string &text)
		{
			std::ofstream f(path);
			f << text;
			f.flush();
			return f.good();
		}
	} inst;
	std::string dir = top + "/instances/names" + std::to_string(getpid());
	rmdir(dir.c_str()); // left by a killed run with the same id
	ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir << ": " << strerror(errno);
	inst.dir = dir;
	for (const auto &[n, name] : beyond) {
		ASSERT_TRUE(inst.write_to(dir + "/events/syscalls/sys_enter_" + name + "/enable", "1"))
			<< name;
		inst.enabled.push_back(name);
	}
	std::map<pid_t, std::string> made;
	for (const auto &[n, name] : beyond) {
		pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			syscall(n, -1L, 0L, 0L, 0L, 0L, 0L);
			_exit(0);
		}
		int status;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		made[child] = name;
	}
	std::string trace = testutil::read_file(dir + "/trace");
	const std::regex line("-([0-9]+) +\\[[0-9]+\\].*: sys_([a-z0-9_]+)\\(");
	std::map<pid_t, std::string> seen;
	std::istringstream lines(trace);
	for (std::string l; std::getline(lines, l);) {
		std::smatch m;
		if (std::regex_search(l, m, line))
			seen[std::stoi(m[1])] = m[2];
	}
	for (const auto &[child, name] : made)
		EXPECT_EQ(seen[child], name) << "number " << numbers[name] << " did not reach the kernel as "
					     << name;
}

// The i386 table is imported from its own command and looked up on its own:
// 64-bit and 32-bit numbers never answer for each other.
TEST_F(tallier_names, i386_import_and_fall_back)
{
	const struct {
		const char *what;
		std::string text, text32, err;
		size_t size32;
		std::map<unsigned, std::string> names, names32;
	} cases[] = {
		{"no ausyscall answers: both built-in tables", "", "", "", 0,
		 {{20, "writev"}, {39, "getpid"}},
		 {{20, "getpid (32-bit)"}, {0, "restart_syscall (32-bit)"},
		  {386, "rseq (32-bit)"}, {438, "pidfd_getfd (32-bit)"},
		  {222, unknown32(222)}, {436, unknown32(436)}, {439, unknown32(439)},
		  {4294967295u, unknown32(4294967295u)}}},
		{"each table from its own command", HDR + "20\tmywritev\n",
		 HDR32 + "0\tr32\n20\tmygetpid\n", "", 21,
		 {{20, "mywritev"}, {39, "getpid"}},
		 {{20, "mygetpid (32-bit)"}, {0, "r32 (32-bit)"},
		  // below the imported range a gap is unknown, above it the
		  // built-in i386 table answers
		  {4, unknown32(4)}, {21, "mount (32-bit)"}}},
		{"only the i386 table imported", "", HDR32 + "1\tmyexit\n", "", 2,
		 {{1, "write"}, {60, "exit"}},
		 {{1, "myexit (32-bit)"}, {2, "fork (32-bit)"}}},
		{"a fault in the i386 import stops only that import",
		 HDR + "3\tc\n", HDR32 + "1\tone\n1\tagain\n2\ttwo\n",
		 "duplicate number: 1 (stored: one)\n", 2,
		 {{3, "c"}, {4, "stat"}},
		 {{1, "one (32-bit)"}, {2, "fork (32-bit)"}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		free_syscall_names();
		EXPECT_EQ(import(c.text, 0, c.text32), c.err);
		EXPECT_EQ(syscall_names32_size, c.size32);
		for (const auto &[n, name] : c.names)
			EXPECT_EQ(name_of(n), name) << "number " << n;
		for (const auto &[n, name] : c.names32)
			EXPECT_EQ(name32_of(n), name) << "32-bit number " << n;
	}
	free_syscall_names();
	EXPECT_EQ(syscall_names32, nullptr);
	EXPECT_EQ(syscall_names32_size, 0u);
}

TEST_F(tallier_names, i386_names_in_the_report_buffer)
{
	const std::string n40(40, 'x');
	ASSERT_EQ(import("", 0, HDR32 + "0\t" + n40 + "\n1\tshort\n"), "");
	// The mark stays; the name is cut to make room for it.
	EXPECT_EQ(name32_of(0, 32), n40.substr(0, 22) + " (32-bit)");
	EXPECT_EQ(name32_of(0, 64), n40 + " (32-bit)");
	EXPECT_EQ(name32_of(1, 32), "short (32-bit)");
	EXPECT_EQ(name32_of(2, 32), "fork (32-bit)");
	EXPECT_EQ(name32_of(4294967295u, 32), "[unknown 32-bit: 4294967295]");
	EXPECT_EQ(bare32_of(1), "short");
	EXPECT_EQ(bare32_of(2), "fork");
	EXPECT_EQ(bare32_of(436), unknown32(436));
	char buf[32];
	syscall_name_bare(CALLMETER_ABI_64, 2, buf, sizeof(buf));
	EXPECT_EQ(std::string(buf), "open");
	syscall_name_abi(CALLMETER_ABI_64, 604, buf, sizeof(buf));
	EXPECT_EQ(std::string(buf), unknown(604));
}

// -s: the names the report prints, from the machine's table where it
// answers and the built-in one above it, or numbers; each entry chooses the
// calls it names and nothing else.
TEST_F(tallier_names, calls_chosen_by_report_name_or_number)
{
	ASSERT_EQ(import(HDR + "0\tmyread\n1\twrite\n3\tmyclose\n", 0, HDR32 + "20\tmygetpid\n"), "");
	using slot = std::pair<__u32, __u32>;
	const struct {
		const char *list;
		std::vector<slot> chosen;
	} cases[] = {
		{"myread", {{0, 0}}},
		// Above the import, the built-in table answers: 110 is getppid.
		{"getppid,write", {{0, 1}, {0, 110}}},
		{" getppid ,\twrite\t", {{0, 1}, {0, 110}}},
		{"110,1023", {{0, 110}, {0, 1023}}},
		{"mygetpid (32-bit)", {{1, 20}}},
		{"20 (32-bit),20", {{0, 20}, {1, 20}}},
		// Below the import a gap has no name but its unknown label.
		{"[unknown: 2]", {{0, 2}}},
		{"[unknown 32-bit: 1000]", {{1, 1000}}},
		{"[unknown 32-bit: 2]", {{1, 2}}},
		{"getppid (32-bit)", {{1, 64}}},
		// The same name at several numbers: every one.
		{"write,write", {{0, 1}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.list);
		syscall_choice_t choice = {};
		std::string bad;
		ASSERT_TRUE(choose_syscalls(c.list, &choice, &bad)) << bad;
		EXPECT_TRUE(choice.any);
		std::vector<slot> got;
		for (__u32 abi = 0; abi < CALLMETER_ABIS; abi++)
			for (__u32 nr = 0; nr < CALLMETER_NR_BOUND + 5; nr++)
				if (syscall_chosen(choice, abi, nr))
					got.push_back({abi, nr});
		EXPECT_EQ(got, c.chosen);
	}
	const struct {
		const char *list, *bad;
	} refused[] = {
		{"read", "read"}, // the import names 0 myread
		{"getpid (32-bit)", "getpid (32-bit)"},
		{"fork (32-bit)", "fork (32-bit)"}, // below the i386 import: a gap
		{"close", "close"},
		{"getppid,nosuch", "nosuch"},
		{"", ""},
		{"getppid,", ""},
		{",getppid", ""},
		{"1024", "1024"},
		{"-3", "-3"},
		{"+3", "+3"},
		{"0x10", "0x10"},
		{"1024 (32-bit)", "1024 (32-bit)"},
		{"[unknown: 1024]", "[unknown: 1024]"},
		{"(32-bit)", "(32-bit)"},
		{"99999999999999999999", "99999999999999999999"},
	};
	for (const auto &c : refused) {
		SCOPED_TRACE(c.list);
		syscall_choice_t choice = {};
		std::string bad = "unset";
		EXPECT_FALSE(choose_syscalls(c.list, &choice, &bad));
		EXPECT_EQ(bad, c.bad);
	}
}

struct get_int_case {
	const char *arg;
	int min, max;
	int rc;
	int value; // when rc is 0
	std::string err;
};

TEST(tallier_names_get_int, table)
{
	const get_int_case cases[] = {
		{"1", 1, INT_MAX, 0, 1, ""},
		{"2147483647", 1, INT_MAX, 0, INT_MAX, ""},
		{"0", 1, INT_MAX, -1, 0, ""},
		{"abc", 1, INT_MAX, -1, 0, ""},
		{"", 1, INT_MAX, -1, 0, ""},
		// Only a value that is wholly a number is taken.
		{"12abc", 1, INT_MAX, -1, 0, ""},
		{"7032abc", 1, INT_MAX, -1, 0, ""},
		{"7 ", 1, INT_MAX, -1, 0, ""},
		{"0x10", 1, INT_MAX, -1, 0, ""},
		{" 7", 1, INT_MAX, 0, 7, ""},
		{"+7", 1, INT_MAX, 0, 7, ""},
		{"-3", -5, 5, 0, -3, ""},
		{"-5", -5, 5, 0, -5, ""},
		{"-6", -5, 5, -1, 0, ""},
		{"5", -5, 5, 0, 5, ""},
		{"6", -5, 5, -1, 0, ""},
		{"3000000000", 1, INT_MAX, -1, 0, ""},
		// 2^32 + 1 must not wrap around to 1 before the range check.
		{"4294967297", 1, INT_MAX, -1, 0, ""},
		// Silent also on overflow: the caller names the option.
		{"99999999999999999999", 1, INT_MAX, -1, 0, ""},
		{"-99999999999999999999", INT_MIN, INT_MAX, -1, 0, ""},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(std::string("arg \"") + c.arg + "\"");
		int ret = 4242;
		testing::internal::CaptureStderr();
		EXPECT_EQ(get_int(c.arg, &ret, c.min, c.max), c.rc);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
		EXPECT_EQ(ret, c.rc == 0 ? c.value : 4242);

		testing::internal::CaptureStderr();
		EXPECT_EQ(get_int(c.arg, nullptr, c.min, c.max), c.rc);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
	}
}

// The probes see host process ids. In a PID namespace of its own the tool's
// getpid() is that namespace's number, which on the host belongs to somebody
// else (1 is init): leaving that process out would drop a stranger's calls.
TEST(tallier_own_pid, known_only_in_the_initial_pid_namespace)
{
	// Kernel threads are seen only from the initial PID namespace, where
	// kthreadd is process 2; elsewhere (a container) the tool cannot know
	// its host pid and must leave nobody out.
	const bool initial = testutil::read_file("/proc/2/comm") == "kthreadd\n";
	EXPECT_EQ(own_host_pid(), initial ? getpid() : 0);

	pid_t outer = fork();
	ASSERT_GE(outer, 0);
	if (outer == 0) {
		if (unshare(CLONE_NEWPID) != 0)
			_exit(errno == EPERM ? 77 : 2);
		pid_t inner = fork();
		if (inner == 0)
			_exit(own_host_pid() == 0 ? 0 : 1); // its getpid() is 1 here
		int st2 = 0;
		if (inner < 0 || waitpid(inner, &st2, 0) != inner || !WIFEXITED(st2))
			_exit(3);
		_exit(WEXITSTATUS(st2));
	}
	int status = 0;
	ASSERT_EQ(waitpid(outer, &status, 0), outer);
	ASSERT_TRUE(WIFEXITED(status));
	if (WEXITSTATUS(status) == 77)
		SKIP_OR_FAIL_UNLESS("no right to make a PID namespace");
	EXPECT_EQ(WEXITSTATUS(status), 0) << "a process in a new PID namespace claimed a host pid";
}

} // namespace
