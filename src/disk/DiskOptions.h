#pragma once
// What the disk is told of one phone's folder when it is attached (Disk::attach), and the
// small value types the disk's layers share.

#include <cstdint>
#include <functional>
#include <string>

namespace vantry::disk {

// Files on their way to the phone: being sent or waiting for the phone's return.
struct Outgoing {
    int files = 0;
    int64_t bytes = 0;
    bool operator==(const Outgoing&) const = default;
};

// What is known of one name in a folder.
struct Attr {
    bool folder = false;
    int64_t size = 0;
    int64_t mtime = 0;  // Unix seconds
    bool link = false;  // a symbolic link kept here (Emacs' lock); size: its target's
};

struct DiskOptions {
    std::string serial;     // keys the phone's folder; one folder per serial
    std::string phoneName;  // shown at the top; unusable or empty: "iPhone"
    uint16_t port = 0;      // the loopback WebDAV server
    std::string base;       // its path for the disk ("/<proof>")
    // The folder of the app's tree the server serves at base ("/" the app's whole folder;
    // empty: not known). Kept with every file waiting to be sent, so that a file meant for
    // one top never lands below another.
    std::string top;
    std::string copies;     // the private folder of local copies (per phone)
    // A copy the phone did not take, or a file kept on this computer instead of being sent:
    // its phone path and where it is kept. Called on the disk's threads.
    std::function<void(const std::string& path, const std::string& local)> onUnsent;
    // A file kept on this computer for good instead of being sent (its folder is gone from
    // the phone; a save over an existing file was cut short by a signal): its phone path,
    // where it is kept, and why. Unset: onUnsent is called instead.
    std::function<void(const std::string& path, const std::string& local, const std::string& why)>
        onKept;
    // Called with the files on their way whenever they change.
    std::function<void(Outgoing)> onOutgoing;
};

}  // namespace vantry::disk
