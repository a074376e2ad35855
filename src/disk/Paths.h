#pragma once
// Paths in a phone's folder: "/" its top, "/a/b" below it.

#include <string>
#include <string_view>

namespace vantry::disk {

inline std::string childPath(const std::string& folder, std::string_view name) {
    return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

inline std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

inline std::string nameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// Whether path lies strictly below folder.
inline bool below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.starts_with(folder) &&
           (folder == "/" || path[folder.size()] == '/');
}

}  // namespace vantry::disk
