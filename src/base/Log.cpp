#include "base/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/Fd.h"
#include "base/Lasting.h"

namespace vantry {

const std::string& logPath() {
    static const Lasting<std::string> path(stateDir() + "/vantry.log");
    return *path;
}

namespace {

constexpr mode_t kPrivateFile = 0600;
std::atomic<std::uintmax_t> limit{kLogLimit};

// A file of ours that others may read is narrowed to 0600.
void narrow(int fd, const struct stat& st) {
    if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != kPrivateFile)
        ::fchmod(fd, kPrivateFile);
}

// The log opened for appending, never through a link; its folder is made when missing.
int openLog() {
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(logPath().c_str(), flags, kPrivateFile);
    if (fd < 0 && errno == ENOENT && makePrivateFolder(stateDir()))
        fd = ::open(logPath().c_str(), flags, kPrivateFile);
    return fd;
}

}  // namespace

void secureLog() {
    makePrivateFolder(stateDir());
    for (const std::string& path : {logPath(), logPath() + ".1"}) {
        const Fd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        struct stat st = {};
        if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) narrow(fd.get(), st);
    }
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
    const Fd fd{openLog()};
    if (!fd) return;
    struct stat written = {}, named = {};
    const bool statted = ::fstat(fd.get(), &written) == 0;
    if (statted) narrow(fd.get(), written);
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Rotate only the file this line went to: another process writing the same log may have
    // rotated it already, and renaming its fresh file over ".1" would lose the older lines.
    if (statted && ::fstat(fd.get(), &written) == 0 &&
        static_cast<std::uintmax_t>(written.st_size) > logLimit() &&
        ::lstat(logPath().c_str(), &named) == 0 && named.st_dev == written.st_dev &&
        named.st_ino == written.st_ino)
        ::rename(logPath().c_str(), (logPath() + ".1").c_str());
}

const std::string& switchPath(Switch which) {
    static const Lasting<std::array<std::string, 4>> paths(std::array<std::string, 4>{
        stateDir() + "/test-unplugged",
        stateDir() + "/test-nowifi",
        stateDir() + "/test-nopeer",
        stateDir() + "/test-usb2",
    });
    return (*paths)[static_cast<size_t>(which)];
}

bool switchOn(Switch which) {
    return ::access(switchPath(which).c_str(), F_OK) == 0;
}

}  // namespace vantry
