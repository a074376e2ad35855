#pragma once
// Whole-file reads and writes on descriptors, and replacing a small file so that a crash
// leaves either the old or the new contents, never half of them.

#include <optional>
#include <string>
#include <string_view>

namespace vantry {

// Writes all of bytes, across short writes and interruptions; false on an error.
bool writeAll(int fd, std::string_view bytes);

// Reads fd to its end; nullopt on an error.
std::optional<std::string> readAll(int fd);

// Writes bytes to a new 0600 file beside path, syncs it, renames it over path and syncs the
// folder. On failure the temporary file is removed, path is as it was, and errno tells why.
bool replaceFile(const std::string& path, std::string_view bytes);

}  // namespace vantry
