#pragma once
// Local copies of the disk's files being written: one private file per phone file, which
// every write goes to and which is sent to the phone whole. A copy the phone did not take is
// recorded beside it (its path on the phone) and outlives the process until the phone has
// it or the user forgets the phone.
//
// Threads: Copies is safe from any thread. A Copy's fields are guarded by its own lock, held
// only for local work; send() serialises the uploads of one copy on sendLock.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Fd.h"

namespace vantry::disk {

class Copy {
  public:
    Copy(Fd fd, std::string local, std::string phonePath)
        : target(std::move(phonePath)), fd_(std::move(fd)), local_(std::move(local)) {}

    int fd() const { return fd_.get(); }
    const std::string& local() const { return local_; }

    // Guards everything below.
    mutable std::mutex lock;
    std::string target;      // the phone path ("/a/b"); follows renames
    uint64_t changes = 0;    // bumped by every change
    uint64_t sentAt = 0;     // changes that the phone holds
    int writers = 0;         // writable handles open on it
    bool removed = false;    // unlinked or replaced: never sent again
    bool unsent = false;     // a send failed; recorded on disk
    bool localOnly = false;  // a program's hidden temporary: sent only once renamed
    bool made = false;       // made here: the phone had no file of that name
    int64_t mtime = 0;       // of the last change, Unix seconds
    bool dirty() const { return changes != sentAt; }

    // One upload of this copy at a time.
    std::mutex sendLock;

  private:
    Fd fd_;
    std::string local_;
};

class Copies {
  public:
    // dir is made (0700) if missing. Files there without a record are leftovers of a writer
    // that never finished and are removed.
    explicit Copies(std::string dir);

    const std::string& dir() const { return dir_; }
    // An empty private (0600) file for target. Throws Fail when it cannot be made.
    std::shared_ptr<Copy> make(const std::string& target);
    // Records the copy as not taken by the phone (its target written beside it).
    void recordUnsent(Copy& copy);
    // Removes the local file and its record.
    void drop(Copy& copy);
    // The copies recorded as unsent, as an earlier run left them.
    std::vector<std::shared_ptr<Copy>> recorded();

  private:
    std::string dir_;
    std::mutex lock_;
    uint64_t next_ = 0;
};

}  // namespace vantry::disk
