/*
 * Builds two lookup tables, drop reasons from the kernel's BTF and function symbols sorted by
 * address, and turns a drop's two numbers into text with them. Both tables must be filled before
 * the text functions are used; a number without an entry is printed as a number instead of
 * failing.
 */
#include "drop_names.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <bpf/btf.h>

#define REASON_PREFIX "SKB_DROP_REASON_"
// The tracepoint's arguments after its context: skb, location, reason.
#define KFREE_SKB_REASON_ARG 3

// Whether the kernel's kfree_skb tracepoint passes the reason: the type of
// its BTF handler, a function of the context and the tracepoint's arguments.
static bool tracepoint_has_reason(const struct btf *btf)
{
	int id = btf__find_by_name_kind(btf, "btf_trace_kfree_skb", BTF_KIND_TYPEDEF);
	const struct btf_type *t;

	if (id < 0)
		return false;
	t = btf__type_by_id(btf, id);
	while (t && (btf_is_typedef(t) || btf_is_ptr(t)))
		t = btf__type_by_id(btf, t->type);
	// The count includes the context, so a handler with the reason has at least four parameters:
	// context, skb, location, reason. One with three is refused.
	return t && btf_is_func_proto(t) && btf_vlen(t) > KFREE_SKB_REASON_ARG;
}

bool drop_reasons_read(std::map<__u32, std::string> &reasons, std::string &why)
{
	struct btf *btf = btf__load_vmlinux_btf();
	const struct btf_type *t;
	int id;

	if (!btf) {
		why = "the kernel's BTF cannot be read";
		return false;
	}
	id = btf__find_by_name_kind(btf, "skb_drop_reason", BTF_KIND_ENUM);
	if (id < 0 || !tracepoint_has_reason(btf)) {
		btf__free(btf);
		why = "this kernel does not say why it drops packets";
		return false;
	}
	t = btf__type_by_id(btf, id);
	const struct btf_enum *e = btf_enum(t);
	for (int i = 0; i < btf_vlen(t); i++, e++) {
		// Copied into a string because the BTF's own text goes away with btf__free below.
		std::string name = btf__name_by_offset(btf, e->name_off);

		if (name.compare(0, strlen(REASON_PREFIX), REASON_PREFIX) == 0)
			name.erase(0, strlen(REASON_PREFIX));
		reasons[(__u32)e->val] = name;
	}
	btf__free(btf);
	return true;
}

bool kernel_symbols_read(const char *path,
			 std::vector<std::pair<__u64, std::string>> &symbols, std::string &why)
{
	std::ifstream in(path);
	std::string line, name;
	bool nonzero = false;

	if (!in) {
		why = std::string("can't read ") + path + ": " + strerror(errno);
		return false;
	}
	symbols.clear();
	while (std::getline(in, line)) {
		unsigned long long addr;
		char type, sym[512];

		// The width leaves one byte of sym for the terminating NUL. A module's name after the
		// symbol is not read.
		if (sscanf(line.c_str(), "%llx %c %511s", &addr, &type, sym) != 3)
			continue;
		if (type != 't' && type != 'T')
			continue;
		nonzero = nonzero || addr;
		symbols.emplace_back((__u64)addr, sym);
	}
	// Without the right to see addresses, kallsyms lists every symbol at zero, and a lookup would
	// then give a wrong name. A file without function symbols ends here too.
	if (!nonzero) {
		why = std::string(path) + " shows no addresses";
		return false;
	}
	// The lookup's binary search needs this order; being stable, the sort keeps symbols of equal
	// address in file order.
	std::stable_sort(symbols.begin(), symbols.end(),
			 [](const auto &a, const auto &b) { return a.first < b.first; });
	return true;
}

std::string drop_reason_text(const struct drop_names *n, __u32 reason)
{
	auto it = n->reasons.find(reason);

	return it != n->reasons.end() ? it->second : "reason " + std::to_string(reason);
}

std::string drop_location_text(const struct drop_names *n, __u64 addr)
{
	// Finds the first symbol beyond addr; the one before it is the answer. With symbols at 0x1000
	// and 0x2000, 0x1800 gives the first and 0x2000 the second. No symbol ends are known, so an
	// address past the last symbol gets that symbol's name.
	auto it = std::upper_bound(n->symbols.begin(), n->symbols.end(), addr,
				   [](__u64 a, const auto &s) { return a < s.first; });
	char hex[24];

	if (it != n->symbols.begin())
		return std::prev(it)->second;
	snprintf(hex, sizeof(hex), "0x%" PRIx64, (uint64_t)addr);
	return hex;
}

bool drop_names_read(struct drop_names &n, std::string &why)
{
	// The symbols are read only once the reasons are there, so why tells of the first failure.
	return drop_reasons_read(n.reasons, why) &&
	       kernel_symbols_read("/proc/kallsyms", n.symbols, why);
}

std::string drop_comment(const struct drop_names *n, __u32 reason, __u64 addr)
{
	return drop_reason_text(n, reason) + " at " + drop_location_text(n, addr);
}
