// tallier as an exporter (--metrics, --textfile): the lean probe's counters
// as Prometheus families, read at each scrape without deleting anything.
#ifndef TALLIER_METRICS_H
#define TALLIER_METRICS_H

#include <ctime>
#include <functional>
#include <vector>

#include "metrics_export.h"
#include "metrics_text.h"
#include "tallier_probes.h"

// Serves and/or writes the families of what the probe counted until a stop
// signal or, when given, the monotonic deadline, or until done (called every
// 100 ms, when given) returns true. false after a message (status 1).
bool export_tallier(struct probe_t *p, const export_options &o, bool (*stop_requested)(void),
		    const struct timespec *deadline, const std::function<bool()> &done = {});

#endif
