#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pcap/pcap.h>

#include "filter_compile.h"

// Longer than any frame the probes see: libpcap's checks of a load against
// the snapshot length then never cut a program short.
#define COMPILE_SNAPLEN 262144
// The smallest ring a capturing handle takes: it never reads.
#define COMPILER_BUFFER_BYTES 65536

static int dlt_of(unsigned int link)
{
	return link == FILTER_LINK_RAW ? DLT_RAW : DLT_EN10MB;
}

// A handle that captures on dev, when dev is up and Ethernet-like; null
// otherwise. It is closed again unread.
static pcap_t *capturing_handle(const char *dev)
{
	char errbuf[PCAP_ERRBUF_SIZE];
	pcap_t *p = pcap_create(dev, errbuf);

	if (p && pcap_set_snaplen(p, COMPILE_SNAPLEN) == 0 &&
	    pcap_set_buffer_size(p, COMPILER_BUFFER_BYTES) == 0 && pcap_activate(p) >= 0 &&
	    pcap_datalink(p) == DLT_EN10MB)
		return p;
	if (p)
		pcap_close(p);
	return nullptr;
}

// libpcap writes Linux's code for `vlan` (a tag the device keeps beside the
// frame, which the probes hand over, or one in the frame's bytes) only for a
// handle that captures, as tcpdump's is, and a handle captures only on a
// device that is up: for Ethernet the compiler is such a handle on the first
// device that is up. Without one (none is up, or no right to capture), the
// code finds only tags in the frame's bytes.
static pcap_t *compiler_for(unsigned int link)
{
	struct if_nameindex *ifs = link == FILTER_LINK_RAW ? nullptr : if_nameindex();
	int sk = ifs ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
	pcap_t *p = nullptr;

	for (struct if_nameindex *i = ifs; sk >= 0 && i && i->if_index && !p; i++) {
		struct ifreq ifr = {};

		if (strlen(i->if_name) >= sizeof(ifr.ifr_name))
			continue;
		memcpy(ifr.ifr_name, i->if_name, strlen(i->if_name));
		if (ioctl(sk, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP))
			p = capturing_handle(i->if_name);
	}
	if (sk >= 0)
		close(sk);
	if (ifs)
		if_freenameindex(ifs);
	return p ? p : pcap_open_dead(dlt_of(link), COMPILE_SNAPLEN);
}

const char *filter_link_name(unsigned int link)
{
	return link == FILTER_LINK_RAW ? "raw" : "ethernet";
}

bool filter_compile(const std::string &expr, unsigned int link, std::vector<cbpf_insn> &out,
		    std::string &err)
{
	struct bpf_program prog;
	pcap_t *p = compiler_for(link);
	bool ok;

	if (!p) {
		err = "cannot start libpcap's compiler";
		return false;
	}
	ok = pcap_compile(p, &prog, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0;
	if (!ok) {
		err = pcap_geterr(p);
	} else {
		out.clear();
		for (unsigned int i = 0; i < prog.bf_len; i++) {
			const struct bpf_insn &in = prog.bf_insns[i];

			out.push_back({in.code, in.jt, in.jf, in.k});
		}
		pcap_freecode(&prog);
	}
	pcap_close(p);
	return ok;
}

bool filter_compile_links(const std::string &expr, const std::vector<unsigned int> &links,
			  compiled_filter &out, std::string &err)
{
	bool any = false;
	std::string first;

	for (unsigned int link : links) {
		std::string e;

		if (filter_compile(expr, link, out.prog[link], e)) {
			out.have[link] = true;
			any = true;
		} else if (first.empty()) {
			first = e;
		}
	}
	if (!any)
		err = first;
	return any;
}

void filter_dump(const std::vector<cbpf_insn> &prog, FILE *to)
{
	std::vector<struct bpf_insn> insns;
	struct bpf_program p;

	for (const cbpf_insn &in : prog)
		insns.push_back({in.code, in.jt, in.jf, in.k});
	p.bf_len = insns.size();
	p.bf_insns = insns.data();
	for (unsigned int i = 0; i < p.bf_len; i++)
		fprintf(to, "%s\n", bpf_image(&p.bf_insns[i], (int)i));
}

std::string filter_join(const std::vector<std::string> &words)
{
	std::string expr;

	for (const std::string &w : words) {
		if (!expr.empty())
			expr += ' ';
		expr += w;
	}
	return expr;
}

bool filter_read_file(const char *path, std::string &expr, std::string &err)
{
	char buf[4096];
	ssize_t n;
	int fd = open(path, O_RDONLY | O_CLOEXEC);

	if (fd < 0) {
		err = strerror(errno);
		return false;
	}
	expr.clear();
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		expr.append(buf, (size_t)n);
	if (n < 0)
		err = strerror(errno);
	close(fd);
	if (n < 0)
		return false;
	// As tcpdump reads it: from a # to the end of its line is a comment.
	for (size_t i = 0; i < expr.size(); i++)
		if (expr[i] == '#')
			while (i < expr.size() && expr[i] != '\n')
				expr[i++] = ' ';
	return true;
}
