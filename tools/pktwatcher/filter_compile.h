// A filter expression in tcpdump's language, compiled by libpcap's own
// compiler for the link types of the watched devices. The compiled program
// is classic BPF; filter_translate turns it into instructions the probes run.
#ifndef FILTER_COMPILE_H
#define FILTER_COMPILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "frame_filter.h"

// One classic BPF instruction, as libpcap gives it.
struct cbpf_insn {
	uint16_t code;
	uint8_t jt, jf;
	uint32_t k;
};

// The expression compiled for each link type it is wanted for; a link type
// without a program matches no frame.
struct compiled_filter {
	bool have[FILTER_LINKS] = {};
	std::vector<cbpf_insn> prog[FILTER_LINKS];
};

// The name of a link type in -d's output.
const char *filter_link_name(unsigned int link);

// Compiles expr for link (FILTER_LINK_*), optimised as tcpdump does. On
// failure false, with libpcap's message in err.
bool filter_compile(const std::string &expr, unsigned int link, std::vector<cbpf_insn> &out,
		    std::string &err);

// Compiles expr for every link type in links. An expression must compile
// for at least one; one that libpcap refuses for a link type (Ethernet
// addresses on raw IP) matches nothing there. On failure false, with the
// message of the first link type in err.
bool filter_compile_links(const std::string &expr, const std::vector<unsigned int> &links,
			  compiled_filter &out, std::string &err);

// Prints the program for link as tcpdump -d does.
void filter_dump(const std::vector<cbpf_insn> &prog, FILE *to);

// The expression of a command line: the words after the options joined by
// spaces, as tcpdump joins them.
std::string filter_join(const std::vector<std::string> &words);

// The expression in FILE (-F), as tcpdump reads one: the whole file, each
// # to the end of its line a comment. false and the reason in err when it
// cannot be read.
bool filter_read_file(const char *path, std::string &expr, std::string &err);

#endif
