#include "metrics_textfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The temporary name starts with a dot and does not end in .prom, so the
// collector never reads a file that is still being written. It holds as much
// of the file's own name as fits a name's length (NAME_MAX), so that any
// name that the file itself may have works.
static std::string temporary_template(const std::string &path)
{
	const std::string suffix = ".tmp.XXXXXX";
	size_t slash = path.rfind('/');
	std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
	std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
	return dir + "." + base.substr(0, NAME_MAX - 1 - suffix.size()) + suffix;
}

static bool write_all(int fd, const std::string &content)
{
	size_t done = 0;
	while (done < content.size()) {
		ssize_t n = write(fd, content.data() + done, content.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = EIO;
			return false;
		}
		done += (size_t)n;
	}
	return true;
}

bool write_file_atomically(const std::string &path, const std::string &content,
			   std::string *error)
{
	std::string tmp = temporary_template(path);
	int fd = mkostemp(&tmp[0], O_CLOEXEC);
	if (fd < 0) {
		*error = "cannot write " + path + ": " + strerror(errno);
		return false;
	}
	bool ok = fchmod(fd, 0644) == 0 && write_all(fd, content) && fsync(fd) == 0;
	int saved = errno;
	if (close(fd) != 0 && ok) {
		ok = false;
		saved = errno;
	}
	if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
		ok = false;
		saved = errno;
	}
	if (!ok) {
		unlink(tmp.c_str());
		*error = "cannot write " + path + ": " + strerror(saved);
	}
	return ok;
}
