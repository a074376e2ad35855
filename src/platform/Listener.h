#pragma once
// Listening sockets with a blocking accept that cancel() wakes: loopback TCP for the relay, the
// closed disk and the simulated phone's services, Unix sockets for the simulated usbmuxd and
// admin socket.
//
// accept() may be called by one thread while any thread calls cancel().

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Fail.h"
#include "base/Fd.h"

namespace vantry {

inline constexpr int kListenBacklog = 64;
// How long accept waits before trying again when the process or system is out of
// descriptors: the ready socket would otherwise be polled at full speed.
inline constexpr Seconds kAcceptRetry{0.05};

class Listener {
  public:
    // Binds host:port (port 0: the system picks). Throws Fail.
    explicit Listener(const std::string& host = "127.0.0.1", uint16_t port = 0,
                      int backlog = kListenBacklog);
    static std::unique_ptr<Listener> tcp(const std::string& host = "127.0.0.1",
                                         uint16_t port = 0, int backlog = kListenBacklog) {
        return std::make_unique<Listener>(host, port, backlog);
    }
    // Binds a Unix socket at path with mode 0600; a stale socket file there is replaced, any
    // other file is refused. The file is removed when the Listener goes. Throws Fail.
    static std::unique_ptr<Listener> unixSocket(const std::string& path,
                                                int backlog = kListenBacklog);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t port() const { return port_; }  // 0 for a Unix socket
    const std::string& path() const { return path_; }

    // The next connection's socket (non-blocking, close-on-exec), or an empty Fd once
    // cancelled. Blocks without a time limit until a connection arrives or cancel() is called;
    // backs off by kAcceptRetry while descriptors run out.
    Fd accept();
    // Idempotent; wakes a thread blocked in accept.
    void cancel();

  private:
    Listener(Fd sock, Fd wake, std::string path);

    Fd sock_;
    Fd wake_;  // eventfd written by cancel()
    uint16_t port_ = 0;
    std::string path_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace vantry
