/*
 * Answers the kernel's requests on a tree of three levels: the top, a folder per attached phone,
 * and the phone's files. files() turns an inode number into a volume and a path, refusing nodes
 * above the files and phones that have left. Writes go to a local copy held by the volume's
 * outbox, which flush() and fsync() ask to send it; reads come from a filled copy, else from a
 * download. Methods returning int give 0 or an errno, while a DavError not caught here passes to
 * the caller. volumesLock_ guards the table of phones, handlesLock_ that of open handles.
 */
#include "disk/Fs.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/Log.h"
#include "disk/Names.h"
#include "disk/Paths.h"

namespace vantry::disk {

// What one open file or folder holds between requests, found again through the number keep() put
// in fi->fh. It is shared, so a request still running on one thread keeps it alive while release()
// takes it out of the table.
struct Fs::Handle {
    std::shared_ptr<Node> node;
    std::shared_ptr<Copy> copy;  // writable handles only
    Fd fd;                       // the copy's local file, while a writer holds it
    bool writable = false;
    bool cutShort = false;       // its program was killed before it closed
    std::mutex lock;             // the stream
    // Started by the first read that no local copy can answer, not by open(), and replaced when a
    // read asks for another offset than the one it stands at.
    std::unique_ptr<Dav::Download> stream;
    // Folders: the entries as opened, and when the phone gave them.
    std::vector<std::pair<std::string, Attr>> entries;
    // readdir() passes this on as the age of the attributes, so that entries read slowly from an
    // old listing do not count as fresh.
    Clock::time_point listedAt{};
};

namespace {

int64_t now() {
    return ::time(nullptr);
}

// Whether a process is exiting from a signal (killed): its closes are not the end of a save.
bool killed(pid_t pid) {
    // No process to ask about counts as not killed, and so does a stat file that cannot be read:
    // the close is then taken as an ordinary one and the file is sent.
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command's name stands in parentheses and may itself hold spaces or ")", so the fields
    // are counted from the last ")" on.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f;
    for (std::string v; fields >> v;) f.push_back(v);
    // After the command: state is field 3, flags field 9, exit_code field 52.
    if (f.size() < 50) return false;
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING
    // f[0] is field 3, so field n is f[n - 3]: flags at f[6], exit_code at f[49], which is why 50
    // entries are needed.
    unsigned long flags = std::stoul(f[6]);
    long code = std::stol(f[49]);
    // The low seven bits of the exit code hold the signal: SIGKILL gives 9, while a plain exit(1)
    // gives 0x100, whose low bits are 0. Both tests must hold, as a running process has no exit to
    // judge.
    return (flags & kExiting) && (code & 0x7f) != 0;
}

// A phone's name as a folder's name: one line of text a folder can be called.
bool usableName(const std::string& name) {
    // The limit is in bytes, not characters. The leading dot rules out "." and ".." along with
    // hidden names. In the test below the cast matters where char is signed: 0xC3, the first byte
    // of "é" in UTF-8, would be -61 and pass for a control character.
    if (name.empty() || name.size() > kNameMax || name[0] == '.') return false;
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20; });
}

// Used for folders whose time is not taken from a listing, such as the top's entries; they show
// the moment they were asked for.
Attr folderAttr() {
    return Attr{true, 0, now()};
}

}  // namespace

Fs::Fs() = default;

Fs::~Fs() {
    // Phones still attached leave in the same way as by detach(), so their volumes get leave()
    // before the table goes.
    detachAll();
}

void Fs::setSession(fuse_session* session) {
    session_ = session;
}

// --- Phones.

std::string Fs::shownFor(const std::string& serial, const std::string& phoneName) const {
    // The first phone keeps its plain name and later ones are numbered from 2: with "iPhone" and
    // "iPhone (2)" taken, a third becomes "iPhone (3)". The phone's own serial is left out of the
    // comparison, so it does not collide with itself.
    const std::string base = usableName(phoneName) ? phoneName : kPhoneFallbackName;
    std::lock_guard hold(volumesLock_);
    auto taken = [&](const std::string& name) {
        for (auto& [s, v] : volumes_)
            if (s != serial && v->shown() == name) return true;
        return false;
    };
    std::string name = base;
    for (int n = 2; taken(name); ++n) name = base + " (" + std::to_string(n) + ")";
    return name;
}

std::string Fs::attach(DiskOptions options) {
    const std::string serial = options.serial;
    // An earlier volume of the same serial must leave before its successor is built. No lock is
    // held here, since detach() and shownFor() each take volumesLock_, which is not recursive.
    detach(serial);
    const std::string shown = shownFor(serial, options.phoneName);
    auto v = std::make_shared<Volume>(std::move(options), shown, inodes_);
    {
        std::lock_guard hold(volumesLock_);
        volumes_[serial] = v;
    }
    // The kernel may still remember that no such name exists; dropping that lets the folder show
    // up at once.
    invalidate(FUSE_ROOT_ID, shown);
    return shown;
}

