#include "probe_setup.h"

#include <cstdio>
#include <cstring>

#include <bpf/libbpf.h>

#include "pktwatcher.skel.h"
#include "pktwatcher_count.skel.h"
#include "pktwatcher_lean.skel.h"
#include "tool_common.h"

// The part of the lean probe's ring that may fill before the reader is
// woken: the reader collects less on its poll time-out. The three quarters
// above the mark hold a flood's records while the woken reader gets going.
#define WAKE_MARK_SHARE 4
// The capture probe wakes its reader once per this many records (or when
// its ring is half full); the reader's poll time-out collects the rest.
#define WAKEUP_EVERY 64

struct probe_options default_probe_options(void)
{
	struct probe_options o;

	memset(&o, 0, sizeof(o));
	o.proto = -1;
	o.wakeup_every = WAKEUP_EVERY;
	o.in = true;
	return o;
}

// Load and attach, with the messages both probes give.
template <class Obj>
static int load_and_attach(Obj *obj, int (*load)(Obj *), int (*attach)(Obj *),
			   void (*before_load)(void))
{
	int err;

	if (before_load)
		before_load();
	err = load(obj);
	if (err) {
		fprintf(stderr, "Failed to load and verify BPF skeleton\n");
		explain_permission_error(err);
		return err;
	}
	err = attach(obj);
	if (err)
		fprintf(stderr, "Failed to attach BPF skeleton\n");
	return err;
}

int start_default_probe(const struct probe_options *o, void (*before_load)(void),
			struct pktwatcher_bpf **obj)
{
	*obj = pktwatcher_bpf__open();
	if (!*obj) {
		fprintf(stderr, "Failed to open BPF skeleton\n");
		return -1;
	}
	(*obj)->bss->ifindex = o->ifindex;
	(*obj)->bss->netns_ino = o->netns;
	return load_and_attach(*obj, pktwatcher_bpf__load, pktwatcher_bpf__attach, before_load);
}

int start_lean_probe(const struct probe_options *o, void (*before_load)(void),
		     struct pktwatcher_lean_bpf **obj)
{
	auto *lean = pktwatcher_lean_bpf__open();

	*obj = lean;
	if (!lean) {
		fprintf(stderr, "Failed to open BPF skeleton\n");
		return -1;
	}
	lean->rodata->ifindex = o->ifindex;
	lean->rodata->watch_any = o->any;
	lean->rodata->netns_ino = o->netns;
	lean->rodata->want_ipv6 = o->ipv6;
	lean->rodata->want_ts = o->timestamp;
	lean->rodata->proto_filter = o->proto;
	for (int i = 0; i < o->nports && i < MAX_PORTS; i++)
		lean->rodata->ports[i] = o->ports[i];
	lean->rodata->nports = o->nports;
	// A direction not asked for is not even loaded: the transmit hook
	// costs every sent packet of the machine something once attached.
	bpf_program__set_autoload(lean->progs.netif_receive_skb, o->in);
	bpf_program__set_autoload(lean->progs.net_dev_start_xmit, o->out);
	if (o->ring_size) {
		int err = bpf_map__set_max_entries(lean->maps.ring, (__u32)o->ring_size);

		if (err) {
			fprintf(stderr, "can't set the ring size: %s\n", strerror(-err));
			return err;
		}
	}
	lean->rodata->wake_mark = o->wake_mark ? (__u64)o->wake_mark
		: bpf_map__max_entries(lean->maps.ring) / WAKE_MARK_SHARE;
	return load_and_attach(lean, pktwatcher_lean_bpf__load, pktwatcher_lean_bpf__attach,
			       before_load);
}

int start_count_probe(const struct probe_options *o, void (*before_load)(void),
		      struct pktwatcher_count_bpf **obj)
{
	auto *count = pktwatcher_count_bpf__open();

	*obj = count;
	if (!count) {
		fprintf(stderr, "Failed to open BPF skeleton\n");
		return -1;
	}
	count->rodata->ifindex = o->ifindex;
	count->rodata->watch_any = o->any;
	count->rodata->netns_ino = o->netns;
	count->rodata->want_ipv6 = o->ipv6;
	count->rodata->proto_filter = o->proto;
	for (int i = 0; i < o->nports && i < MAX_PORTS; i++)
		count->rodata->ports[i] = o->ports[i];
	count->rodata->nports = o->nports;
	return load_and_attach(count, pktwatcher_count_bpf__load, pktwatcher_count_bpf__attach,
			       before_load);
}
