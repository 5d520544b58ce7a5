// The live view: ncurses for the terminal, one JSON line per frame for
// anything else.
#include "live_view.h"

#include <curses.h>
#include <term.h>
// term.h names every capability as a macro; these two are names here.
#undef columns
#undef lines
#include <termios.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "monotonic_clock.h"
#include "stop_signals.h"

// The compiled description of xterm, built in.
extern const unsigned char xterm_terminfo[];
extern const size_t xterm_terminfo_size;

live_cell live_number(double v, int decimals)
{
	char buf[64];

	snprintf(buf, sizeof(buf), "%.*f", decimals, v);
	return {buf, true, v, decimals};
}

live_cell live_text(const std::string &s)
{
	return {s, false, 0, 0};
}

static bool row_shown(const std::vector<live_cell> &row, const std::string &filter)
{
	if (filter.empty())
		return true;
	for (const auto &c : row)
		if (c.text.find(filter) != std::string::npos)
			return true;
	return false;
}

void live_arrange(live_frame &f, const live_state &s)
{
	size_t col = (size_t)s.sort_column;

	f.rows.erase(std::remove_if(f.rows.begin(), f.rows.end(),
				    [&](const std::vector<live_cell> &r) { return !row_shown(r, s.filter); }),
		     f.rows.end());
	if (f.columns.empty() || col >= f.columns.size())
		return;
	// Numbers from the highest, text from A, unless reversed; ties keep
	// the order they came in, so that rows do not swap between frames.
	std::stable_sort(f.rows.begin(), f.rows.end(), [&](const auto &a, const auto &b) {
		const live_cell &x = a[col], &y = b[col];
		bool before = x.numeric ? x.value > y.value : x.text < y.text;
		bool after = x.numeric ? y.value > x.value : y.text < x.text;
		return s.reverse ? after : before;
	});
}

static void json_string(FILE *out, const std::string &s)
{
	fputc('"', out);
	for (unsigned char c : s) {
		if (c == '"' || c == '\\')
			fprintf(out, "\\%c", c);
		else if (c < 0x20)
			fprintf(out, "\\u%04x", c);
		else
			fputc(c, out);
	}
	fputc('"', out);
}

void live_write_json(FILE *out, const live_frame &f, long long time_s)
{
	fprintf(out, "{\"time\":%lld", time_s);
	for (const auto &fig : f.figures) {
		fputc(',', out);
		json_string(out, fig.first);
		fprintf(out, ":%.3f", fig.second);
	}
	fputs(",\"rows\":[", out);
	for (size_t r = 0; r < f.rows.size(); r++) {
		fputs(r ? ",{" : "{", out);
		for (size_t c = 0; c < f.columns.size() && c < f.rows[r].size(); c++) {
			const live_cell &cell = f.rows[r][c];

			if (c)
				fputc(',', out);
			json_string(out, f.columns[c].key);
			fputc(':', out);
			if (cell.numeric)
				fprintf(out, "%.*f", cell.decimals, cell.value);
			else
				json_string(out, cell.text);
		}
		fputc('}', out);
	}
	fputs("]}\n", out);
}

static SCREEN *screen;

// A terminal the machine has no description of gets the built-in one of
// xterm, which every terminal emulator in use understands: written to a
// directory of its own for ncurses to read, which is removed at once.
static SCREEN *xterm_screen(void)
{
	char dir[] = "/tmp/live-terminfo-XXXXXX";
	std::string sub, file;
	const char *old = getenv("TERMINFO");
	std::string saved = old ? old : "";
	SCREEN *s = nullptr;
	FILE *f;

	if (!mkdtemp(dir))
		return nullptr;
	sub = std::string(dir) + "/x";
	file = sub + "/xterm";
	if (mkdir(sub.c_str(), 0700) == 0 && (f = fopen(file.c_str(), "wb"))) {
		bool written = fwrite(xterm_terminfo, 1, xterm_terminfo_size, f) == xterm_terminfo_size;

		if (fclose(f) == 0 && written) {
			setenv("TERMINFO", dir, 1);
			s = newterm("xterm", stdout, stdin);
			if (old)
				setenv("TERMINFO", saved.c_str(), 1);
			else
				unsetenv("TERMINFO");
		}
	}
	unlink(file.c_str());
	rmdir(sub.c_str());
	rmdir(dir);
	return s;
}

