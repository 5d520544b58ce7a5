// What every run path shares beside its probe and its output: the stop
// signals, the end of a watched interface and the count of packets that gave
// no record.
#include "pktwatcher_run.h"

#include <algorithm>
#include <vector>

#include "link_names.h"
#include "tool_common.h"

volatile sig_atomic_t exiting;

static void sig_int(int signo)
{
	(void)signo;
	exiting = 1;
}

int catch_stop_signals(void)
{
	return install_stop_handler(sig_int) ? 1 : 0;
}

bool watched_interface_gone(struct link_names *links, const struct run_options *o)
{
	std::vector<__u32> gone;

	link_names_update(links, &gone);
	return !o->probe.any && o->ifname &&
	       std::find(gone.begin(), gone.end(), o->probe.ifindex) != gone.end();
}

void report_unreadable(__u64 n)
{
	if (n)
		fprintf(stderr, "%llu packets with unreadable headers\n", (unsigned long long)n);
}
