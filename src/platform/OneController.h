#pragma once
// One controller per user, and the signals that stop it.
//
// OneController owns the lock file <runtime>/controller.lock (base/Places.h), held with flock
// for as long as the object lives: the application and `vantry-cli run` take the same one,
// since two controllers would fight over the one mount folder. The kernel drops the lock when
// the process ends, however it ends, so a stale file never blocks. The second-start socket
// lives beside it. Call from the main thread at start; the object is then only kept.
//
// StopSignals blocks SIGINT, SIGTERM and SIGHUP in the calling thread and ignores SIGPIPE
// process-wide (OpenSSL writes with write(), where MSG_NOSIGNAL cannot be passed, and a closed
// terminal must not end us halfway through closing the disk). Make it on the main thread
// before any other thread starts, so every thread inherits the blocked set; then one thread
// takes a stop signal with wait().

#include <signal.h>

#include <optional>
#include <string>

#include "base/Fd.h"

namespace vantry {

class OneController {
  public:
    // The lock taken; nullopt when another process holds it. Throws Fail when the runtime
    // folder or the lock file cannot be made, saying which and why.
    static std::optional<OneController> take();

    // <runtime>/controller.lock and <runtime>/app.socket.
    static std::string lockPath();
    static std::string socketPath();
    // Why the socket path cannot be used (longer than a Unix socket path may be); nullopt
    // when it fits.
    static std::optional<std::string> socketProblem(const std::string& path);

  private:
    explicit OneController(Fd lock) : lock_(std::move(lock)) {}
    Fd lock_;
};

class StopSignals {
  public:
    StopSignals();
    // Waits for one of the stop signals; returns its number.
    int wait() const;
    const sigset_t& set() const { return set_; }

  private:
    sigset_t set_;
};

}  // namespace vantry