// What a fatal signal puts back, made ready while the screen starts, since
// a handler may use nothing but calls that are safe in it: the settings of
// the terminal before the screen, and the sequences that leave the screen
// (attributes off, cursor shown, keypad mode off, main screen back).
static const int fatal_signals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};
#define FATAL_SIGNALS (sizeof(fatal_signals) / sizeof(fatal_signals[0]))
static struct sigaction fatal_before[FATAL_SIGNALS];
static bool fatal_caught;
static struct termios tty_before;
static bool tty_saved;
static char leave_seq[256];
static size_t leave_len;

// A capability's string without its padding ("$<5>"), which only
// ncurses's output routine interprets.
static void add_leave_seq(const char *cap)
{
	const char *v = tigetstr(cap);

	if (!v || v == (const char *)-1)
		return;
	for (const char *c = v; *c && leave_len < sizeof(leave_seq); c++) {
		if (c[0] == '$' && c[1] == '<' && strchr(c, '>')) {
			c = strchr(c, '>');
			continue;
		}
		leave_seq[leave_len++] = *c;
	}
}

static void fatal_restore(int sig, siginfo_t *info, void *)
{
	size_t i;

	if (tty_saved)
		tcsetattr(STDOUT_FILENO, TCSANOW, &tty_before);
	if (leave_len && write(STDOUT_FILENO, leave_seq, leave_len) < 0) {
		// Nothing more can be done for the terminal.
	}
	// Sent by a process (kill, abort): sent again, to end the process as
	// the signal does by default. A fault instead happens again once this
	// returns, and meets whatever handled it before with its own context
	// (a sanitizer's report).
	if (info->si_code <= 0) {
		signal(sig, SIG_DFL);
		raise(sig);
		return;
	}
	for (i = 0; i < FATAL_SIGNALS; i++)
		if (fatal_signals[i] == sig)
			sigaction(sig, &fatal_before[i], nullptr);
}

static void catch_fatal_signals(void)
{
	struct sigaction sa = {};

	leave_len = 0;
	add_leave_seq("sgr0");
	add_leave_seq("cnorm");
	add_leave_seq("rmkx");
	add_leave_seq("rmcup");
	sa.sa_sigaction = fatal_restore;
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	for (size_t i = 0; i < FATAL_SIGNALS; i++)
		sigaction(fatal_signals[i], &sa, &fatal_before[i]);
	fatal_caught = true;
}

static void release_fatal_signals(void)
{
	if (!fatal_caught)
		return;
	for (size_t i = 0; i < FATAL_SIGNALS; i++)
		sigaction(fatal_signals[i], &fatal_before[i], nullptr);
	fatal_caught = false;
}

bool live_screen_start(void)
{
	const char *term = getenv("TERM");

	int found = 0;

	// Looked up first on its own: a failed newterm would keep memory that
	// ncurses never gives back.
	tty_saved = tcgetattr(STDOUT_FILENO, &tty_before) == 0;
	if (term && setupterm(term, STDOUT_FILENO, &found) == OK) {
		del_curterm(cur_term);
		screen = newterm(term, stdout, stdin);
	}
	if (!screen)
		screen = xterm_screen();
	if (!screen) {
		fprintf(stderr, "no description of the terminal %s\n", term ? term : "(TERM not set)");
		return false;
	}
	// Ctrl+C stays a signal, which the tool's stop handler takes; the
	// view then ends through live_screen_stop like every other exit.
	cbreak();
	noecho();
	keypad(stdscr, TRUE);
	curs_set(0);
	catch_fatal_signals();
	return true;
}

void live_screen_stop(void)
{
	if (!screen)
		return;
	endwin();
	delscreen(screen);
	screen = nullptr;
	fflush(stdout);
	release_fatal_signals();
}

