// System-call names, option-value conversion, the drain of the counter map
// and the report of tallier.
#include "tallier_core.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <bpf/bpf.h>

// Names system calls and reports the counter map of one probe. init_syscall_names fills this heap
// table, indexed by call number, from the output of ausyscall, and syscall_name looks there first
// and in the built-in table for numbers above the imported range. read_vals empties the map into
// an array, which sort_vals orders and print_count prints. The name table is a plain global
// without a lock: fill it before lookups start and release it with free_syscall_names after the
// last one.
char **syscall_names;
// One more than the highest number stored, not the allocated room: after storing 0 and 5 it is 6,
// and slots 1 to 4 are null. Lookups and the release loop stop here.
size_t syscall_names_size;

// The kernel's x86-64 table (64-bit and common entries) as of Linux 5.6,
// used for numbers that the machine's own table does not cover.
const char *const syscall_names_x86_64[] = {
	/*   0 */ "read",
	/*   1 */ "write",
	/*   2 */ "open",
	/*   3 */ "close",
	/*   4 */ "stat",
	/*   5 */ "fstat",
	/*   6 */ "lstat",
	/*   7 */ "poll",
	/*   8 */ "lseek",
	/*   9 */ "mmap",
	/*  10 */ "mprotect",
	/*  11 */ "munmap",
	/*  12 */ "brk",
	/*  13 */ "rt_sigaction",
	/*  14 */ "rt_sigprocmask",
	/*  15 */ "rt_sigreturn",
	/*  16 */ "ioctl",
	/*  17 */ "pread64",
	/*  18 */ "pwrite64",
	/*  19 */ "readv",
	/*  20 */ "writev",
	/*  21 */ "access",
	/*  22 */ "pipe",
	/*  23 */ "select",
	/*  24 */ "sched_yield",
	/*  25 */ "mremap",
	/*  26 */ "msync",
	/*  27 */ "mincore",
	/*  28 */ "madvise",
	/*  29 */ "shmget",
	/*  30 */ "shmat",
	/*  31 */ "shmctl",
	/*  32 */ "dup",
	/*  33 */ "dup2",
	/*  34 */ "pause",
	/*  35 */ "nanosleep",
	/*  36 */ "getitimer",
	/*  37 */ "alarm",
	/*  38 */ "setitimer",
	/*  39 */ "getpid",
	/*  40 */ "sendfile",
	/*  41 */ "socket",
	/*  42 */ "connect",
	/*  43 */ "accept",
	/*  44 */ "sendto",
	/*  45 */ "recvfrom",
	/*  46 */ "sendmsg",
	/*  47 */ "recvmsg",
	/*  48 */ "shutdown",
	/*  49 */ "bind",
	/*  50 */ "listen",
	/*  51 */ "getsockname",
	/*  52 */ "getpeername",
	/*  53 */ "socketpair",
	/*  54 */ "setsockopt",
	/*  55 */ "getsockopt",
	/*  56 */ "clone",
	/*  57 */ "fork",
	/*  58 */ "vfork",
	/*  59 */ "execve",
	/*  60 */ "exit",
	/*  61 */ "wait4",
	/*  62 */ "kill",
	/*  63 */ "uname",
	/*  64 */ "semget",
	/*  65 */ "semop",
	/*  66 */ "semctl",
	/*  67 */ "shmdt",
	/*  68 */ "msgget",
	/*  69 */ "msgsnd",
	/*  70 */ "msgrcv",
	/*  71 */ "msgctl",
	/*  72 */ "fcntl",
	/*  73 */ "flock",
	/*  74 */ "fsync",
	/*  75 */ "fdatasync",
	/*  76 */ "truncate",
	/*  77 */ "ftruncate",
	/*  78 */ "getdents",
	/*  79 */ "getcwd",
	/*  80 */ "chdir",
	/*  81 */ "fchdir",
	/*  82 */ "rename",
	/*  83 */ "mkdir",
	/*  84 */ "rmdir",
	/*  85 */ "creat",
	/*  86 */ "link",
	/*  87 */ "unlink",
	/*  88 */ "symlink",
	/*  89 */ "readlink",
	/*  90 */ "chmod",
	/*  91 */ "fchmod",
	/*  92 */ "chown",
	/*  93 */ "fchown",
	/*  94 */ "lchown",
	/*  95 */ "umask",
	/*  96 */ "gettimeofday",
	/*  97 */ "getrlimit",
	/*  98 */ "getrusage",
	/*  99 */ "sysinfo",
	/* 100 */ "times",
	/* 101 */ "ptrace",
	/* 102 */ "getuid",
	/* 103 */ "syslog",
	/* 104 */ "getgid",
	/* 105 */ "setuid",
	/* 106 */ "setgid",
	/* 107 */ "geteuid",
	/* 108 */ "getegid",
	/* 109 */ "setpgid",
	/* 110 */ "getppid",
	/* 111 */ "getpgrp",
	/* 112 */ "setsid",
	/* 113 */ "setreuid",
	/* 114 */ "setregid",
	/* 115 */ "getgroups",
	/* 116 */ "setgroups",
	/* 117 */ "setresuid",
	/* 118 */ "getresuid",
	/* 119 */ "setresgid",
	/* 120 */ "getresgid",
	/* 121 */ "getpgid",
	/* 122 */ "setfsuid",
	/* 123 */ "setfsgid",
	/* 124 */ "getsid",
	/* 125 */ "capget",
	/* 126 */ "capset",
	/* 127 */ "rt_sigpending",
	/* 128 */ "rt_sigtimedwait",
	/* 129 */ "rt_sigqueueinfo",
	/* 130 */ "rt_sigsuspend",
	/* 131 */ "sigaltstack",
	/* 132 */ "utime",
	/* 133 */ "mknod",
	/* 134 */ "uselib",
	/* 135 */ "personality",
	/* 136 */ "ustat",
	/* 137 */ "statfs",
	/* 138 */ "fstatfs",
	/* 139 */ "sysfs",
	/* 140 */ "getpriority",
	/* 141 */ "setpriority",
	/* 142 */ "sched_setparam",
	/* 143 */ "sched_getparam",
	/* 144 */ "sched_setscheduler",
	/* 145 */ "sched_getscheduler",
	/* 146 */ "sched_get_priority_max",
	/* 147 */ "sched_get_priority_min",
	/* 148 */ "sched_rr_get_interval",
	/* 149 */ "mlock",
	/* 150 */ "munlock",
	/* 151 */ "mlockall",
	/* 152 */ "munlockall",
	/* 153 */ "vhangup",
	/* 154 */ "modify_ldt",
	/* 155 */ "pivot_root",
	/* 156 */ "_sysctl",
	/* 157 */ "prctl",
	/* 158 */ "arch_prctl",
	/* 159 */ "adjtimex",
	/* 160 */ "setrlimit",
	/* 161 */ "chroot",
	/* 162 */ "sync",
	/* 163 */ "acct",
	/* 164 */ "settimeofday",
	/* 165 */ "mount",
	/* 166 */ "umount2",
	/* 167 */ "swapon",
	/* 168 */ "swapoff",
	/* 169 */ "reboot",
	/* 170 */ "sethostname",
	/* 171 */ "setdomainname",
	/* 172 */ "iopl",
	/* 173 */ "ioperm",
	/* 174 */ "create_module",
	/* 175 */ "init_module",
	/* 176 */ "delete_module",
	/* 177 */ "get_kernel_syms",
	/* 178 */ "query_module",
	/* 179 */ "quotactl",
	/* 180 */ "nfsservctl",
	/* 181 */ "getpmsg",
	/* 182 */ "putpmsg",
	/* 183 */ "afs_syscall",
	/* 184 */ "tuxcall",
	/* 185 */ "security",
	/* 186 */ "gettid",
	/* 187 */ "readahead",
	/* 188 */ "setxattr",
	/* 189 */ "lsetxattr",
	/* 190 */ "fsetxattr",
	/* 191 */ "getxattr",
	/* 192 */ "lgetxattr",
	/* 193 */ "fgetxattr",
	/* 194 */ "listxattr",
	/* 195 */ "llistxattr",
	/* 196 */ "flistxattr",
	/* 197 */ "removexattr",
	/* 198 */ "lremovexattr",
	/* 199 */ "fremovexattr",
	/* 200 */ "tkill",
	/* 201 */ "time",
	/* 202 */ "futex",
	/* 203 */ "sched_setaffinity",
	/* 204 */ "sched_getaffinity",
	/* 205 */ "set_thread_area",
	/* 206 */ "io_setup",
	/* 207 */ "io_destroy",
	/* 208 */ "io_getevents",
	/* 209 */ "io_submit",
	/* 210 */ "io_cancel",
	/* 211 */ "get_thread_area",
	/* 212 */ "lookup_dcookie",
	/* 213 */ "epoll_create",
	/* 214 */ "epoll_ctl_old",
	/* 215 */ "epoll_wait_old",
	/* 216 */ "remap_file_pages",
	/* 217 */ "getdents64",
	/* 218 */ "set_tid_address",
	/* 219 */ "restart_syscall",
	/* 220 */ "semtimedop",
	/* 221 */ "fadvise64",
	/* 222 */ "timer_create",
	/* 223 */ "timer_settime",
	/* 224 */ "timer_gettime",
	/* 225 */ "timer_getoverrun",
	/* 226 */ "timer_delete",
	/* 227 */ "clock_settime",
	/* 228 */ "clock_gettime",
	/* 229 */ "clock_getres",
	/* 230 */ "clock_nanosleep",
	/* 231 */ "exit_group",
	/* 232 */ "epoll_wait",
	/* 233 */ "epoll_ctl",
	/* 234 */ "tgkill",
	/* 235 */ "utimes",
	/* 236 */ "vserver",
	/* 237 */ "mbind",
	/* 238 */ "set_mempolicy",
	/* 239 */ "get_mempolicy",
	/* 240 */ "mq_open",
	/* 241 */ "mq_unlink",
	/* 242 */ "mq_timedsend",
	/* 243 */ "mq_timedreceive",
	/* 244 */ "mq_notify",
	/* 245 */ "mq_getsetattr",
	/* 246 */ "kexec_load",
	/* 247 */ "waitid",
	/* 248 */ "add_key",
	/* 249 */ "request_key",
	/* 250 */ "keyctl",
	/* 251 */ "ioprio_set",
	/* 252 */ "ioprio_get",
	/* 253 */ "inotify_init",
	/* 254 */ "inotify_add_watch",
	/* 255 */ "inotify_rm_watch",
	/* 256 */ "migrate_pages",
	/* 257 */ "openat",
	/* 258 */ "mkdirat",
	/* 259 */ "mknodat",
	/* 260 */ "fchownat",
	/* 261 */ "futimesat",
	/* 262 */ "newfstatat",
	/* 263 */ "unlinkat",
	/* 264 */ "renameat",
	/* 265 */ "linkat",
	/* 266 */ "symlinkat",
	/* 267 */ "readlinkat",
	/* 268 */ "fchmodat",
	/* 269 */ "faccessat",
	/* 270 */ "pselect6",
	/* 271 */ "ppoll",
	/* 272 */ "unshare",
	/* 273 */ "set_robust_list",
	/* 274 */ "get_robust_list",
	/* 275 */ "splice",
	/* 276 */ "tee",
	/* 277 */ "sync_file_range",
	/* 278 */ "vmsplice",
	/* 279 */ "move_pages",
	/* 280 */ "utimensat",
	/* 281 */ "epoll_pwait",
	/* 282 */ "signalfd",
	/* 283 */ "timerfd_create",
	/* 284 */ "eventfd",
	/* 285 */ "fallocate",
	/* 286 */ "timerfd_settime",
	/* 287 */ "timerfd_gettime",
	/* 288 */ "accept4",
	/* 289 */ "signalfd4",
	/* 290 */ "eventfd2",
	/* 291 */ "epoll_create1",
	/* 292 */ "dup3",
	/* 293 */ "pipe2",
	/* 294 */ "inotify_init1",
	/* 295 */ "preadv",
	/* 296 */ "pwritev",
	/* 297 */ "rt_tgsigqueueinfo",
	/* 298 */ "perf_event_open",
	/* 299 */ "recvmmsg",
	/* 300 */ "fanotify_init",
	/* 301 */ "fanotify_mark",
	/* 302 */ "prlimit64",
	/* 303 */ "name_to_handle_at",
	/* 304 */ "open_by_handle_at",
	/* 305 */ "clock_adjtime",
	/* 306 */ "syncfs",
	/* 307 */ "sendmmsg",
	/* 308 */ "setns",
	/* 309 */ "getcpu",
	/* 310 */ "process_vm_readv",
	/* 311 */ "process_vm_writev",
	/* 312 */ "kcmp",
	/* 313 */ "finit_module",
	/* 314 */ "sched_setattr",
	/* 315 */ "sched_getattr",
	/* 316 */ "renameat2",
	/* 317 */ "seccomp",
	/* 318 */ "getrandom",
	/* 319 */ "memfd_create",
	/* 320 */ "kexec_file_load",
	/* 321 */ "bpf",
	/* 322 */ "execveat",
	/* 323 */ "userfaultfd",
	/* 324 */ "membarrier",
	/* 325 */ "mlock2",
	/* 326 */ "copy_file_range",
	/* 327 */ "preadv2",
	/* 328 */ "pwritev2",
	/* 329 */ "pkey_mprotect",
	/* 330 */ "pkey_alloc",
	/* 331 */ "pkey_free",
	/* 332 */ "statx",
	/* 333 */ "io_pgetevents",
	/* 334 */ "rseq",
	/* 335 to 423: not assigned on x86-64 */
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr,
	/* 424 */ "pidfd_send_signal",
	/* 425 */ "io_uring_setup",
	/* 426 */ "io_uring_enter",
	/* 427 */ "io_uring_register",
	/* 428 */ "open_tree",
	/* 429 */ "move_mount",
	/* 430 */ "fsopen",
	/* 431 */ "fsconfig",
	/* 432 */ "fsmount",
	/* 433 */ "fspick",
	/* 434 */ "pidfd_open",
	/* 435 */ "clone3",
	/* 436 */ nullptr,
	/* 437 */ "openat2",
	/* 438 */ "pidfd_getfd",
};
const size_t syscall_names_x86_64_size =
	sizeof(syscall_names_x86_64) / sizeof(syscall_names_x86_64[0]);
