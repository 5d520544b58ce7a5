// The probes of pktwatcher as the kernel tests watch with them: started
// through the tool's own set-up (probe_setup.h), read with the reader the
// driver uses for each (a perf buffer for the default probe, the ring buffer
// for the lean one), their records collected in the terms both share.
#ifndef PKTWATCHER_PROBE_H
#define PKTWATCHER_PROBE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <bpf/libbpf.h>

#include "pktwatcher.h"
#include "pktwatcher.skel.h"
#include "pktwatcher_lean.skel.h"
#include "testutil.h"

namespace pwprobe {

using clock_type = std::chrono::steady_clock;

enum class mode { default_probe, lean_probe };

std::string mode_name(const ::testing::TestParamInfo<mode> &info);

// What a probe is asked to watch; the lean probe alone knows the options
// after netns.
struct watch_opts {
	int ifindex = 0;
	uint32_t netns = 0;
	bool any = false, ipv6 = false, ts = false;
	int proto = -1;
	std::vector<uint16_t> ports;
	uint32_t ring_size = 0; // 0: the probe's own size
	uint32_t wake_mark = 0; // 0: the tool's own
};

// What the default probe is given by the driver: an index and the namespace
// it was looked up in.
watch_opts at(int ifindex, const std::string &ns);

// One record of either probe in the terms both share; len, ifindex and ts
// only the lean record has.
struct seen {
	int family = 4;
	uint8_t src[16] = {}, dst[16] = {};
	uint8_t l4proto = 0;
	uint16_t sport = 0, dport = 0; // host order
	uint16_t len = 0;
	uint32_t ifindex = 0;
	uint64_t ts = 0;
	std::string oddity; // fields that must be fixed values but were not
};

// The record as one line, with the lean fields only in lean mode: records
// of a probe compare to what the test sent by their lines.
std::string text(const seen &r, mode m);
seen expect(const std::string &src, const std::string &dst, uint8_t proto, uint16_t sport,
	    uint16_t dport, uint16_t len, uint32_t ifindex);
std::vector<std::string> lines(const std::vector<seen> &rs, mode m);
::testing::AssertionResult same_lines(const std::vector<std::string> &got,
				      const std::vector<std::string> &want);

// The default probe's record the test expects, and its comparison byte for
// byte, so that the alignment byte must be zero too.
__u32 addr(const char *text);
packet expected(const char *src, const char *dst, uint8_t proto, uint16_t sport,
		uint16_t dport);
::testing::AssertionResult same_record(const packet &got, const packet &want);

using testutil::monotonic_ns;

// One loaded and attached instance of either probe, with the reader the
// driver uses for it (a perf buffer or the ring buffer), collecting records.
struct watcher {
	mode m;
	pktwatcher_bpf *default_probe = nullptr;
	perf_buffer *pb = nullptr;
	pktwatcher_lean_bpf *lean_probe = nullptr;
	ring_buffer *rb = nullptr;
	std::vector<packet> raw; // default probe: the records as sent
	std::vector<seen> records;

	explicit watcher(mode mode_) : m(mode_) {}
	watcher(const watcher &) = delete;
	watcher &operator=(const watcher &) = delete;
	~watcher();

	static void on_sample(void *ctx, int, void *data, __u32 size);
	static int on_record(void *ctx, void *data, size_t size);

	// Starts the probe as the driver does; false with why set if not.
	bool start(const watch_opts &o, std::string &why);

	// Waits up to ms for records, then, as the driver does, reads what
	// the lean probe left without a wake-up.
	void poll(int ms);

	// Polls until a record satisfying pred has come in; false on time-out.
	template <class Pred> bool wait_record(Pred pred, int timeout_ms = 5000)
	{
		auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
		size_t seen_so_far = 0;
		for (;;) {
			for (; seen_so_far < records.size(); seen_so_far++)
				if (pred(records[seen_so_far]))
					return true;
			if (clock_type::now() >= deadline)
				return false;
			poll(50);
		}
	}

	bool wait_port(uint16_t sport, int timeout_ms = 5000);

	uint64_t unreadable() const;
	uint64_t lost() const;
	__u64 traffic() const;
};

} // namespace pwprobe

#endif