std::vector<std::string> Fs::detach(const std::string& serial) {
    std::shared_ptr<Volume> v;
    {
        std::lock_guard hold(volumesLock_);
        auto it = volumes_.find(serial);
        if (it == volumes_.end()) return {};
        v = it->second;
        // Out of the table first, so new lookups at the top no longer find the phone; leave() then
        // runs without volumesLock_. Nodes and handles hold their own reference, so the volume
        // outlives this for files still open, and files() answers them with EIO.
        volumes_.erase(it);
    }
    v->leave();
    invalidate(FUSE_ROOT_ID, v->shown());
    return v->outbox().unsent();
}

void Fs::detachAll() {
    std::vector<std::string> serials;
    {
        std::lock_guard hold(volumesLock_);
        // The serials are copied because detach() takes the same lock and erases from the map this
        // loop walks.
        for (auto& [serial, v] : volumes_) serials.push_back(serial);
    }
    for (auto& serial : serials) detach(serial);
}

void Fs::retarget(const std::string& serial, uint16_t port, const std::string& base) {
    if (auto v = volume(serial)) v->dav().retarget(port, base);
}

std::shared_ptr<Volume> Fs::volume(const std::string& serial) const {
    std::lock_guard hold(volumesLock_);
    auto it = volumes_.find(serial);
    return it == volumes_.end() ? nullptr : it->second;
}

std::shared_ptr<Volume> Fs::byShown(const std::string& name) const {
    std::lock_guard hold(volumesLock_);
    for (auto& [serial, v] : volumes_)
        if (v->shown() == name) return v;
    return nullptr;
}

// Does nothing until setSession() has given a session. The result is not looked at: a name the
// kernel does not know needs no forgetting.
void Fs::invalidate(fuse_ino_t parent, const std::string& name) {
    // The kernel forgets the name at once instead of after kEntryAge.
    if (session_) fuse_lowlevel_notify_inval_entry(session_, parent, name.c_str(), name.size());
}

// --- Nodes.

Fs::Files Fs::files(fuse_ino_t ino) const {
    // The node is set even when err is, which fsync() relies on to tell a folder above the files
    // from a real failure. The volume is a bare pointer that lives as long as the node held beside
    // it, so callers must keep the whole Files, or the node, while they use it.
    Files f;
    f.node = inodes_.get(ino);
    if (!f.node) {
        f.err = ENOENT;
        return f;
    }
    if (f.node->kind != Node::Kind::files) {
        f.err = EACCES;
        return f;
    }
    f.volume = f.node->volume.get();
    if (f.volume->gone()) {
        // The phone went away under an open file or a shell's folder.
        f.err = EIO;
        return f;
    }
    // A snapshot: a rename on another thread can change the node's path after this, and callers go
    // on with the one they got here.
    f.state = inodes_.state(*f.node);
    return f;
}

// Settles with the kernel how it will ask, before the first request. Optional features are wanted
// only where the kernel offers them.
void Fs::init(fuse_conn_info* conn) {
    // Reads of one handle arrive in order, so one streaming download serves a whole file.
    conn->want &= ~FUSE_CAP_ASYNC_READ;
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    // Without the writeback cache a program's write reaches write() before its call returns, so
    // the copy is complete when flush() sends it and a failed write is reported to the program
    // that made it.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    // One MiB (1 << 20 is 1048576 bytes) per write request and of reading ahead, so large files
    // take fewer round trips through the kernel.
    conn->max_write = 1 << 20;
    conn->max_readahead = 1 << 20;
}

int Fs::lookup(fuse_ino_t parent, const char* name, fuse_entry_param& e) {
    if (int err = nameRefusal(name)) return err;
    auto p = inodes_.get(parent);
    if (!p) return ENOENT;
    // A missing name is answered with success and an empty entry instead of ENOENT, which lets the
    // kernel remember the absence for a while. The returns of 0 below that leave e untouched mean
    // just this.
    e = Inodes::negative();
    if (p->kind == Node::Kind::top) {
        auto v = byShown(name);
        if (!v) return 0;
        e = inodes_.entryOf(*inodes_.remember(v, Node::Kind::phone, "", folderAttr(), Clock::now()));
        return 0;
    }
    // A phone's folder that has left is simply no longer there, while a folder inside it fails as
    // a lost device would.
    if (p->volume->gone()) return p->kind == Node::Kind::phone ? ENOENT : EIO;
    if (p->kind == Node::Kind::phone) {
        if (std::strcmp(name, kFilesFolder) != 0) return 0;
        e = inodes_.entryOf(
            *inodes_.remember(p->volume, Node::Kind::files, "/", folderAttr(), Clock::now()));
        return 0;
    }
    // find() also tells when the answer was learned. The entry carries that time, not the present
    // one, so a cached listing is not given a second full life in the kernel. If kEntryAge were 1
    // second, a "no" learned 0.4 seconds ago would be kept for another 0.6.
    const auto folder = inodes_.state(*p).path;
    Clock::time_point at;
    auto attr = p->volume->find(folder, name, &at);
    if (!attr) {
        // "No such name" ages from when the phone said so, like any other entry.
        auto left = kEntryAge - std::chrono::duration_cast<Seconds>(Clock::now() - at);
        e.entry_timeout = std::max(0.0, left.count());
        return 0;
    }
    e = inodes_.entryOf(
        *inodes_.remember(p->volume, Node::Kind::files, childPath(folder, name), *attr, at));
    return 0;
}

