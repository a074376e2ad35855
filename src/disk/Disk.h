#pragma once
// The disk in the file manager: our FUSE file system (libfuse3's low-level API, several
// threads), mounted once for the program's life. Its top is read-only and holds one folder
// per attached phone; in it "Files", the app's folder, a WebDAV client of the loopback server
// under it. Writes go to private local copies (Copies.h) that are sent to the phone whole on
// close and fsync; a send the phone refuses is the close's error, and the copy stays queued
// until the phone takes it.
//
// Threads: mount() starts the session's loop on threads of its own; every public call is
// safe from any thread. Callbacks run on the file system's threads, never under its locks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Fail.h"
#include "disk/DiskOptions.h"

namespace vantry::disk {

class Fs;

// The name of the file system's threads, and how many of them stay once a load made them (the
// session's own thread and its idle workers).
inline constexpr const char* kThreadName = "vantry-disk";
inline constexpr unsigned kIdleThreads = 8;
inline constexpr unsigned kPoolThreads = kIdleThreads + 1;

class Disk {
    struct Key {};

  public:
    // Mounts on dir, empty at the top, and starts serving; name: the file system's name in
    // the mount table. Throws Fail with the reason when it cannot.
    static std::unique_ptr<Disk> mount(const std::string& dir, const std::string& name = "Vantry");
    ~Disk();
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;

    const std::string& dir() const { return dir_; }
    // Whether the session still runs (an unmount from outside ends it).
    bool serving() const;

    // Shows the phone's folder at the top (in place of one for the same serial); returns the
    // path of its app folder ("<dir>/<phone's name>/Files"). Files its earlier runs did not
    // send are offered again.
    std::string attach(DiskOptions options);
    // Takes the phone's folder away: what its open files wrote is recorded and sent when the
    // phone is back; their next operation fails. Returns the phone paths still waiting.
    std::vector<std::string> detach(const std::string& serial);
    // Points the phone's folder at another server without taking it away.
    void retarget(const std::string& serial, uint16_t port, const std::string& base);

    Outgoing outgoing(const std::string& serial) const;
    // The phone paths of copies not on the phone yet: waiting, or being sent now.
    std::vector<std::string> unsent(const std::string& serial) const;
    // Waits until nothing is outgoing, sending what waits at once; true when all went.
    bool waitSent(const std::string& serial, Seconds timeout);

    // Detaches every phone, ends the session, unmounts, and joins its threads (files still
    // open keep a lazily unmounted session until they close). Called by the destructor too.
    void finish();

    Disk(Key, std::string dir, std::shared_ptr<Fs> fs);  // for mount() alone

  private:
    struct Session;
    std::string dir_;
    std::shared_ptr<Fs> fs_;
    std::shared_ptr<Session> session_;
};

}  // namespace vantry::disk
