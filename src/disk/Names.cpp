#include "disk/Names.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <string>

#include "base/Log.h"

namespace vantry::disk {

namespace {

bool randomTail(std::string_view name) {
    auto tail = name.substr(name.size() - 6);
    return std::all_of(tail.begin(), tail.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

std::string commandOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
}

}  // namespace

bool temporaryName(std::string_view name, pid_t maker) {
    if (name.size() < 8 || name[0] != '.' || !randomTail(name)) return false;
    constexpr std::string_view gio = ".goutputstream-";
    if (name.size() == gio.size() + 6 && name.starts_with(gio)) return true;
    if (name.size() < 9 || name[name.size() - 7] != '.') return false;
    return maker > 0 && commandOf(maker) == "rsync";
}

int nameRefusal(std::string_view name, bool made, bool temporaryOk, pid_t maker) {
    if (name.size() > kNameMax) return ENAMETOOLONG;
    if (made && !name.empty() && name[0] == '.' && !(temporaryOk && temporaryName(name, maker))) {
        log("disk: refused the name “" + std::string(name) +
            "”: the iPhone does not take names beginning with a dot");
        return EACCES;
    }
    return 0;
}

}  // namespace vantry::disk
