// The live view both tools share: a frame of header lines and a table of
// rows, drawn full-screen with ncurses and refreshed in place, or written as
// one JSON object per frame when standard output is not a terminal. Keys
// change what is shown (sort column and order, filter text, pause) without
// changing what is counted.
#ifndef LIVE_VIEW_H
#define LIVE_VIEW_H

#include <cstdio>
#include <string>
#include <vector>

// One cell: its text on screen, and its number when it is one (JSON writes
// the number, sorting compares it).
struct live_cell {
	std::string text;
	bool numeric = false;
	double value = 0;
	int decimals = 0; // in JSON as on screen
};

struct live_column {
	std::string title; // on screen
	std::string key;   // in JSON
	int width;	   // on screen; negative: left-aligned
	char sort_key = 0; // the key that sorts by it (besides its digit); 0: none
};

struct live_frame {
	std::vector<std::string> header; // lines above the table
	std::vector<std::pair<std::string, double>> figures; // the header's numbers, for JSON
	std::vector<live_column> columns;
	std::vector<std::vector<live_cell>> rows;
};

// What the keys have chosen.
struct live_state {
	int sort_column = 0; // the tool chooses its first one
	bool reverse = false; // ascending instead of descending
	bool paused = false;
	bool quit = false;
	std::string filter;   // rows with no cell containing it are hidden
	bool editing = false; // typing the filter after '/'
	int tool_key = 0;     // the last key of the tool's own that was pressed
};

live_cell live_number(double v, int decimals);
live_cell live_text(const std::string &s);

// Sorts by the chosen column and drops the rows the filter hides.
void live_arrange(live_frame &f, const live_state &s);

// The frame as one line of JSON: {"time":..., figures..., "rows":[{...}]}.
void live_write_json(FILE *out, const live_frame &f, long long time_s);

// The full-screen view on the terminal of standard output. start returns
// false after a message when the terminal cannot be used; stop restores it
// as it was and may be called any number of times. Between the two a fatal
// signal (SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL) restores the terminal
// too before it ends the process as it would have.
bool live_screen_start(void);
void live_screen_draw(const live_frame &f, const live_state &s);
// Waits at most timeout_ms for a key and applies it to s; true when a key
// (or a resize) asks for an immediate redraw. A key of tool_keys is left to
// the tool in s.tool_key.
bool live_screen_key(live_state &s, int timeout_ms, int columns, const char *tool_keys = "");
void live_screen_stop(void);

// Waits until the monotonic time at_ns, or a stop, or q. With the screen it
// answers the view's keys meanwhile, redrawing last as they change it (a
// column's sort_key sorts by it, a second press reverses the order); it
// returns true early when a key of tool_keys was pressed (in s.tool_key),
// for the tool to make the frame anew.
bool live_wait_frame(long long at_ns, bool screen, live_state &s, const live_frame &last,
		     bool (*stop_requested)(void), const char *tool_keys = "");

#endif
