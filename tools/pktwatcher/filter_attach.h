// Putting a translated filter expression into a loaded probe program. The
// probe is loaded as compiled; its final instructions (relocated by libbpf,
// with frame_filter appended last) get the translation in place of
// frame_filter's placeholder body, and that program is loaded and attached in
// the probe program's stead.
#ifndef FILTER_ATTACH_H
#define FILTER_ATTACH_H

#include <string>
#include <vector>

#include <linux/bpf.h>

struct bpf_program;

// What one run keeps loaded for its filter; filter_detach closes all of it.
struct filter_links {
	std::vector<int> progs;  // the filtering programs
	std::vector<int> links;  // their attachments
};

// Loads the program target (loaded, not attached) with insns as the body of
// its frame_filter and attaches it where target would be. On failure false,
// with the one line to print in err (the verifier's last words when it
// refused).
bool filter_attach(const std::vector<struct bpf_insn> &insns, const struct bpf_program *target,
		   filter_links &links, std::string &err);

// Detaches the filtering programs: no frame reaches them any more.
void filter_unlink(filter_links &links);

// Detaches and closes them; safe to call more than once.
void filter_detach(filter_links &links);

#endif