// Position is the call number, so one null too few in the gap would move every later name down by
// one. The total catches such a slip at compile time.
static_assert(sizeof(syscall_names_x86_64) / sizeof(syscall_names_x86_64[0]) == 439,
	      "the built-in table covers numbers 0 to 438");

// The table grows in steps of this many slots, so that ascending numbers do not cause a realloc
// for each line.
#define SYSCALL_NAMES_CHUNK 1024

// Splits a line in place: for "1<TAB>write" it stores 1 in *number and returns a pointer to
// "write" inside buf. The result lives only as long as buf, and *number is left alone on failure.
const char *parse_syscall(char *buf, int *number)
{
	char *end;
	long num;

	// strtol sets errno on failure but does not clear it on success, so an old error would
	// otherwise look like a new one.
	errno = 0;
	num = strtol(buf, &end, 10);
	if (errno) {
		fprintf(stderr, "strtol(%s): %s\n", buf, strerror(errno));
		return nullptr;
	}
	if (end == buf) {
		fprintf(stderr, "strtol(%s): no digits found\n", buf);
		return nullptr;
	}
	// long can be wider than int, so the range is checked before the cast. A negative number would
	// also become a huge index once converted to size_t.
	if (num < 0 || num > INT_MAX) {
		fprintf(stderr, "strtol(%s): bad syscall number: %ld\n", buf, num);
		return nullptr;
	}
	if (*end != '\t') {
		fprintf(stderr, "bad input: %s (expected <num>\t<name>)\n", buf);
		return nullptr;
	}
	*number = (int)num;
	// Skips the tab. The name may be empty, which the caller has to check.
	return end + 1;
}

