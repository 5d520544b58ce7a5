// A system call through the IA-32 entry (int $0x80) from a 64-bit process:
// the kernel runs it as a 32-bit call, with the i386 numbers.
#ifndef INT80_H
#define INT80_H

inline long int80_call(long nr)
{
	long ret;

	// The 32-bit entry leaves r8-r11 zeroed on its way back.
	asm volatile("int $0x80" : "=a"(ret) : "0"(nr) : "memory", "r8", "r9", "r10", "r11");
	return ret;
}

#endif
