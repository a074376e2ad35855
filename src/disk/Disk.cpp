#include "disk/Disk.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/Log.h"
#include "disk/Fs.h"

namespace vantry::disk {

// Threads the session may run for requests at once; each may wait on the phone, and the
// relay takes up to 64 connections.
inline constexpr unsigned kMaxThreads = 48;
// After an unmount, how long the session may take to end before it is left to end alone:
// a lazy unmount keeps it until the last open file there is closed.
inline constexpr Seconds kSessionEnd{3};

struct Disk::Session {
    fuse_session* se = nullptr;
    std::thread loop;
    std::mutex lock;
    std::condition_variable done;
    bool ended = false;
    bool mounted = false;
    std::shared_ptr<Fs> fs;  // kept while the loop runs

    ~Session() {
        if (se) fuse_session_destroy(se);
    }
};

Disk::Disk(Key, std::string dir, std::shared_ptr<Fs> fs)
    : dir_(std::move(dir)), fs_(std::move(fs)), session_(std::make_shared<Session>()) {}

std::unique_ptr<Disk> Disk::mount(const std::string& dir, const std::string& name) {
    auto fs = std::make_shared<Fs>();
    auto disk = std::make_unique<Disk>(Key{}, dir, fs);
    // The table's source column and type: "Vantry" on fuse.vantry.
    std::string mountOptions = "fsname=" + name + ",subtype=vantry";
    std::vector<std::string> argv = {"vantry", "-o", mountOptions};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(raw.size()), raw.data());
    auto& s = *disk->session_;
    s.se = fuse_session_new(&args, &Fs::operations(), sizeof(fuse_lowlevel_ops), fs.get());
    fuse_opt_free_args(&args);
    if (!s.se) throw Fail("the file system could not start");
    if (fuse_session_mount(s.se, dir.c_str()) != 0) throw Fail("mounting " + dir + " failed");
    fs->setSession(s.se);
    s.mounted = true;
    s.fs = fs;
    s.loop = std::thread([session = disk->session_] {
        // The session's workers are made from here and take the name: the disk's pool.
        pthread_setname_np(pthread_self(), kThreadName);
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, kMaxThreads);
        fuse_loop_cfg_set_idle_threads(config, kIdleThreads);
        fuse_loop_cfg_set_clone_fd(config, 0);
        int rc = fuse_session_loop_mt(session->se, config);
        fuse_loop_cfg_destroy(config);
        log("disk: the file system's session ended (" + std::to_string(rc) + ")");
        std::lock_guard hold(session->lock);
        session->ended = true;
        session->done.notify_all();
    });
    return disk;
}

Disk::~Disk() {
    finish();
}

bool Disk::serving() const {
    std::lock_guard hold(session_->lock);
    return !session_->ended;
}

std::string Disk::attach(DiskOptions options) {
    return dir_ + "/" + fs_->attach(std::move(options)) + "/" + kFilesFolder;
}

std::vector<std::string> Disk::detach(const std::string& serial) {
    return fs_->detach(serial);
}

void Disk::retarget(const std::string& serial, uint16_t port, const std::string& base) {
    fs_->retarget(serial, port, base);
}

Outgoing Disk::outgoing(const std::string& serial) const {
    auto v = fs_->volume(serial);
    return v ? v->outbox().outgoing() : Outgoing{};
}

std::vector<std::string> Disk::unsent(const std::string& serial) const {
    auto v = fs_->volume(serial);
    return v ? v->outbox().unsent() : std::vector<std::string>{};
}

bool Disk::waitSent(const std::string& serial, Seconds timeout) {
    auto v = fs_->volume(serial);
    return v ? v->outbox().waitSent(timeout) : true;
}

void Disk::finish() {
    // What open files wrote is recorded before the session can no longer answer them.
    fs_->detachAll();
    auto& s = *session_;
    // A session ended by an unmount from outside has no mount left to take away (and the
    // path may hold something else by now).
    if (!serving()) s.mounted = false;
    if (s.loop.joinable()) {
        if (serving()) {
            // Still mounted: leave the session and take the mount away, which wakes the
            // threads reading the device unless files stay open there.
            fuse_session_exit(s.se);
            if (s.mounted) fuse_session_unmount(s.se);
            s.mounted = false;
        }
        std::unique_lock hold(s.lock);
        if (s.done.wait_for(hold, kSessionEnd, [&] { return s.ended; })) {
            hold.unlock();
            s.loop.join();
            fs_->setSession(nullptr);
        } else {
            hold.unlock();
            // Files open on a lazily unmounted disk keep it; it ends when they close.
            log("disk: the file system stays until the files open on it are closed");
            s.loop.detach();
            return;
        }
    }
    if (s.mounted) {
        fuse_session_unmount(s.se);
        s.mounted = false;
    }
}

}  // namespace vantry::disk
