#pragma once
// Local copies of the phone's files being written, and the records that make them outlive
// the process: one private file per phone file, which every write goes to and which is sent
// to the phone whole. A copy the phone did not take is recorded beside it (its path on the
// phone and the top that path belongs to) until the phone has it or the user forgets the
// phone. A copy kept instead of sent (a save cut short by a signal over an existing file) is
// recorded as kept: it is never sent, and stays for the user.
//
// What survives a restart is written before any reply says so: a copy's bytes reach the disk
// before its record names it, a record is written whole or not at all (a temporary file
// renamed into place, the folder synced), and a record is removed before its copy.
//
// No descriptor stays open for a copy: whoever reads or writes one opens it (a waiting copy
// costs a file here, not a descriptor).
//
// Threads: Copies is safe from any thread. A Copy's fields are guarded by its own lock, held
// only for local work; sendLock serialises the uploads of one copy.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Fd.h"
#include "disk/Names.h"

namespace vantry::disk {

class Copy {
  public:
    Copy(std::string local, std::string phonePath)
        : target(std::move(phonePath)), local_(std::move(local)) {}

    const std::string& local() const { return local_; }
    // The local file, open for reading and writing. Throws DavError with the errno.
    Fd open() const;
    // Its size now; 0 when it cannot be read.
    int64_t size() const;

    // Guards everything below.
    mutable std::mutex lock;
    std::string target;      // the phone path ("/a/b"); follows renames
    uint64_t changes = 0;    // bumped by every change
    uint64_t sentAt = 0;     // changes that the phone holds
    int writers = 0;         // writable handles open on it
    bool removed = false;    // unlinked or replaced: never sent again
    bool unsent = false;     // a send failed; recorded on disk
    bool recorded = false;   // a record names it
    bool held = false;       // waits without being offered: its folder or top is gone
    Hidden hidden = Hidden::none;  // a program's hidden file: kept here, sent only once renamed
                                   // to a real name; a link's bytes are its target
    bool localOnly() const { return hidden != Hidden::none; }
    bool made = false;       // made here: the phone had no file of that name
    bool filled = true;      // holds the phone's bytes (or was emptied); else fetched on change
    int64_t mtime = 0;       // of the last change, Unix seconds
    int64_t bytes = 0;       // its size when last offered to the phone
    bool dirty() const { return changes != sentAt; }

    // One upload of this copy at a time, and no change of its name on the phone meanwhile.
    std::mutex sendLock;
    // One fetch of the phone's bytes into it, and no truncation meanwhile.
    std::mutex fillLock;
    // One writer of its record at a time.
    std::mutex recordLock;

  private:
    std::string local_;
};

class Copies {
  public:
    // dir is made (0700) if missing. Files there without a record are leftovers of a writer
    // that never finished and are removed.
    explicit Copies(std::string dir);

    const std::string& dir() const { return dir_; }
    // An empty private (0600) file for target. Throws DavError with the errno.
    std::shared_ptr<Copy> make(const std::string& target);
    // Records the copy (its bytes synced first) as waiting for the phone, or as kept here
    // for good. 0, or the errno of what failed (logged).
    int record(Copy& copy, const std::string& top, bool kept = false);
    // Removes the record alone: what it named must not be sent any more.
    void unrecord(Copy& copy);
    // Removes the record, then the local file.
    void drop(Copy& copy);

    struct Recorded {
        std::shared_ptr<Copy> copy;
        std::string top;  // "" when the record does not say
        bool kept = false;
    };
    // The copies recorded, as an earlier run left them.
    std::vector<Recorded> recorded();

  private:
    std::string dir_;
    std::mutex lock_;
    uint64_t next_ = 0;
};

}  // namespace vantry::disk
