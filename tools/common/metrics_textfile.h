// The exposition written for node_exporter's text-file collector, which may
// read the file at any moment: it must see the old or the new text whole.
#ifndef METRICS_TEXTFILE_H
#define METRICS_TEXTFILE_H

#include <string>

// Writes content into a new file beside path (same directory, so the rename
// cannot cross file systems), flushes it to disk and renames it over path,
// mode 0644. On any failure nothing new is left in the directory, path keeps
// its old content, and error is "cannot write PATH: REASON". true on success.
bool write_file_atomically(const std::string &path, const std::string &content,
			   std::string *error);

#endif
