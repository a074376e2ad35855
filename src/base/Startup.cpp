/*
 * Finds the names to show for this computer and its system, each from a KEY=value file with a
 * fallback, and tightens the log files at launch. startUp() calls macName() so that the name is
 * settled then; a later change of host name shows at the next start.
 */
#include "base/Startup.h"

#include <unistd.h>

#include <fstream>

#include "base/Log.h"

namespace vantry {
namespace {

// Reads KEY=value from an os-release style file; quotes and backslash escapes are removed.
std::string shellValue(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // The "=" keeps a longer key with the same beginning from matching; the first match wins.
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        std::string out;
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            out.push_back(v[i]);
        }
        return out;
    }
    return {};
}

}  // namespace

std::string macNameFrom(const std::string& machineInfo) {
    if (std::string pretty = shellValue(machineInfo, "PRETTY_HOSTNAME"); !pretty.empty())
        return pretty;
    // The last byte is kept out of the call, so the name ends in a zero even when it is cut short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
    return "Mac";
}

std::string osName(const std::string& osRelease) {
    if (std::string pretty = shellValue(osRelease, "PRETTY_NAME"); !pretty.empty()) return pretty;
    return "Linux";
}

const std::string& macName() {
    static const std::string name = macNameFrom();
    return name;
}

void startUp() {
    macName();
    secureLog();
}

}  // namespace vantry
