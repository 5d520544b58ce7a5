// The packet figure: received packets per second over a veth pair with each
// tool watching the receiving side, and a flood of several senders. Every
// condition is one record of a table in figure_packets(): the command it
// starts, how it tells it is ready and what it must account for.
#include "driver.h"
#include "scrape.h"

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace bench {

struct packet_result {
	double pps = NAN;
	long received = 0;
	unsigned long long if_rx = 0;
	long echoed = 0; // datagrams the receiver sent back (traffic both ways)
};

// The port of the drop storm, where the receiving namespace has no socket.
static const char *const CLOSED_PORT = "9001";

// What the senders sent, from their "sent N NS": the datagrams and the
// rate over the slowest sender's time; false when one printed none.
static bool senders_rate(std::vector<child> &tx, packet_result &res)
{
	long total = 0;
	double slowest = 0;
	for (auto &t : tx) {
		long n = 0;
		double ns = 0;
		size_t at = t.out.find("sent ");
		if (at == std::string::npos || sscanf(t.out.c_str() + at, "sent %ld %lf", &n, &ns) != 2)
			return false;
		total += n;
		slowest = std::max(slowest, ns);
	}
	res.received = total;
	res.if_rx = total;
	if (slowest > 0)
		res.pps = total / slowest * 1e9;
	return true;
}

// Sends count datagrams from each sender CPU at once, with the receiver
// already bound; the tool (if any) is started and ready before the first
// datagram. To a closed port there is no receiver: every datagram is
// dropped by the receiving namespace, within the sender's own system call
// (veth hands it to the receive path on the sending CPU), and the rate is
// the senders'.
static packet_result send_and_receive(long count, const std::vector<int> &cpus_tx, int cpu_rx,
				      const std::function<bool()> &start_tool, bool echo, bool closed)
{
	packet_result res;
	std::string ns_tx = opt_str("ns-tx"), ns_rx = opt_str("ns-rx");
	long total = count * (long)cpus_tx.size();
	child rx;
	if (!closed &&
	    (!spawn(rx, {which("ip"), "netns", "exec", ns_rx, bin("bench/bench_udp"), "recv", "--bind",
			 opt_str("dst"), "--port", "9000", "--count", std::to_string(total), "--cpu",
			 std::to_string(cpu_rx), "--if", opt_str("if-rx"), "--echo", echo ? "1" : "0"}) ||
	     !rx.wait_for("ready\n", 30000))) {
		check(false, "receiver did not get ready: " + rx.err());
		return res;
	}
	if (!start_tool())
		return res;
	std::vector<child> tx(cpus_tx.size());
	for (size_t i = 0; i < cpus_tx.size(); i++) {
		std::vector<std::string> argv = {which("ip"), "netns", "exec", ns_tx, bin("bench/bench_udp"),
						 "send", "--dst", opt_str("dst"), "--port",
						 closed ? CLOSED_PORT : "9000", "--count", std::to_string(count),
						 "--cpu", std::to_string(cpus_tx[i])};
		if (closed) {
			argv.push_back("--closed");
			argv.push_back("1");
		}
		if (!spawn(tx[i], argv)) {
			check(false, "sender cannot start");
			return res;
		}
	}
	for (auto &t : tx)
		if (!t.wait_exit(300000) || t.status != 0) {
			check(false, "sender failed: " + t.err());
			return res;
		}
	if (closed) {
		check(senders_rate(tx, res), "a sender printed no result");
		return res;
	}
	if (!rx.wait_exit(300000) || rx.status != 0) {
		check(false, "receiver failed: " + rx.err());
		return res;
	}
	double ns = 0;
	size_t at = rx.out.find("received ");
	if (at == std::string::npos ||
	    sscanf(rx.out.c_str() + at, "received %ld %lf %llu %ld", &res.received, &ns, &res.if_rx,
		   &res.echoed) != 3 + echo) {
		check(false, "receiver printed no result: " + rx.out);
		return res;
	}
	check(res.if_rx >= (unsigned long long)res.received,
	      "the interface counted fewer packets than the socket received");
	if (ns > 0)
		res.pps = res.received / ns * 1e9;
	return res;
}

// Waits until the file stops growing: the tool has printed every record it
// took from its rings (the rest of its output buffer is written at exit).
static void wait_quiet_file(const std::string &path)
{
	off_t last = -1;
	int same = 0;
	auto t0 = clk::now();
	while (same < 5 && since_ms(t0) < 60000) {
		struct stat st;
		off_t size = stat(path.c_str(), &st) == 0 ? st.st_size : 0;
		same = size == last ? same + 1 : 0;
		last = size;
		usleep(50000);
	}
}

static long long sum_lost(const std::string &err)
{
	long long lost = 0;
	for (const auto &l : split_lines(err)) {
		unsigned long long n;
		int cpu;
		if (sscanf(l.c_str(), "Lost %llu events on CPU #%d!", &n, &cpu) == 2)
			lost += n;
	}
	return lost;
}

// The lean mode's exit summary "N packets captured, M lost"; false when it
// printed none.
static bool lean_summary(const std::string &err, long long &captured, long long &lost)
{
	for (const auto &l : split_lines(err))
		if (sscanf(l.c_str(), "%lld packets captured, %lld lost", &captured, &lost) == 2)
			return true;
	return false;
}


// The lean mode's ring in the flood's second row: room for more records
// than one flood sends, to tell a ring too small from a consumer too slow.
static const char *const BIG_RING = "64M";

// source ports.
static const char *const IDLE_PORT = "9";

// Records a tool lost (or tcpdump's "dropped by kernel") of those it was
// handed, summed over a row's repetitions.
struct loss {
	long long lost = 0, of = 0;
};

static std::string percent(long long part, long long whole)
{
	char b[32];
	snprintf(b, sizeof b, "%.2f %%", whole > 0 ? 100.0 * part / whole : 0.0);
	return b;
}

// One repetition of one condition: starts the tool inside the receiving
// namespace, sends, stops the tool, checks what it printed. Returns the
// receiver's rate; the note says what the tool accounted for. Every tool
// How a tool tells it is ready, which also says where its stdout goes.
enum class ready_by {
	nothing,	// no tool: the baseline
	attached_line,	// prints "attached" (stdout on a pipe)
	link_and_handler, // holds a BPF link and catches SIGINT (stdout to the lines file)
	listening,	// tcpdump's "listening on" on stderr (stdout to /dev/null)
};

// What a run must account for.
enum class counts {
	nothing,	 // no check of its own
	every_packet,	 // a line or a lost record for each packet received (and echoed)
	every_frame,	 // in the capture file or lost, each packet received (and echoed)
	no_lines,	 // not one packet line
	no_lines_port,	 // not one packet line: the packets go to other ports
	every_drop,	 // a drop line or a lost record for each datagram sent
	tcpdump_stats,	 // tcpdump's statistics at exit
	counted,	 // no line; its "N packets counted" covers every datagram
	live_frames,	 // --live: JSON frames whose flows never count more than came through
};

struct pkt_cond {
	std::string name;
	std::vector<std::string> argv; // run inside the receiving namespace
	ready_by ready;
	counts count;
	bool summary = false;	// prints the lean mode's exit summary
	std::string skipped;	// why it cannot run here; "" = it runs
	bool pktwatcher = false; // its losses go into pktwatcher's total
	bool peer = false;	// the table's "ratio to" column compares with this row
	bool scraped = false;	// an exporter: argv's "PORT" is its port, scraped every second
	bool echo = false;	// the receiver sends every datagram back
	bool closed = false;	// the datagrams go to a closed port: a drop storm
};

// One repetition of one condition: starts the tool inside the receiving
// namespace, sends, stops the tool, checks what it printed. Returns the
// receiver's rate; the note says what the tool accounted for. Every tool
// must still be running when the senders are done (a flood must not end it).
static double packet_run(const pkt_cond &c, long count, const std::vector<int> &cpus_tx, int cpu_rx,
			 std::string &note, loss &lost_out)
{
	std::string ns_rx = opt_str("ns-rx"), src = opt_str("src");
	child tool;
	scraper scrapes;
	std::vector<std::string> argv = c.argv;
	if (c.scraped) {
		int port = free_local_port(ns_rx);
		std::replace(argv.begin(), argv.end(), std::string("PORT"), std::to_string(port));
		scrapes.start(port, 1000, ns_rx);
	}
	std::string lines_file = temp_path("lines");
	const std::string &what = c.name;
	bool writes_lines = c.ready == ready_by::link_and_handler;
	auto start_tool = [&]() -> bool {
		if (c.ready == ready_by::nothing)
			return true;
		spawn_opts o;
		std::vector<std::string> a = {which("ip"), "netns", "exec", ns_rx};
		a.insert(a.end(), argv.begin(), argv.end());
		bool ok = false;
		switch (c.ready) {
		case ready_by::nothing:
			break;
		case ready_by::attached_line:
			ok = spawn(tool, a) && tool.wait_for("attached\n", 60000);
			break;
		case ready_by::link_and_handler:
			o.out = out_to::file;
			o.out_file = lines_file;
			// stdout is a file and shows nothing yet: the handler for
			// SIGINT comes once the probe is attached and its ring open.
			ok = spawn(tool, a, o) &&
			     wait_until(tool, [&] { return holds_bpf_link(tool.pid) && catches_sigint(tool.pid); }, 60000);
			break;
		case ready_by::listening:
			o.out = out_to::file;
			o.out_file = "/dev/null";
			ok = spawn(tool, a, o) &&
			     wait_until(tool, [&] { return tool.err().find("listening on") != std::string::npos; }, 60000);
			break;
		}
		if (!ok)
			check(false, what + ": did not start: " + tool.err());
		return ok;
	};
	packet_result res = send_and_receive(count, cpus_tx, cpu_rx, start_tool, c.echo, c.closed);
	scrapes.stop();
	// Packets through the watched device: those received, and their echoes.
	long long through = (long long)res.if_rx + res.echoed;
	if (c.ready != ready_by::nothing) {
		if (writes_lines)
			wait_quiet_file(lines_file);
		check(!tool.exited(), what + ": ended before it was stopped: " + tool.err());
		tool.sigint();
		if (!tool.wait_exit(30000))
			check(false, what + ": did not exit after SIGINT");
		else if (c.count != counts::tcpdump_stats)
			check(tool.status == 0, what + ": exit status " + std::to_string(tool.status) + ": " +
							tool.err());
	}
	if (c.count == counts::every_frame) {
		// The file is not read: every frame the tool took from its ring
		// went to it, as its summary says.
		long long captured = -1, lost = -1;
		check(lean_summary(tool.err(), captured, lost), what + ": printed no summary: " + tool.err());
		lost_out.lost += std::max(0LL, lost);
		lost_out.of += std::max(0LL, captured + lost);
		check(captured + lost >= through, what + ": " + std::to_string(captured) + " frames + " +
							  std::to_string(lost) + " lost for " + std::to_string(through) +
							  " packets through the device");
		note = std::to_string(captured) + " frames, " + std::to_string(lost) + " lost (" +
		       percent(lost, captured + lost) + ") for " + std::to_string(through) + " packets";
	} else if (c.count == counts::every_drop) {
		// Each drop line starts with the reason; ours end with the
		// closed port. Drops of other packets count against the summary
		// as well; the start-up lines do not.
		long long lines = 0, ours = 0, captured = -1, lost = -1;
		const std::string from = " " + src + ":", to = " > " + opt_str("dst") + ":" + CLOSED_PORT + " > IP UDP";
		for (const std::string &l : split_lines(read_file(lines_file))) {
			if (l.find(" > IP ") == std::string::npos)
				continue;
			lines++;
			if (l.find(from) != std::string::npos && l.size() > to.size() &&
			    l.compare(l.size() - to.size(), to.size(), to) == 0)
				ours++;
		}
		check(lean_summary(tool.err(), captured, lost), what + ": printed no summary: " + tool.err());
		check(captured == lines, what + ": its summary says " + std::to_string(captured) +
						 " packets captured, the file holds " + std::to_string(lines) + " lines");
		lost_out.lost += std::max(0LL, lost);
		lost_out.of += lines + std::max(0LL, lost);
		check(ours <= res.received && ours + lost >= res.received,
		      what + ": " + std::to_string(ours) + " drop lines + " + std::to_string(lost) + " lost for " +
			      std::to_string(res.received) + " datagrams to a closed port");
		note = std::to_string(ours) + " drop lines, " + std::to_string(lost) + " lost (" +
		       percent(lost, lines + lost) + ") for " + std::to_string(res.received) + " datagrams";
	} else if (writes_lines) {
		long long lines = 0;
		std::string prefix = src + ":", echo_prefix = "out " + opt_str("dst") + ":";
		// A JSON object (-j) of one of our datagrams.
		std::string json_src = "\"src\":\"" + src + "\",";
		// With echoes, the sender's namespace also answers the last ones
		// with port-unreachable messages once its socket is closed: any
		// IP line of the two addresses counts there.
		const std::string kind = c.echo ? "> IP " : "> IP UDP";
		for (std::string l : split_lines(read_file(lines_file))) {
			// -Q inout: "in " before each received packet's line.
			if (l.rfind("in ", 0) == 0)
				l.erase(0, 3);
			if (((l.rfind(prefix, 0) == 0 || l.rfind(echo_prefix, 0) == 0) &&
			     l.find(kind) != std::string::npos) ||
			    (l.rfind("{", 0) == 0 && l.find(json_src) != std::string::npos &&
			     l.find("\"proto\":\"udp\"") != std::string::npos))
				lines++;
		}
		long long lost = sum_lost(tool.err()), captured = -1;
		if (c.summary) {
			long long summary_lost = -1;
			bool summary = lean_summary(tool.err(), captured, summary_lost);
			check(summary, what + ": printed no summary: " + tool.err());
			if (summary)
				lost = summary_lost;
			check(captured == lines, what + ": its summary says " + std::to_string(captured) +
							 " packets captured, the file holds " + std::to_string(lines) +
							 " lines");
		}
		if (c.count == counts::every_packet) {
			lost_out.lost += lost;
			lost_out.of += lines + lost;
			check(lines + lost == through,
			      what + ": " + std::to_string(lines) + " lines + " + std::to_string(lost) + " lost for " +
				      std::to_string(through) + " packets through the device");
			note = std::to_string(lines) + " lines, " + std::to_string(lost) + " lost (" +
			       percent(lost, lines + lost) + ") for " + std::to_string(through) + " packets";
		} else if (c.count == counts::live_frames) {
			// Each frame's flows hold what they counted since start: the
			// last frames (a frame comes every second, so a quick run may
			// end before the first) must not hold more than came through.
			long long frames = 0, most = 0;
			const std::string member = ",\"packets\":";
			for (const auto &l : split_lines(read_file(lines_file))) {
				long long in_frame = 0;
				frames += l.rfind("{\"time\":", 0) == 0;
				for (size_t at = l.find(member); at != std::string::npos; at = l.find(member, at + 1))
					in_frame += atoll(l.c_str() + at + member.size());
				most = std::max(most, in_frame);
			}
			check(lines == 0 && most <= through,
			      what + ": " + std::to_string(lines) + " packet lines, frames counted " +
				      std::to_string(most) + " packets of " + std::to_string(through));
			note = std::to_string(frames) + " frames, the last counting " + std::to_string(most) +
			       " of " + std::to_string(through) + " packets";
		} else {
			check(lines == 0 && lost == 0 && captured <= 0,
			      what + ": printed " + std::to_string(lines) + " packet lines, " + std::to_string(lost) +
				      " lost");
			if (c.count == counts::no_lines_port)
				note = "no line for " + std::to_string(res.if_rx) + " packets to other ports";
		}
	}
	if (c.count == counts::tcpdump_stats) {
		// tcpdump hands packets over in blocks and stops mid-block at
		// SIGINT, so "captured" trails what its filter received.
		long long captured = -1, filtered = -1, dropped = -1;
		for (const auto &l : split_lines(tool.err())) {
			long long n = atoll(l.c_str());
			auto ends = [&l](const std::string &tail) {
				return l.size() > tail.size() &&
				       l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
			};
			if (ends(" packets captured"))
				captured = n;
			else if (ends(" packets received by filter"))
				filtered = n;
			else if (ends(" packets dropped by kernel"))
				dropped = n;
		}
		check(captured >= 0 && filtered >= 0 && dropped >= 0, what + ": printed no statistics");
		lost_out.lost += std::max(0LL, dropped);
		lost_out.of += std::max(0LL, filtered);
		note = std::to_string(filtered) + " received by filter, " + std::to_string(captured) + " captured, " +
		       std::to_string(dropped) + " dropped by kernel (" + percent(dropped, filtered) + "), for " +
		       std::to_string(res.if_rx) + " packets";
	}
	if (c.count == counts::counted) {
		long long counted = -1;
		for (const auto &l : split_lines(tool.err()))
			if (sscanf(l.c_str(), "%lld packets counted", &counted) == 1)
				break;
		check(counted >= res.received && counted <= (long long)res.if_rx,
		      what + ": counted " + std::to_string(counted) + " packets, " + std::to_string(res.received) +
			      " datagrams reached the socket of " + std::to_string(res.if_rx) + " received");
		char b[96];
		snprintf(b, sizeof b, "; %zu scrapes (median %.2f ms)", scrapes.ms.size(),
			 scrapes.ms.empty() ? NAN : median(scrapes.ms));
		note = "counted " + std::to_string(counted) + " of " + std::to_string(res.if_rx) + " packets" + b;
	}
	if (c.closed && note.empty())
		note = std::to_string(res.received) + " datagrams sent to a closed port";
	else if (c.closed)
		note += "; all to a closed port";
	else if (note.empty())
		note = std::to_string(res.received) + " of " + std::to_string(count * (long)cpus_tx.size()) +
		       " datagrams reached the socket";
	else
		note += "; " + std::to_string(res.received) + " reached the socket";
	unlink(lines_file.c_str());
	return res.pps / 1000.0;
}

// One table of packet conditions (the first is the baseline) over these
// senders, with each row's losses over all its runs and the row of the
// peer column.
struct packet_table {
	table t;
	int peer = -1;
	std::vector<std::shared_ptr<loss>> losses;
};

static packet_table make_table(const std::vector<pkt_cond> &conds, long count, const std::vector<int> &cpus_tx,
			       int cpu_rx)
{
	packet_table p;
	p.t.tolerance = 1.25;
	p.t.tries = 2;
	for (size_t i = 0; i < conds.size(); i++) {
		auto lost = std::make_shared<loss>();
		p.losses.push_back(lost);
		if (conds[i].peer && conds[i].skipped.empty())
			p.peer = (int)i;
		const pkt_cond c = conds[i];
		p.t.conds.push_back(
			{c.name,
			 [c, count, cpus_tx, cpu_rx, lost](std::string &note) {
				 return packet_run(c, count, cpus_tx, cpu_rx, note, *lost);
			 },
			 c.skipped, [lost]() -> std::string {
				 if (lost->of <= 0)
					 return "";
				 return "; over all runs " + std::to_string(lost->lost) + " of " +
					std::to_string(lost->of) + " lost (" + percent(lost->lost, lost->of) + ")";
			 }});
	}
	return p;
}

static long long pktwatcher_lost(const std::vector<pkt_cond> &conds, const packet_table &p)
{
	long long total = 0;
	for (size_t i = 0; i < conds.size(); i++)
		if (conds[i].pktwatcher && p.losses[i]->of > 0)
			total += p.losses[i]->lost;
	return total;
}

// Runs one table of conditions and prints it; `meaning` ends with the
// records pktwatcher lost over all runs.
static void packet_figure_table(const std::vector<pkt_cond> &conds, long count, const std::vector<int> &cpus_tx,
				int cpu_rx, int reps, const std::string &title, const std::string &meaning,
				const std::string &chart)
{
	packet_table p = make_table(conds, count, cpus_tx, cpu_rx);
	run_interleaved({&p.t}, reps);
	print_table(title + ", " + std::to_string(reps) + " repetitions", "kpackets/s", p.t.rows, 0, 0,
		    meaning + std::to_string(pktwatcher_lost(conds, p)) + ".", chart, {p.peer, "tcpdump -w"});
}

// pktwatcher with these options, its stdout in a file; with -q (or -w) it
// prints the lean mode's exit summary.
static pkt_cond pktwatcher(const std::string &name, const std::vector<std::string> &options, counts count,
			   const std::string &skipped = "")
{
	std::vector<std::string> argv = {bin("pktwatcher")};
	argv.insert(argv.end(), options.begin(), options.end());
	bool lean = !options.empty() && (options[0] == "-q" || options[0] == "-w");
	return {name, argv, ready_by::link_and_handler, count, lean, skipped, true};
}

// The same condition with every datagram sent to a closed port.
static pkt_cond storm(pkt_cond c)
{
	c.closed = true;
	return c;
}

// The same condition with the receiver sending every datagram back.
static pkt_cond echoed(pkt_cond c)
{
	c.echo = true;
	return c;
}

// The packet scaling figure: the lean mode with 1, 2 and 4 receiving CPUs
// (over veth a packet is received on its sender's CPU, so one sender each),
// the receiving socket on a CPU of its own; one table per count, run
// interleaved and shown as one. A count that does not fit keeps its rows,
// each saying why it was left out.
static const size_t SCALING_RECEIVERS[] = {1, 2, 4};

static void packet_scaling(const pkt_cond &nothing, const pkt_cond &lean, long count, int reps)
{
	std::vector<packet_table> tables;
	std::vector<std::string> left_out;
	for (size_t n : SCALING_RECEIVERS) {
		std::vector<int> cpus = take_cpus(n + 1);
		std::vector<pkt_cond> conds = {nothing, lean};
		std::string why = unless_cpus(n + 1);
		for (auto &c : conds)
			if (!why.empty())
				c.skipped = why;
		if (!why.empty())
			left_out.push_back(std::to_string(n));
		int cpu_rx = cpus.empty() ? -1 : cpus.back();
		std::vector<int> senders(cpus.begin(), cpus.end() - (cpus.empty() ? 0 : 1));
		tables.push_back(make_table(conds, count, senders, cpu_rx));
	}
	std::vector<table *> run;
	for (auto &t : tables)
		run.push_back(&t.t);
	run_interleaved(run, reps);

	std::vector<row> rows;
	for (size_t c = 0; c < 2; c++)
		for (size_t i = 0; i < tables.size(); i++) {
			size_t n = SCALING_RECEIVERS[i];
			std::vector<int> cpus = take_cpus(n + 1);
			row x = tables[i].t.rows[c];
			x.name += ", " + std::to_string(n) + (n == 1 ? " receiving CPU" : " receiving CPUs");
			if (!cpus.empty())
				x.name += " (" + join_cpus(std::vector<int>(cpus.begin(), cpus.end() - 1)) +
					  "; socket on " + std::to_string(cpus.back()) + ")";
			rows.push_back(x);
		}
	std::string title = "Scaling: received packets per second with 1, 2 and 4 receiving CPUs, one sender "
			    "each, " + std::to_string(count) + " datagrams per sender, " + std::to_string(reps) +
			    " repetitions";
	if (!left_out.empty()) {
		std::string list;
		for (const auto &n : left_out)
			list += (list.empty() ? "" : ", ") + n;
		title += " (left out: " + list + " receiving CPUs, more than this machine offers)";
	}
	print_table(title, "kpackets/s", rows, 0, 0,
		    "Ratio: the run's rate over the mean of two baseline runs with the same senders made right "
		    "before and after it; for the baselines, their rate over that of 1 receiving CPU in the same "
		    "repetition.",
		    "packets-scaling");
}

// pktwatcher as an exporter: no line at all, its count at exit checked.
static pkt_cond exporter(const std::string &name, const std::vector<std::string> &options)
{
	pkt_cond c = pktwatcher(name, options, counts::counted,
				unless_tool_has("pktwatcher", "--metrics", "this build of pktwatcher has no --metrics"));
	c.scraped = true;
	return c;
}

int figure_packets()
{
	long count = opt_long("count", 1000000);
	int reps = (int)opt_long("reps", 5);
	const cpu_choice cpus = choose_cpus();
	const int cpu_rx = cpus.rx, cpu_tx = cpus.tx;
	std::string ifrx = opt_str("if-rx");
	std::string no_lean = unless_tool_has("pktwatcher", "--quiet", "this build of pktwatcher has no -q");
	// Options of the lean mode are only asked for when it is there.
	auto lean_has = [&](const std::string &option, const std::string &missing) {
		return no_lean.empty() ? unless_tool_has("pktwatcher", option, missing) : missing;
	};
	std::string no_port = lean_has("--port", "this build of pktwatcher has no --port");
	std::string no_drops = lean_has("--drops", "this build of pktwatcher has no --drops");
	std::string no_write = unless_tool_has("pktwatcher", "--write", "this build of pktwatcher has no -w");
	std::string no_both = unless_tool_has("pktwatcher", "--direction", "this build of pktwatcher has no -Q");
	std::string no_live = unless_tool_has("pktwatcher", "--live", "this build of pktwatcher has no --live");
	std::string no_filter = unless_tool_has("pktwatcher", "--filter-file",
						"this build of pktwatcher has no filter expressions");
	const pkt_cond nothing = {"nothing attached", {}, ready_by::nothing, counts::nothing};
	const pkt_cond lean = pktwatcher("`pktwatcher -q -i " + ifrx + "` > file", {"-q", "-i", ifrx},
					 counts::every_packet, no_lean);
	std::string no_json = lean_has("--json", "this build of pktwatcher has no -j");
	const pkt_cond json = pktwatcher("`pktwatcher -q -j -i " + ifrx + "` > file", {"-q", "-j", "-i", ifrx},
					 counts::every_packet, no_json);
	const pkt_cond tcpdump = {"`tcpdump -i " + ifrx + " -w /dev/null`",
				  {which("tcpdump"), "-n", "-i", ifrx, "-w", "/dev/null"},
				  ready_by::listening, counts::tcpdump_stats, false, unless_installed("tcpdump"),
				  false, true};

	// The floors: an empty program on each hook pktwatcher's probes use.
	// The sender's side of the pair transmits every datagram, so the
	// transmit hook runs once per packet here too; kfree_skb only for the
	// packets the kernel drops.
	auto floor = [](const std::string &name, const std::string &hook) -> pkt_cond {
		return {"floor: empty program on " + name + " (bench-only probe)",
			{bin("bench/bench_hook"), hook}, ready_by::attached_line, counts::nothing};
	};
	std::vector<pkt_cond> conds = {
		nothing,
		floor("tp_btf/netif_receive_skb (receive)", "receive"),
		floor("tp_btf/net_dev_start_xmit (transmit, the sender's device)", "transmit"),
		floor("tp_btf/kfree_skb (drops)", "drop"),
		pktwatcher("`pktwatcher -i " + ifrx + "` > file", {"-i", ifrx}, counts::every_packet),
		pktwatcher("`pktwatcher` watching no interface", {}, counts::no_lines),
		{"pktwatcher's probe without its trace lines, watching no interface (bench-only build)",
		 {bin("bench/bench_quiet"), "pktwatcher", "0"}, ready_by::attached_line, counts::nothing, false, "", true},
		lean,
		json,
		pktwatcher("`pktwatcher -q` watching no interface", {"-q"}, counts::no_lines, no_lean),
		pktwatcher("`pktwatcher -q -i " + ifrx + " --port " + IDLE_PORT + "` (a port that receives nothing)",
			   {"-q", "-i", ifrx, "--port", IDLE_PORT}, counts::no_lines_port, no_port),
		// The drop probe on traffic the kernel delivers: the cost of the
		// hook on every freed buffer of the machine, no line.
		pktwatcher("`pktwatcher -q --drops -i " + ifrx + "` (traffic without drops)",
			   {"-q", "--drops", "-i", ifrx}, counts::no_lines, no_drops),
		exporter("`pktwatcher --metrics PORT -i " + ifrx + "`, scraped every second",
			 {"--metrics", "PORT", "-i", ifrx}),
		// The live view's flow table, read every second.
		pktwatcher("`pktwatcher --live -i " + ifrx + "` > file (JSON frames)", {"--live", "-i", ifrx},
			   counts::live_frames, no_live),
		pktwatcher("`pktwatcher -w /dev/null -i " + ifrx + "`", {"-w", "/dev/null", "-i", ifrx},
			   counts::every_frame, no_write),
		tcpdump,
		// Filter expressions: one that matches nothing costs the filter
		// only; one that matches everything against tcpdump's own.
		pktwatcher("`pktwatcher -q -i " + ifrx + " 'udp port 9'` (matches nothing)",
			   {"-q", "-i", ifrx, "udp port 9"}, counts::no_lines_port, no_filter),
		pktwatcher("`pktwatcher -w /dev/null -i " + ifrx + " udp` (matches every datagram)",
			   {"-w", "/dev/null", "-i", ifrx, "udp"}, counts::every_frame, no_filter),
		{"`tcpdump -w /dev/null -i " + ifrx + " udp`",
		 {which("tcpdump"), "-n", "-i", ifrx, "-w", "/dev/null", "udp"}, ready_by::listening,
		 counts::tcpdump_stats, false, unless_installed("tcpdump")},
	};
	packet_figure_table(conds, count, {cpu_tx}, cpu_rx, reps,
			    "Received packets per second, " + std::to_string(count) +
				    " UDP datagrams of 16 bytes over veth, sender on CPU " + std::to_string(cpu_tx) +
				    ", receiver on CPU " + std::to_string(cpu_rx),
			    "Ratio: the run's rate over the mean of two baseline runs made right before and after it (1 = "
			    "no cost, lower is slower); the ratio to tcpdump divides that by tcpdump's ratio of the same "
			    "repetition (above 1: faster than tcpdump). Notes are from the last repetition, apart from the loss over all runs. Records "
			    "pktwatcher lost over all runs: ",
			    "packets");

	// Both directions: the receiver echoes every datagram, so the watched
	// device sends as many packets as it receives; -Q inout watches both.
	std::vector<pkt_cond> both = {
		echoed(nothing),
		echoed(pktwatcher("`pktwatcher -w /dev/null -Q inout -i " + ifrx + "`",
				  {"-w", "/dev/null", "-Q", "inout", "-i", ifrx}, counts::every_frame, no_write)),
		echoed(pktwatcher("`pktwatcher -q -Q inout -i " + ifrx + "` > file", {"-q", "-Q", "inout", "-i", ifrx},
				  counts::every_packet, no_both)),
		echoed({"`tcpdump -Q inout -i " + ifrx + " -w /dev/null`",
			{which("tcpdump"), "-n", "-Q", "inout", "-i", ifrx, "-w", "/dev/null"}, ready_by::listening,
			counts::tcpdump_stats, false, unless_installed("tcpdump"), false, true}),
	};
	packet_figure_table(both, count / 2, {cpu_tx}, cpu_rx, reps,
			    "Both directions: " + std::to_string(count / 2) +
				    " UDP datagrams of 16 bytes over veth, each echoed back by the receiver, sender on CPU " +
				    std::to_string(cpu_tx) + ", receiver on CPU " + std::to_string(cpu_rx),
			    "The rate is what reached the receiving socket; ratios as above. The notes count the packets "
			    "through the watched device, received and sent. Records pktwatcher lost over all runs: ",
			    "both");

	packet_scaling(nothing, lean, opt_long("flood-count", count / 4), reps);

	// The drop storm: the flood's senders at full speed to a port nobody
	// listens on, every datagram a drop. --drops must account for each,
	// as a line or a lost record; its cost against the empty program on
	// the drop hook and against nothing attached.
	std::string no_drop_write = no_drops.empty() && no_write.empty() ? "" : no_drops + no_write;
	std::vector<pkt_cond> drop_storm = {
		storm(nothing),
		storm(floor("tp_btf/kfree_skb (drops)", "drop")),
		storm(pktwatcher("`pktwatcher -q --drops -i " + ifrx + "` > file", {"-q", "--drops", "-i", ifrx},
				 counts::every_drop, no_drops)),
		storm(pktwatcher("`pktwatcher --drops -w /dev/null -i " + ifrx + "`",
				 {"-w", "/dev/null", "--drops", "-i", ifrx}, counts::every_frame, no_drop_write)),
	};
	long storm_count = opt_long("flood-count", count / 4);
	packet_figure_table(drop_storm, storm_count, cpus.senders, cpu_rx, reps,
			    "Drop storm: " + std::to_string(cpus.senders.size()) + " senders at full speed (CPUs " +
				    join_cpus(cpus.senders) + ") to a closed port, " + std::to_string(storm_count) +
				    " datagrams each",
			    "The rate is the senders' (the kernel drops each datagram within its sender's system call); "
			    "ratios to baseline runs right before and after each run, nothing attached. The notes account "
			    "for every drop as a line, a frame or a lost record. Records pktwatcher lost over all runs: ",
			    "drops");

	// The flood: several senders at full speed, more than one consumer
	// can keep up with; the lean mode must keep running and account for
	// every packet, as lines or as lost records.
	const std::vector<int> &senders = cpus.senders;
	std::vector<pkt_cond> flood = {
		nothing,
		lean,
		json,
		pktwatcher("`pktwatcher -q -i " + ifrx + " --ring-size " + BIG_RING + "` > file",
			   {"-q", "-i", ifrx, "--ring-size", BIG_RING}, counts::every_packet,
			   lean_has("--ring-size", "this build of pktwatcher has no --ring-size")),
		tcpdump,
	};
	long flood_count = opt_long("flood-count", count / 4);
	packet_figure_table(flood, flood_count, senders, cpu_rx, reps,
			    "Flood: " + std::to_string(senders.size()) + " senders at full speed (CPUs " +
				    join_cpus(senders) + "), " + std::to_string(flood_count) +
				    " datagrams each, receiver on CPU " + std::to_string(cpu_rx),
			    "The rate is what reached the receiving socket; ratios as above, to baseline runs right before "
			    "and after each run. The notes give each tool's loss in the last repetition and over all runs "
			    "(pktwatcher's lost records, tcpdump's \"dropped by kernel\"). Records pktwatcher -q lost over "
			    "all runs: ",
			    "flood");
	return finish();
}

} // namespace bench
