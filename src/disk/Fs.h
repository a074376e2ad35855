#pragma once
// The file system's state and operations behind the FUSE session (Disk.h runs the session):
// the inode table, the folder listings cached for at most kFresh, the open handles and the
// local copies of files being written, and the sending of those copies to the phone.
//
// Threads: every operation may run on any of the session's threads at once. tree_ guards
// the inode table, the listings and the map of copies, and is never held across a request
// to the server; a folder's refresh is serialised on its own lock so that a burst of
// lookups asks the server once. Callbacks run without any lock held.

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/Fail.h"
#include "disk/Copies.h"
#include "disk/Dav.h"
#include "disk/Disk.h"

namespace vantry::disk {

// How long what the phone reports is trusted: the kernel's entry and attribute timeouts and
// the age of a cached listing.
inline constexpr Seconds kFresh{1.0};
// A folder larger than this is not listed again for one lookup; the name is asked instead.
inline constexpr size_t kListForLookup = 5000;
// How often copies the phone did not take are offered again.
inline constexpr Seconds kResendEvery{5};
// The phone's free space is asked at most this often.
inline constexpr Seconds kSpaceEvery{5};
inline constexpr size_t kNameMax = 255;
// Past this many cached listings, the stale ones are let go.
inline constexpr size_t kListingsKept = 256;

class Fs : public std::enable_shared_from_this<Fs> {
  public:
    explicit Fs(DiskOptions options);
    ~Fs();
    Fs(const Fs&) = delete;
    Fs& operator=(const Fs&) = delete;

    // The operations table for fuse_session_new; userdata is this Fs.
    static const fuse_lowlevel_ops& operations();
    void setSession(fuse_session* session) { session_ = session; }

    void retarget(uint16_t port, const std::string& base) { dav_.retarget(port, base); }
    Outgoing outgoing() const;
    std::vector<std::string> unsent() const;
    bool waitSent(Seconds timeout);
    // Ends the resend thread; the session must have ended.
    void stop();
    // Ends the periodic resending alone, for a disk whose session is left to end when its
    // open files close: its relay is gone, and the next disk takes over the kept copies.
    void stopResending();
    // onOutgoing is not called any more (a session that outlives its Disk).
    void dropCallbacks();

    struct Node;
    struct Handle;
    struct Listing;

    // Operations (Fs.cpp), called by the table's trampolines.
    void init(fuse_conn_info* conn);
    void lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    void forget(fuse_ino_t ino, uint64_t n);
    void getattr(fuse_req_t req, fuse_ino_t ino);
    void setattr(fuse_req_t req, fuse_ino_t ino, const struct stat& attr, int set,
                 fuse_file_info* fi);
    void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name);
    void unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
    void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
    void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                const char* newname, unsigned flags);
    void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void create(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_file_info* fi);
    void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
    void write(fuse_req_t req, const char* buf, size_t size, off_t off, fuse_file_info* fi);
    void flush(fuse_req_t req, fuse_file_info* fi);
    void release(fuse_req_t req, fuse_file_info* fi);
    void fsync(fuse_req_t req, fuse_file_info* fi);
    void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi,
                 bool plus);
    void releasedir(fuse_req_t req, fuse_file_info* fi);
    void statfs(fuse_req_t req);

  private:
    struct Attr {
        bool folder = false;
        int64_t size = 0;
        int64_t mtime = 0;
    };

    std::shared_ptr<Node> node(fuse_ino_t ino) const;
    // The path of name in the folder parent; nullopt when parent is unknown.
    std::optional<std::string> pathIn(fuse_ino_t parent, const char* name) const;
    // The node for path, made if new, with lookups raised by one; attributes stored.
    std::shared_ptr<Node> remember(const std::string& path, const Attr& attr);
    fuse_entry_param entryOf(const Node& n) const;
    struct stat statOf(const Node& n) const;
    void replyEntry(fuse_req_t req, const std::shared_ptr<Node>& n);

    // The entry called name in folder, from a listing at most kFresh old (or asked alone in
    // a large folder), with local copies in front. Throws DavError.
    std::optional<Attr> find(const std::string& folder, const std::string& name);
    // The folder's entries, no older than maxAge, local copies merged. Throws DavError.
    std::vector<std::pair<std::string, Attr>> entries(const std::string& folder, Seconds maxAge);
    // The folder's listing, asked for again unless it is younger than maxAge.
    std::shared_ptr<Listing> refresh(const std::string& folder, Seconds maxAge);
    void noteEntry(const std::string& path, std::optional<Attr> attr);
    std::optional<Attr> copyAttr(const std::string& path) const;

    std::shared_ptr<Copy> copyOf(const std::string& path) const;
    // The copy of path for writing, counted as one more writer: the existing one, or a new
    // one filled from the phone unless empty is asked. Throws DavError.
    std::shared_ptr<Copy> writableCopy(const std::shared_ptr<Node>& n, bool empty);
    // Sends the copy if it has changes the phone lacks; 0 or the errno of the refusal.
    int send(const std::shared_ptr<Copy>& copy);
    // Drops the copy once nobody writes it and the phone holds all of it.
    void settle(const std::shared_ptr<Copy>& copy);
    void changed(Copy& copy);
    void outgoingChanged();
    void resendLoop();

    std::shared_ptr<Handle> handle(fuse_file_info* fi) const;
    uint64_t keep(std::shared_ptr<Handle> h);
    // Answers ENAMETOOLONG, or EACCES (logged) for a hidden name being made, unless it is a
    // program's temporary and temporaryOk; true when it answered.
    bool refuseName(fuse_req_t req, const char* name, bool made, bool temporaryOk = false);
    void renameTemporary(fuse_req_t req, const std::shared_ptr<Copy>& copy, const std::string& to,
                         bool stillHidden);
    int renameRefusal(const std::string& from, const std::string& to, unsigned flags);
    // The table, the copies and the listings after the phone moved from to to.
    void moved(const std::string& from, const std::string& to);

    DiskOptions options_;
    std::mutex callbacksLock_;
    Dav dav_;
    Copies copies_;
    fuse_session* session_ = nullptr;

    mutable std::mutex tree_;
    std::unordered_map<fuse_ino_t, std::shared_ptr<Node>> nodes_;
    std::unordered_map<std::string, fuse_ino_t> byPath_;
    std::unordered_map<std::string, std::shared_ptr<Listing>> listings_;
    std::map<std::string, std::shared_ptr<Copy>> live_;  // by phone path
    fuse_ino_t nextIno_ = FUSE_ROOT_ID + 1;

    mutable std::mutex handlesLock_;
    std::unordered_map<uint64_t, std::shared_ptr<Handle>> handles_;
    uint64_t nextHandle_ = 1;

    mutable std::mutex outLock_;
    std::condition_variable outChanged_;
    std::set<std::shared_ptr<Copy>> inFlight_;
    std::set<std::shared_ptr<Copy>> unsent_;
    bool stopping_ = false;
    std::mutex resenderLock_;  // joining the resender, from stop or stopResending
    std::thread resender_;

    std::mutex spaceLock_;
    std::optional<Space> space_;
    Clock::time_point spaceAt_{};
};

}  // namespace vantry::disk
