// SPDX-License-Identifier: GPL-2.0
/* The probe of pktwatcher, unchanged except that its trace lines are compiled out:
 * the benchmark loads it next to the real tool to show what those lines cost.
 * bpf_helpers.h is included first so that its include guard keeps the
 * definition below. */
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#undef bpf_printk
#define bpf_printk(fmt, ...) ((void)0)
#include "pktwatcher.bpf.c"
