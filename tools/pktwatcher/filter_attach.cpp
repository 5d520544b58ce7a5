#include "filter_attach.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "frame_filter.h"

#define VERIFIER_LOG_BYTES (1 << 20)

// Where frame_filter's placeholder body starts: it must be the last two
// instructions (r0 = FILTER_PLACEHOLDER; exit), so that nothing after it
// moves; -1 when the program does not end with it.
static long placeholder_at(const struct bpf_insn *insns, size_t n)
{
	if (n < 2)
		return -1;
	const struct bpf_insn &mov = insns[n - 2], &ex = insns[n - 1];
	if (mov.code != (BPF_ALU64 | BPF_MOV | BPF_K) || mov.dst_reg != BPF_REG_0 ||
	    mov.imm != FILTER_PLACEHOLDER || ex.code != (BPF_JMP | BPF_EXIT))
		return -1;
	return (long)n - 2;
}

// The verifier's reason: the last line of its log before its statistics.
static std::string reason_of(const std::string &log)
{
	std::string line, reason;
	size_t pos = 0;

	while (pos < log.size()) {
		size_t end = log.find('\n', pos);

		if (end == std::string::npos)
			end = log.size();
		line = log.substr(pos, end - pos);
		if (!line.empty() && line.rfind("processed ", 0) != 0)
			reason = line;
		pos = end + 1;
	}
	return reason;
}

// The loaded program's function records and type information, which the new
// program shares: its functions start where they did in the instructions
// libbpf loaded. The kernel gives the records with its own offsets (after its
// rewrites), so only their types and order are taken from it.
struct program_facts {
	struct bpf_prog_info info = {};
	std::vector<struct bpf_func_info> funcs;
	int btf_fd = -1;

	~program_facts()
	{
		if (btf_fd >= 0)
			close(btf_fd);
	}
};

// Where each function of insns starts: at 0, and where a call or a function
// reference points, in order.
static std::vector<__u32> function_starts(const struct bpf_insn *insns, size_t n)
{
	std::vector<__u32> starts = {0};

	for (size_t i = 0; i < n; i++) {
		const struct bpf_insn &in = insns[i];
		bool call = in.code == (BPF_JMP | BPF_CALL) && in.src_reg == BPF_PSEUDO_CALL;
		bool func = in.code == (BPF_LD | BPF_IMM | BPF_DW) && in.src_reg == BPF_PSEUDO_FUNC;

		if (call || func)
			starts.push_back((__u32)((long)i + in.imm + 1));
	}
	std::sort(starts.begin(), starts.end());
	starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
	return starts;
}

static bool read_facts(int fd, const struct bpf_insn *insns, size_t n, program_facts &f)
{
	__u32 len = sizeof(f.info);

	if (bpf_obj_get_info_by_fd(fd, &f.info, &len) || !f.info.btf_id)
		return false;
	__u32 nfuncs = f.info.nr_func_info;
	f.funcs.resize(nfuncs);
	memset(&f.info, 0, sizeof(f.info));
	f.info.nr_func_info = nfuncs;
	f.info.func_info_rec_size = sizeof(struct bpf_func_info);
	f.info.func_info = (__u64)(unsigned long)f.funcs.data();
	len = sizeof(f.info);
	if (bpf_obj_get_info_by_fd(fd, &f.info, &len))
		return false;
	std::vector<__u32> starts = function_starts(insns, n);
	if (starts.size() != f.funcs.size()) {
		errno = EINVAL;
		return false;
	}
	for (size_t i = 0; i < starts.size(); i++)
		f.funcs[i].insn_off = starts[i];
	f.btf_fd = bpf_btf_get_fd_by_id(f.info.btf_id);
	return f.btf_fd >= 0;
}

static int load(const struct bpf_program *target, const std::vector<struct bpf_insn> &insns,
		const program_facts &f, char *log)
{
	LIBBPF_OPTS(bpf_prog_load_opts, opts);

	opts.expected_attach_type = bpf_program__expected_attach_type(target);
	opts.attach_btf_id = f.info.attach_btf_id;
	opts.prog_btf_fd = (__u32)f.btf_fd;
	opts.func_info = f.funcs.data();
	opts.func_info_cnt = (__u32)f.funcs.size();
	opts.func_info_rec_size = sizeof(struct bpf_func_info);
	if (log) {
		opts.log_level = 1;
		opts.log_size = VERIFIER_LOG_BYTES;
		opts.log_buf = log;
	}
	return bpf_prog_load(bpf_program__type(target), bpf_program__name(target), "GPL",
			     insns.data(), (__u32)insns.size(), &opts);
}

bool filter_attach(const std::vector<struct bpf_insn> &insns, const struct bpf_program *target,
		   filter_links &links, std::string &err)
{
	const struct bpf_insn *have = bpf_program__insns(target);
	size_t n = bpf_program__insn_cnt(target);
	long at = placeholder_at(have, n);
	program_facts facts;
	int fd, link;

	if (at < 0) {
		err = "the probe has no place for a filter";
		return false;
	}
	if (!read_facts(bpf_program__fd(target), have, n, facts)) {
		err = std::string("cannot read the probe's program: ") + strerror(errno);
		return false;
	}
	std::vector<struct bpf_insn> spliced(have, have + at);
	spliced.insert(spliced.end(), insns.begin(), insns.end());
	fd = load(target, spliced, facts, nullptr);
	if (fd < 0) {
		// Again with the verifier's log, for its reason.
		int e = errno;
		std::string log(VERIFIER_LOG_BYTES, '\0');

		load(target, spliced, facts, &log[0]);
		log.resize(strlen(log.c_str()));
		err = "cannot load the filter: " + (log.empty() ? std::string(strerror(e))
							      : reason_of(log));
		return false;
	}
	links.progs.push_back(fd);
	link = bpf_raw_tracepoint_open(nullptr, fd);
	if (link < 0) {
		err = std::string("cannot attach the filter: ") + strerror(errno);
		return false;
	}
	links.links.push_back(link);
	return true;
}

void filter_unlink(filter_links &links)
{
	for (int fd : links.links)
		close(fd);
	links.links.clear();
}

void filter_detach(filter_links &links)
{
	filter_unlink(links);
	for (int fd : links.progs)
		close(fd);
	links.progs.clear();
}
