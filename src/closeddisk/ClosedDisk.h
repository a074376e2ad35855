#pragma once
// The closed disk: a small WebDAV server on the loopback interface that serves the companion
// app's Documents folder through AFC while the app itself is closed. One request per
// connection, each on its own thread, answered with "Connection: close".
//
// The server holds a pool of at most kIdleAFCs idle AFC connections; each request takes one
// and gives it back unless a handler found it broken. Threads serving connections hold a
// std::shared_ptr to the server, so it outlives every request in flight.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "afc/AFC.h"
#include "platform/Conn.h"

namespace vantry {

class Reader;
class Listener;

// The companion app's bundle identifier, passed to the device AFC factory.
inline constexpr const char* kQuillboxBundle = "com.holmvik.quillbox";

struct ClosedDiskOptions {
    AFCFactory afc;                // nullptr result = unavailable
    std::string base;              // URL path prefix every request carries
    std::vector<std::string> top;  // components below Documents shown as the disk's top
    bool writes = true;            // false: read-only disk
};

// A handler's answer. status 0: nothing more is sent (already answered, or close silently).
struct Reply {
    Reply(int status = 0, std::vector<std::string> headers = {}, std::string body = {})
        : status(status), headers(std::move(headers)), body(std::move(body)) {}
    int status = 0;
    std::vector<std::string> headers;
    std::string body;
};

// Receives one run of body bytes; false stops the body.
using BodySink = std::function<bool(std::string_view)>;

// Reads the request body framed by head from reader (its buffered bytes first, then its
// connection), handing it to sink in runs of at most 4 MiB. True when the whole body arrived
// and every sink call succeeded. Bytes received before a broken connection still reach the
// sink. A body delimited by connection close is refused (false) without reading.
bool body(std::string_view head, Reader& reader, const BodySink& sink);
// body() with a sink that discards everything.
bool drain(std::string_view head, Reader& reader);

// Writes a whole answer in one send (30 s): status line, headers, Content-Length unless one
// is among the headers, "Connection: close", then the body unless method is HEAD. Send errors
// are ignored.
void answer(Conn& c, int status, const std::vector<std::string>& headers, std::string_view body,
            std::string_view method);

class ClosedDisk : public std::enable_shared_from_this<ClosedDisk> {
  public:
    static constexpr size_t kIdleAFCs = 4;

    // Opens a first AFC and checks that `top` is a folder; nullptr on failure (the AFC side
    // has logged why). Does not listen.
    static std::shared_ptr<ClosedDisk> create(ClosedDiskOptions options);
    ~ClosedDisk();
    ClosedDisk(const ClosedDisk&) = delete;
    ClosedDisk& operator=(const ClosedDisk&) = delete;

    // Starts the loopback listener (127.0.0.1, system-chosen port); accepts only connections
    // from the current user's processes (4-tuple check). Logs "closed disk: serving ...".
    // Returns the port, or nullopt.
    std::optional<uint16_t> listen();
    // Serves one accepted connection on the calling thread, then cancels it. Usable by any
    // listener (the simulator's cable and TLS servers).
    void serve(std::shared_ptr<Conn> c);
    // Logs "closed disk: off", cancels the listener and empties the pool. Requests being
    // served run to their end.
    void stop();

    // The pool: take() pops an idle AFC or opens a new one (nullptr when none opens);
    // give() keeps it when fewer than kIdleAFCs are idle, else drops it.
    std::shared_ptr<AFC> take();
    void give(std::shared_ptr<AFC> afc);
    size_t idleCount() const;

    // AFC path components for a request target: `top` + the decoded pieces below `base`;
    // nullopt outside `base`, for "." or ".." pieces, or for an encoded "/".
    std::optional<std::vector<std::string>> local(std::string_view target) const;

    const ClosedDiskOptions& options() const { return options_; }

    struct Key {
        explicit Key() = default;
    };
    ClosedDisk(Key, ClosedDiskOptions options);  // create() makes them

  private:
    Reply handle(const std::string& method, const std::string& target, const std::string& head,
                 Reader& reader, Conn& c, AFC& afc, bool& keep);
    Reply propfind(const std::vector<std::string>& path, const std::string& href,
                   const std::string& depth, AFC& afc, bool& keep);
    Reply get(const std::vector<std::string>& path, const std::string& method,
              const std::optional<std::string>& range, Conn& c, AFC& afc, bool& keep);
    Reply put(const std::vector<std::string>& path, const std::string& head, Reader& reader,
              AFC& afc, bool& keep);
    Reply part(const std::vector<std::string>& path, const std::string& partField,
               const std::string& head, Reader& reader, AFC& afc, bool& keep);
    Reply mkcol(const std::vector<std::string>& path, AFC& afc);
    Reply del(const std::vector<std::string>& path, AFC& afc);
    Reply move(const std::vector<std::string>& path, const std::string& head, AFC& afc);
    bool below(const std::vector<std::string>& path) const;

    const ClosedDiskOptions options_;
    mutable std::mutex poolLock_;
    std::vector<std::shared_ptr<AFC>> idle_;
    std::mutex listenerLock_;
    std::shared_ptr<Listener> listener_;
};

// Removes path and everything under it; false at the first failure.
bool removeAll(AFC& afc, const std::string& path);

}  // namespace vantry
