#pragma once
// File access inside the companion app's container, the way Apple's file-sharing service
// (house_arrest + AFC) offers it: every path a caller gives is relative to the app's
// "Documents" folder. AFC is an interface so that the closed disk can run over the phone
// (libimobiledevice) or over a folder of this computer (FolderAFC, tests and the simulator).
//
// Nothing here throws: failures are absent results or false. One AFC object and its files are
// used by one thread at a time; different AFC objects may be used on different threads.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/Fail.h"
#include <vector>

namespace vantry {

class AFC : public std::enable_shared_from_this<AFC> {
  public:
    using Time = std::chrono::system_clock::time_point;

    // What the device tells about one path.
    struct Info {
        bool isDir = false;
        int64_t size = 0;
        Time modified{};  // epoch when unknown
        Time created{};
        bool operator==(const Info&) const = default;
    };

    // Open modes, as the device numbers them.
    enum Mode : uint64_t {
        readOnly = 1,   // streaming a download
        readWrite = 2,  // continuing a partial upload: existing file, no truncation
        writeNew = 3,   // write only; creates, or truncates an existing file
    };

    // One open file. It keeps its AFC alive; destruction closes it if still open.
    class File {
      public:
        virtual ~File() = default;
        // Up to n bytes from the current position; empty at the end; nullopt on error.
        [[nodiscard]] virtual std::optional<std::string> read(size_t n) = 0;
        // All of bytes (empty: true without touching the device).
        [[nodiscard]] virtual bool write(std::string_view bytes) = 0;
        // Offset from the start of the file.
        [[nodiscard]] virtual bool seekTo(uint64_t offset) = 0;
        // Idempotent. Callers close explicitly when the next step needs the file closed.
        virtual void close() = 0;
    };

    virtual ~AFC() = default;

    // nullopt when the path does not exist or cannot be examined. "" is Documents itself.
    [[nodiscard]] virtual std::optional<Info> info(const std::string& path) = 0;
    // info() of each path, in order. The device-backed AFC keeps several requests in flight
    // on its connection at once; this one asks them one after another.
    [[nodiscard]] virtual std::vector<std::optional<Info>> infos(
        const std::vector<std::string>& paths);
    // (free, total) bytes of the data volume, or nullopt.
    [[nodiscard]] virtual std::optional<std::pair<uint64_t, uint64_t>> space() = 0;
    // Entry names without "." and "..", in the device's order; nullopt when not listable.
    [[nodiscard]] virtual std::optional<std::vector<std::string>> list(const std::string& path) = 0;
    [[nodiscard]] virtual bool makeFolder(const std::string& path) = 0;
    // A file or an empty folder.
    [[nodiscard]] virtual bool remove(const std::string& path) = 0;
    [[nodiscard]] virtual bool rename(const std::string& from, const std::string& to) = 0;
    // nullptr when the device refuses.
    [[nodiscard]] virtual std::shared_ptr<File> open(const std::string& path, uint64_t mode) = 0;

    // True once the link to the device is lost (a pulled cable, a dead service): every later
    // call fails, and its failures say nothing about the files. Such a connection is dropped.
    [[nodiscard]] virtual bool broken() const { return false; }
};

// What an attempt to open a connection gave: the connection, or none. busy: the device has no
// connection to spare just now (ours or another program's are open) and one may free up, so
// asking again later can work; any other failure is not worth asking again soon.
struct AFCOpening {
    std::shared_ptr<AFC> afc;
    bool busy = false;

    AFCOpening() = default;
    AFCOpening(std::nullptr_t) {}
    template <typename T>
        requires std::convertible_to<T*, AFC*>
    AFCOpening(std::shared_ptr<T> opened) : afc(std::move(opened)) {}
    static AFCOpening noneFree() {
        AFCOpening o;
        o.busy = true;
        return o;
    }
};

// A way to open a new AFC connection: one attempt, never waiting for the device to free one.
using AFCFactory = std::function<AFCOpening()>;

// Between asks of a phone with no session free: 50 ms, doubling up to 1 s.
inline constexpr std::chrono::milliseconds kBusyFirstPause{50};
inline constexpr std::chrono::milliseconds kBusyLongestPause{1000};

// Calls attempt (given the deadline) until an answer is not busy, pausing between busy ones
// as above, until `wait` has passed; then logs busyText. nullptr when no connection opened.
std::shared_ptr<AFC> openWaiting(const std::function<AFCOpening(Clock::time_point)>& attempt,
                                 Seconds wait, std::string_view busyText);

// The device path for a caller's path: pieces between "/" without the empty ones, joined
// with "/", behind "/Documents/". "" and "/" give "/Documents/"; "a//b/" gives
// "/Documents/a/b". No other checking: callers have refused "." and ".." already.
std::string afcPath(std::string_view path);

// An Info from the device's key/value strings: st_ifmt "S_IFDIR" is a folder; st_size a
// decimal integer (0 otherwise); st_mtime and st_birthtime nanoseconds since 1970 as a decimal
// number (the epoch otherwise).
AFC::Info afcInfo(const std::map<std::string, std::string>& keys);

}  // namespace vantry
