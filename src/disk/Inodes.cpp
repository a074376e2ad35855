/*
 * Keeps two maps in step under one lock: nodes_ finds a node by the kernel's number, byPath_ finds
 * that number by volume and path. remember() makes or refreshes a node and counts one lookup,
 * forget() gives lookups back, and at zero the node is erased. Losing a name only marks the node
 * stale and drops its byPath_ entry. Every number left in byPath_ must therefore be in nodes_,
 * which the nodes_.at() calls rely on. A node's fetched time decides whether a phone answer may
 * replace its attributes and how long the kernel may cache them.
 */
#include "disk/Inodes.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "base/Log.h"
#include "disk/Paths.h"

namespace vantry::disk {

Inodes::Inodes() {
    auto top = std::make_shared<Node>();
    top->ino = FUSE_ROOT_ID;
    top->kind = Node::Kind::top;
    top->mtime = ::time(nullptr);
    top->lookups = 1;
    nodes_[FUSE_ROOT_ID] = top;
}

std::shared_ptr<Node> Inodes::get(fuse_ino_t ino) const {
    std::lock_guard hold(lock_);
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : it->second;
}

NodeState Inodes::state(const Node& n) const {
    std::lock_guard hold(lock_);
    return {n.path, n.folder, n.link, n.size, n.mtime, n.fetched, n.stale};
}

std::shared_ptr<Node> Inodes::remember(const std::shared_ptr<Volume>& volume, Node::Kind kind,
                                       const std::string& path, const Attr& attr,
                                       Clock::time_point at) {
    std::lock_guard hold(lock_);
    const Key key{volume.get(), kind == Node::Kind::phone ? std::string() : path};
    std::shared_ptr<Node> n;
    if (auto it = byPath_.find(key); it != byPath_.end()) n = nodes_.at(it->second);
    if (!n || n->folder != attr.folder || n->link != attr.link || n->kind != kind) {
        // The old node keeps its number and lookups for the kernel; only byPath_ turns to the new
        // one, as when a file now stands where a folder was.
        if (n) n->stale = true;
        n = std::make_shared<Node>();
        n->ino = next_++;
        n->kind = kind;
        n->volume = volume;
        n->path = key.second;
        n->link = attr.link;
        nodes_[n->ino] = n;
        byPath_[key] = n->ino;
    }
    // An answer older than what the node holds (a listing taken before a write) would shrink
    // a file under a program appending to it.
    if (at >= n->fetched || n->lookups == 0) {
        // A node just made has no lookups yet, so it takes these attributes whatever their time.
        n->folder = attr.folder;
        n->size = attr.size;
        n->mtime = attr.mtime;
        n->fetched = at;
    }
    n->lookups++;
    return n;
}

void Inodes::forget(fuse_ino_t ino, uint64_t count) {
    if (ino == FUSE_ROOT_ID) return;
    std::lock_guard hold(lock_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) {
        log("disk: the kernel forgot node " + std::to_string(ino) + ", which it did not know");
        return;
    }
    auto& node = *it->second;
    if (count > node.lookups)
        log("disk: node " + std::to_string(ino) + " forgotten " + std::to_string(count) +
            " times, looked up " + std::to_string(node.lookups));
    // The count is unsigned: giving back 3 of 2 must end at 0, not wrap round to a huge number.
    node.lookups = count >= node.lookups ? 0 : node.lookups - count;
    if (node.lookups > 0) return;
    const Key key{node.volume.get(), node.path};
    // A replaced node still carries its old path, so the entry goes only if it holds this number;
    // otherwise the replacement would lose its name.
    if (auto p = byPath_.find(key); p != byPath_.end() && p->second == ino) byPath_.erase(p);
    nodes_.erase(it);
}

void Inodes::noteAttr(const Volume* volume, const std::string& path, const Attr& attr) {
    std::lock_guard hold(lock_);
    auto it = byPath_.find({volume, path});
    if (it == byPath_.end()) return;
    auto& n = *nodes_.at(it->second);
    n.size = attr.size;
    n.mtime = attr.mtime;
    // Stamped now, so that a listing asked for before this change loses to it in remember().
    n.fetched = Clock::now();
}

void Inodes::setAttr(Node& n, const Attr& attr, Clock::time_point at) {
    std::lock_guard hold(lock_);
    n.size = attr.size;
    n.mtime = attr.mtime;
    n.fetched = at;
}

void Inodes::setTime(Node& n, int64_t mtime) {
    std::lock_guard hold(lock_);
    n.mtime = mtime;
}

bool Inodes::keepCache(Node& n) {
    std::lock_guard hold(lock_);
    // Compares with the values at the previous open. Both start at -1, so a first open does not
    // keep the pages.
    bool keep = n.openedSize == n.size && n.openedMtime == n.mtime;
    n.openedSize = n.size;
    n.openedMtime = n.mtime;
    return keep;
}

void Inodes::unname(const Volume* volume, const std::string& path) {
    std::lock_guard hold(lock_);
    auto it = byPath_.find({volume, path});
    if (it == byPath_.end()) return;
    nodes_.at(it->second)->stale = true;
    byPath_.erase(it);
}

void Inodes::move(const Volume* volume, const std::string& from, const std::string& to) {
    std::lock_guard hold(lock_);
    if (auto it = byPath_.find({volume, to}); it != byPath_.end()) {
        nodes_.at(it->second)->stale = true;
        byPath_.erase(it);
    }
    std::vector<std::pair<std::string, fuse_ino_t>> moving;
    // Keys sort by volume, then path, so the subtree lies at or after from. Entries are taken out
    // first and put back later, so the walk never meets a renamed one.
    for (auto it = byPath_.lower_bound({volume, from});
         it != byPath_.end() && it->first.first == volume;) {
        const std::string& path = it->first.second;
        if (path != from && !below(path, from)) {
            // Names such as "/a.txt" sort between "/a" and "/a/x" and are stepped over; "/a0"
            // sorts after the whole subtree and ends the walk.
            if (path > from + "/") break;
            ++it;
            continue;
        }
        // From "/a" to "/b", "/a/x" becomes "/b" plus "/x".
        moving.emplace_back(to + path.substr(from.size()), it->second);
        it = byPath_.erase(it);
    }
    for (auto& [path, ino] : moving) {
        if (auto it = byPath_.find({volume, path}); it != byPath_.end()) {
            nodes_.at(it->second)->stale = true;
            byPath_.erase(it);
        }
        nodes_.at(ino)->path = path;
        byPath_[{volume, path}] = ino;
    }
}

void Inodes::unnameAll(const Volume* volume) {
    std::lock_guard hold(lock_);
    for (auto it = byPath_.begin(); it != byPath_.end();) {
        if (it->first.first != volume) {
            ++it;
            continue;
        }
        nodes_.at(it->second)->stale = true;
        it = byPath_.erase(it);
    }
}

double Inodes::remaining(const Node& n, Seconds age) const {
    if (n.kind != Node::Kind::files) return age.count();
    // With an age of 1 s, an answer 0.4 s old leaves 0.6 s, and one 3 s old leaves 0.
    auto left = age - std::chrono::duration_cast<Seconds>(Clock::now() - n.fetched);
    return std::max(0.0, left.count());
}

struct stat Inodes::statLocked(const Node& n) const {
    struct stat st {};
    st.st_ino = n.ino;
    // The top and a phone's own folder are read-only: only the phone's files take changes.
    const bool fixed = n.kind != Node::Kind::files;
    st.st_mode = n.folder ? (S_IFDIR | (fixed ? 0555 : 0755))
                 : n.link ? (S_IFLNK | 0777)
                          : (S_IFREG | 0644);
    st.st_nlink = n.folder ? 2 : 1;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    st.st_size = n.folder ? 0 : n.size;
    st.st_blksize = 65536;
    // Rounded up to 512-byte blocks: 513 bytes take 2.
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_mtim.tv_sec = st.st_ctim.tv_sec = st.st_atim.tv_sec = n.mtime;
    return st;
}

struct stat Inodes::statOf(const Node& n) const {
    std::lock_guard hold(lock_);
    return statLocked(n);
}

fuse_entry_param Inodes::entryOf(const Node& n) const {
    std::lock_guard hold(lock_);
    fuse_entry_param e{};
    e.ino = n.ino;
    // Not statOf(): lock_ is already held here and cannot be taken twice.
    e.attr = statLocked(n);
    e.attr_timeout = remaining(n, kAttrAge);
    e.entry_timeout = remaining(n, kEntryAge);
    return e;
}

fuse_entry_param Inodes::negative() {
    fuse_entry_param e{};
    // The number stays 0, which tells the kernel to cache the name's absence; no node is counted.
    e.entry_timeout = kEntryAge.count();
    return e;
}

}  // namespace vantry::disk
