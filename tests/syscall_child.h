// A child process that makes system calls on cue, so that a test can point a
// probe or the tool at its process id before anything is counted.
#ifndef SYSCALL_CHILD_H
#define SYSCALL_CHILD_H

#include <sys/types.h>

#include <functional>

struct syscall_child {
	pid_t pid = -1;
	// Set before start: the child is the first process of a PID namespace
	// of its own, where it and every process it starts live.
	bool new_pid_namespace = false;

	// Forks; the child runs setup, reports ready, waits for go(), runs
	// work and exits with work's result. Returns false when the child
	// could not be started or did not get ready.
	bool start(std::function<void()> setup, std::function<int()> work);
	// Lets the child run its work.
	void go();
	// Waits for the child's exit (killing it after timeout_ms); returns its
	// exit status, or -1 when it had to be killed or died by a signal.
	int wait(int timeout_ms = 30000);
	~syscall_child();

private:
	int go_fd = -1;
};

// Makes the invalid or unassigned system call nr n times (the results are
// ENOSYS); returns how many calls returned.
long call_n(long nr, long n);

// The inode of the PID namespace process pid lives in, or 0.
unsigned long pid_ns_inum(pid_t pid);

// The inode number of a process's PID namespace for children, or 0.
unsigned long pid_ns_for_children_inum(pid_t pid);

// Unshares a PID namespace for the caller's future children, as a container
// runtime does, and starts the first process in it (the kernel shows the new
// namespace in /proc only once it has one). That process waits until
// first_in_namespace_go, then runs work and exits with its result.
struct first_in_namespace {
	pid_t pid = -1;
	int go_fd = -1;
};
bool start_first_in_new_namespace(first_in_namespace &first, std::function<int()> work);
// Lets it run and waits for it; true when its work returned 0.
bool first_in_namespace_go(first_in_namespace &first);

#endif
