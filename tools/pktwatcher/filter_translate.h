// Classic BPF, as libpcap compiles an expression, translated into the
// instructions of the body that replaces the probes' placeholder of
// frame_filter(struct frame_head *head, const struct bpf_dynptr *body).
//
// Every classic instruction becomes a few instructions of its own; nothing
// is interpreted at run time. A load reads the frame's first bytes from
// head->bytes and anything further through bpf_dynptr_read on body, so it
// reaches page fragments too and never past the frame; a load past the end
// rejects the frame, as in classic BPF.
#ifndef FILTER_TRANSLATE_H
#define FILTER_TRANSLATE_H

#include <string>
#include <vector>

#include <linux/bpf.h>

#include "filter_compile.h"

// The instructions of frame_filter's body for one expression.
struct filter_code {
	std::vector<struct bpf_insn> insns;
};

// frame_filter's body: a dispatch on head->link to the program of
// that link type (no program: no match). false, with the reason in err, for
// a program that uses an instruction classic BPF does not have.
bool filter_translate(const compiled_filter &f, std::vector<struct bpf_insn> &out,
		      std::string &err);

#endif