void live_screen_draw(const live_frame &f, const live_state &s)
{
	int lines, cols, y = 0;

	getmaxyx(stdscr, lines, cols);
	erase();
	for (const auto &h : f.header)
		if (y < lines)
			mvaddnstr(y++, 0, h.c_str(), cols);
	if (y < lines) {
		std::string status = s.paused ? "[paused] " : "";
		if (s.editing || !s.filter.empty())
			status += "filter: " + s.filter + (s.editing ? "_" : "");
		mvaddnstr(y++, 0, status.c_str(), cols);
	}
	std::string line;
	char buf[256];
	for (size_t c = 0; c < f.columns.size(); c++) {
		const live_column &col = f.columns[c];
		std::string title = col.title + ((int)c == s.sort_column ? (s.reverse ? "^" : "v") : "");
		snprintf(buf, sizeof(buf), "%*s ", col.width, title.c_str());
		line += buf;
	}
	if (y < lines) {
		attron(A_REVERSE);
		mvaddnstr(y++, 0, line.c_str(), cols);
		attroff(A_REVERSE);
	}
	for (size_t r = 0; r < f.rows.size() && y < lines; r++) {
		line.clear();
		for (size_t c = 0; c < f.columns.size() && c < f.rows[r].size(); c++) {
			snprintf(buf, sizeof(buf), "%*s ", f.columns[c].width, f.rows[r][c].text.c_str());
			line += buf;
		}
		mvaddnstr(y++, 0, line.c_str(), cols);
	}
	refresh();
}

static bool screen_key(live_state &s, int timeout_ms, int columns,
		       const std::vector<live_column> *titled, const char *tool_keys)
{
	timeout(timeout_ms);
	int k = getch();

	if (k == ERR)
		return false;
	if (k == KEY_RESIZE)
		return true;
	if (s.editing) {
		if (k == '\n' || k == '\r' || k == KEY_ENTER)
			s.editing = false;
		else if (k == 27) {
			s.editing = false;
			s.filter.clear();
		} else if (k == KEY_BACKSPACE || k == 127 || k == 8) {
			if (!s.filter.empty())
				s.filter.pop_back();
		} else if (k >= 0x20 && k < 0x7f)
			s.filter += (char)k;
		return true;
	}
	switch (k) {
	case 'q':
		s.quit = true;
		break;
	case ' ':
		s.paused = !s.paused;
		break;
	case '/':
		s.editing = true;
		s.filter.clear();
		break;
	case '>':
	case KEY_RIGHT:
		s.sort_column = (s.sort_column + 1) % std::max(columns, 1);
		break;
	case '<':
	case KEY_LEFT:
		s.sort_column = (s.sort_column + std::max(columns, 1) - 1) % std::max(columns, 1);
		break;
	case 'r':
		s.reverse = !s.reverse;
		break;
	default:
		if (k >= '1' && k <= '9' && k - '1' < columns) {
			s.sort_column = k - '1';
			break;
		}
		for (int c = 0; titled && c < columns; c++)
			if ((*titled)[c].sort_key && (*titled)[c].sort_key == k) {
				s.reverse = s.sort_column == c && !s.reverse;
				s.sort_column = c;
				return true;
			}
		if (k > 0 && k < 0x7f && strchr(tool_keys, k)) {
			s.tool_key = k;
			break;
		}
		return false;
	}
	return true;
}

bool live_screen_key(live_state &s, int timeout_ms, int columns, const char *tool_keys)
{
	return screen_key(s, timeout_ms, columns, nullptr, tool_keys);
}

// Keys are looked at this often while the view waits for the next frame.
#define KEY_POLL_MS 100

bool live_wait_frame(long long at_ns, bool screen, live_state &s, const live_frame &last,
		     bool (*stop_requested)(void), const char *tool_keys)
{
	if (!screen) {
		sleep_until(at_ns, stop_requested);
		return false;
	}
	while (!stop_requested() && !s.quit) {
		long long left = (at_ns - monotonic_ns()) / 1000000;

		if (left <= 0)
			break;
		s.tool_key = 0;
		if (screen_key(s, left < KEY_POLL_MS ? (int)left : KEY_POLL_MS,
			       (int)last.columns.size(), &last.columns, tool_keys)) {
			if (s.tool_key)
				return true;
			live_frame shown = last;

			live_arrange(shown, s);
			live_screen_draw(shown, s);
		}
	}
	return false;
}
