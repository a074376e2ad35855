#pragma once
// The closed disk: a small WebDAV server on the loopback interface that serves the companion
// app's Documents folder through AFC while the app itself is closed. One request per
// connection, each on a counted worker thread of a Service, answered with "Connection: close".
//
// Threads: create, listen and stop may be called from any thread; serve runs on the thread
// that calls it (the Service's workers, or the simulator's own servers). The server holds a
// pool of at most kIdleAFCs idle AFC connections; each request takes one and gives it back
// unless a handler found it broken. A folder listing asks its entries' file info over up to
// kListingAFCs connections at once: its own, and helpers' from the pool (opened when none is
// idle) on threads of its own that it joins before it answers; at most kListingHelpers such
// threads run across the server. listen() also warms the pool in the background: up to
// kIdleAFCs - 1 connections opened at once on threads of the disk's own (warming() counts the
// opens in flight; stop() and destruction wait for them), and a take() that finds the pool
// empty waits for one of those rather than opening its own. When the device has no connection
// to spare (AFCOpening::busy: a phone's sessions are all taken, by us or other programs), a
// take() waits for one of the disk's own to come back to the pool and asks the device again
// after pauses that grow to a second; it gives up after kBusyWait only while none of its own
// is out (lent and not yet given back or dropped). Workers hold a std::shared_ptr to the
// server while they serve, so it outlives every request in flight. Nothing here throws to its
// callers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "afc/AFC.h"
#include "afc/DeviceAFC.h"
#include "platform/Conn.h"

namespace vantry {

class Reader;
class Service;

struct ClosedDiskOptions {
    AFCFactory afc;                // nullptr result = unavailable
    std::string base;              // URL path prefix every request carries
    std::vector<std::string> top;  // components below Documents shown as the disk's top
    bool writes = true;            // false: read-only disk
    // When set, asked at each request instead of `writes` (the simulated app, whose switch
    // applies to connections already open as to new ones).
    std::function<bool()> writesNow = nullptr;
    // Connections served at once by listen()'s server; past it they are answered 503.
    size_t maxConnections = 64;
    // Hidden upload files (".quillbox-part-", ".quillbox-up-") nobody has written to for this
    // long are abandoned: they are removed when their folder is listed or a part upload starts
    // there. The clock tells what "now" is.
    AFC::Time::duration staleAfter = std::chrono::hours(24);
    std::function<AFC::Time()> now = [] { return std::chrono::system_clock::now(); };
};

// A handler's answer. status 0: nothing more is sent (already answered, or close silently).
// keep false: the request's AFC connection is broken and does not go back to the pool.
struct Reply {
    Reply(int status = 0, std::vector<std::string> headers = {}, std::string body = {})
        : status(status), headers(std::move(headers)), body(std::move(body)) {}
    static Reply broken(int status = 0) {
        Reply r(status);
        r.keep = false;
        return r;
    }
    int status = 0;
    std::vector<std::string> headers;
    std::string body;
    bool keep = true;
};

class ClosedDisk : public std::enable_shared_from_this<ClosedDisk> {
  public:
    // One file info is one round trip to the phone (about 1 ms on a USB 2 cable). The device
    // AFC keeps 32 in flight on a connection, and a listing spreads its entries over several
    // connections, so that the phone serves them side by side: as many as the process may
    // hold on a phone (the phone starts 5 house_arrest sessions at most, and one is left for
    // other programs). Each connection takes kInfoBatch entries at a time.
    static constexpr size_t kListingAFCs = kSessionsPerPhone;
    static constexpr size_t kListingHelpers = kListingAFCs - 1;
    static constexpr size_t kInfoBatch = 64;
    // An extra connection only pays when it has this many entries to ask (opening one costs
    // over 100 ms; a connection asks 32 entries per round trip).
    static constexpr size_t kEntriesPerHelper = 64;
    // Enough for a large listing's connections to serve the next one without opening any.
    static constexpr size_t kIdleAFCs = kListingAFCs;
    // How long create() and take() ask again a device that has no connection to spare.
    static constexpr Seconds kBusyWait{30};

    // Opens a first AFC (waiting up to kBusyWait while the device has none to spare) and
    // checks that `top` is a folder; nullptr on failure (the AFC side has logged why). Does
    // not listen.
    static std::shared_ptr<ClosedDisk> create(ClosedDiskOptions options);
    ~ClosedDisk();
    ClosedDisk(const ClosedDisk&) = delete;
    ClosedDisk& operator=(const ClosedDisk&) = delete;

    // Starts the loopback server (127.0.0.1, system-chosen port); admits only connections
    // from the current user's processes (4-tuple check), serves at most maxConnections at
    // once and answers 503 past that or when no thread can be made (logged). Logs
    // "closed disk: serving ...". Returns the port, or nullopt.
    std::optional<uint16_t> listen();
    // Opens and serves one connection on the calling thread, then cancels it. Usable by any
    // listener (the simulator's cable and TLS servers).
    void serve(std::shared_ptr<Conn> c);
    // Logs "closed disk: off", closes the listening socket, waits for the warm-up's opens in
    // flight and empties the pool. Requests being served run to their end.
    void stop();
    // Connections listen()'s server is serving now (0 once stopped); waitIdle waits until
    // none or the timeout passes, true when none.
    size_t active() const;
    bool waitIdle(Seconds timeout) const;

    // The warm-up's opens still in flight (0 once all have ended, however); waitWarm waits
    // until none or the timeout passes, true when none.
    size_t warming() const;
    bool waitWarm(Seconds timeout) const;

