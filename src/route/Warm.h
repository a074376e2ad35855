#pragma once
// Connections to the phone opened ahead of need. The app's server answers one request per
// connection, so every request pays for a new one first (a usbmuxd Connect on the cable,
// TCP and TLS on Wi-Fi). While requests keep coming on a path, a few connections of that
// path wait ready, each for exactly one request and each for at most a short life.
//
// A path is exact: the cable at one attachment (device id, port, attachment count), or one
// Wi-Fi host under one pin. A connection is handed out only for the path it was opened for,
// and only after a look that the phone has not closed it meanwhile; one that it closed is
// let go quietly (no failure of the path).
//
// Demand: a second request on a path within kWarmDemand of the one before starts warming;
// warming lasts while requests keep coming that often. Each path has up to kWarmPerPath
// warmer threads, one per connection: it opens one, waits until it is taken or its life is
// over, and opens the next while the demand lasts, else ends. So opens in flight are bounded,
// an idle process keeps neither a thread nor a connection nor a timer, and nothing waits on
// the request's thread. A warm open that fails stops the path's warming for kWarmDemand;
// a request after that starts it again, so a failing path costs a few opens a second at most.
//
// Any thread may call any operation. The lock is never held across an open or a wait for
// the phone; destruction cancels what is open or opening and joins the threads.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "platform/Conn.h"
#include "platform/Workers.h"

namespace vantry {

inline constexpr Seconds kWarmLife{2};    // a warm connection not taken by then is closed
inline constexpr Seconds kWarmDemand{1};  // requests this close together keep a path warm
inline constexpr size_t kWarmPerPath = 4;
inline constexpr size_t kWarmThreads = 12;  // over all paths

struct WarmPath {
    bool wifi = false;
    int64_t device = 0;       // cable: usbmuxd's DeviceID
    uint16_t port = 0;        // cable: the phone's port
    uint64_t attachment = 0;  // cable: the route's attachments() it belongs to
    std::string host;         // Wi-Fi: the host entry
    std::string fp;           // Wi-Fi: the pin
    auto operator<=>(const WarmPath&) const = default;
};

struct WarmSettings {
    Seconds life = kWarmLife;
    Seconds demand = kWarmDemand;
    size_t perPath = kWarmPerPath;
    size_t threads = kWarmThreads;
};

class WarmConns {
  public:
    using Settings = WarmSettings;
    // Opens a connection of path, blocking; hands the connection to made before anything
    // that waits, so that a drop or the destructor can cancel it. Throws Fail.
    using Open = std::function<std::shared_ptr<Conn>(
        const WarmPath& path, const std::function<void(const std::shared_ptr<Conn>&)>& made)>;

    explicit WarmConns(Open open, Settings settings = {});
    ~WarmConns();
    WarmConns(const WarmConns&) = delete;
    WarmConns& operator=(const WarmConns&) = delete;

    // A ready connection of exactly path that the phone still holds open, or nullptr.
    std::shared_ptr<Conn> take(const WarmPath& path);
    // A request went over path now (warm or fresh): the demand that keeps it warm.
    void used(const WarmPath& path);
    // Cancels the ready and opening connections of the paths which selects, and ends their
    // warming until the next demand.
    void drop(const std::function<bool(const WarmPath&)>& which);

    // Ready connections now, over all paths, and the warmer threads running.
    size_t ready() const;
    size_t readyOpen() const;
    // Whether conn is one of the ready or opening connections, no request's yet.
    bool holds(const Conn* conn) const;
    size_t threads() const { return workers_.count(); }
    // Warm connections the phone had closed, let go at a take.
    size_t staleSeen() const;

  private:
    struct Slot {
        std::shared_ptr<Conn> conn;
        Clock::time_point until;
    };
    struct PathState {
        std::vector<Slot> ready;
        size_t warmers = 0;
        Clock::time_point lastUse{};
        std::optional<Clock::time_point> failedAt;  // of the last warm open that failed
        uint64_t epoch = 0;   // a drop ends the warmers of the epoch before
    };
    void warm(const WarmPath& path, uint64_t epoch);
    bool demanded(const PathState& state, Clock::time_point now) const;

    const Open open_;
    const Settings settings_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::map<WarmPath, PathState> paths_;
    std::map<const Conn*, std::pair<WarmPath, std::shared_ptr<Conn>>> opening_;
    uint64_t epochs_ = 0;
    size_t stale_ = 0;
    bool stopping_ = false;
    Workers workers_;
};

}  // namespace vantry
