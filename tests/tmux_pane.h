// A real terminal for the live views' tests: a tmux server of the test's own
// (its own socket in a temporary directory, killed at the end) with one
// window, "live", whose pane runs the tool; the pane's text as it shows, and
// whether the terminal is as it was once the tool has ended.
#ifndef TMUX_PANE_H
#define TMUX_PANE_H

#include <functional>
#include <string>
#include <vector>

#include "testutil.h"

namespace testutil {

struct tmux_server {
	temp_dir dir;
	std::string sock = dir.path + "/tmux.sock";

	run_result cmd(std::vector<std::string> args);
	// The pane as it shows now, one string per line.
	std::vector<std::string> screen();
	std::string show(const std::string &format);
	// Waits until the pane's lines satisfy match.
	bool wait_for(const std::function<bool(const std::vector<std::string> &)> &match,
		      int timeout_ms = 8000);
	// Runs the shell command command in a pane of width x height, between
	// two records of the terminal's settings; its status goes to a file.
	bool start(const std::string &command, int width, int height);
	// The process the pane's shell runs command in (-1 when there is none).
	int tool_pid();
	// Types k (tmux's key names) into the pane.
	void keys(const std::string &k);
	// After the tool has ended: its status, and whether the terminal is as
	// it was (settings, main screen, cursor shown).
	void expect_restored(int status);
	~tmux_server();
};

// The table's rows on screen: the lines under the title line (the one that
// starts with title) that are not blank, as their words.
std::vector<std::vector<std::string>> table_rows(const std::vector<std::string> &lines,
						 const std::string &title);
// The first word of each of those rows.
std::vector<std::string> row_names(const std::vector<std::string> &lines, const std::string &title);

} // namespace testutil

#endif