// Stores one imported line; returns false when the import must stop (each
// reason but an empty name has printed its message).
static bool store_syscall_line(char *buf, size_t *capacity)
{
	const char *name;
	size_t len = strlen(buf);
	int number;

	// The newline would otherwise become part of the stored name. A line that did not fit the
	// buffer, or the last one, may have none.
	if (len && buf[len - 1] == '\n')
		buf[len - 1] = '\0';

	name = parse_syscall(buf, &number);
	if (!name || !*name)
		return false;

	// Numbers need not arrive in order or without gaps, so the room follows the number itself, not
	// how many lines were read.
	if ((size_t)number >= *capacity) {
		// Rounds up to the next whole chunk that includes the number: 1024 gives (1 + 1) * 1024 =
		// 2048 slots, and 3000 gives (2 + 1) * 1024 = 3072.
		size_t grown = ((size_t)number / SYSCALL_NAMES_CHUNK + 1) * SYSCALL_NAMES_CHUNK;
		// Kept in a local pointer first: when realloc fails the old block remains valid, and
		// syscall_names must still point to it for lookups and for the release.
		char **p = (char **)realloc(syscall_names, grown * sizeof(char *));

		if (!p) {
			fprintf(stderr, "realloc: %s\n", strerror(errno));
			return false;
		}
		// realloc leaves the added part uninitialised. Null marks a number without a name, and the
		// duplicate check, the lookup and the release all depend on it.
		memset(p + *capacity, 0, (grown - *capacity) * sizeof(char *));
		syscall_names = p;
		*capacity = grown;
	}

	// The first name for a number stays; replacing the pointer would also leak the stored string.
	if (syscall_names[number]) {
		fprintf(stderr, "duplicate number: %d (stored: %s)", number,
			syscall_names[number]);
		return false;
	}

	// buf is overwritten by the next line, so the table needs its own copy, released in
	// free_syscall_names.
	syscall_names[number] = strdup(name);
	if (!syscall_names[number]) {
		fprintf(stderr, "strdup: %s\n", strerror(errno));
		return false;
	}

	// Raised only after the name is in place, and never lowered, so a failed line does not widen
	// the range that lookups take from this table.
	if ((size_t)number + 1 > syscall_names_size)
		syscall_names_size = (size_t)number + 1;
	return true;
}

