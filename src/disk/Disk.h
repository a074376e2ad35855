#pragma once
// The disk in the file manager: our FUSE file system (libfuse3's low-level API, several
// threads), a WebDAV client of the loopback server under it. Writes go to private local
// copies (Copies.h) that are sent to the phone whole on close and fsync; a send the phone
// refuses is the close's error, and the copy stays queued until the phone takes it.
//
// Threads: mount() starts the session's loop on threads of its own; every public call is
// safe from any thread. The Disk ends its session when it goes (the mount is then stale
// unless it was unmounted); callbacks run on the file system's threads, never under its
// locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Fail.h"

namespace vantry::disk {

class Fs;

// The name of the file system's threads, and how many of them stay once a load made them (the
// session's own thread and its idle workers).
inline constexpr const char* kThreadName = "vantry-disk";
inline constexpr unsigned kIdleThreads = 8;
inline constexpr unsigned kPoolThreads = kIdleThreads + 1;

// Files on their way to the phone: being sent or waiting for the disk's return.
struct Outgoing {
    int files = 0;
    int64_t bytes = 0;
    bool operator==(const Outgoing&) const = default;
};

struct DiskOptions {
    uint16_t port = 0;      // the loopback WebDAV server
    std::string base;       // its path for the disk ("/<proof>")
    std::string copies;     // the private folder of local copies (per phone)
    std::string name = "Vantry";  // the file system's name in the mount table
    // A copy the phone did not take: its phone path and where it is kept. It may be called
    // after the Disk went (a send cut off by the disk's closing), so it must not hold on to
    // anything shorter-lived than the process.
    std::function<void(const std::string& path, const std::string& local)> onUnsent;
    // Called with the files on their way whenever they change.
    std::function<void(Outgoing)> onOutgoing;
};

class Disk {
    struct Key {};

  public:
    // Mounts on dir and starts serving. Throws Fail with the reason when it cannot.
    static std::unique_ptr<Disk> mount(const std::string& dir, DiskOptions options);
    ~Disk();
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;

    const std::string& dir() const { return dir_; }
    // Whether the session still runs (an unmount from outside ends it).
    bool serving() const;
    // Points the file system at another server without unmounting.
    void retarget(uint16_t port, const std::string& base);

    Outgoing outgoing() const;
    // The phone paths of copies not on the phone yet: waiting for the disk's return, or
    // being sent now.
    std::vector<std::string> unsent() const;
    // Waits until nothing is outgoing, sending what waits at once; true when all went.
    bool waitSent(Seconds timeout);

    // The session's loop has ended and its threads are joined; for the owner after an
    // unmount. Called by the destructor too.
    void finish();

    Disk(Key, std::string dir, std::shared_ptr<Fs> fs);  // for mount() alone

  private:
    struct Session;
    std::string dir_;
    std::shared_ptr<Fs> fs_;
    std::shared_ptr<Session> session_;
};

}  // namespace vantry::disk
