/*
 * Both checks hand the text to a shell command through a temporary file, so the shell never parses
 * the text itself.
 */
#include "exposition_check.h"

namespace exposition_check {

testutil::run_result run_with_input(const std::string &command, const std::string &input)
{
	testutil::temp_dir dir;
	std::string in = dir.file("in", input);
	// The redirection comes last, so in a pipeline only the final command would read the input.
	return testutil::run({"/bin/sh", "-c", command + " < " + in});
}

testutil::run_result promtool(const std::string &text)
{
	return run_with_input("promtool check metrics", text);
}

// The shell gets this script between single quotes, so it must contain none.
static const char parse_script[] = R"(
import sys
from prometheus_client.openmetrics.parser import text_string_to_metric_families
for f in text_string_to_metric_families(sys.stdin.read()):
    print("family", f.name, f.type, repr(f.documentation))
    for s in f.samples:
        print(" ", s.name, sorted(s.labels.items()), repr(s.value), s.timestamp)
)";

testutil::run_result openmetrics(const std::string &text)
{
	return run_with_input(std::string("/usr/bin/python3 -c '") + parse_script + "'", text);
}

} // namespace exposition_check
