/*
 * Assembles a tiny BPF program by hand, loads it and attaches it to a device in another network
 * namespace. A thread of its own does the work, because setns moves only the calling thread and
 * the caller must stay where it is. The returned descriptor holds the attachment, so the caller
 * keeps it open as long as tagging is wanted.
 */
#include "vlan_tag.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include <bpf/bpf.h>
#include <linux/bpf.h>

namespace vlan_tag {

namespace {

// Newer than the installed kernel headers: the tcx attach points (6.6) and
// the verdict that hands the buffer on.
const int TCX_INGRESS = 46, TCX_EGRESS = 47, VERDICT_NEXT = -1;

} // namespace

int link(const std::string &ns, const std::string &dev, bool egress, std::string &why)
{
	// R1 still holds the buffer from entry; R2 and R3 are the helper's protocol, in network byte
	// order, and VLAN id. R0 is overwritten after the call, so the helper's result never decides
	// the verdict.
	const struct bpf_insn push[] = {
		{BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_2, 0, 0, htons(0x8100)},
		{BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_3, 0, 0, 5},
		{BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_skb_vlan_push},
		{BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, VERDICT_NEXT},
		{BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
	};
	const struct bpf_insn pop[] = {
		{BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_skb_vlan_pop},
		{BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, VERDICT_NEXT},
		{BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
	};
	int link = -1;
	std::thread t([&] {
		int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
		if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
			why = "cannot enter " + ns + ": " + strerror(errno);
		} else {
			int prog = egress ? bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, "vlan5_push", "GPL", push,
							  sizeof(push) / sizeof(push[0]), nullptr)
					  : bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, "vlan5_pop", "GPL", pop,
							  sizeof(pop) / sizeof(pop[0]), nullptr);
			// The name is looked up after setns, as interface indexes belong to a namespace.
			if (prog >= 0)
				link = bpf_link_create(prog, if_nametoindex(dev.c_str()),
						       (enum bpf_attach_type)(egress ? TCX_EGRESS : TCX_INGRESS), nullptr);
			if (link < 0)
				why = "tcx program on " + dev + ": " + strerror(errno);
			// The link keeps its own reference to the program.
			if (prog >= 0)
				close(prog);
		}
		if (nsfd >= 0)
			close(nsfd);
	});
	t.join();
	return link;
}

} // namespace vlan_tag
