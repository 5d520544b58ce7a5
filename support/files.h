// Reading files, splitting text into lines, finding programs on PATH and
// naming temporary files.
#ifndef SUPPORT_FILES_H
#define SUPPORT_FILES_H

#include <string>
#include <vector>

namespace support {

// The whole file; "" when it cannot be read.
std::string read_file(const std::string &path);
std::vector<std::string> split_lines(const std::string &text);
// The program's path on PATH; "" when it is not there.
std::string which(const std::string &prog);
// A path no other call of this process returns, in $TMPDIR or /tmp; the
// file is not created.
std::string temp_path(const std::string &stem);

} // namespace support

#endif
