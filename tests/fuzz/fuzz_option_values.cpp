// Compares the tools' option-value conversions get_long and get_int with a
// plain digit-by-digit reference on arbitrary text and arbitrary bounds: the
// same verdict, the same value, the same complaint, and the target left
// alone when the value is refused.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool_common.h"

namespace {

struct verdict {
	bool ok = false;
	bool overflow = false; // the conversion itself failed (ERANGE)
	long value = 0;
};

// Base 10, leading blanks and one sign allowed, at least one digit, nothing
// after the digits; a number beyond long's range is an overflow even when
// text follows it (the conversion has failed before the rest is looked at).
verdict reference(const std::string &text)
{
	verdict v;
	size_t i = 0;
	bool negative = false;
	__int128 mag = 0;
	bool big = false;

	while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
		i++;
	if (i < text.size() && (text[i] == '+' || text[i] == '-'))
		negative = text[i++] == '-';
	size_t first_digit = i;
	while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
		if (!big) {
			mag = mag * 10 + (text[i] - '0');
			if (mag > (__int128)LONG_MAX + 1)
				big = true;
		}
		i++;
	}
	if (i == first_digit)
		return v;
	__int128 val = negative ? -mag : mag;
	if (big || val > LONG_MAX || val < LONG_MIN) {
		v.overflow = true;
		return v;
	}
	if (i != text.size())
		return v;
	v.ok = true;
	v.value = (long)val;
	return v;
}

[[noreturn]] void fault(const char *what, const std::string &text)
{
	fprintf(stderr, "FAULT: %s for \"%s\"\n", what, text.c_str());
	abort();
}

template <typename T> T take(const uint8_t *&data, size_t &size)
{
	T v = 0;
	size_t n = std::min(size, sizeof(T));
	memcpy(&v, data, n);
	data += n;
	size -= n;
	return v;
}

// Runs call with stderr going to a string; returns what it printed.
template <typename F> std::string captured(F call)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	if (!f)
		abort();
	FILE *saved = stderr;
	stderr = f;
	call();
	stderr = saved;
	fclose(f);
	std::string s(buf, len);
	free(buf);
	return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The first 16 bytes are the bounds, the rest is the text (up to a NUL,
	// as it would arrive in argv).
	long lo = take<long>(data, size), hi = take<long>(data, size);
	const std::string text(reinterpret_cast<const char *>(data), strnlen((const char *)data, size));
	const verdict ref = reference(text);
	// The caller names the option: the conversion itself says nothing.
	const std::string complaint;
	const int refusal = ref.overflow ? ERANGE : EINVAL;

	// get_long against [lo, hi].
	{
		const bool want_ok = ref.ok && ref.value >= lo && ref.value <= hi;
		long got = 0x5a5a5a5a;
		int rc = 0, rc_null = 0;
		int err = 0;
		std::string said = captured([&] {
			rc = get_long(text.c_str(), &got, lo, hi);
			err = errno;
		});
		std::string said_null = captured([&] { rc_null = get_long(text.c_str(), nullptr, lo, hi); });
		if (rc != (want_ok ? 0 : -1) || rc_null != rc)
			fault("get_long gave another verdict", text);
		if (got != (want_ok ? ref.value : 0x5a5a5a5a))
			fault("get_long stored another value", text);
		if (!want_ok && err != (ref.ok ? EINVAL : refusal))
			fault("get_long gave another error number", text);
		if (said != complaint || said_null != complaint)
			fault("get_long complained otherwise", text);
	}

	// get_int against the bounds cut to int, compared as long values.
	{
		const int ilo = (int)lo, ihi = (int)(hi >> 32 ? hi >> 32 : hi);
		const bool want_ok = ref.ok && ref.value >= ilo && ref.value <= ihi;
		int got = 0x5a5a5a5a;
		int rc = 0;
		std::string said = captured([&] { rc = get_int(text.c_str(), &got, ilo, ihi); });
		if (rc != (want_ok ? 0 : -1))
			fault("get_int gave another verdict", text);
		if (got != (want_ok ? (int)ref.value : 0x5a5a5a5a))
			fault("get_int stored another value", text);
		if (said != complaint)
			fault("get_int complained otherwise", text);
	}
	return 0;
}
