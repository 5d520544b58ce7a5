// Setting a probe up, the same way for the tool and its tests.
#include "tallier_probes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

// The inode the kernel gives its initial PID namespace.
#define INITIAL_PID_NS_INO 0xEFFFFFFCUL

// Carries a probe from options to running through its table of operations: open, load, then attach
// unless told to stop earlier. The first failing step ends the set-up with a negative error
// number, leaving the clean-up to probe_destroy.
pid_t own_host_pid(void)
{
	struct stat st;

	if (stat("/proc/self/ns/pid", &st) != 0 || st.st_ino != INITIAL_PID_NS_INO)
		return 0;
	return getpid();
}

int probe_set_up(struct probe_t *p, const struct probe_ops_t *ops, const struct probe_opts_t &opts,
		 enum probe_stage_t upto)
{
	struct bpf_object_open_opts open_opts = {};
	int err;

	open_opts.sz = sizeof(open_opts);
	*p = {};
	// Set before open, because probe_destroy finds its work through ops, even after a failed open.
	p->ops = ops;
	p->opts = opts;

	if (!ops->open(p, &open_opts)) {
		// An open that fails with errno 0 must still not return 0, which means success.
		err = errno ? -errno : -EINVAL;
		fprintf(stderr, "failed to open BPF object\n");
		return err;
	}

	err = ops->load(p);
	if (err) {
		fprintf(stderr, "failed to load BPF object: %s\n", strerror(-err));
		return err;
	}

	if (upto == PROBE_LOADED)
		return 0;
	return probe_attach(p);
}

int probe_attach(struct probe_t *p)
{
	return p->ops->attach(p);
}

void probe_destroy(struct probe_t *p)
{
	if (p->ops)
		p->ops->destroy(p);
}

int attach_program(struct bpf_program *prog, struct bpf_link **link, const char *name)
{
	int err;

	*link = bpf_program__attach(prog);
	if (!*link) {
		err = -errno;
		fprintf(stderr, "failed to attach %s program: %s\n", name, strerror(-err));
		return err;
	}
	return 0;
}