// Imports "number<TAB>name" lines after one header line. Any problem stops
// the import but keeps what was stored so far; lookups fall back to the
// built-in table above the imported range. Lines are read 63 characters at a
// time: the rest of a longer line is read as a line of its own.
void init_syscall_names(void)
{
	size_t capacity = SYSCALL_NAMES_CHUNK;
	bool stopped = false;
	char buf[64];
	FILE *f;

	// popen starts a shell, so a missing ausyscall is no error here: the shell's message is
	// discarded, the first read finds the end of input, and the built-in table serves every
	// lookup.
	f = popen("ausyscall --dump 2>/dev/null", "r");
	if (!f) {
		fprintf(stderr, "popen: ausyscall --dump: %s\n", strerror(errno));
		return;
	}

	// calloc, not malloc, because unused slots must be null from the start.
	syscall_names = (char **)calloc(capacity, sizeof(char *));
	if (!syscall_names) {
		fprintf(stderr, "calloc: %s\n", strerror(errno));
		// The pipe is open by now, so leaving has to go through pclose, which also waits for the
		// child process.
		goto close;
	}

	// The first line is read and dropped, since it holds no number and would stop the import at
	// once.
	if (fgets(buf, sizeof(buf), f)) { /* the header */
		while (fgets(buf, sizeof(buf), f)) {
			if (!store_syscall_line(buf, &capacity)) {
				stopped = true;
				break;
			}
		}
	}
	// fgets returns null both at the end of input and on an error, and ferror tells them apart.
	// After a refused line the reason has already been dealt with.
	if (!stopped && ferror(f))
		fprintf(stderr, "fgets: %s\n", strerror(errno));

close:
	if (pclose(f) < 0)
		fprintf(stderr, "pclose: %s\n", strerror(errno));
}

