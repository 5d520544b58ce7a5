#include "pcap_read.h"

#include <pcap/pcap.h>

#include "testutil.h"

namespace pcapread {

bool read(const std::string &path, file &out, std::string &why)
{
	char errbuf[PCAP_ERRBUF_SIZE] = "";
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
	while ((rc = pcap_next_ex(p, &h, &data)) == 1)
		out.records.push_back({h->ts.tv_sec * 1000000000LL + h->ts.tv_usec, h->caplen, h->len,
				       std::vector<uint8_t>(data, data + h->caplen)});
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

int tshark_fields(const std::string &path, const std::vector<std::string> &fields,
		  std::vector<std::vector<std::string>> &rows, std::string &err)
{
	std::vector<std::string> argv = {"/usr/bin/tshark", "-n", "-r", path, "-T", "fields"};
	for (const std::string &f : fields) {
		argv.push_back("-e");
		argv.push_back(f);
	}
	testutil::run_result r = testutil::run(argv);
	rows.clear();
	for (const std::string &line : testutil::split_lines(r.out)) {
		std::vector<std::string> row;
		size_t from = 0, tab;
		while ((tab = line.find('\t', from)) != std::string::npos) {
			row.push_back(line.substr(from, tab - from));
			from = tab + 1;
		}
		row.push_back(line.substr(from));
		rows.push_back(row);
	}
	err = r.err;
	return r.status;
}

int capinfos(const std::string &path, std::string &out)
{
	testutil::run_result r = testutil::run({"/usr/bin/capinfos", path});
	out = r.out + r.err;
	return r.status;
}

} // namespace pcapread
