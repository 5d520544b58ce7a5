/*
 * Turns capture files into plain structs and string lists, either through libpcap in this process
 * or by running tcpdump, tshark or capinfos and taking their output apart. The functions that run
 * a program fill their out parameters even when it fails and return its exit status. Where the
 * output must have a certain shape, -1 replaces a zero status if it does not.
 */
#include "pcap_read.h"

#include <pcap/pcap.h>

#include <nlohmann/json.hpp>

#include "testutil.h"

namespace pcapread {

bool read(const std::string &path, file &out, std::string &why)
{
	char errbuf[PCAP_ERRBUF_SIZE] = "";
	// At this precision libpcap scales the timestamps of microsecond files too, so tv_usec holds
	// nanoseconds below: 2 s and 5 give 2000000005.
	pcap_t *p = pcap_open_offline_with_tstamp_precision(path.c_str(),
							    PCAP_TSTAMP_PRECISION_NANO, errbuf);
	if (!p) {
		why = errbuf;
		return false;
	}
	out.link_type = pcap_datalink(p);
	out.snaplen = pcap_snapshot(p);
	out.records.clear();
	struct pcap_pkthdr *h;
	const u_char *data;
	int rc;
	// The bytes are copied because libpcap may reuse its buffer on the next call.
	while ((rc = pcap_next_ex(p, &h, &data)) == 1)
		out.records.push_back({h->ts.tv_sec * 1000000000LL + h->ts.tv_usec, h->caplen, h->len,
				       std::vector<uint8_t>(data, data + h->caplen)});
	// PCAP_ERROR_BREAK is the normal end of a file. On another code the reason is copied before
	// pcap_close frees it, and the records read so far stay in out.
	if (rc != PCAP_ERROR_BREAK)
		why = pcap_geterr(p);
	pcap_close(p);
	return rc == PCAP_ERROR_BREAK;
}

int tcpdump_lines(const std::string &path, const std::vector<std::string> &extra,
		  std::vector<std::string> &lines, std::string &err)
{
	std::vector<std::string> argv = {"/usr/bin/tcpdump", "-nn", "-r", path};
	argv.insert(argv.end(), extra.begin(), extra.end());
	testutil::run_result r = testutil::run(argv);
	lines = testutil::split_lines(r.out);
	err = r.err;
	return r.status;
}

namespace {

// Keeps empty parts, so columns stay in step with the fields asked for: "a,,b" gives three parts,
// and an empty text gives one empty part.
std::vector<std::string> split(const std::string &text, char sep)
{
	std::vector<std::string> parts;
	size_t from = 0, at;
	while ((at = text.find(sep, from)) != std::string::npos) {
		parts.push_back(text.substr(from, at - from));
		from = at + 1;
	}
	parts.push_back(text.substr(from));
	return parts;
}

// tshark -n -r path, then before, then one -e per field.
testutil::run_result tshark_with_fields(const std::string &path, const std::vector<std::string> &before,
					const std::vector<std::string> &fields)
{
	std::vector<std::string> argv = {"/usr/bin/tshark", "-n", "-r", path};
	argv.insert(argv.end(), before.begin(), before.end());
	for (const std::string &f : fields) {
		argv.push_back("-e");
		argv.push_back(f);
	}
	return testutil::run(argv);
}

} // namespace

int tshark_fields(const std::string &path, const std::vector<std::string> &fields,
		  std::vector<std::vector<std::string>> &rows, std::string &err)
{
	testutil::run_result r = tshark_with_fields(path, {"-T", "fields"}, fields);
	rows.clear();
	for (const std::string &line : testutil::split_lines(r.out))
		rows.push_back(split(line, '\t'));
	err = r.err;
	return r.status;
}

int tshark_blocks(const std::string &path, const std::vector<std::string> &fields,
		  std::vector<std::vector<std::string>> &values, std::string &err)
{
	// The whole file is one record of that format: each field's values
	// in the order of its blocks, joined by commas.
	testutil::run_result r = tshark_with_fields(
		path, {"-X", "read_format:MIME Files Format", "-T", "fields", "-E", "occurrence=a", "-E",
		       "aggregator=,"},
		fields);
	values.clear();
	std::vector<std::string> lines = testutil::split_lines(r.out);
	// An empty column becomes an empty list, where split alone would give one empty value: "1,2",
	// "" and "7" between tabs become {1,2}, {} and {7}.
	if (lines.size() == 1)
		for (const std::string &column : split(lines[0], '\t'))
			values.push_back(column.empty() ? std::vector<std::string>{} : split(column, ','));
	err = r.err;
	return lines.size() == 1 ? r.status : (r.status ? r.status : -1);
}

int tshark_frames(const std::string &path, std::vector<tshark_frame> &frames, std::string &err)
{
	testutil::run_result r = testutil::run({"/usr/bin/tshark", "-n", "-r", path, "-T", "json", "-x"});
	frames.clear();
	err = r.err;
	// With exceptions off, bad JSON yields a discarded value, which is no array and so takes the
	// error return with frames empty.
	auto doc = nlohmann::json::parse(r.out, nullptr, false);
	if (!doc.is_array())
		return r.status ? r.status : -1;
	// A text at a path of keys, empty where tshark left it out.
	auto text_at = [](const nlohmann::json &j, std::initializer_list<const char *> keys) {
		const nlohmann::json *at = &j;
		for (const char *k : keys) {
			// Checked before indexing, since a const json must not be indexed with a missing key.
			if (!at->is_object() || !at->contains(k))
				return std::string();
			at = &(*at)[k];
		}
		return at->is_string() ? at->get<std::string>() : std::string();
	};
	for (const auto &packet : doc) {
		nlohmann::json layers = packet.value("_source", nlohmann::json::object())
						.value("layers", nlohmann::json::object());
		tshark_frame f;
		f.interface_name = text_at(layers, {"frame", "frame.interface_id_tree", "frame.interface_name"});
		f.encap_type = text_at(layers, {"frame", "frame.encap_type"});
		f.direction = text_at(layers, {"frame", "frame.packet_flags_tree", "frame.packet_flags_direction"});
		std::string hex;
		if (layers.contains("frame_raw") && layers["frame_raw"].is_array() && !layers["frame_raw"].empty() &&
		    layers["frame_raw"][0].is_string())
			hex = layers["frame_raw"][0].get<std::string>();
		// Two digits make a byte, so "0aff" gives 10 and 255; adding 1 to i, not subtracting from
		// the size, keeps an empty text from wrapping around.
		for (size_t i = 0; i + 1 < hex.size(); i += 2)
			f.data.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
		frames.push_back(f);
	}
	return r.status;
}

int capinfos(const std::string &path, std::string &out)
{
	testutil::run_result r = testutil::run({"/usr/bin/capinfos", path});
	out = r.out + r.err;
	return r.status;
}

} // namespace pcapread