void Fs::forget(fuse_ino_t ino, uint64_t n) {
    inodes_.forget(ino, n);
}

// Looks for the newest knowledge first: a local copy, whose size and time the phone may not have
// yet, then what the node remembers, then the phone's listing once that memory is older than
// kAttrAge. The top of the files, "/", is not looked up, as it has no parent to be listed in.
int Fs::getattr(fuse_ino_t ino, struct stat& st, double& timeout) {
    auto n = inodes_.get(ino);
    if (!n) return ENOENT;
    timeout = kAttrAge.count();
    if (n->kind != Node::Kind::files) {
        if (n->kind == Node::Kind::phone && n->volume->gone()) return ENOENT;
        st = inodes_.statOf(*n);
        return 0;
    }
    auto f = files(ino);
    if (f.err) return f.err;
    auto& v = *f.volume;
    const auto& path = f.state.path;
    if (f.state.stale) {
        // Its name is another file's now: what it was is all there is.
        st = inodes_.statOf(*n);
        timeout = 0;
        return 0;
    }
    if (auto attr = v.outbox().attrOf(path)) {
        inodes_.setAttr(*n, *attr, Clock::now());
    } else if (Clock::now() - f.state.fetched >= kAttrAge && path != "/") {
        Clock::time_point at;
        auto attr = v.find(parentOf(path), nameOf(path), &at);
        if (!attr) return ENOENT;
        inodes_.setAttr(*n, *attr, at);
    }
    auto e = inodes_.entryOf(*n);
    st = e.attr;
    timeout = e.attr_timeout;
    return 0;
}

// Only size and modification time have an effect; other changes, such as mode or owner, are
// accepted and answered with the attributes as they are, so programs that set them after a copy do
// not fail.
int Fs::setattr(fuse_ino_t ino, const struct stat& attr, int set, fuse_file_info* fi,
                struct stat& st, double& timeout) {
    auto n = inodes_.get(ino);
    if (!n) return ENOENT;
    if (n->kind != Node::Kind::files) {
        if (set & FUSE_SET_ATTR_SIZE) return EISDIR;
        return getattr(ino, st, timeout);
    }
    auto f = files(ino);
    if (f.err) return f.err;
    auto& v = *f.volume;
    const auto& path = f.state.path;
    if (set & FUSE_SET_ATTR_SIZE) {
        if (f.state.folder) return EISDIR;
        auto h = fi ? handle(fi) : nullptr;
        const bool open = h && h->writable;
        // Without an open handle (truncate(2) on a path) the copy is written here as by one
        // more writer, and sent at once: there is no close to send it on.
        auto copy = open ? h->copy : v.outbox().writer(path);
        int err = 0;
        try {
            Fd own;
            int fd = open ? h->fd.get() : (own = copy->open()).get();
            // Cutting to nothing needs no old content, so nothing is fetched. Another size keeps
            // the file's beginning: cutting 10 MB to 4 KB needs the first 4 KB, so fill() has to
            // come before ftruncate().
            if (attr.st_size == 0) {
                v.outbox().empty(*copy, fd);
            } else {
                bool filled;
                {
                    std::lock_guard c(copy->lock);
                    filled = copy->filled;
                }
                if (f.state.stale && !filled) throw DavError(ESTALE, "truncate: stale");
                v.outbox().fill(*copy);
                err = ::ftruncate(fd, attr.st_size) == 0 ? 0 : errno;
                // Marked after the local file has its new length, so the count stands for a change
                // that is really there.
                if (!err) changed(*copy);
            }
            if (!open && !err) err = v.outbox().send(copy);
        } catch (const DavError& e) {
            err = e.err;
        }
        if (!open) v.outbox().unjoin(copy);
        if (err) return err;
    }
    if (set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
        // Times are kept here only: the phone sets its own when a file arrives.
        const int64_t mtime = (set & FUSE_SET_ATTR_MTIME) ? attr.st_mtim.tv_sec : now();
        inodes_.setTime(*n, mtime);
        if (auto copy = v.outbox().find(path)) {
            std::lock_guard hold(copy->lock);
            copy->mtime = mtime;
        }
    }
    if (auto a = v.outbox().attrOf(path)) inodes_.setAttr(*n, *a, Clock::now());
    auto e = inodes_.entryOf(*n);
    st = e.attr;
    timeout = e.attr_timeout;
    return 0;
}

