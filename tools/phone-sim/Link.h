#pragma once
// The network between the Mac and the phone's WebDAV server, with knobs that make it act like
// a busy phone, a transfer cut off midway or a slow link. Both WebDAV listeners (cable and
// Wi-Fi) hand their connections to one Link, so the knobs hold for either path.
//
// A carried connection: the link reads the request head itself (so "busy" can answer without
// the server), then runs the upstream server on one end of a socket pair and pumps bytes
// between the client and the other end, counting them for "cut" and pacing them for "rate".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Conn.h"

namespace vantry::sim {

class Link {
  public:
    // Serves one connection (ClosedDisk::serve, or a test's fake). Runs on a thread of its
    // own; the link cancels the connection when it returns.
    using Upstream = std::function<void(std::shared_ptr<Conn>)>;

    // busy: the next n requests get kUnavailable. cut: the next connection that carries n
    // bytes in one direction (request head included) is dropped right after them; 0 disarms.
    // rate: bytes per second in each direction of each connection; 0 is no limit, and a
    // change applies to connections already running.
    void setBusy(uint64_t n) { busy_ = n; }
    void setCut(uint64_t n) { cut_ = n; }
    void setRate(uint64_t bytesPerSecond) { rate_ = bytesPerSecond; }
    uint64_t busy() const { return busy_; }
    uint64_t cut() const { return cut_; }
    uint64_t rate() const { return rate_; }

    // Carries one open client connection: reads its request head, answers kUnavailable when
    // busy or when there is no upstream (the disk is off), else pumps both ways until the
    // upstream has answered or either side breaks. Blocks; never throws. The client is
    // cancelled on return.
    void carry(const std::shared_ptr<Conn>& client, Upstream upstream);

  private:
    bool takeBusy();
    struct Pump;

    std::atomic<uint64_t> busy_{0};
    std::atomic<uint64_t> cut_{0};
    std::atomic<uint64_t> rate_{0};
};

}  // namespace vantry::sim
