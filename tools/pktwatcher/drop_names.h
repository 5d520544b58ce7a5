// The names a drop record is shown with: its reason by the running kernel's
// own name for the number (the numbers move between kernels, so they are
// read from its BTF, enum skb_drop_reason, at start), and the address that
// freed the buffer by the kernel function it lies in (/proc/kallsyms).
#ifndef PKTWATCHER_DROP_NAMES_H
#define PKTWATCHER_DROP_NAMES_H

#include <linux/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

struct drop_names {
	std::map<__u32, std::string> reasons;  // NO_SOCKET, ... by number
	// Function symbols of the kernel and its modules, by address.
	std::vector<std::pair<__u64, std::string>> symbols;
};

// The reasons of the running kernel, without their SKB_DROP_REASON_ prefix.
// False, with why, when the kernel gives its drops no reason (no such enum,
// or a kfree_skb tracepoint without the argument).
bool drop_reasons_read(std::map<__u32, std::string> &reasons, std::string &why);
// The function symbols of kallsyms text (sorted by address); false, with
// why, when the file cannot be read or shows no addresses.
bool kernel_symbols_read(const char *path,
			 std::vector<std::pair<__u64, std::string>> &symbols, std::string &why);

// Both, as a run of --drops needs them: false, with why, when either
// cannot be read.
bool drop_names_read(struct drop_names &n, std::string &why);

// The reason's name; "reason N" for a number the kernel has no name for.
std::string drop_reason_text(const struct drop_names *n, __u32 reason);
// The function addr lies in; "0x..." when it lies before every symbol.
std::string drop_location_text(const struct drop_names *n, __u64 addr);

// What a capture file says of a drop: "REASON at LOCATION".
std::string drop_comment(const struct drop_names *n, __u32 reason, __u64 addr);

#endif