int Fs::mkdir(fuse_ino_t parent, const char* name, fuse_entry_param& e) {
    if (int err = nameRefusal(name)) return err;
    // A folder with a leading dot is refused outright; the exceptions for hidden names in
    // create(), symlink() and rename() are for files and links.
    if (name[0] == '.') return hiddenRefusal(name);
    auto f = files(parent);
    if (f.err) return f.err;
    const std::string path = childPath(f.state.path, name);
    // The phone is asked before anything is remembered here, so a DavError leaves no listing or
    // node for a folder that was not made.
    f.volume->dav().mkdir(path);
    Attr attr = folderAttr();
    f.volume->note(path, attr);
    e = inodes_.entryOf(*inodes_.remember(f.node->volume, Node::Kind::files, path, attr,
                                          Clock::now()));
    return 0;
}

int Fs::unlink(fuse_ino_t parent, const char* name) {
    if (int err = nameRefusal(name)) return err;
    auto f = files(parent);
    if (f.err) return f.err;
    auto& v = *f.volume;
    const std::string path = childPath(f.state.path, name);
    // The delete on the phone is handed to the outbox as a callback, so that the outbox can bring
    // it in line with a local copy of the same path. The listing and the node's name are changed
    // only once this has succeeded.
    if (int err = v.outbox().remove(path, false, [&] { v.dav().remove(path); })) return err;
    v.note(path, std::nullopt);
    inodes_.unname(&v, path);
    return 0;
}

int Fs::rmdir(fuse_ino_t parent, const char* name) {
    if (int err = nameRefusal(name)) return err;
    auto f = files(parent);
    if (f.err) return f.err;
    auto& v = *f.volume;
    const std::string path = childPath(f.state.path, name);
    // The server removes folders with everything in them: ask first.
    if (!v.entries(path, Seconds(0)).empty()) return ENOTEMPTY;
    if (int err = v.outbox().remove(path, true, [&] { v.dav().remove(path); })) return err;
    v.note(path, std::nullopt);
    v.listings().drop(path);
    inodes_.unname(&v, path);
    return 0;
}

namespace {

// The checks rename(2) makes, before the server's MOVE, which removes whatever stands at the
// target, a full folder too. 0 when the rename may go on. Throws DavError.
int renameRefusal(Volume& v, const std::string& from, const std::string& to, unsigned flags) {
    // No target means nothing can be overwritten, and the move itself finds out whether the source
    // exists. A file over a file passes all the checks; a folder may only replace an empty folder,
    // judged by a fresh listing.
    auto target = v.find(parentOf(to), nameOf(to));
    if (!target) return 0;
    if (flags & RENAME_NOREPLACE) return EEXIST;
    auto source = v.find(parentOf(from), nameOf(from));
    if (!source) return ENOENT;
    if (target->folder && !source->folder) return EISDIR;
    if (!target->folder && source->folder) return ENOTDIR;
    if (target->folder && !v.entries(to, Seconds(0)).empty()) return ENOTEMPTY;
    return 0;
}

}  // namespace

