// The library tallier_core: every part of tallier but main, which the tests
// and the benchmark link directly.
#ifndef TALLIER_CORE_H
#define TALLIER_CORE_H

#include "callmeter.h"
#include "cgroups.h"
#include "counter_reads.h"
#include "syscall_choice.h"
#include "syscall_names.h"
#include "tallier_probes.h"
#include "tallier_report.h"
#include "tool_common.h"

#endif
