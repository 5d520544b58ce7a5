// The outside judges of an exposition: promtool for the text format and
// prometheus_client's strict OpenMetrics parser.
#ifndef EXPOSITION_CHECK_H
#define EXPOSITION_CHECK_H

#include <string>

#include "testutil.h"

namespace exposition_check {

// Runs a shell command with input on its standard input.
testutil::run_result run_with_input(const std::string &command, const std::string &input);

// promtool check metrics on text (status 0 and no output when it is sound).
testutil::run_result promtool(const std::string &text);

// The OpenMetrics parser's view of text, one line per family and sample:
// "family NAME TYPE 'HELP'", then "  SAMPLE [(LABEL, VALUE)...] VALUE TIMESTAMP".
testutil::run_result openmetrics(const std::string &text);

} // namespace exposition_check

#endif
