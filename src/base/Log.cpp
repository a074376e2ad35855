#include "base/Log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace vantry {

std::string homeDir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

const std::string& logPath() {
    static const std::string path = homeDir() + "/Library/Logs/Vantry for Mac.log";
    return path;
}

namespace {
std::atomic<std::uintmax_t> limit{kLogLimit};
}

std::uintmax_t logLimit() {
    return limit.load();
}
void setLogLimit(std::uintmax_t bytes) {
    limit.store(bytes);
}

void log(std::string_view message) {
    // The time is taken before the lock, so lines may be a second out of order.
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line;
    line.reserve(message.size() + 24);
    line.append(stamp).append(" ").append(message).append("\n");

    static std::mutex logLock;
    std::lock_guard lock(logLock);
    int fd = ::open(logPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Rotate only the file this line went to: another process writing the same log may have
    // rotated it already, and renaming its fresh file over ".1" would lose the older lines.
    struct stat written = {}, named = {};
    if (::fstat(fd, &written) == 0 && static_cast<std::uintmax_t>(written.st_size) > logLimit() &&
        ::stat(logPath().c_str(), &named) == 0 && named.st_dev == written.st_dev &&
        named.st_ino == written.st_ino)
        ::rename(logPath().c_str(), (logPath() + ".1").c_str());
    ::close(fd);
}

const std::string& supportDir() {
    static const std::string dir = homeDir() + "/Library/Application Support/Vantry for Mac";
    return dir;
}

const std::string& switchPath(Switch which) {
    static const std::array<std::string, 4> paths = {
        supportDir() + "/test-unplugged",
        supportDir() + "/test-nowifi",
        supportDir() + "/test-nopeer",
        supportDir() + "/test-usb2",
    };
    return paths[static_cast<size_t>(which)];
}

bool switchOn(Switch which) {
    return ::access(switchPath(which).c_str(), F_OK) == 0;
}

}  // namespace vantry
