/*
 * Drives a tmux server through one-shot client commands, which all pass through cmd(). start()
 * must come first, since the other calls address the session it creates. Its script leaves the
 * files before, status and after in the temporary directory, and expect_restored() reads them.
 * table_rows() and row_names() work on captured lines alone and need no server.
 */
#include "tmux_pane.h"

#include <chrono>
#include <sstream>
#include <thread>

namespace testutil {

run_result tmux_server::cmd(std::vector<std::string> args)
{
	args.insert(args.begin(), {support::which("tmux"), "-S", sock, "-f", "/dev/null"});
	return run(args);
}

std::vector<std::string> tmux_server::screen()
{
	return support::split_lines(cmd({"capture-pane", "-p", "-t", "live"}).out);
}

std::string tmux_server::show(const std::string &format)
{
	auto out = cmd({"display-message", "-p", "-t", "live", format}).out;
	return out.substr(0, out.find('\n'));
}

bool tmux_server::wait_for(const std::function<bool(const std::vector<std::string> &)> &match,
			   int timeout_ms)
{
	// Only the sleeps are counted, so 8000 means at most 80 looks at the screen, and the real wait
	// is longer by the time tmux takes.
	for (int waited = 0; waited < timeout_ms; waited += 100) {
		if (match(screen()))
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	return false;
}

// The shell outlives the command and finally becomes sleep, which keeps the pane there for
// screen() and show() afterwards.
bool tmux_server::start(const std::string &command, int width, int height)
{
	// No core file of a fatal signal anywhere.
	std::string script = "cd " + dir.path + "; ulimit -c 0; stty -a > " + dir.path + "/before; " +
			     command + "; echo $? > " + dir.path + "/status; stty -a > " + dir.path +
			     "/after; exec sleep 600";
	auto r = cmd({"new-session", "-d", "-s", "live", "-x", std::to_string(width), "-y",
		      std::to_string(height), "sh", "-c", script});
	if (r.status != 0)
		fprintf(stderr, "tmux: %s", r.err.c_str());
	return r.status == 0;
}

void tmux_server::keys(const std::string &k)
{
	cmd({"send-keys", "-t", "live", k});
}

int tmux_server::tool_pid()
{
	std::string pid = cmd({"list-panes", "-t", "live", "-F", "#{pane_pid}"}).out;
	pid = pid.substr(0, pid.find('\n'));
	// The children are listed on one line and stoi takes the first.
	auto kids = support::read_file("/proc/" + pid + "/task/" + pid + "/children");
	return kids.empty() ? -1 : std::stoi(kids);
}

void tmux_server::expect_restored(int status)
{
	std::string st;
	// The script writes after last, so text in it means that status is already complete. On a
	// timeout st stays empty and the comparison below fails.
	for (int waited = 0; waited < 8000 && st.empty(); waited += 100) {
		st = support::read_file(dir.path + "/after").empty()
			     ? ""
			     : support::read_file(dir.path + "/status");
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	EXPECT_EQ(st, std::to_string(status) + "\n");
	// Every setting as before; the first line holds the window's size,
	// which a resize changes.
	auto settings = [](std::string text) { return text.substr(text.find('\n') + 1); };
	std::string before = support::read_file(dir.path + "/before");
	EXPECT_NE(before.find("icanon"), std::string::npos) << before;
	EXPECT_EQ(settings(support::read_file(dir.path + "/after")), settings(before));
	EXPECT_EQ(show("#{alternate_on}"), "0");
	EXPECT_EQ(show("#{cursor_flag}"), "1");
}

tmux_server::~tmux_server()
{
	// The members are destroyed after this body, so the socket's directory still exists here.
	cmd({"kill-server"});
}

std::vector<std::vector<std::string>> table_rows(const std::vector<std::string> &lines,
						 const std::string &title)
{
	std::vector<std::vector<std::string>> rows;
	bool in_table = false;
	for (const auto &l : lines) {
		std::istringstream in(l);
		std::vector<std::string> words;
		for (std::string w; in >> w;)
			words.push_back(w);
		if (in_table && !words.empty())
			rows.push_back(words);
		// Set after the push, so the title line is no row itself: with title "PID", the lines "PID
		// COMM", "" and "7 sh" give only {"7", "sh"}.
		in_table = in_table || (!words.empty() && words[0].rfind(title, 0) == 0);
	}
	return rows;
}

std::vector<std::string> row_names(const std::vector<std::string> &lines, const std::string &title)
{
	std::vector<std::string> names;
	for (const auto &words : table_rows(lines, title))
		names.push_back(words[0]);
	return names;
}

} // namespace testutil
