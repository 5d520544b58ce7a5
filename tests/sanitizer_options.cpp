// Linked into every test program of the sanitizer build. Kernel tests count
// every system call that the children they fork make, and the sanitizer
// runtime would add a sigaltstack of its own when a thread ends (it takes
// down the signal stack it set up; without that stack its reports of stack
// overflows are poorer, which these tests do not need). An allocation that
// cannot be had returns null, as without the sanitizer, so that the tests of
// what the code does then run in this build too.
extern "C" const char *__asan_default_options(void)
{
	return "use_sigaltstack=0:allocator_may_return_null=1";
}

extern "C" const char *__ubsan_default_options(void)
{
	return "use_sigaltstack=0";
}
