// tallier: counts completed system calls per number, machine-wide or for one
// process and/or one PID namespace, for 10 seconds or until Ctrl+C, then
// prints the calls with the highest counts.
#include <argp.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "tallier.skel.h"
#include "tallier_core.h"

#define WINDOW_SECONDS 10

static struct env {
	int pid;
	long curpidnamespace;
} env;

static volatile sig_atomic_t hang_on = 1;

// The report rows live for the whole run: the drain allocates nothing.
static struct data_ext_t vals[CALLMETER_MAX_ENTRIES];

const char *argp_program_version = "callmeter 0.1";
const char *argp_program_bug_address = "https://bugs.callmeter.example.org";
static const char argp_program_doc[] =
	"    callmeter -p $(pidof dd)  # look only at a particular process\n";

static const struct argp_option opts[] = {
	{"verbose", 'v', nullptr, 0, "Verbose debug output", 0},
	{"pid", 'p', "PID", 0, "Process PID to trace", 0},
	{"cpidnamespace", 'c', "INUM", 0, "pid namespace", 0},
	{nullptr, 'h', nullptr, OPTION_HIDDEN, "Show the full help", 0},
	{},
};

static error_t parse_arg(int key, char *arg, struct argp_state *state)
{
	switch (key) {
	case 'h':
		argp_state_help(state, stderr, ARGP_HELP_STD_HELP);
		break;
	case 'v':
		/* Library diagnostics of every level are always printed. */
		break;
	case 'p':
		if (get_int(arg, &env.pid, 1, INT32_MAX)) {
			fprintf(stderr, "invalid PID: %s\n", arg);
			argp_usage(state);
		}
		break;
	case 'c': {
		long inum;

		// Text that is not wholly a number is refused, as for -p: a
		// typo must not silently drop the namespace filter.
		char *end;

		errno = 0;
		inum = strtol(arg, &end, 10);
		fprintf(stderr, "%ld ns: \n", inum);
		if (errno || inum < 0 || end == arg || *end != '\0') {
			fprintf(stderr, "Invalid ns: %s\n", arg);
			argp_usage(state);
		}
		env.curpidnamespace = inum;
		break;
	}
	default:
		return ARGP_ERR_UNKNOWN;
	}
	return 0;
}

static void sig_int(int signo)
{
	(void)signo;
	hang_on = 0;
}

int main(int argc, char **argv)
{
	static const struct argp argp = {
		opts, parse_arg, nullptr, argp_program_doc, nullptr, nullptr, nullptr,
	};
	struct bpf_object_open_opts open_opts = {};
	struct tallier_bpf *obj = nullptr;
	__u32 count;
	int err;

	open_opts.sz = sizeof(open_opts);

	init_syscall_names();

	err = argp_parse(&argp, argc, argv, 0, nullptr, nullptr);
	if (err) {
		free_syscall_names();
		return 1;
	}

	libbpf_set_strict_mode(LIBBPF_STRICT_ALL);
	libbpf_set_print(libbpf_print_fn);

	obj = tallier_bpf__open_opts(&open_opts);
	if (!obj) {
		fprintf(stderr, "failed to open BPF object\n");
		free_syscall_names();
		return 1;
	}

	if (env.pid)
		obj->rodata->filter_pid = env.pid;
	if (env.curpidnamespace)
		obj->bss->targetnamespace = env.curpidnamespace;

	err = tallier_bpf__load(obj);
	if (err) {
		fprintf(stderr, "failed to load BPF object: %s\n", strerror(-err));
		goto cleanup;
	}

	obj->links.sys_exit = bpf_program__attach(obj->progs.sys_exit);
	if (!obj->links.sys_exit) {
		err = -errno;
		fprintf(stderr, "failed to attach sys_exit program: %s\n", strerror(-err));
		goto cleanup;
	}

	if (install_stop_handler(sig_int)) {
		fprintf(stderr, "can't set signal handler: %s\n", strerror(errno));
		err = 1;
		goto cleanup;
	}

	printf("Tracing syscalls, printing top %d... Ctrl+C to quit.\n", REPORT_MAX_ROWS);

	if (hang_on) {
		sleep(WINDOW_SECONDS); /* a stop signal ends it early */
		hang_on = 0;

		count = CALLMETER_MAX_ENTRIES;
		if (!read_vals(bpf_map__fd(obj->maps.data), vals, &count)) {
			err = 1;
			goto cleanup;
		}
		if (count) {
			sort_vals(vals, count);
			print_timestamp();
			print_count(vals, count);
		}
	}

cleanup:
	tallier_bpf__destroy(obj);
	free_syscall_names();
	if (!output_ok(stdout))
		err = 1;
	return err != 0;
}
