// Feeds arbitrary bytes to tallier's system-call name imports (x86-64 and
// i386), through the same line reader the tool runs on the ausyscall pipes, and checks the table it
// leaves against a plain model of the import: the same names at the same
// numbers, the same size, the same reason to stop. Then every lookup of a
// number in and around the input must answer its name or "[unknown: N]",
// cut to the buffer it was given and never writing past it.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "callmeter.h"
#include "syscall_names.h"

// A growth beyond this many bytes fails as it would on a machine out of
// memory: numbers up to 2^31 - 1 are valid and ask for up to 16 GiB of slots.
// (The fuzzer itself needs single blocks of 20 MiB.)
#define GROWTH_LIMIT_MB 24

extern "C" const char *__asan_default_options(void)
{
	return "allocator_may_return_null=1:max_allocation_size_mb=24:quarantine_size_mb=32";
}

namespace {

enum class stop { end_of_input, message, silent };

struct model {
	std::map<long, std::string> names;
	size_t size = 0;
	stop why = stop::end_of_input;
	std::string message_start; // how the import's complaint begins
};

// What fgets(buf, 64, in) hands over, asked of the C library itself on the
// same bytes rather than worked out again here: the model then takes the
// import's line reading from its source, not from the code under test.
struct chunks {
	FILE *in;
	chunks(const uint8_t *data, size_t size)
		: in(size ? fmemopen(const_cast<uint8_t *>(data), size, "r") : nullptr) {}
	~chunks()
	{
		if (in)
			fclose(in);
	}
	// The next chunk as a C string (an embedded NUL ends it).
	bool next(std::string &line)
	{
		char buf[64];
		if (!in || !fgets(buf, sizeof(buf), in))
			return false;
		line = buf;
		return true;
	}
};

model expected(const uint8_t *data, size_t size)
{
	model m;
	size_t capacity = 1024;
	std::string line;
	chunks input(data, size);

	if (!input.next(line)) // the header
		return m;
	while (input.next(line)) {
		if (!line.empty() && line.back() == '\n')
			line.pop_back();
		char *end;
		errno = 0;
		long num = strtol(line.c_str(), &end, 10);
		size_t digits_end = end - line.c_str();
		if (errno || digits_end == 0 || num < 0 || num > INT_MAX) {
			m.why = stop::message;
			m.message_start = "strtol(";
			return m;
		}
		if (digits_end >= line.size() || line[digits_end] != '\t') {
			m.why = stop::message;
			m.message_start = "bad input: ";
			return m;
		}
		std::string name = line.substr(digits_end + 1);
		if (name.empty()) {
			m.why = stop::silent;
			return m;
		}
		if ((size_t)num >= capacity) {
			size_t grown = ((size_t)num / 1024 + 1) * 1024;
			if (grown * sizeof(char *) > ((size_t)GROWTH_LIMIT_MB << 20)) {
				m.why = stop::message;
				m.message_start = "realloc: Cannot allocate memory\n";
				return m;
			}
			capacity = grown;
		}
		if (m.names.count(num)) {
			m.why = stop::message;
			m.message_start = "duplicate number: ";
			return m;
		}
		m.names[num] = name;
		m.size = std::max(m.size, (size_t)num + 1);
	}
	return m;
}

FILE *empty_input;

[[noreturn]] void fault(const char *what, unsigned long n)
{
	fprintf(stderr, "FAULT: %s (number %lu)\n", what, n);
	abort();
}

// The text a lookup of n must give with an unlimited buffer.
std::string answer(const model &m, unsigned n)
{
	const char *name = nullptr;
	std::string imported;

	if (n < m.size) {
		auto it = m.names.find(n);
		if (it != m.names.end()) {
			imported = it->second;
			name = imported.c_str();
		}
	} else if (n < syscall_names_x86_64_size) {
		name = syscall_names_x86_64[n];
	}
	if (name)
		return name;
	return "[unknown: " + std::to_string(n) + "]";
}

void check_lookup(const model &m, unsigned n)
{
	static const size_t sizes[] = {0, 1, 2, 8, 14, 31, 32, 64, 100};
	const std::string want = answer(m, n);
	char area[128 + 16];

	for (size_t size : sizes) {
		memset(area, 0x5a, sizeof(area));
		syscall_name(n, area, size);
		for (size_t i = size; i < sizeof(area); i++)
			if (area[i] != 0x5a)
				fault("lookup wrote past its buffer", n);
		if (size == 0)
			continue;
		std::string got(area, strnlen(area, size));
		if (got.size() == size)
			fault("lookup left its answer unterminated", n);
		if (got != want.substr(0, size - 1))
			fault("lookup answered another text", n);
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// An fmemopen stream of no bytes is not portable; an empty file is.
	empty_input = fopen("/dev/null", "r");
	return empty_input ? 0 : -1;
}

namespace {

// Which table an import fills and how its lookups answer.
struct table {
	const char *what;
	void (*import)(FILE *);
	char ***names;
	size_t *size;
	const char *const *builtin;
	size_t builtin_size;
	unsigned abi;
};

// The text a lookup through syscall_name_abi must give for n in a buffer of
// size bytes (size > 0).
std::string answer_abi(const model &m, const table &t, unsigned n, size_t size)
{
	std::string text;
	if (t.abi != CALLMETER_ABI_32)
		return answer(m, n).substr(0, size - 1);
	const char *name = nullptr;
	std::string imported;
	if (n < m.size) {
		auto it = m.names.find(n);
		if (it != m.names.end()) {
			imported = it->second;
			name = imported.c_str();
		}
	} else if (n < t.builtin_size) {
		name = t.builtin[n];
	}
	if (!name)
		return ("[unknown 32-bit: " + std::to_string(n) + "]").substr(0, size - 1);
	// A long name is cut, never the mark.
	const std::string mark = " (32-bit)";
	long room = std::max(0L, (long)size - 1 - (long)mark.size());
	return (std::string(name).substr(0, room) + mark).substr(0, size - 1);
}

void check_lookup32(const model &m, const table &t, unsigned n)
{
	static const size_t sizes[] = {0, 1, 5, 10, 11, 20, 32, 64, 100};
	char area[128 + 16];

	for (size_t size : sizes) {
		memset(area, 0x5a, sizeof(area));
		syscall_name_abi(t.abi, n, area, size);
		for (size_t i = size; i < sizeof(area); i++)
			if (area[i] != 0x5a)
				fault("lookup wrote past its buffer", n);
		if (size == 0)
			continue;
		std::string got(area, strnlen(area, size));
		if (got.size() == size)
			fault("lookup left its answer unterminated", n);
		if (got != answer_abi(m, t, n, size))
			fault("lookup answered another text", n);
	}
}

void check_table(const uint8_t *data, size_t size, const table &t)
{
	const model m = expected(data, size);
	char *errors = nullptr;
	size_t errors_len = 0;

	FILE *in = size ? fmemopen(const_cast<uint8_t *>(data), size, "r") : empty_input;
	FILE *err = open_memstream(&errors, &errors_len);
	if (!in || !err)
		abort();
	FILE *saved_stderr = stderr;
	stderr = err;
	t.import(in);
	stderr = saved_stderr;
	fclose(err);
	if (in != empty_input)
		fclose(in);
	else
		rewind(in);
	const std::string complaint(errors, errors_len);
	free(errors);

	char **names = *t.names;
	const size_t names_size = *t.size;
	// The table itself.
	if (names_size != m.size)
		fault("size differs from the model", names_size);
	if (m.size && !names)
		fault("names lost", 0);
	size_t stored = 0;
	for (size_t i = 0; i < names_size; i++) {
		const char *name = names[i];
		if (!name)
			continue;
		stored++;
		auto it = m.names.find((long)i);
		size_t len = strlen(name);
		// A line is read 63 characters at a time and holds at least one
		// digit and a tab before its name.
		if (len == 0 || len > 61 || strchr(name, '\n'))
			fault("a stored name breaks the table's invariant", i);
		if (it == m.names.end() || it->second != name)
			fault("a stored name differs from the model", i);
	}
	if (stored != m.names.size())
		fault("an imported name is missing", stored);

	// Its complaints: one reason to stop, said once.
	if (m.why == stop::message) {
		if (complaint.compare(0, m.message_start.size(), m.message_start) != 0)
			fault("import stopped with another complaint", 0);
	} else if (!complaint.empty()) {
		fault("import complained without a reason", 0);
	}

	// Lookups in and around everything the input named.
	std::set<unsigned> numbers = {0, 1, 334, 335, 423, 436, 438, 439, 440,
				      1023, 1024, 4095, UINT_MAX, UINT_MAX - 1};
	for (size_t around : {m.size, t.builtin_size})
		for (long d = -2; d <= 2; d++)
			if ((long)around + d >= 0)
				numbers.insert((unsigned)(around + d));
	for (const auto &entry : m.names)
		for (long d = -1; d <= 1; d++)
			if (entry.first + d >= 0)
				numbers.insert((unsigned)(entry.first + d));
	for (unsigned n : numbers) {
		if (t.abi == CALLMETER_ABI_32)
			check_lookup32(m, t, n);
		else
			check_lookup(m, n);
	}
}

} // namespace

// The same bytes go to the 64-bit import and to the i386 one; both tables
// live side by side until they are freed together.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const table tables[] = {
		{"x86-64", import_syscall_names, &syscall_names, &syscall_names_size,
		 syscall_names_x86_64, syscall_names_x86_64_size, CALLMETER_ABI_64},
		{"i386", import_syscall_names32, &syscall_names32, &syscall_names32_size,
		 syscall_names_i386, syscall_names_i386_size, CALLMETER_ABI_32},
	};
	for (const table &t : tables)
		check_table(data, size, t);

	free_syscall_names();
	if (syscall_names || syscall_names_size || syscall_names32 || syscall_names32_size)
		fault("free left a table behind", syscall_names_size);
	return 0;
}
