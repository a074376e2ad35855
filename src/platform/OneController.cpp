/*
 * Lets one controller run per runtime folder and gathers its stop signals on one thread. take()
 * makes the folder, then locks a file inside it without waiting, and the returned object carries
 * the open descriptor that holds the lock. StopSignals blocks the signals when built, so that they
 * stay pending until wait() collects one.
 */
#include "platform/OneController.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/Fail.h"
#include "base/Places.h"

namespace vantry {

std::string OneController::lockPath() {
    return runtimeDir() + "/controller.lock";
}

std::string OneController::socketPath() {
    return runtimeDir() + "/app.socket";
}

std::optional<std::string> OneController::socketProblem(const std::string& path) {
    if (path.size() <= kSocketPathMax) return std::nullopt;
    return "the socket path " + path + " is " + std::to_string(path.size()) +
           " bytes long, and a Unix socket's may be at most " + std::to_string(kSocketPathMax) +
           " (set XDG_RUNTIME_DIR or XDG_STATE_HOME to a shorter folder)";
}

std::optional<OneController> OneController::take() {
    if (!makePrivateFolder(runtimeDir()))
        throw Fail("cannot make the folder " + runtimeDir() + " (" + std::strerror(errno) + ")");
    const std::string path = lockPath();
    // Close-on-exec matters because flock belongs to the open file, so a program started from here
    // would otherwise inherit the lock and could keep it after this process ends.
    Fd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) throw Fail("cannot open " + path + " (" + std::strerror(errno) + ")");
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::nullopt;
        throw Fail("cannot lock " + path + " (" + std::strerror(errno) + ")");
    }
    return OneController(std::move(lock));
}

StopSignals::StopSignals() {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, sig);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int StopSignals::wait() const {
    int sig = 0;
    while (sigwait(&set_, &sig) != 0) {
    }
    return sig;
}

}  // namespace vantry