// Refuses in order of cost: names, hidden files, flags and paths are judged here before the phone
// is asked. After the move, nodes, listings and attributes must follow, or the old name would
// still answer.
int Fs::rename(fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
               unsigned flags, pid_t maker) {
    if (int err = nameRefusal(name)) return err;
    if (int err = nameRefusal(newname)) return err;
    auto f = files(parent);
    if (f.err) return f.err;
    auto& v = *f.volume;
    const std::string from = childPath(f.state.path, name);
    // A program's hidden file may take another such name, or a real one (a lock or swap file
    // then goes to the phone as any file would: the user named it); a link only a link's.
    Hidden was = Hidden::none;
    if (auto copy = v.outbox().find(from)) {
        std::lock_guard c(copy->lock);
        was = copy->hidden;
    }
    const Hidden becomes =
        hiddenKind(newname, maker, was == Hidden::link ? Making::link : Making::file);
    // A name with a dot may be taken only by a file already hidden, and links and files do not
    // change into each other; so an ordinary "a.txt" cannot become ".a.txt". A hidden file may
    // take an ordinary name, a link may not.
    if (newname[0] == '.') {
        const bool taken = was != Hidden::none && becomes != Hidden::none &&
                           (was == Hidden::link) == (becomes == Hidden::link);
        if (!taken) return hiddenRefusal(newname);
    } else if (was == Hidden::link) {
        return EPERM;
    }
    if (flags & RENAME_EXCHANGE) return EINVAL;
    auto t = files(newparent);
    if (t.err) return t.err;
    // Two phones are two file systems: on EXDEV, mv copies the file and deletes the original
    // instead.
    if (f.volume != t.volume) return EXDEV;
    const std::string to = childPath(t.state.path, newname);
    if (from == to) return 0;
    // A folder cannot move into itself: "/a" to "/a/b" ends here.
    if (to == from || below(to, from)) return EINVAL;
    if (int err = renameRefusal(v, from, to, flags)) return err;
    // Read before the move, since the old name is no longer found afterwards. The attributes are
    // noted under the new name below, unless a local copy there knows better.
    std::optional<Attr> attr = v.find(parentOf(from), nameOf(from));
    // The listing that said the name was free may be a second old: the phone decides.
    const bool replace = !(flags & RENAME_NOREPLACE);
    if (int err = v.outbox().rename(from, to, becomes, replace,
                                    [&] { v.dav().move(from, to, replace); }))
        return err;
    inodes_.move(&v, from, to);
    v.note(from, std::nullopt);
    v.listings().drop(from);
    // A folder moved over an empty one: what was listed there is not what stands there now.
    v.listings().drop(to);
    if (auto copy = v.outbox().attrOf(to)) attr = copy;
    if (attr) v.note(to, attr);
    return 0;
}

// --- Files.

std::shared_ptr<Fs::Handle> Fs::handle(fuse_file_info* fi) const {
    // The lock covers the search alone; the shared pointer carries the handle through the slow
    // work that follows.
    std::lock_guard hold(handlesLock_);
    auto it = handles_.find(fi->fh);
    return it == handles_.end() ? nullptr : it->second;
}

uint64_t Fs::keep(std::shared_ptr<Handle> h) {
    std::lock_guard hold(handlesLock_);
    uint64_t id = nextHandle_++;
    handles_[id] = std::move(h);
    return id;
}

// To be called after each successful change to the copy's local file, without holding copy.lock,
// which is taken here.
void Fs::changed(Copy& copy) {
    std::lock_guard hold(copy.lock);
    copy.changes++;
    copy.mtime = now();
}

// Fetches nothing from the phone. A reader gets its bytes at its first read(); a writer joins the
// path's copy, whose old content is fetched when the first write() or truncation needs it, and not
// at all with O_TRUNC.
int Fs::open(fuse_ino_t ino, fuse_file_info* fi) {
    auto f = files(ino);
    if (f.err) return f.err;
    if (f.state.folder) return EISDIR;
    auto& v = *f.volume;
    auto h = std::make_shared<Handle>();
    h->node = f.node;
    h->writable = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (h->writable) {
        if (f.state.stale) return ESTALE;
        h->copy = v.outbox().writer(f.state.path);
        try {
            h->fd = h->copy->open();
            if (fi->flags & O_TRUNC) v.outbox().empty(*h->copy, h->fd.get());
        } catch (...) {
            // A handle that is not kept gets no release(), so the place as a writer has to be
            // given back here.
            v.outbox().unjoin(h->copy);
            throw;
        }
    } else {
        // The kernel's cached pages stay while the phone's file is the one they came from.
        fi->keep_cache = inodes_.keepCache(*f.node);
    }
    fi->fh = keep(std::move(h));
    return 0;
}

int Fs::create(fuse_ino_t parent, const char* name, fuse_file_info* fi, pid_t maker,
               fuse_entry_param& e) {
    if (int err = nameRefusal(name)) return err;
    const Hidden hidden = hiddenKind(name, maker);
    if (name[0] == '.' && hidden == Hidden::none) return hiddenRefusal(name);
    auto f = files(parent);
    if (f.err) return f.err;
    auto& v = *f.volume;
    const std::string path = childPath(f.state.path, name);
    const bool exclusive = fi->flags & O_EXCL;
    const bool truncate = fi->flags & O_TRUNC;
    std::optional<Attr> there;
    // O_TRUNC without O_EXCL skips the question, as the old content is dropped whether or not the
    // file exists.
    if (exclusive || !truncate) {
        // The kernel's "no such name" may be a second old: the phone decides whether a file
        // is made, or one it has is opened (and kept, without O_TRUNC). A hidden file is only
        // ever here.
        if (auto local = v.outbox().attrOf(path)) {
            there = local;
        } else if (hidden == Hidden::none) {
            if (auto entry = v.dav().stat(path)) {
                if (entry->isFolder) return EISDIR;
                there = Attr{false, entry->size, entry->mtime};
            }
        }
        if (there && exclusive) return EEXIST;
    }
    // An existing file is opened through its copy with its size kept; a hidden file made with
    // O_EXCL goes through createHidden(), which gives nothing if another program made it since the
    // check above; anything else starts as a new, empty copy.
    std::shared_ptr<Copy> copy;
    Attr attr{false, 0, now()};
    if (there) {
        copy = v.outbox().writer(path);
        attr = *there;
    } else if (hidden != Hidden::none && exclusive) {
        copy = v.outbox().createHidden(path, hidden);
        if (!copy) return EEXIST;
    } else {
        copy = v.outbox().create(path, true, true, hidden);
    }
    auto h = std::make_shared<Handle>();
    try {
        h->fd = copy->open();
    } catch (...) {
        v.outbox().unjoin(copy);
        throw;
    }
    if (!there) v.note(path, attr);
    h->node = inodes_.remember(f.node->volume, Node::Kind::files, path, attr, Clock::now());
    h->copy = copy;
    h->writable = true;
    e = inodes_.entryOf(*h->node);
    fi->fh = keep(std::move(h));
    return 0;
}

