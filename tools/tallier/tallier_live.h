// tallier's live view: the lean probe's counters read every interval without
// deleting them, shown as rates of the last interval and totals since start.
// On the screen p and g switch the rows to processes and cgroups (and back),
// and s shows what the probe's programs cost.
#ifndef TALLIER_LIVE_H
#define TALLIER_LIVE_H

#include "live_view.h"
#include "tallier_probes.h"
#include "tallier_report.h"

struct live_opts_t {
	report_opts_t rows; // which rows and columns
	int interval;	    // seconds between frames
	int duration;	    // seconds of the whole run; 0: until stopped
	bool once;	    // one frame, then the end
};

// One frame's rows and figures (no header): each row's calls of the last
// interval (recent, over seconds) as rates, and its calls since the totals
// began (since_start).
live_frame tallier_frame(const report_opts_t &ro, const std::vector<row_t> &recent,
			 const std::vector<row_t> &since_start, double seconds);

// Shows frames until q, a stop signal, the end of duration or, with once,
// the first frame: on the terminal when standard output is one (and not
// once), else as one JSON object per frame. false after a message.
bool live_tally(struct probe_t *p, const live_opts_t &o, bool (*stop_requested)(void));

#endif
