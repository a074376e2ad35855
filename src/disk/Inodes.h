#pragma once
// The disk's inode table: the nodes the kernel knows by number, and the (phone folder, path)
// each stands for.
//
// The lookup-count contract (libfuse's): every reply that hands the kernel an entry (lookup,
// mkdir, create, each entry of a readdirplus answer) raises that node's count by one through
// remember(); the kernel gives the counts back with forget(ino, n). A node stays in the table
// while its count is above zero, even when its name is gone (unlinked, replaced, or its phone
// went away), because the kernel may still ask for it by number. A forget that would take a
// count below zero is our bug or the kernel's: it is logged, and the node leaves the table.
//
// How long the kernel trusts an entry or its attributes counts from when the phone was asked
// (the listing's time), not from the reply: what a user sees is never older than kEntryAge.
//
// Threads: any thread. One lock guards the table and every node's fields below the line; it
// is a leaf (nothing else is locked under it) and never held across a request to the phone.

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/Fail.h"
#include "disk/DiskOptions.h"

namespace vantry::disk {

class Volume;

// How long the kernel keeps a name (entry) and a node's size and time (attributes), and how
// long a folder listing is used again. Longer would let a change made on the phone stay
// unseen here that much longer; the three together bound it to one second.
inline constexpr Seconds kEntryAge{1.0};
inline constexpr Seconds kAttrAge{1.0};
inline constexpr Seconds kListingAge{1.0};

struct Node {
    enum class Kind { top, phone, files };
    fuse_ino_t ino = 0;
    Kind kind = Kind::files;
    std::shared_ptr<Volume> volume;  // null for the top

    // Guarded by the table's lock.
    std::string path;        // in the phone's folder ("/" its top); "" for top and phone
    bool folder = true;
    bool link = false;
    int64_t size = 0;
    int64_t mtime = 0;
    Clock::time_point fetched{};
    uint64_t lookups = 0;
    bool stale = false;      // unlinked or replaced: its name is another file's now
    int64_t openedSize = -1;  // when last opened: the kernel's cached pages stay while equal
    int64_t openedMtime = -1;
};

// A node's fields at one moment.
struct NodeState {
    std::string path;
    bool folder = true;
    bool link = false;
    int64_t size = 0;
    int64_t mtime = 0;
    Clock::time_point fetched{};
    bool stale = false;
};

class Inodes {
  public:
    Inodes();

    std::shared_ptr<Node> get(fuse_ino_t ino) const;
    NodeState state(const Node& n) const;
    // The node for path in volume (kind files) or the phone's own folder (kind phone, path
    // ""), made when new or when the one there is of another type; attributes set as the
    // phone gave them at `at`, unless the node knows newer ones; lookups raised by one.
    std::shared_ptr<Node> remember(const std::shared_ptr<Volume>& volume, Node::Kind kind,
                                   const std::string& path, const Attr& attr,
                                   Clock::time_point at);
    void forget(fuse_ino_t ino, uint64_t n);

    // Keeps a known node of path in step with a change made here.
    void noteAttr(const Volume* volume, const std::string& path, const Attr& attr);
    void setAttr(Node& n, const Attr& attr, Clock::time_point at);
    void setTime(Node& n, int64_t mtime);
    // Whether the kernel may keep its cached pages for a read-only open; records this open.
    bool keepCache(Node& n);
    // path no longer names the node it named (unlinked, replaced): it is stale.
    void unname(const Volume* volume, const std::string& path);
    // A subtree moved from to to.
    void move(const Volume* volume, const std::string& from, const std::string& to);
    // Every node of volume is stale and unnamed: its phone went away.
    void unnameAll(const Volume* volume);

    struct stat statOf(const Node& n) const;
    fuse_entry_param entryOf(const Node& n) const;
    // A reply's "no such name", cached by the kernel for kEntryAge.
    static fuse_entry_param negative();

  private:
    using Key = std::pair<const Volume*, std::string>;
    struct stat statLocked(const Node& n) const;
    double remaining(const Node& n, Seconds age) const;

    mutable std::mutex lock_;
    std::unordered_map<fuse_ino_t, std::shared_ptr<Node>> nodes_;
    std::map<Key, fuse_ino_t> byPath_;
    fuse_ino_t next_ = FUSE_ROOT_ID + 1;
};

}  // namespace vantry::disk
