// The driver's options: every value is checked once, before any figure
// runs, so that a typo fails at once with the option's name instead of
// measuring with a zero.
#include "driver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace bench {

static std::map<std::string, std::string> given;

bool parse_options(int argc, char **argv, int first, const std::vector<option_def> &table)
{
	for (int i = first; i < argc; i += 2) {
		const option_def *known = nullptr;
		if (strncmp(argv[i], "--", 2) == 0)
			for (const auto &s : table)
				if (strcmp(argv[i] + 2, s.name) == 0)
					known = &s;
		if (!known) {
			fprintf(stderr, "bench_driver: unknown option %s\n", argv[i]);
			return false;
		}
		if (i + 1 >= argc) {
			fprintf(stderr, "bench_driver: %s needs a value\n", argv[i]);
			return false;
		}
		const char *v = argv[i + 1];
		if (known->number) {
			char *end;
			errno = 0;
			long n = strtol(v, &end, 10);
			if (end == v || *end || errno || n < 1) {
				fprintf(stderr, "bench_driver: %s: '%s' is not a whole number of at least 1\n",
					argv[i], v);
				return false;
			}
		}
		given[known->name] = v;
	}
	return true;
}

long opt_long(const std::string &name, long def)
{
	auto it = given.find(name);
	return it == given.end() ? def : strtol(it->second.c_str(), nullptr, 10);
}

std::string opt_str(const std::string &name, const std::string &def)
{
	auto it = given.find(name);
	return it == given.end() ? def : it->second;
}

} // namespace bench
