// Choosing calls by the names the report prints (see syscall_choice.h).
#include "syscall_choice.h"

#include <cstdlib>
#include <cstring>

#include "syscall_names.h"

static std::string trimmed(const std::string &s)
{
	size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");

	// A string of blanks alone leaves both a and b at npos, so a is tested before the length is
	// computed.
	return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

static void choose(syscall_choice_t *c, __u32 abi, __u32 nr)
{
	// With a bound of 1024, number 20 of table 1 gets slot 1044: bit 20 of word 16.
	__u32 slot = abi * CALLMETER_NR_BOUND + nr;

	c->bits[slot / 64] |= 1ULL << (slot % 64);
	c->any = true;
}

// A whole decimal number below the table bound.
static bool table_number(const std::string &s, __u32 *nr)
{
	char *end;
	unsigned long v;

	// strtoul would take signs and leading blanks, so only digits pass; five at most cannot
	// overflow it.
	if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 5)
		return false;
	v = strtoul(s.c_str(), &end, 10);
	if (v >= CALLMETER_NR_BOUND)
		return false;
	*nr = (__u32)v;
	return true;
}

static bool choose_entry(const std::string &entry, syscall_choice_t *c)
{
	const std::string mark = SYSCALL_MARK_32;
	bool found = false;
	char label[64];
	__u32 nr;

	if (table_number(entry, &nr)) {
		choose(c, CALLMETER_ABI_64, nr);
		return true;
	}
	// The size test comes first because a shorter entry would wrap the subtraction and make
	// compare throw.
	if (entry.size() > mark.size() &&
	    entry.compare(entry.size() - mark.size(), mark.size(), mark) == 0 &&
	    table_number(entry.substr(0, entry.size() - mark.size()), &nr)) {
		choose(c, CALLMETER_ABI_32, nr);
		return true;
	}
	// No early exit: several numbers may share a label, and each must be chosen.
	for (__u32 abi = 0; abi < CALLMETER_ABIS; abi++) {
		for (nr = 0; nr < CALLMETER_NR_BOUND; nr++) {
			syscall_name_abi(abi, nr, label, sizeof(label));
			if (entry == label) {
				choose(c, abi, nr);
				found = true;
			}
		}
	}
	return found;
}

// Entries before a refused one stay chosen in *c.
bool choose_syscalls(const std::string &list, syscall_choice_t *c, std::string *bad)
{
	size_t from = 0;

	for (;;) {
		size_t comma = list.find(',', from);
		std::string entry = trimmed(list.substr(from, comma == std::string::npos ? std::string::npos
											  : comma - from));

		if (!choose_entry(entry, c)) {
			*bad = entry;
			return false;
		}
		if (comma == std::string::npos)
			return true;
		from = comma + 1;
	}
}

bool syscall_chosen(const syscall_choice_t &c, __u32 abi, __u32 nr)
{
	__u32 slot = abi * CALLMETER_NR_BOUND + nr;

	// Without the nr test, number 1024 of table 0 would read the bit of number 0 of table 1.
	return abi < CALLMETER_ABIS && nr < CALLMETER_NR_BOUND && (c.bits[slot / 64] >> (slot % 64)) & 1;
}