void free_syscall_names(void)
{
	if (syscall_names) {
		// Every stored name lies below syscall_names_size, so this reaches all copies; free
		// accepts the null gaps.
		for (size_t i = 0; i < syscall_names_size; i++)
			free(syscall_names[i]);
	}
	free(syscall_names);
	// With pointer and size reset together, a second call does nothing harmful and later lookups
	// use the built-in table.
	syscall_names = nullptr;
	syscall_names_size = 0;
}

// Always writes some text, cut to size if needed. A gap inside the imported range is not looked up
// in the built-in table: with 400 imported slots, an empty slot 335 gives "[unknown: 335]", while
// 425 lies above them and gives "io_uring_setup".
void syscall_name(unsigned n, char *buf, size_t size)
{
	const char *name = nullptr;

	if (n < syscall_names_size)
		name = syscall_names[n];
	else if (n < syscall_names_x86_64_size)
		name = syscall_names_x86_64[n];

	if (name)
		snprintf(buf, size, "%s", name);
	else
		snprintf(buf, size, "[unknown: %u]", n);
}

// Returns 0 when the value lies within min and max, both included, and -1 otherwise. Only an error
// from strtol itself prints a message, so the caller reports missing digits or a value out of
// range. *ret changes only on success.
int get_int(const char *arg, int *ret, int min, int max)
{
	char *end;
	long val;

	errno = 0;
	val = strtol(arg, &end, 10);
	if (errno) {
		fprintf(stderr, "strtol: %s: %s\n", arg, strerror(errno));
		return -1;
	}
	if (end == arg || val < min || val > max)
		return -1;
	// A null ret merely checks the argument.
	if (ret)
		*ret = (int)val;
	return 0;
}