int Fs::symlink(const char* target, fuse_ino_t parent, const char* name, pid_t maker,
                fuse_entry_param& e) {
    if (int err = nameRefusal(name)) return err;
    // Links have no counterpart on the phone: only Emacs' lock is taken, and kept here.
    if (hiddenKind(name, maker, Making::link) != Hidden::link) return EPERM;
    const std::string_view text(target);
    // PATH_MAX counts the closing zero byte, so the longest target taken is PATH_MAX - 1 bytes,
    // and readlink() can read any of them back in one go.
    if (text.empty() || text.size() >= PATH_MAX) return text.empty() ? ENOENT : ENAMETOOLONG;
    auto f = files(parent);
    if (f.err) return f.err;
    auto& v = *f.volume;
    const std::string path = childPath(f.state.path, name);
    // A lock: of two programs making it, one gets EEXIST.
    if (v.outbox().attrOf(path)) return EEXIST;
    // The link is kept as a local file whose content is the target's text; readlink() reads it
    // from there.
    auto copy = v.outbox().createHidden(path, Hidden::link);
    if (!copy) return EEXIST;
    int err = 0;
    try {
        Fd fd = copy->open();
        if (::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
            err = errno ? errno : EIO;
    } catch (const DavError& failed) {
        err = failed.err;
    }
    // Takes the half-made lock away again, so the next program can make it. The callback is empty
    // because the phone has nothing to delete. The place as a writer is given up either way.
    if (err) v.outbox().remove(path, false, [] {});
    v.outbox().unjoin(copy);
    if (err) return err;
    Attr attr{false, static_cast<int64_t>(text.size()), now(), true};
    v.note(path, attr);
    e = inodes_.entryOf(
        *inodes_.remember(f.node->volume, Node::Kind::files, path, attr, Clock::now()));
    return 0;
}

int Fs::readlink(fuse_ino_t ino, std::string& target) {
    auto f = files(ino);
    if (f.err) return f.err;
    if (!f.state.link) return EINVAL;
    if (f.state.stale) return ENOENT;
    auto copy = f.volume->outbox().find(f.state.path);
    if (!copy) return ENOENT;
    Fd fd = copy->open();
    target.resize(PATH_MAX);
    ssize_t got = ::pread(fd.get(), target.data(), target.size(), 0);
    if (got < 0) return errno;
    target.resize(static_cast<size_t>(got));
    return 0;
}

// Three sources in turn: this handle's own copy if it is filled, then a filled copy written
// through another handle, then the phone. A writable handle whose copy is not filled also reads
// from the phone, so reading alone does not fetch the whole file.
int Fs::read(fuse_file_info* fi, size_t size, off_t off, std::vector<char>& out) {
    auto h = handle(fi);
    if (!h) return EBADF;
    auto f = files(h->node->ino);
    if (f.err) return f.err;
    auto& v = *f.volume;
    out.resize(size);
    auto local = [&](int fd) {
        ssize_t got = ::pread(fd, out.data(), size, off);
        if (got < 0) return errno;
        out.resize(static_cast<size_t>(got));
        return 0;
    };
    if (h->copy) {
        bool filled;
        {
            std::lock_guard c(h->copy->lock);
            filled = h->copy->filled;
        }
        if (filled) return local(h->fd.get());
    } else if (!f.state.stale) {
        // Another handle writes the file: its copy is the file now.
        if (auto copy = v.outbox().find(f.state.path)) {
            bool filled;
            {
                std::lock_guard c(copy->lock);
                filled = copy->filled;
            }
            if (filled) return local(copy->open().get());
        }
    }
    // One read at a time uses the handle's download; two at once would take each other's bytes.
    std::lock_guard hold(h->lock);
    size_t filledBytes = 0;
    try {
        // Reads that follow one another share a download: after 131072 bytes from offset 0 it
        // stands at 131072, just where the next read begins. A jump to 1000000 ends it and asks
        // for a new one from there.
        if (!h->stream || h->stream->offset() != off) {
            // Asked again by name, a replaced file would answer with the new file's bytes.
            if (f.state.stale) return ESTALE;
            h->stream.reset();
            h->stream = v.dav().get(f.state.path, off);
        }
        // The download may give less than asked. A short answer tells the kernel the file has
        // ended, so the loop goes on until the buffer is full or the download is at its end.
        while (filledBytes < size) {
            size_t got = h->stream->read(out.data() + filledBytes, size - filledBytes);
            if (got == 0) break;
            filledBytes += got;
        }
    } catch (...) {
        // A download that failed midway is dropped, so the next read asks the phone anew.
        h->stream.reset();
        throw;
    }
    out.resize(filledBytes);
    return 0;
}

int Fs::write(fuse_file_info* fi, const char* buf, size_t size, off_t off, size_t& written) {
    auto h = handle(fi);
    if (!h || !h->writable) return EBADF;
    auto f = files(h->node->ino);
    if (f.err) return f.err;
    bool filled;
    {
        std::lock_guard c(h->copy->lock);
        filled = h->copy->filled;
    }
    // Fetched by a name that is another file's now, it would be the wrong bytes.
    if (!filled && f.state.stale) return ESTALE;
    // The old content must be in place first: 10 bytes written into the middle of a file not yet
    // fetched would otherwise leave the rest of it missing when the copy is sent whole.
    f.volume->outbox().fill(*h->copy);
    ssize_t put = ::pwrite(h->fd.get(), buf, size, off);
    if (put < 0) return errno;
    changed(*h->copy);
    written = static_cast<size_t>(put);
    return 0;
}

// Runs at each close of a descriptor, so possibly several times for one handle when it was
// duplicated. What send() returns becomes the error of close(2). After a kill nothing is sent
// here; the mark stays on the handle and release() passes it to the outbox.
int Fs::flush(fuse_file_info* fi, pid_t pid) {
    auto h = handle(fi);
    if (!h || !h->writable) return 0;
    if (killed(pid)) {
        h->cutShort = true;
        log("disk: the program writing a file was killed before it closed it");
        return 0;
    }
    auto f = files(h->node->ino);
    if (f.err) return f.err;
    return f.volume->outbox().send(h->copy);
}

int Fs::fsync(fuse_ino_t ino, fuse_file_info* fi) {
    auto h = handle(fi);
    auto f = files(h ? h->node->ino : ino);
    // files() refuses the top and a phone's folder with EACCES, but there is nothing to sync
    // there, so that counts as done.
    if (f.err) return f.node && f.node->kind != Node::Kind::files ? 0 : f.err;
    // A read-only descriptor syncs what other descriptors wrote, and a waiting file is sent.
    auto copy = h && h->writable ? h->copy
                : f.state.stale ? nullptr : f.volume->outbox().find(f.state.path);
    if (!copy) return 0;
    return f.volume->outbox().send(copy);
}

void Fs::release(fuse_file_info* fi) {
    std::shared_ptr<Handle> h;
    {
        std::lock_guard hold(handlesLock_);
        auto it = handles_.find(fi->fh);
        if (it == handles_.end()) return;
        h = it->second;
        handles_.erase(it);
    }
    if (!h->writable) return;
    // The local file is closed before the outbox hears that this writer is gone. The volume comes
    // from the node and not through files(), which would refuse after the phone left, when the
    // copy still has to be released.
    h->fd.reset();
    h->node->volume->outbox().release(h->copy, h->cutShort);
}

// --- Folders.

int Fs::opendir(fuse_ino_t ino, fuse_file_info* fi) {
    auto n = inodes_.get(ino);
    if (!n) return ENOENT;
    auto h = std::make_shared<Handle>();
    h->node = n;
    h->listedAt = Clock::now();
    if (n->kind == Node::Kind::top) {
        std::lock_guard hold(volumesLock_);
        for (auto& [serial, v] : volumes_) h->entries.emplace_back(v->shown(), folderAttr());
    } else if (n->kind == Node::Kind::phone) {
        if (n->volume->gone()) return ENOENT;
        h->entries.emplace_back(kFilesFolder, folderAttr());
    } else {
        auto f = files(ino);
        if (f.err) return f.err;
        try {
            h->entries = f.volume->entries(f.state.path, kListingAge, &h->listedAt);
        } catch (const std::exception& e) {
            log("disk: listing failed: " + std::string(e.what()));
            throw;
        }
    }
    fi->fh = keep(std::move(h));
    fi->cache_readdir = 0;
    return 0;
}

int Fs::readdir(fuse_req_t req, fuse_file_info* fi, size_t size, off_t off, bool plus,
                std::vector<char>& out) {
    auto h = handle(fi);
    if (!h) return EBADF;
    out.resize(size);
    size_t used = 0;
    const auto& dir = *h->node;
    const std::string folder = inodes_.state(dir).path;
    const size_t total = h->entries.size() + 2;
    // Offsets 0 and 1 are "." and "..", and entry k has offset k + 2. Each entry carries the
    // offset of the one after it: a call with off 3 goes on at entries[1].
    for (size_t i = static_cast<size_t>(off); i < total; ++i) {
        size_t room = size - used;
        size_t need;
        if (i < 2) {
            struct stat st {};
            st.st_ino = dir.ino;
            st.st_mode = S_IFDIR;
            const char* dot = i == 0 ? "." : "..";
            if (plus) {
                fuse_entry_param e{};
                e.attr = st;
                need = fuse_add_direntry_plus(req, out.data() + used, room, dot, &e, i + 1);
            } else {
                need = fuse_add_direntry(req, out.data() + used, room, dot, &st, i + 1);
            }
        } else {
            auto& [name, attr] = h->entries[i - 2];
            if (plus) {
                std::shared_ptr<Node> n;
                switch (dir.kind) {
                    case Node::Kind::top:
                        if (auto v = byShown(name))
                            n = inodes_.remember(v, Node::Kind::phone, "", attr, h->listedAt);
                        break;
                    case Node::Kind::phone:
                        n = inodes_.remember(dir.volume, Node::Kind::files, "/", attr, h->listedAt);
                        break;
                    case Node::Kind::files: {
                        // A file being written is what its copy says now, not what the
                        // listing said when the folder was opened.
                        const std::string path = childPath(folder, name);
                        if (auto copy = dir.volume->outbox().attrOf(path))
                            n = inodes_.remember(dir.volume, Node::Kind::files, path, *copy,
                                                 Clock::now());
                        else
                            n = inodes_.remember(dir.volume, Node::Kind::files, path, attr,
                                                 h->listedAt);
                        break;
                    }
                }
                // The phone left after the folder was opened; its entry is passed over.
                if (!n) continue;
                // The entry counts as a lookup only once it is in the answer.
                fuse_entry_param e = inodes_.entryOf(*n);
                need = fuse_add_direntry_plus(req, out.data() + used, room, name.c_str(), &e,
                                              i + 1);
                // An entry that did not fit is not seen by the kernel, which will not forget it
                // either, so the lookup counted by entryOf() is taken back. The next call offers
                // the entry again.
                if (need > room) inodes_.forget(n->ino, 1);
            } else {
                struct stat st {};
                st.st_mode = attr.folder ? S_IFDIR : attr.link ? S_IFLNK : S_IFREG;
                need = fuse_add_direntry(req, out.data() + used, room, name.c_str(), &st, i + 1);
            }
        }
        // When the entry does not fit, fuse_add_direntry() and its plus form write nothing and
        // just return the size they need.
        if (need > room) break;
        used += need;
    }
    out.resize(used);
    return 0;
}

void Fs::releasedir(fuse_file_info* fi) {
    std::lock_guard hold(handlesLock_);
    handles_.erase(fi->fh);
}

int Fs::statfs(fuse_ino_t ino, struct statvfs& st) {
    auto n = inodes_.get(ino);
    std::shared_ptr<Volume> v = n ? n->volume : nullptr;
    if (!v) {
        // The top: the one phone's, when there is one.
        std::lock_guard hold(volumesLock_);
        // With no phone or several there is no single size to tell, so the top then answers with
        // zero blocks.
        if (volumes_.size() == 1) v = volumes_.begin()->second;
    }
    st = {};
    constexpr uint64_t kBlock = 4096;
    st.f_bsize = st.f_frsize = kBlock;
    st.f_namemax = kNameMax;
    st.f_files = 1000000;
    st.f_ffree = 1000000;
    if (!v) return 0;
    if (v->gone()) return EIO;
    auto space = v->space();
    // Never asked successfully: unknown is not "full".
    if (!space || space->free < 0) return EIO;
    // A negative figure for the used space counts as 0. The total is free plus used: 40960 bytes
    // free and 8192 used give 12 blocks, 10 of them free.
    const int64_t used = std::max<int64_t>(0, space->used);
    st.f_blocks = static_cast<uint64_t>(space->free + used) / kBlock;
    st.f_bfree = st.f_bavail = static_cast<uint64_t>(space->free) / kBlock;
    return 0;
}

}  // namespace vantry::disk
