// A tool's run as an exporter (--metrics, --textfile): what both tools do the
// same way once their probe counts. The listening socket is opened while the
// process is still root; then every capability goes (and, when it serves the
// network, root itself) before the server's thread starts; the text file is
// rewritten every interval and once more at the end.
#ifndef METRICS_EXPORT_H
#define METRICS_EXPORT_H

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "metrics_server.h"
#include "metrics_text.h"
#include "service_notify.h"

#define EXPORT_DEFAULT_INTERVAL 15

struct export_options {
	bool serve = false;        // --metrics given
	listen_address address;    // where to listen
	std::string textfile;      // --textfile PATH, or empty
	int interval = EXPORT_DEFAULT_INTERVAL; // seconds between text-file writes
};

// Takes --metrics' [ADDR:]PORT into o; false after printing why it is not
// one (the caller then prints its usage).
bool take_metrics_address(const char *arg, export_options *o);

// TOOL_build_info{version="...",labels...} 1: the version at each scrape, as
// exporters give it, and a series that is there as long as the target is.
metrics::family build_info_family(const std::string &tool, std::vector<metrics::label> labels = {});
// Takes --textfile's PATH into o; false after printing why it is none (the
// caller then prints its usage).
bool take_textfile_path(const char *arg, export_options *o);

// At the end of the parse: option, which shapes what the tool prints (what:
// "reports", "packet lines"), has nothing to shape when the run exports.
// false after printing so (the caller then prints its usage); true when
// option is null or the run does not export.
bool shaping_option_allowed(const export_options &o, const char *option, const char *what);

// Whether the run exports at all (and prints no per-packet or report output).
inline bool exporting(const export_options &o)
{
	return o.serve || !o.textfile.empty();
}

// When the wait of export_serve ends, besides a stop signal.
struct export_until {
	bool (*stop_requested)(void);      // true once a stop signal came
	const struct timespec *deadline;   // CLOCK_MONOTONIC, or null: none
	std::function<bool()> done;        // checked every check_ms, or empty
	int check_ms = 100;
};

struct exporter {
	export_options opts;
	families_source source;  // serialised: the server's thread and the text file
	std::shared_ptr<std::mutex> lock;
	metrics_server server;
	bool write_failed = false;
	service_notifier manager;           // systemd's $NOTIFY_SOCKET, when given
	std::function<std::string()> count; // "N system calls counted", for STATUS=
	// Called under source's lock after each text file was written whole
	// (when set): a source may then drop the series it has shown there
	// for the last time.
	std::function<void()> written;
};

// Listens when serving (as root, so that a port below 1024 is allowed), and
// connects to the service manager's socket when there is one. From here on
// SIGHUP no longer ends the run: an exporter is a service, which a closed
// terminal or a reload must not stop. count, read under the same lock as
// source, is what the manager's status line says. false after printing
// "cannot listen on ADDR:PORT: REASON".
bool export_listen(exporter &e, const export_options &o, const families_source &source,
		   const std::function<std::string()> &count);

// Drops privileges (switching to nobody when serving the network, keeping
// the uid for a text file alone, whose directory may be root's), starts the
// server's thread and writes the text file a first time, so that a path the
// tool cannot write fails at once. false after a message.
bool export_start(exporter &e);

// What the start line says: "Serving metrics on http://127.0.0.1:9435/metrics"
// and/or "writing them to PATH every N s".
std::string export_start_line(const exporter &e);

// Tells the service manager READY=1 (the probes are attached and the port
// accepts), then waits until a stop signal, the deadline or done, rewriting
// the text file every interval and the manager's STATUS= every second. The stop signals stay blocked outside the wait itself, so
// one that arrives just before it still ends it at once.
void export_wait(exporter &e, const export_until &until);

// Tells the manager STOPPING=1, stops the server and writes the text file a
// last time. true unless a
// write of the text file failed during the run (each failure was printed).
bool export_finish(exporter &e);

#endif
