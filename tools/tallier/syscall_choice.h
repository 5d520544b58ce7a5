// The calls chosen with -s: a list of names as the report prints them, or of
// numbers, turned into one bit per slot of the lean probe's table, which the
// probe tests before it counts anything.
#ifndef SYSCALL_CHOICE_H
#define SYSCALL_CHOICE_H

#include <linux/types.h>
#include <string>

#include "callmeter.h"

struct syscall_choice_t {
	bool any; // at least one call chosen: the probe filters
	__u64 bits[CALLMETER_CHOSEN_WORDS]; // bit abi * CALLMETER_NR_BOUND + number
};

// Adds the calls of list, a comma-separated list of entries, to *c. An entry
// (blanks around it ignored) is a number of the 64-bit table (0 to
// CALLMETER_NR_BOUND - 1), the same followed by SYSCALL_MARK_32 for the
// 32-bit table, or a row label of the report: a name of the 64-bit table
// ("getppid"), a 32-bit one with its mark ("getpid (32-bit)"), or
// "[unknown: N]" / "[unknown 32-bit: N]". A label that several numbers carry
// chooses each of them. false with the first entry that names no call in
// *bad.
bool choose_syscalls(const std::string &list, syscall_choice_t *c, std::string *bad);

// Whether number nr of table abi is chosen.
bool syscall_chosen(const syscall_choice_t &c, __u32 abi, __u32 nr);

#endif
