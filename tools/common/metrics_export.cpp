/*
 * Runs a tool as a metrics exporter, feeding one counter source to an HTTP server, a text file and
 * the service manager's status line. The calls go in the order export_listen, export_start,
 * export_wait, export_finish, all on the same exporter. The first wraps the source and the count
 * in a shared mutex, because scrapes run on the server's thread while the file and the status are
 * produced by the caller's. A failed file write does not end the wait; it is remembered in
 * write_failed and becomes the result of export_finish.
 */
#include "metrics_export.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <algorithm>

#include "metrics_textfile.h"
#include "monotonic_clock.h"
#include "stop_signals.h"
#include "privileges.h"

bool export_listen(exporter &e, const export_options &o, const families_source &source,
		   const std::function<std::string()> &count)
{
	// The closures below share ownership of the mutex, so the copy of source that the server gets
	// keeps it alive too.
	auto lock = std::make_shared<std::mutex>();
	std::string error;

	signal(SIGHUP, SIG_IGN);
	// A manager that cannot be reached was said; the counting goes on.
	service_notify_open(&e.manager);
	e.opts = o;
	e.lock = lock;
	e.count = [lock, count]() {
		std::lock_guard<std::mutex> hold(*lock);
		return count();
	};
	// The server's thread renders a scrape while the main thread may be
	// writing the text file: one reading of the counters at a time.
	e.source = [lock, source]() {
		std::lock_guard<std::mutex> hold(*lock);
		return source();
	};
	if (o.serve && !e.server.listen(o.address, e.source, &error)) {
		fprintf(stderr, "%s\n", error.c_str());
		return false;
	}
	return true;
}

// Reads the source, renders it and replaces the file; does nothing and succeeds when no path was
// given. The lock is held while the counters are read and again for written(), but not during
// rendering and file output, so a slow disk does not hold up a scrape.
static bool write_textfile(exporter &e)
{
	std::string error;

	if (e.opts.textfile.empty())
		return true;
	std::optional<std::vector<metrics::family>> families = e.source();
	// The counters could not be read (the reading said why): the file
	// keeps its last whole content, and the run's status tells.
	if (!families) {
		e.write_failed = true;
		return false;
	}
	std::string text = metrics::render(*families, metrics::exposition_format::text_0_0_4);
	if (write_file_atomically(e.opts.textfile, text, &error)) {
		if (e.written) {
			// The mutex is not recursive: written() must not call e.source or e.count, which would
			// take it again.
			std::lock_guard<std::mutex> hold(*e.lock);
			e.written();
		}
		return true;
	}
	fprintf(stderr, "%s\n", error.c_str());
	e.write_failed = true;
	return false;
}

bool export_start(exporter &e)
{
	std::string error;

	// Privileges go before the server's thread exists, so no request is ever handled with them.
	if (!drop_privileges(find_unprivileged_user(), e.opts.serve, &error)) {
		fprintf(stderr, "%s\n", error.c_str());
		return false;
	}
	if (e.opts.serve && !e.server.start(&error)) {
		fprintf(stderr, "%s\n", error.c_str());
		return false;
	}
	return write_textfile(e);
}

std::string export_start_line(const exporter &e)
{
	std::string line;

	if (e.opts.serve) {
		listen_address bound = e.opts.address;

		// The port is asked of the socket, since the configured one may be 0, which leaves the
		// choice to the kernel.
		bound.port = e.server.port();
		line = "Serving metrics on http://" + address_text(bound) + "/metrics";
	}
	if (!e.opts.textfile.empty())
		line += std::string(line.empty() ? "Writing metrics" : ", writing them") + " to " +
			e.opts.textfile + " every " + std::to_string(e.opts.interval) + " s";
	return line;
}

// How often the service manager's status line is brought up to date.
#define STATUS_EVERY_NS 1000000000LL

void export_wait(exporter &e, const export_until &until)
{
	// Stands for "no such event": far beyond any clock reading, so std::min passes over it without
	// a special case.
	const long long never = 1LL << 62;
	long long deadline = until.deadline ? ns_of(*until.deadline) : never;
	long long step = e.opts.interval * 1000000000LL;
	long long next_write = e.opts.textfile.empty() ? never : monotonic_ns() + step;
	long long next_status = e.manager.fd < 0 ? never : monotonic_ns() + STATUS_EVERY_NS;

	if (e.manager.fd >= 0)
		service_notify(&e.manager,
			       "READY=1\nSTATUS=" + export_start_line(e) + "; " + e.count());
	while (!until.stop_requested()) {
		// Each turn handles at most one due event and then starts over with a fresh clock reading;
		// only when nothing is due does it sleep until the nearest event.
		long long now = monotonic_ns(), wake = std::min({deadline, next_write, next_status});

		// Checked before the write, so that at the deadline the last write is left to
		// export_finish.
		if (now >= deadline)
			return;
		if (now >= next_write) {
			write_textfile(e);
			// Advances from the planned time, not from now, so slow writes do not shift the
			// schedule: with 15 s, writes stay due at 15, 30 and 45 s after the wait began.
			next_write += step;
			continue;
		}
		if (now >= next_status) {
			service_notify(&e.manager, "STATUS=" + e.count());
			next_status = now + STATUS_EVERY_NS;
			continue;
		}
		if (until.done) {
			if (until.done())
				return;
			// done has no event that could wake the sleep, so the sleep is cut to check_ms to ask
			// again.
			wake = std::min(wake, now + until.check_ms * 1000000LL);
		}
		sleep_until(wake, until.stop_requested);
	}
}

bool export_finish(exporter &e)
{
	if (e.manager.fd >= 0)
		service_notify(&e.manager, "STOPPING=1\nSTATUS=Stopping; " + e.count());
	// The server's thread is joined first, so the last file is written with no scrape running
	// beside it.
	e.server.stop();
	write_textfile(e);
	service_notify_close(&e.manager);
	return !e.write_failed;
}

bool take_metrics_address(const char *arg, export_options *o)
{
	std::string error;

	if (!parse_listen_address(arg, &o->address, &error)) {
		fprintf(stderr, "%s\n", error.c_str());
		return false;
	}
	o->serve = true;
	return true;
}

metrics::family build_info_family(const std::string &tool, std::vector<metrics::label> labels)
{
	metrics::family f{tool + "_build_info", "Always 1: the version of " + tool + " that serves.",
			  metrics::metric_type::gauge, {}, {}};

	// The version goes in front of the caller's labels.
	labels.insert(labels.begin(), {"version", CALLMETER_VERSION});
	f.counters.push_back({labels, 1});
	return f;
}

bool take_textfile_path(const char *arg, export_options *o)
{
	if (!*arg) {
		fprintf(stderr, "invalid text file: an empty path\n");
		return false;
	}
	o->textfile = arg;
	return true;
}

bool shaping_option_allowed(const export_options &o, const char *option, const char *what)
{
	if (!option || !exporting(o))
		return true;
	fprintf(stderr, "%s shapes %s, and --metrics and --textfile print none\n", option, what);
	return false;
}
