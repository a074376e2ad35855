#pragma once
// The disk's file system: the operations behind the FUSE session (Ops.cpp holds the table,
// Disk.h runs the session). Its top is read-only and holds one folder per attached phone,
// named by the phone; in it, "Files" is the app's folder, served by that phone's Volume.
//
// Every operation returns 0 or an errno and fills what its reply carries; it never replies
// itself (the table's trampolines do, once). Operations may throw DavError, which the
// trampolines turn into its errno.
//
// Threads: every operation may run on any of the session's threads at once; attach, detach
// and retarget come from the owner's thread. Lock order, outermost first: copies' sendLocks
// (several at once in the order of their addresses); a copy's fillLock; a copy's recordLock;
// then the leaves, never two at once: volumesLock_, handlesLock_, the inode table's lock, a
// Listings' lock, an Outbox's lock (which may take a Copy's lock inside it). None is held
// across a request to the phone except sendLock and fillLock, which exist to order the
// requests of one file.

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>
#include <sys/statvfs.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "disk/DiskOptions.h"
#include "disk/Inodes.h"
#include "disk/Volume.h"

namespace vantry::disk {

// The app's folder in a phone's folder: the name the iPhone's own Files app gives the files
// apps keep, beside "Photos" for the camera roll.
inline constexpr const char* kFilesFolder = "Files";
// A phone whose name cannot be a folder's name.
inline constexpr const char* kPhoneFallbackName = "iPhone";

class Fs {
  public:
    Fs();
    ~Fs();
    Fs(const Fs&) = delete;
    Fs& operator=(const Fs&) = delete;

    static const fuse_lowlevel_ops& operations();
    void setSession(fuse_session* session);

    // Adds the phone's folder at the top (a folder there already for the serial is taken
    // away first). Returns the folder's name at the top.
    std::string attach(DiskOptions options);
    // Takes the phone's folder away: its unsent changes are recorded for its return, and its
    // open files fail from now on. Returns the phone paths still waiting.
    std::vector<std::string> detach(const std::string& serial);
    void retarget(const std::string& serial, uint16_t port, const std::string& base);
    std::shared_ptr<Volume> volume(const std::string& serial) const;
    // Every phone's folder taken away (the disk is closing).
    void detachAll();

    struct Handle;

    void init(fuse_conn_info* conn);
    int lookup(fuse_ino_t parent, const char* name, fuse_entry_param& e);
    void forget(fuse_ino_t ino, uint64_t n);
    int getattr(fuse_ino_t ino, struct stat& st, double& timeout);
    int setattr(fuse_ino_t ino, const struct stat& attr, int set, fuse_file_info* fi,
                struct stat& st, double& timeout);
    int mkdir(fuse_ino_t parent, const char* name, fuse_entry_param& e);
    int unlink(fuse_ino_t parent, const char* name);
    int rmdir(fuse_ino_t parent, const char* name);
    int rename(fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned flags, pid_t maker);
    int open(fuse_ino_t ino, fuse_file_info* fi);
    int create(fuse_ino_t parent, const char* name, fuse_file_info* fi, pid_t maker,
               fuse_entry_param& e);
    // Only Emacs' lock, kept here (Names.h); any other link is EPERM.
    int symlink(const char* target, fuse_ino_t parent, const char* name, pid_t maker,
                fuse_entry_param& e);
    int readlink(fuse_ino_t ino, std::string& target);
    int read(fuse_file_info* fi, size_t size, off_t off, std::vector<char>& out);
    int write(fuse_file_info* fi, const char* buf, size_t size, off_t off, size_t& written);
    int flush(fuse_file_info* fi, pid_t pid);
    int fsync(fuse_ino_t ino, fuse_file_info* fi);
    void release(fuse_file_info* fi);
    int opendir(fuse_ino_t ino, fuse_file_info* fi);
    int readdir(fuse_req_t req, fuse_file_info* fi, size_t size, off_t off, bool plus,
                std::vector<char>& out);
    void releasedir(fuse_file_info* fi);
    int statfs(fuse_ino_t ino, struct statvfs& st);

  private:
    // A node of a phone's files, with its volume there and its state; err when none.
    struct Files {
        std::shared_ptr<Node> node;
        Volume* volume = nullptr;
        NodeState state;
        int err = 0;
    };
    Files files(fuse_ino_t ino) const;
    std::shared_ptr<Volume> byShown(const std::string& name) const;
    std::string shownFor(const std::string& serial, const std::string& phoneName) const;

    std::shared_ptr<Handle> handle(fuse_file_info* fi) const;
    uint64_t keep(std::shared_ptr<Handle> h);
    static void changed(Copy& copy);
    void invalidate(fuse_ino_t parent, const std::string& name);

    Inodes inodes_;
    fuse_session* session_ = nullptr;

    mutable std::mutex volumesLock_;
    std::map<std::string, std::shared_ptr<Volume>> volumes_;  // by serial

    mutable std::mutex handlesLock_;
    std::unordered_map<uint64_t, std::shared_ptr<Handle>> handles_;
    uint64_t nextHandle_ = 1;
};

}  // namespace vantry::disk