// Lists every key present, reads and then deletes each. The probe keeps
// counting meanwhile: what it adds between a key's lookup and its deletion is
// lost, and keys created after the listing stay in the map.
bool read_vals(int fd, struct data_ext_t *vals, __u32 *count)
{
	// Sized for a full map and placed on the stack, so raising CALLMETER_MAX_ENTRIES raises the
	// stack use of this function.
	__u32 keys[CALLMETER_MAX_ENTRIES];
	__u32 *prev = nullptr;
	__u32 cap, listed = 0, rows = 0;
	struct data_t val;

	// On entry *count is the room in vals, on success the number of rows written. No room counts
	// as success, and the map is left as it is.
	if (!vals || !count || !*count)
		return true;
	// Bounds the listing by both arrays: vals has *count places, keys has CALLMETER_MAX_ENTRIES.
	cap = std::min<__u32>(*count, CALLMETER_MAX_ENTRIES);

	/* A missing previous key makes the kernel start at the first key, so
	 * every key present is listed, whatever its value. */
	while (listed < cap) {
		if (bpf_map_get_next_key(fd, prev, &keys[listed])) {
			// ENOENT is how the kernel reports that the last key was passed; other errors end the
			// drain before anything is deleted.
			if (errno == ENOENT)
				break;
			fprintf(stderr, "failed to get next key: %s\n", strerror(errno));
			return false;
		}
		// The next step continues from this key. Nothing is deleted during the listing, because a
		// missing previous key would restart it from the beginning.
		prev = &keys[listed];
		listed++;
	}

	/* A key that vanished since the listing (only another reader of the map
	 * can delete one) yields no row and needs no deletion. keys[] is
	 * compacted to the keys that have a row. */
	for (__u32 i = 0; i < listed; i++) {
		if (bpf_map_lookup_elem(fd, &keys[i], &val)) {
			if (errno == ENOENT)
				continue;
			fprintf(stderr, "failed to lookup element: %s\n", strerror(errno));
			return false;
		}
		vals[rows].count = val.count;
		memcpy(vals[rows].comm, val.comm, sizeof(vals[rows].comm));
		vals[rows].key = keys[i];
		// rows never exceeds i, so this overwrites only slots already read. If 7 vanished from the
		// keys 3, 7, 9, the first two slots end up as 3 and 9.
		keys[rows] = keys[i];
		rows++;
	}

	// Deletes only after every lookup has succeeded, so a failed lookup leaves the counters in the
	// map. A failed deletion can leave some keys already removed, and *count is then not updated.
	for (__u32 i = 0; i < rows; i++) {
		if (bpf_map_delete_elem(fd, &keys[i])) {
			fprintf(stderr, "failed to delete element: %s\n", strerror(errno));
			return false;
		}
	}

	*count = rows;
	return true;
}

// Highest count first; equal counts by number, so that reports are stable.
void sort_vals(struct data_ext_t *vals, size_t count)
{
	std::sort(vals, vals + count, [](const data_ext_t &a, const data_ext_t &b) {
		if (a.count != b.count)
			return a.count > b.count;
		// Map keys are unique, so no two rows compare equal and the order is fully determined.
		return a.key < b.key;
	});
}

// Heading of the first column, whose cells agg_col fills; change the two together.
static const char *agg_colname = "SYSCALL";

static void agg_col(const struct data_ext_t *val, char *buf, size_t size)
{
	syscall_name(val->key, buf, size);
}

void print_count(const struct data_ext_t *vals, size_t count)
{
	// Room for the longest fallback label: "[unknown: 4294967295]" takes 21 characters and the
	// terminating zero, and still fits the 22-character column.
	char buf[32];

	printf("%-22s %8s\n", agg_colname, "COUNT");
	// Prints the first REPORT_MAX_ROWS rows as they stand, so vals must be sorted beforehand for
	// these to be the highest counts.
	for (size_t i = 0; i < std::min<size_t>(count, REPORT_MAX_ROWS); i++) {
		agg_col(&vals[i], buf, sizeof(buf));
		printf("%-22s %8llu\n", buf, (unsigned long long)vals[i].count);
	}
	printf("\n");
}

void print_timestamp(void)
{
	time_t now = time(nullptr);
	struct tm tm;

	// localtime_r fills the caller's own struct instead of a shared static one, and returns null
	// when the time cannot be converted.
	if (!localtime_r(&now, &tm)) {
		fprintf(stderr, "localtime_r: %s", strerror(errno));
		return;
	}
	printf("[%02d:%02d:%02d]\n", tm.tm_hour, tm.tm_min, tm.tm_sec);
}
