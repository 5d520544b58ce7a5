/* Record shared by tallier's probe and driver: one counter per system-call
 * number in the map "data". The driver reads it through the map-lookup system
 * call, so field order and widths are part of the interface. */
#ifndef CALLMETER_H
#define CALLMETER_H

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

#define CALLMETER_COMM_LEN 16
#define CALLMETER_MAX_ENTRIES 8192

struct data_t {
	__u64 count;
	__u64 total_ns;
	char comm[CALLMETER_COMM_LEN];
};

#ifdef __cplusplus
static_assert(sizeof(struct data_t) == 32, "data_t must be 32 bytes");
#else
_Static_assert(sizeof(struct data_t) == 32, "data_t must be 32 bytes");
#endif

#endif