    // The pool: take() pops an idle AFC, waits for a warm-up open in flight that nobody else
    // waits for, or opens a new one; while the device has none to spare it waits as the
    // header says. nullptr when none opens, or once `stop` is requested while it waits.
    // give() keeps it when fewer than kIdleAFCs are idle, else drops it.
    std::shared_ptr<AFC> take(std::stop_token stop = {});
    void give(std::shared_ptr<AFC> afc);
    size_t idleCount() const;
    // Listing helper threads running now (at most kListingHelpers).
    size_t helpers() const;

    // AFC path components for a request target: `top` + the decoded pieces below `base`;
    // nullopt outside `base`, for "." or ".." pieces, or for an encoded "/".
    std::optional<std::vector<std::string>> local(std::string_view target) const;

    const ClosedDiskOptions& options() const { return options_; }

    struct Key {
        explicit Key() = default;
    };
    ClosedDisk(Key, ClosedDiskOptions options);  // create() makes them

  private:
    // serve() for a connection that is already open.
    void respond(const std::shared_ptr<Conn>& c);
    // Empties the pool; the connections close as their last users let go (outside the lock).
    void dropIdle();
    std::shared_ptr<Service> service() const;
    // Starts the warm-up's openers (under serviceLock_); endWarm() stops and joins them.
    void startWarm();
    void endWarm();

    // The dispatch, and the method handlers (ClosedDiskMethods.cpp).
    Reply handle(const std::string& method, const std::string& target, const std::string& head,
                 Reader& reader, Conn& c, AFC& afc);
    Reply lock(const std::vector<std::string>& path, const std::string& head, AFC& afc);
    Reply propfind(const std::vector<std::string>& path, const std::string& href,
                   const std::string& depth, AFC& afc);
    // A Range is served only while If-Range, when given, names the file's date (it has no
    // ETag); else the whole file, so that no client joins two versions of a file.
    Reply get(const std::vector<std::string>& path, const std::string& method,
              const std::optional<std::string>& range, const std::optional<std::string>& ifRange,
              Conn& c, AFC& afc);
    Reply put(const std::vector<std::string>& path, const std::string& head, Reader& reader,
              AFC& afc);
    Reply part(const std::vector<std::string>& path, const std::string& partField,
               const std::string& head, Reader& reader, AFC& afc);
    Reply mkcol(const std::vector<std::string>& path, AFC& afc);
    Reply del(const std::vector<std::string>& path, AFC& afc);
    Reply move(const std::vector<std::string>& path, const std::string& head, AFC& afc);
    bool below(const std::vector<std::string>& path) const;
    // The file info of folder's entries `names`, in their order (nullopt for one that could
    // not be examined: gone since the listing). nullopt when afc, the request's own
    // connection, broke: the answer would be incomplete.
    std::optional<std::vector<std::optional<AFC::Info>>> infos(
        const std::string& folder, const std::vector<std::string>& names, AFC& afc);
    // Whether a connection the pool lent is still out (under poolLock_).
    bool lentOut();
    // Reserves up to `want` helper places; returns how many it got.
    size_t reserveHelpers(size_t want);
    void releaseHelper();
    // Removes the abandoned hidden upload files among names, the entries of folder.
    void sweep(AFC& afc, const std::string& folder, const std::vector<std::string>& names) const;

    // One request at a time per part: a request the client gave up on may still be arriving
    // (its bytes were on the way) when the retry comes, and two requests on one part would
    // otherwise remove and recreate it under each other, so that a completion could move a
    // part another request had just begun. Waits up to kPartWait for the part's turn; false
    // when it did not come. The turn is given back by the returned holder.
    static constexpr Seconds kPartWait{60};
    class PartTurn;
    std::optional<PartTurn> partTurn(const std::string& part);
    std::mutex partsLock_;
    std::condition_variable partsChanged_;
    std::set<std::string> busyParts_;  // under partsLock_

    const ClosedDiskOptions options_;
    mutable std::mutex poolLock_;
    std::vector<std::shared_ptr<AFC>> idle_;
    std::vector<std::weak_ptr<AFC>> lent_;  // under poolLock_: taken, not yet given back
    size_t helpers_ = 0;  // under poolLock_
    size_t warming_ = 0;  // under poolLock_: warm-up opens in flight
    size_t waiting_ = 0;  // under poolLock_: take()s waiting for one of them
    bool warmOff_ = false;  // under poolLock_: stopping; openers not yet started skip
    mutable std::condition_variable_any poolChanged_;
    std::mutex warmLock_;  // the openers' handles; never held while joining
    std::vector<std::jthread> warmers_;
    mutable std::mutex serviceLock_;
    std::shared_ptr<Service> service_;
};

// A part's turn, held for one request; given back when it goes.
class ClosedDisk::PartTurn {
  public:
    PartTurn(ClosedDisk& disk, std::string part) : disk_(&disk), part_(std::move(part)) {}
    PartTurn(PartTurn&& o) noexcept : disk_(std::exchange(o.disk_, nullptr)), part_(o.part_) {}
    PartTurn& operator=(PartTurn&&) = delete;
    ~PartTurn() {
        if (!disk_) return;
        {
            std::lock_guard hold(disk_->partsLock_);
            disk_->busyParts_.erase(part_);
        }
        disk_->partsChanged_.notify_all();
    }

  private:
    ClosedDisk* disk_;
    std::string part_;
};

// Removes path and everything under it; false at the first failure.
bool removeAll(AFC& afc, const std::string& path);

}  // namespace vantry
