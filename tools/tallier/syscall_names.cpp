// The import of the machine's system-call names (ausyscall) and their
// lookup, falling back on the built-in tables.
#include "syscall_names.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "callmeter.h"

char **syscall_names;
size_t syscall_names_size;
char **syscall_names32;
size_t syscall_names32_size;

// Set by use_complete_syscall_tables.
static bool complete_tables;

#define SYSCALL_NAMES_CHUNK 1024

void use_complete_syscall_tables(bool on)
{
	complete_tables = on;
}

const char *parse_syscall(char *buf, int *number)
{
	char *end;
	long num;

	errno = 0;
	num = strtol(buf, &end, 10);
	if (errno) {
		fprintf(stderr, "strtol(%s): %s\n", buf, strerror(errno));
		return nullptr;
	}
	if (end == buf) {
		fprintf(stderr, "strtol(%s): no digits found\n", buf);
		return nullptr;
	}
	if (num < 0 || num > INT_MAX) {
		fprintf(stderr, "strtol(%s): bad syscall number: %ld\n", buf, num);
		return nullptr;
	}
	if (*end != '\t') {
		fprintf(stderr, "bad input: %s (expected <num>\t<name>)\n", buf);
		return nullptr;
	}
	*number = (int)num;
	return end + 1;
}

// Stores one imported line into names (size as above); returns false when
// the import must stop (each reason but an empty name has printed its message).
static bool store_syscall_line(char *buf, char ***names, size_t *names_size,
			       size_t *capacity)
{
	const char *name;
	size_t len = strlen(buf);
	int number;

	if (len && buf[len - 1] == '\n')
		buf[len - 1] = '\0';

	name = parse_syscall(buf, &number);
	if (!name || !*name)
		return false;

	if ((size_t)number >= *capacity) {
		size_t grown = ((size_t)number / SYSCALL_NAMES_CHUNK + 1) * SYSCALL_NAMES_CHUNK;
		char **p = (char **)realloc(*names, grown * sizeof(char *));

		if (!p) {
			fprintf(stderr, "realloc: %s\n", strerror(errno));
			return false;
		}
		memset(p + *capacity, 0, (grown - *capacity) * sizeof(char *));
		*names = p;
		*capacity = grown;
	}

	if ((*names)[number]) {
		fprintf(stderr, "duplicate number: %d (stored: %s)\n", number,
			(*names)[number]);
		return false;
	}

	(*names)[number] = strdup(name);
	if (!(*names)[number]) {
		fprintf(stderr, "strdup: %s\n", strerror(errno));
		return false;
	}

	if ((size_t)number + 1 > (*names_size))
		(*names_size) = (size_t)number + 1;
	return true;
}

// Imports "number<TAB>name" lines after one header line from in into names.
// Any problem stops the import but keeps what was stored so far; lookups fall
// back to the built-in table above the imported range. Lines are read 63
// characters at a time: the rest of a longer line is read as a line of its
// own. The tool reads the ausyscall pipes through it; the fuzzer reads an
// in-memory stream.
static void import_names(FILE *in, char ***names, size_t *names_size)
{
	size_t capacity = SYSCALL_NAMES_CHUNK;
	bool stopped = false;
	char buf[64];

	*names = (char **)calloc(capacity, sizeof(char *));
	if (!*names) {
		fprintf(stderr, "calloc: %s\n", strerror(errno));
		return;
	}

	if (fgets(buf, sizeof(buf), in)) { /* the header */
		while (fgets(buf, sizeof(buf), in)) {
			if (!store_syscall_line(buf, names, names_size, &capacity)) {
				stopped = true;
				break;
			}
		}
	}
	if (!stopped && ferror(in))
		fprintf(stderr, "fgets: %s\n", strerror(errno));
}

void import_syscall_names(FILE *in)
{
	import_names(in, &syscall_names, &syscall_names_size);
}

void import_syscall_names32(FILE *in)
{
	import_names(in, &syscall_names32, &syscall_names32_size);
}

static void run_import(const char *args, void (*import)(FILE *))
{
	char cmd[64];
	FILE *f;

	snprintf(cmd, sizeof(cmd), "ausyscall %s 2>/dev/null", args);
	f = popen(cmd, "r");
	if (!f) {
		fprintf(stderr, "popen: ausyscall %s: %s\n", args, strerror(errno));
		return;
	}
	import(f);
	if (pclose(f) < 0)
		fprintf(stderr, "pclose: %s\n", strerror(errno));
}

// The machine's own tables: the x86-64 one, then the i386 one for calls made
// through int $0x80 and by 32-bit processes, whose numbers are another set.
void init_syscall_names(void)
{
	run_import("--dump", import_syscall_names);
	run_import("i386 --dump", import_syscall_names32);
}

static void free_names(char ***names, size_t *size)
{
	if (*names) {
		for (size_t i = 0; i < *size; i++)
			free((*names)[i]);
	}
	free(*names);
	*names = nullptr;
	*size = 0;
}

void free_syscall_names(void)
{
	free_names(&syscall_names, &syscall_names_size);
	free_names(&syscall_names32, &syscall_names32_size);
}

void syscall_name(unsigned n, char *buf, size_t size)
{
	const char *name = nullptr;

	if (complete_tables) {
		if (n < syscall_names_complete_x86_64_size)
			name = syscall_names_complete_x86_64[n];
	} else if (n < syscall_names_size) {
		name = syscall_names[n];
	} else if (n < syscall_names_x86_64_size) {
		name = syscall_names_x86_64[n];
	}

	if (name)
		snprintf(buf, size, "%s", name);
	else
		snprintf(buf, size, "[unknown: %u]", n);
}

// The same fall-back as for 64-bit numbers, over the i386 tables.
static const char *name32(unsigned n)
{
	if (complete_tables)
		return n < syscall_names_complete_i386_size ? syscall_names_complete_i386[n] : nullptr;
	if (n < syscall_names32_size)
		return syscall_names32[n];
	if (n < syscall_names_i386_size)
		return syscall_names_i386[n];
	return nullptr;
}

void syscall_name_bare(unsigned abi, unsigned n, char *buf, size_t size)
{
	const char *name;

	if (abi != CALLMETER_ABI_32) {
		syscall_name(n, buf, size);
		return;
	}
	name = name32(n);
	if (name)
		snprintf(buf, size, "%s", name);
	else
		snprintf(buf, size, "[unknown 32-bit: %u]", n);
}

void syscall_name_abi(unsigned abi, unsigned n, char *buf, size_t size)
{
	const char *name = abi == CALLMETER_ABI_32 ? name32(n) : nullptr;
	int room;

	// 64-bit numbers and unknown 32-bit ones carry no mark.
	if (!name) {
		syscall_name_bare(abi, n, buf, size);
		return;
	}
	// A long name is cut, not the mark: the row must still say which
	// table the number belongs to.
	room = (int)size - 1 - (int)strlen(SYSCALL_MARK_32);
	if (room < 0)
		room = 0;
	snprintf(buf, size, "%.*s" SYSCALL_MARK_32, room, name);
}
