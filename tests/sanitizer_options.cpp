// Linked into every test program of the sanitizer build. Kernel tests count
// every system call that the children they fork make, and the sanitizer
// runtime would add a sigaltstack of its own when a thread ends (it takes
// down the signal stack it set up; without that stack its reports of stack
// overflows are poorer, which these tests do not need).
//
// An allocation above 4 GiB fails with ENOMEM (as it would under the
// address-space limit that the plain build's tests set, which the sanitizer
// runtime cannot live under) instead of ending the process: the tests of
// failed growth need the failure to reach the code under test.
extern "C" const char *__asan_default_options(void)
{
	return "use_sigaltstack=0:allocator_may_return_null=1:max_allocation_size_mb=4096";
}

extern "C" const char *__ubsan_default_options(void)
{
	return "use_sigaltstack=0";
}
