#include "disk/Fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/Log.h"

namespace vantry::disk {

struct Fs::Node {
    fuse_ino_t ino = 0;
    std::string path;
    bool folder = false;
    int64_t size = 0;
    int64_t mtime = 0;
    Clock::time_point fetched{};
    uint64_t lookups = 0;
    // Size and time when last opened: the kernel's cached pages stay while they hold.
    int64_t openedSize = -1;
    int64_t openedMtime = -1;
    // Serialises filling a local copy from the phone, so two openers fetch once.
    std::mutex fill;
};

struct Fs::Handle {
    std::shared_ptr<Node> node;
    std::shared_ptr<Copy> copy;  // writable handles only
    bool writable = false;
    bool abandoned = false;      // its writer was killed: never sent
    std::mutex lock;             // the stream
    std::unique_ptr<Dav::Download> stream;
    // Folders: the entries as opened.
    std::vector<std::pair<std::string, Fs::Attr>> entries;
};

struct Fs::Listing {
    std::map<std::string, Fs::Attr> entries;
    Clock::time_point at{};
    bool valid = false;
    std::mutex refreshing;
    // Our own changes, numbered: an answer asked for before a change was made does not
    // hold it, so the change is laid over that answer again.
    uint64_t changes = 0;
    std::map<std::string, std::pair<uint64_t, std::optional<Fs::Attr>>> edits;
};

namespace {

std::string childPath(const std::string& folder, std::string_view name) {
    return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

bool below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.starts_with(folder) &&
           (folder == "/" || path[folder.size()] == '/');
}

int64_t now() {
    return ::time(nullptr);
}

// Whether the process behind a request is exiting from a signal (killed): its closes are
// not the end of a save.
bool killedWriter(fuse_req_t req) {
    const fuse_ctx* ctx = fuse_req_ctx(req);
    if (!ctx || ctx->pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(ctx->pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f;
    for (std::string v; fields >> v;) f.push_back(v);
    // After the command: state is field 3, flags field 9, exit_code field 52.
    if (f.size() < 50) return false;
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING
    unsigned long flags = std::stoul(f[6]);
    long code = std::stol(f[49]);
    return (flags & kExiting) && (code & 0x7f) != 0;
}

// The hidden names programs give the temporary file of a save by rename: rsync's
// ".name.XXXXXX" and GIO's ".goutputstream-XXXXXX". Such a file is kept here until it is
// renamed to its real name; the phone never sees the hidden one.
bool temporaryName(std::string_view name) {
    if (name.size() < 8 || name[0] != '.') return false;
    auto tail = name.substr(name.size() - 6);
    bool random = std::all_of(tail.begin(), tail.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    if (!random) return false;
    if (name.starts_with(".goutputstream-") && name.size() == 21) return true;
    return name.size() >= 9 && name[name.size() - 7] == '.';
}

int errorOf(const std::exception& e) {
    if (auto d = dynamic_cast<const DavError*>(&e)) return d->err;
    return EIO;
}

}  // namespace

Fs::Fs(DiskOptions options)
    : options_(std::move(options)), dav_(options_.port, options_.base), copies_(options_.copies) {
    auto root = std::make_shared<Node>();
    root->ino = FUSE_ROOT_ID;
    root->path = "/";
    root->folder = true;
    root->mtime = now();
    root->lookups = 1;
    nodes_[FUSE_ROOT_ID] = root;
    byPath_["/"] = FUSE_ROOT_ID;
    for (auto& copy : copies_.recorded()) {
        live_[copy->target] = copy;
        unsent_.insert(copy);
        log("disk: “" + nameOf(copy->target) + "” waits to be sent to the iPhone, kept in " +
            copy->local());
    }
    resender_ = std::thread([this] { resendLoop(); });
}

Fs::~Fs() {
    stop();
}

void Fs::stopResending() {
    {
        std::lock_guard hold(outLock_);
        stopping_ = true;
    }
    outChanged_.notify_all();
    std::lock_guard hold(resenderLock_);
    if (resender_.joinable()) resender_.join();
}

void Fs::stop() {
    stopResending();
    std::vector<std::shared_ptr<Copy>> left;
    {
        std::lock_guard hold(tree_);
        for (auto& [path, copy] : live_) left.push_back(copy);
        live_.clear();
    }
    for (auto& copy : left) {
        bool temporary, waits;
        std::string target;
        {
            std::lock_guard hold(copy->lock);
            temporary = copy->localOnly;
            target = copy->target;
            waits = copy->dirty() && !copy->removed && !copy->unsent && copy->writers == 0;
        }
        if (temporary) {
            log("disk: the temporary file “" + nameOf(target) +
                "” was never given its real name and is not kept");
            copies_.drop(*copy);
        } else if (waits) {
            // Closed but not sent (the disk went first): it waits for the disk's return.
            copies_.recordUnsent(*copy);
        }
    }
}

// --- Nodes and attributes.

std::shared_ptr<Fs::Node> Fs::node(fuse_ino_t ino) const {
    std::lock_guard hold(tree_);
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : it->second;
}

std::optional<std::string> Fs::pathIn(fuse_ino_t parent, const char* name) const {
    auto p = node(parent);
    if (!p) return std::nullopt;
    std::lock_guard hold(tree_);
    return childPath(p->path, name);
}

std::shared_ptr<Fs::Node> Fs::remember(const std::string& path, const Attr& attr) {
    std::lock_guard hold(tree_);
    std::shared_ptr<Node> n;
    if (auto it = byPath_.find(path); it != byPath_.end()) n = nodes_.at(it->second);
    if (!n || n->folder != attr.folder) {
        n = std::make_shared<Node>();
        n->ino = nextIno_++;
        n->path = path;
        nodes_[n->ino] = n;
        byPath_[path] = n->ino;
    }
    n->folder = attr.folder;
    n->size = attr.size;
    n->mtime = attr.mtime;
    n->fetched = Clock::now();
    n->lookups++;
    return n;
}

struct stat Fs::statOf(const Node& n) const {
    struct stat st {};
    st.st_ino = n.ino;
    st.st_mode = n.folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    st.st_nlink = n.folder ? 2 : 1;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    st.st_size = n.folder ? 0 : n.size;
    st.st_blksize = 65536;
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_mtim.tv_sec = st.st_ctim.tv_sec = st.st_atim.tv_sec = n.mtime;
    return st;
}

fuse_entry_param Fs::entryOf(const Node& n) const {
    fuse_entry_param e{};
    e.ino = n.ino;
    e.attr = statOf(n);
    e.attr_timeout = kFresh.count();
    e.entry_timeout = kFresh.count();
    return e;
}

void Fs::replyEntry(fuse_req_t req, const std::shared_ptr<Node>& n) {
    fuse_entry_param e;
    {
        std::lock_guard hold(tree_);
        e = entryOf(*n);
    }
    fuse_reply_entry(req, &e);
}

std::shared_ptr<Copy> Fs::copyOf(const std::string& path) const {
    std::lock_guard hold(tree_);
    auto it = live_.find(path);
    return it == live_.end() ? nullptr : it->second;
}

std::optional<Fs::Attr> Fs::copyAttr(const std::string& path) const {
    auto copy = copyOf(path);
    if (!copy) return std::nullopt;
    struct stat st {};
    ::fstat(copy->fd(), &st);
    std::lock_guard hold(copy->lock);
    return Attr{false, st.st_size, copy->mtime};
}

// --- Listings.

std::shared_ptr<Fs::Listing> Fs::refresh(const std::string& folder, Seconds maxAge) {
    std::shared_ptr<Listing> listing;
    {
        std::lock_guard hold(tree_);
        auto& slot = listings_[folder];
        if (!slot) slot = std::make_shared<Listing>();
        listing = slot;
    }
    std::lock_guard one(listing->refreshing);
    uint64_t before;
    {
        std::lock_guard hold(tree_);
        if (listing->valid && Clock::now() - listing->at < maxAge) return listing;
        before = listing->changes;
    }
    auto asked = Clock::now();
    auto found = dav_.list(folder);
    std::map<std::string, Attr> entries;
    for (auto& e : found) entries.emplace(e.name, Attr{e.isFolder, e.size, e.mtime});
    std::lock_guard hold(tree_);
    // Changes the phone had taken before the listing was asked for are in it; later ones
    // may not be.
    for (auto it = listing->edits.begin(); it != listing->edits.end();) {
        const auto& [number, attr] = it->second;
        if (number <= before) {
            it = listing->edits.erase(it);
            continue;
        }
        if (attr)
            entries[it->first] = *attr;
        else
            entries.erase(it->first);
        ++it;
    }
    listing->entries = std::move(entries);
    listing->at = asked;
    listing->valid = true;
    if (listings_.size() > kListingsKept) {
        // A stale listing is never used again as it is: only its memory would stay. One that
        // a thread holds stays (pointers are taken only under tree_), so that changes noted
        // while it is asked for again reach its answer.
        for (auto it = listings_.begin(); it != listings_.end();) {
            auto& l = it->second;
            bool stale = !l || (l.use_count() == 1 && (!l->valid || asked - l->at > kFresh));
            it = stale ? listings_.erase(it) : std::next(it);
        }
    }
    return listing;
}

std::vector<std::pair<std::string, Fs::Attr>> Fs::entries(const std::string& folder,
                                                          Seconds maxAge) {
    auto listing = refresh(folder, maxAge);
    std::vector<std::pair<std::string, Attr>> out;
    std::vector<std::string> local;
    {
        std::lock_guard hold(tree_);
        out.assign(listing->entries.begin(), listing->entries.end());
        for (auto it = live_.lower_bound(folder); it != live_.end(); ++it) {
            if (!below(it->first, folder)) {
                if (it->first > folder + "/") break;
                continue;
            }
            if (parentOf(it->first) == folder) local.push_back(it->first);
        }
    }
    for (auto& path : local) {
        auto attr = copyAttr(path);
        if (!attr) continue;
        std::string name = nameOf(path);
        auto same = std::find_if(out.begin(), out.end(), [&](auto& e) { return e.first == name; });
        if (same != out.end())
            same->second = *attr;
        else
            out.emplace_back(name, *attr);
    }
    return out;
}

std::optional<Fs::Attr> Fs::find(const std::string& folder, const std::string& name) {
    const std::string path = childPath(folder, name);
    if (auto attr = copyAttr(path)) return attr;
    bool large = false;
    {
        std::lock_guard hold(tree_);
        auto it = listings_.find(folder);
        if (it != listings_.end() && it->second && it->second->valid) {
            auto& l = *it->second;
            if (Clock::now() - l.at < kFresh) {
                auto e = l.entries.find(name);
                if (e == l.entries.end()) return std::nullopt;
                return e->second;
            }
            large = l.entries.size() > kListForLookup;
        }
    }
    if (large) {
        auto e = dav_.stat(path);
        if (!e) return std::nullopt;
        return Attr{e->isFolder, e->size, e->mtime};
    }
    auto listing = refresh(folder, kFresh);
    std::lock_guard hold(tree_);
    auto e = listing->entries.find(name);
    if (e == listing->entries.end()) return std::nullopt;
    return e->second;
}

// Keeps the cached listing of path's folder in step with a change made here.
void Fs::noteEntry(const std::string& path, std::optional<Attr> attr) {
    std::lock_guard hold(tree_);
    if (auto n = byPath_.find(path); attr && n != byPath_.end()) {
        auto& node = *nodes_.at(n->second);
        node.size = attr->size;
        node.mtime = attr->mtime;
        node.fetched = Clock::now();
    }
    auto it = listings_.find(parentOf(path));
    if (it == listings_.end() || !it->second) return;
    auto& listing = *it->second;
    const std::string name = nameOf(path);
    if (attr)
        listing.entries[name] = *attr;
    else
        listing.entries.erase(name);
    listing.edits[name] = {++listing.changes, attr};
}

// --- Names.

bool Fs::refuseName(fuse_req_t req, const char* name, bool made, bool temporaryOk) {
    if (std::strlen(name) > kNameMax) {
        fuse_reply_err(req, ENAMETOOLONG);
        return true;
    }
    if (made && name[0] == '.' && !(temporaryOk && temporaryName(name))) {
        log(std::string("disk: refused the name “") + name +
            "”: the iPhone does not take names beginning with a dot");
        fuse_reply_err(req, EACCES);
        return true;
    }
    return false;
}

// --- Operations.

void Fs::init(fuse_conn_info* conn) {
    // Reads of one handle arrive in order, so one streaming download serves a whole file.
    conn->want &= ~FUSE_CAP_ASYNC_READ;
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    conn->max_write = 1 << 20;
    conn->max_readahead = 1 << 20;
}

void Fs::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (refuseName(req, name, false)) return;
    auto p = node(parent);
    if (!p) return (void)fuse_reply_err(req, ENOENT);
    std::string folder;
    {
        std::lock_guard hold(tree_);
        folder = p->path;
    }
    try {
        auto attr = find(folder, name);
        if (!attr) {
            fuse_entry_param e{};
            e.entry_timeout = kFresh.count();
            fuse_reply_entry(req, &e);
            return;
        }
        replyEntry(req, remember(childPath(folder, name), *attr));
    } catch (const std::exception& e) {
        fuse_reply_err(req, errorOf(e));
    }
}

void Fs::forget(fuse_ino_t ino, uint64_t n) {
    if (ino == FUSE_ROOT_ID) return;
    std::lock_guard hold(tree_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return;
    auto& node = *it->second;
    node.lookups = node.lookups > n ? node.lookups - n : 0;
    if (node.lookups > 0) return;
    if (auto p = byPath_.find(node.path); p != byPath_.end() && p->second == ino) byPath_.erase(p);
    nodes_.erase(it);
}

void Fs::getattr(fuse_req_t req, fuse_ino_t ino) {
    auto n = node(ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    std::string path;
    bool fresh;
    {
        std::lock_guard hold(tree_);
        path = n->path;
        fresh = Clock::now() - n->fetched < kFresh;
    }
    if (auto attr = copyAttr(path)) {
        std::lock_guard hold(tree_);
        n->size = attr->size;
        n->mtime = attr->mtime;
    } else if (!fresh) {
        try {
            std::optional<Attr> attr;
            if (path == "/") {
                attr = Attr{true, 0, n->mtime};
            } else {
                attr = find(parentOf(path), nameOf(path));
            }
            if (!attr) return (void)fuse_reply_err(req, ENOENT);
            std::lock_guard hold(tree_);
            n->size = attr->size;
            n->mtime = attr->mtime;
            n->fetched = Clock::now();
        } catch (const std::exception& e) {
            return (void)fuse_reply_err(req, errorOf(e));
        }
    }
    struct stat st;
    {
        std::lock_guard hold(tree_);
        st = statOf(*n);
    }
    fuse_reply_attr(req, &st, kFresh.count());
}

void Fs::setattr(fuse_req_t req, fuse_ino_t ino, const struct stat& attr, int set,
                 fuse_file_info* fi) {
    auto n = node(ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    if (set & FUSE_SET_ATTR_SIZE) {
        if (n->folder) return (void)fuse_reply_err(req, EISDIR);
        auto h = fi ? handle(fi) : nullptr;
        const bool open = h && h->writable;
        try {
            // Without an open handle (truncate(2) on a path) the copy is written here as by
            // one more writer, and sent at once: there is no close to send it on.
            auto copy = open ? h->copy : writableCopy(n, attr.st_size == 0);
            int err = ::ftruncate(copy->fd(), attr.st_size) == 0 ? 0 : errno;
            if (!err) changed(*copy);
            if (!open) {
                if (!err) err = send(copy);
                {
                    std::lock_guard hold(copy->lock);
                    copy->writers--;
                }
                settle(copy);
            }
            if (err) return (void)fuse_reply_err(req, err);
        } catch (const std::exception& e) {
            return (void)fuse_reply_err(req, errorOf(e));
        }
    }
    std::string path;
    {
        std::lock_guard hold(tree_);
        path = n->path;
        // Times are kept here only: the phone sets its own when a file arrives.
        if (set & FUSE_SET_ATTR_MTIME) n->mtime = attr.st_mtim.tv_sec;
        if (set & FUSE_SET_ATTR_MTIME_NOW) n->mtime = now();
    }
    if (auto copy = copyOf(path); copy && (set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW))) {
        std::lock_guard hold(copy->lock);
        copy->mtime = (set & FUSE_SET_ATTR_MTIME) ? attr.st_mtim.tv_sec : now();
    }
    if (auto a = copyAttr(path)) {
        std::lock_guard hold(tree_);
        n->size = a->size;
    }
    struct stat st;
    {
        std::lock_guard hold(tree_);
        st = statOf(*n);
    }
    fuse_reply_attr(req, &st, kFresh.count());
}

void Fs::mkdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (refuseName(req, name, true)) return;
    const auto found = pathIn(parent, name);
    if (!found) return (void)fuse_reply_err(req, ENOENT);
    const std::string& path = *found;
    try {
        dav_.mkdir(path);
    } catch (const std::exception& e) {
        return (void)fuse_reply_err(req, errorOf(e));
    }
    Attr attr{true, 0, now()};
    noteEntry(path, attr);
    replyEntry(req, remember(path, attr));
}

void Fs::unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (refuseName(req, name, false)) return;
    const auto found = pathIn(parent, name);
    if (!found) return (void)fuse_reply_err(req, ENOENT);
    const std::string& path = *found;
    auto copy = copyOf(path);
    const bool localOnly = copy && [&] {
        std::lock_guard hold(copy->lock);
        return copy->localOnly;
    }();
    try {
        if (!localOnly) dav_.remove(path);
    } catch (const DavError& e) {
        // A file made here and not sent yet is only on this computer.
        if (!(e.err == ENOENT && copy)) return (void)fuse_reply_err(req, e.err);
    } catch (const std::exception& e) {
        return (void)fuse_reply_err(req, EIO);
    }
    if (copy) {
        {
            std::lock_guard hold(copy->lock);
            copy->removed = true;
        }
        {
            std::lock_guard hold(tree_);
            if (auto it = live_.find(path); it != live_.end() && it->second == copy) live_.erase(it);
        }
        settle(copy);
    }
    noteEntry(path, std::nullopt);
    {
        std::lock_guard hold(tree_);
        byPath_.erase(path);
    }
    fuse_reply_err(req, 0);
}

void Fs::rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (refuseName(req, name, false)) return;
    const auto found = pathIn(parent, name);
    if (!found) return (void)fuse_reply_err(req, ENOENT);
    const std::string& path = *found;
    try {
        // The server removes folders with everything in them: ask first.
        if (!entries(path, Seconds(0)).empty()) return (void)fuse_reply_err(req, ENOTEMPTY);
        dav_.remove(path);
    } catch (const std::exception& e) {
        return (void)fuse_reply_err(req, errorOf(e));
    }
    noteEntry(path, std::nullopt);
    {
        std::lock_guard hold(tree_);
        byPath_.erase(path);
        listings_.erase(path);
    }
    fuse_reply_err(req, 0);
}

// The checks rename(2) makes, before the server's MOVE, which removes whatever stands at
// the target, a full folder too. 0 when the rename may go on. Throws DavError.
int Fs::renameRefusal(const std::string& from, const std::string& to, unsigned flags) {
    auto target = find(parentOf(to), nameOf(to));
    if (!target) return 0;
    if (flags & RENAME_NOREPLACE) return EEXIST;
    auto source = find(parentOf(from), nameOf(from));
    if (!source) return ENOENT;
    if (target->folder && !source->folder) return EISDIR;
    if (!target->folder && source->folder) return ENOTDIR;
    if (target->folder && !entries(to, Seconds(0)).empty()) return ENOTEMPTY;
    return 0;
}

void Fs::rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                const char* newname, unsigned flags) {
    if (refuseName(req, name, false) || refuseName(req, newname, true, name[0] == '.'))
        return;
    if (flags & RENAME_EXCHANGE) return (void)fuse_reply_err(req, EINVAL);
    auto p = node(parent);
    auto np = node(newparent);
    if (!p || !np) return (void)fuse_reply_err(req, ENOENT);
    std::string from, to;
    {
        std::lock_guard hold(tree_);
        from = childPath(p->path, name);
        to = childPath(np->path, newname);
    }
    if (from == to) return (void)fuse_reply_err(req, 0);
    try {
        if (int err = renameRefusal(from, to, flags)) return (void)fuse_reply_err(req, err);
        auto copy = copyOf(from);
        bool localOnly = false;
        if (copy) {
            std::lock_guard hold(copy->lock);
            localOnly = copy->localOnly;
        }
        if (localOnly) {
            // A temporary takes its real name: it goes to the phone under that name.
            return renameTemporary(req, copy, to, newname[0] == '.');
        }
        // What was written under the old name reaches the phone before it moves.
        if (copy) {
            if (int err = send(copy)) return (void)fuse_reply_err(req, err);
        }
        dav_.move(from, to);
    } catch (const std::exception& e) {
        return (void)fuse_reply_err(req, errorOf(e));
    }
    moved(from, to);
    fuse_reply_err(req, 0);
}

namespace {

// Moves a subtree's prefix in a map keyed by path; calls each moved value with its new key.
template <typename Map, typename Each>
void movePaths(Map& map, const std::string& from, const std::string& to, Each each) {
    std::vector<std::pair<std::string, typename Map::mapped_type>> moving;
    for (auto it = map.begin(); it != map.end();) {
        if (it->first == from || below(it->first, from)) {
            moving.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
            it = map.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [path, value] : moving) {
        each(path, value);
        map[path] = std::move(value);
    }
}

}  // namespace

void Fs::moved(const std::string& from, const std::string& to) {
    std::optional<Attr> attr;
    {
        std::lock_guard hold(tree_);
        if (auto l = listings_.find(parentOf(from)); l != listings_.end() && l->second) {
            if (auto e = l->second->entries.find(nameOf(from)); e != l->second->entries.end())
                attr = e->second;
        }
        // Whatever stood at the target is replaced.
        if (auto it = live_.find(to); it != live_.end()) {
            std::lock_guard c(it->second->lock);
            it->second->removed = true;
            live_.erase(it);
        }
        byPath_.erase(to);
        // The moved node and everything below it take their new paths.
        movePaths(live_, from, to, [](const std::string& path, std::shared_ptr<Copy>& copy) {
            std::lock_guard c(copy->lock);
            copy->target = path;
        });
        movePaths(byPath_, from, to, [&](const std::string& path, fuse_ino_t ino) {
            if (auto n = nodes_.find(ino); n != nodes_.end()) n->second->path = path;
        });
        for (auto it = listings_.begin(); it != listings_.end();) {
            if (it->first == from || below(it->first, from))
                it = listings_.erase(it);
            else
                ++it;
        }
    }
    noteEntry(from, std::nullopt);
    if (!attr) attr = copyAttr(to);
    if (!attr) {
        // Not in what is cached here: the phone says what now stands there.
        try {
            if (auto e = dav_.stat(to)) attr = Attr{e->isFolder, e->size, e->mtime};
        } catch (const std::exception&) {
        }
    }
    if (attr) noteEntry(to, attr);
    if (auto copy = copyOf(to)) {
        bool unsent;
        {
            std::lock_guard hold(copy->lock);
            unsent = copy->unsent;
        }
        // Its record names where it goes now.
        if (unsent) copies_.recordUnsent(*copy);
    }
}

void Fs::renameTemporary(fuse_req_t req, const std::shared_ptr<Copy>& copy,
                         const std::string& to, bool stillHidden) {
    std::string from;
    {
        std::lock_guard hold(tree_);
        {
            std::lock_guard c(copy->lock);
            from = copy->target;
            copy->target = to;
            copy->localOnly = stillHidden;
        }
        if (auto it = live_.find(to); it != live_.end() && it != live_.find(from)) {
            std::lock_guard c(it->second->lock);
            it->second->removed = true;
        }
        live_.erase(from);
        live_[to] = copy;
        byPath_.erase(to);
        if (auto it = byPath_.find(from); it != byPath_.end()) {
            auto ino = it->second;
            byPath_.erase(it);
            byPath_[to] = ino;
            nodes_.at(ino)->path = to;
        }
    }
    noteEntry(from, std::nullopt);
    if (auto attr = copyAttr(to)) noteEntry(to, attr);
    int err = stillHidden ? 0 : send(copy);
    settle(copy);
    fuse_reply_err(req, err);
}

// --- Files.

std::shared_ptr<Fs::Handle> Fs::handle(fuse_file_info* fi) const {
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

void Fs::changed(Copy& copy) {
    std::lock_guard hold(copy.lock);
    copy.changes++;
    copy.mtime = now();
}

std::shared_ptr<Copy> Fs::writableCopy(const std::shared_ptr<Node>& n, bool empty) {
    std::lock_guard one(n->fill);
    std::string path;
    {
        std::lock_guard hold(tree_);
        path = n->path;
    }
    // Taken and counted under tree_, where settle() lets a copy go: never one being let go.
    auto counted = [](const std::shared_ptr<Copy>& copy) {
        std::lock_guard hold(copy->lock);
        copy->writers++;
        return copy;
    };
    {
        std::lock_guard hold(tree_);
        if (auto it = live_.find(path); it != live_.end()) return counted(it->second);
    }
    auto copy = copies_.make(path);
    int64_t mtime = 0;
    if (!empty) {
        try {
            auto download = dav_.get(path, 0);
            std::vector<char> buf(1 << 20);
            int64_t at = 0;
            for (size_t got; (got = download->read(buf.data(), buf.size())) > 0; at += got) {
                if (::pwrite(copy->fd(), buf.data(), got, at) != static_cast<ssize_t>(got))
                    throw DavError(EIO, "local copy: " + std::string(std::strerror(errno)));
            }
        } catch (...) {
            copies_.drop(*copy);
            throw;
        }
        std::lock_guard hold(tree_);
        mtime = n->mtime;
    }
    {
        std::lock_guard hold(copy->lock);
        copy->mtime = empty ? now() : mtime;
    }
    std::lock_guard hold(tree_);
    if (auto it = live_.find(path); it != live_.end()) {
        copies_.drop(*copy);
        return counted(it->second);
    }
    live_[path] = copy;
    return counted(copy);
}

void Fs::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto n = node(ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    auto h = std::make_shared<Handle>();
    h->node = n;
    h->writable = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (h->writable) {
        const bool trunc = fi->flags & O_TRUNC;
        try {
            h->copy = writableCopy(n, trunc);
        } catch (const std::exception& e) {
            return (void)fuse_reply_err(req, errorOf(e));
        }
        if (trunc) {
            if (::ftruncate(h->copy->fd(), 0) != 0) {
                int err = errno;
                {
                    std::lock_guard hold(h->copy->lock);
                    h->copy->writers--;
                }
                settle(h->copy);
                return (void)fuse_reply_err(req, err);
            }
            changed(*h->copy);
        }
    } else {
        std::lock_guard hold(tree_);
        // The kernel's cached pages stay while the phone's file is the one they came from.
        fi->keep_cache = n->openedSize == n->size && n->openedMtime == n->mtime;
        n->openedSize = n->size;
        n->openedMtime = n->mtime;
    }
    fi->fh = keep(std::move(h));
    if (fuse_reply_open(req, fi) != 0) release(nullptr, fi);
}

void Fs::create(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_file_info* fi) {
    if (refuseName(req, name, true, true)) return;
    const auto found = pathIn(parent, name);
    if (!found) return (void)fuse_reply_err(req, ENOENT);
    const std::string& path = *found;
    std::shared_ptr<Copy> copy;
    try {
        copy = copies_.make(path);
    } catch (const std::exception& e) {
        log(std::string("disk: ") + e.what());
        return (void)fuse_reply_err(req, EIO);
    }
    {
        std::lock_guard hold(copy->lock);
        copy->changes = 1;  // a new file is sent even when empty
        copy->mtime = now();
        copy->writers = 1;
        copy->localOnly = name[0] == '.';
        copy->made = true;
    }
    {
        std::lock_guard hold(tree_);
        if (auto it = live_.find(path); it != live_.end()) {
            std::lock_guard c(it->second->lock);
            it->second->removed = true;
        }
        live_[path] = copy;
    }
    Attr attr{false, 0, now()};
    noteEntry(path, attr);
    auto n = remember(path, attr);
    auto h = std::make_shared<Handle>();
    h->node = n;
    h->copy = copy;
    h->writable = true;
    fi->fh = keep(std::move(h));
    fuse_entry_param e;
    {
        std::lock_guard hold(tree_);
        e = entryOf(*n);
    }
    if (fuse_reply_create(req, &e, fi) != 0) release(nullptr, fi);
}

void Fs::read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    auto h = handle(fi);
    if (!h) return (void)fuse_reply_err(req, EBADF);
    std::string path;
    {
        std::lock_guard hold(tree_);
        path = h->node->path;
    }
    std::vector<char> buf(size);
    auto copy = h->copy ? h->copy : copyOf(path);
    if (copy) {
        ssize_t got = ::pread(copy->fd(), buf.data(), size, off);
        if (got < 0) return (void)fuse_reply_err(req, errno);
        fuse_reply_buf(req, buf.data(), static_cast<size_t>(got));
        return;
    }
    std::lock_guard hold(h->lock);
    size_t filled = 0;
    try {
        if (!h->stream || h->stream->offset() != off) {
            h->stream.reset();
            h->stream = dav_.get(path, off);
        }
        while (filled < size) {
            size_t got = h->stream->read(buf.data() + filled, size - filled);
            if (got == 0) break;
            filled += got;
        }
    } catch (const std::exception& e) {
        h->stream.reset();
        return (void)fuse_reply_err(req, errorOf(e));
    }
    fuse_reply_buf(req, buf.data(), filled);
}

void Fs::write(fuse_req_t req, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    auto h = handle(fi);
    if (!h || !h->writable) return (void)fuse_reply_err(req, EBADF);
    ssize_t put = ::pwrite(h->copy->fd(), buf, size, off);
    if (put < 0) return (void)fuse_reply_err(req, errno);
    changed(*h->copy);
    fuse_reply_write(req, static_cast<size_t>(put));
}

int Fs::send(const std::shared_ptr<Copy>& copy) {
    std::lock_guard one(copy->sendLock);
    uint64_t snapshot;
    std::string target;
    {
        std::lock_guard hold(copy->lock);
        if (copy->removed || !copy->dirty() || copy->localOnly) return 0;
        snapshot = copy->changes;
        target = copy->target;
    }
    const int64_t size = ::lseek(copy->fd(), 0, SEEK_END);
    bool wasUnsent;
    {
        std::lock_guard hold(outLock_);
        wasUnsent = unsent_.count(copy) > 0;
        inFlight_.insert(copy);
    }
    outgoingChanged();
    int err = 0;
    try {
        dav_.put(target, copy->fd(), size);
    } catch (const std::exception& e) {
        err = errorOf(e);
        log("disk: “" + nameOf(target) + "” was not sent to the iPhone: " + e.what());
    }
    bool named = false;
    {
        std::lock_guard hold(copy->lock);
        if (!err) {
            copy->sentAt = snapshot;
            copy->unsent = false;
        } else if (!copy->unsent && !copy->removed) {
            copy->unsent = named = true;
        }
    }
    {
        std::lock_guard hold(outLock_);
        inFlight_.erase(copy);
        if (err)
            unsent_.insert(copy);
        else
            unsent_.erase(copy);
    }
    if (!err) {
        if (wasUnsent) log("disk: “" + nameOf(target) + "” reached the iPhone");
        noteEntry(target, Attr{false, size, now()});
    } else if (named) {
        copies_.recordUnsent(*copy);
        log("disk: “" + nameOf(target) + "” is kept in " + copy->local() +
            " and is sent again when the disk is back");
        std::function<void(const std::string&, const std::string&)> call;
        {
            std::lock_guard hold(callbacksLock_);
            call = options_.onUnsent;
        }
        if (call) call(target, copy->local());
    }
    outgoingChanged();
    return err;
}

void Fs::settle(const std::shared_ptr<Copy>& copy) {
    {
        // Under tree_ throughout: writableCopy() counts a new writer under it too.
        std::lock_guard hold(tree_);
        std::string target;
        {
            std::lock_guard c(copy->lock);
            if (copy->writers > 0 || (copy->dirty() && !copy->removed)) return;
            target = copy->target;
        }
        if (auto it = live_.find(target); it != live_.end() && it->second == copy) live_.erase(it);
    }
    {
        std::lock_guard hold(outLock_);
        unsent_.erase(copy);
    }
    copies_.drop(*copy);
    outgoingChanged();
}

void Fs::flush(fuse_req_t req, fuse_file_info* fi) {
    auto h = handle(fi);
    if (!h || !h->writable) return (void)fuse_reply_err(req, 0);
    if (killedWriter(req)) {
        h->abandoned = true;
        log("disk: the program writing a file was killed; what it wrote is not sent");
        return (void)fuse_reply_err(req, 0);
    }
    fuse_reply_err(req, send(h->copy));
}

void Fs::fsync(fuse_req_t req, fuse_file_info* fi) {
    auto h = handle(fi);
    if (!h || !h->writable) return (void)fuse_reply_err(req, 0);
    fuse_reply_err(req, send(h->copy));
}

void Fs::release(fuse_req_t req, fuse_file_info* fi) {
    std::shared_ptr<Handle> h;
    {
        std::lock_guard hold(handlesLock_);
        auto it = handles_.find(fi->fh);
        if (it != handles_.end()) {
            h = it->second;
            handles_.erase(it);
        }
    }
    if (req) fuse_reply_err(req, 0);
    if (!h || !h->writable) return;
    auto& copy = h->copy;
    bool last;
    {
        std::lock_guard hold(copy->lock);
        last = --copy->writers == 0;
        if (h->abandoned && last && !copy->unsent) copy->removed = true;
    }
    if (h->abandoned && last) {
        std::string target;
        bool onPhone;
        {
            std::lock_guard hold(copy->lock);
            target = copy->target;
            onPhone = copy->sentAt > 0 || !copy->made;
        }
        {
            std::lock_guard hold(tree_);
            if (auto it = live_.find(target); it != live_.end() && it->second == copy)
                live_.erase(it);
        }
        if (!onPhone) noteEntry(target, std::nullopt);
    } else if (!h->abandoned) {
        // Pages written through a mapping may arrive after the last close.
        send(copy);
    }
    settle(copy);
}

// --- Folders.

void Fs::opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto n = node(ino);
    if (!n) return (void)fuse_reply_err(req, ENOENT);
    auto h = std::make_shared<Handle>();
    h->node = n;
    std::string path;
    {
        std::lock_guard hold(tree_);
        path = n->path;
    }
    try {
        h->entries = entries(path, kFresh);
    } catch (const std::exception& e) {
        log("disk: listing failed: " + std::string(e.what()));
        return (void)fuse_reply_err(req, errorOf(e));
    }
    fi->fh = keep(std::move(h));
    fi->cache_readdir = 0;
    if (fuse_reply_open(req, fi) != 0) releasedir(nullptr, fi);
}

void Fs::readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi,
                 bool plus) {
    auto h = handle(fi);
    if (!h) return (void)fuse_reply_err(req, EBADF);
    std::vector<char> buf(size);
    size_t used = 0;
    std::string folder;
    {
        std::lock_guard hold(tree_);
        folder = h->node->path;
    }
    const size_t total = h->entries.size() + 2;
    for (size_t i = static_cast<size_t>(off); i < total; ++i) {
        size_t room = size - used;
        size_t need;
        if (i < 2) {
            struct stat st {};
            st.st_ino = ino;
            st.st_mode = S_IFDIR;
            const char* dot = i == 0 ? "." : "..";
            if (plus) {
                fuse_entry_param e{};
                e.attr = st;
                need = fuse_add_direntry_plus(req, buf.data() + used, room, dot, &e, i + 1);
            } else {
                need = fuse_add_direntry(req, buf.data() + used, room, dot, &st, i + 1);
            }
        } else {
            auto& [name, attr] = h->entries[i - 2];
            if (plus) {
                // The entry counts as a lookup only once it is in the answer.
                auto n = remember(childPath(folder, name), attr);
                fuse_entry_param e;
                {
                    std::lock_guard hold(tree_);
                    e = entryOf(*n);
                }
                need = fuse_add_direntry_plus(req, buf.data() + used, room, name.c_str(), &e,
                                              i + 1);
                if (need > room) forget(n->ino, 1);
            } else {
                struct stat st {};
                st.st_mode = attr.folder ? S_IFDIR : S_IFREG;
                need = fuse_add_direntry(req, buf.data() + used, room, name.c_str(), &st, i + 1);
            }
        }
        if (need > room) break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void Fs::releasedir(fuse_req_t req, fuse_file_info* fi) {
    {
        std::lock_guard hold(handlesLock_);
        handles_.erase(fi->fh);
    }
    if (req) fuse_reply_err(req, 0);
}

void Fs::statfs(fuse_req_t req) {
    std::optional<Space> space;
    {
        std::lock_guard hold(spaceLock_);
        if (space_ && Clock::now() - spaceAt_ < kSpaceEvery) space = space_;
    }
    if (!space) {
        try {
            space = dav_.space();
            std::lock_guard hold(spaceLock_);
            space_ = space;
            spaceAt_ = Clock::now();
        } catch (const std::exception&) {
            std::lock_guard hold(spaceLock_);
            space = space_.value_or(Space{});
        }
    }
    struct statvfs st {};
    constexpr uint64_t kBlock = 4096;
    st.f_bsize = st.f_frsize = kBlock;
    st.f_blocks = static_cast<uint64_t>(space->free + space->used) / kBlock;
    st.f_bfree = st.f_bavail = static_cast<uint64_t>(space->free) / kBlock;
    st.f_files = 1000000;
    st.f_ffree = 1000000;
    st.f_namemax = kNameMax;
    fuse_reply_statfs(req, &st);
}

// --- Outgoing files.

Outgoing Fs::outgoing() const {
    std::set<std::shared_ptr<Copy>> all;
    {
        std::lock_guard hold(outLock_);
        all = unsent_;
        all.insert(inFlight_.begin(), inFlight_.end());
    }
    Outgoing out;
    for (auto& copy : all) {
        out.files++;
        out.bytes += std::max<int64_t>(0, ::lseek(copy->fd(), 0, SEEK_END));
    }
    return out;
}

std::vector<std::string> Fs::unsent() const {
    std::set<std::shared_ptr<Copy>> copies;
    {
        std::lock_guard hold(outLock_);
        copies = unsent_;
        copies.insert(inFlight_.begin(), inFlight_.end());
    }
    std::vector<std::string> out;
    for (auto& c : copies) {
        std::lock_guard hold(c->lock);
        out.push_back(c->target);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void Fs::outgoingChanged() {
    outChanged_.notify_all();
    std::function<void(Outgoing)> call;
    {
        std::lock_guard hold(callbacksLock_);
        call = options_.onOutgoing;
    }
    if (call) call(outgoing());
}

void Fs::dropCallbacks() {
    // onUnsent stays: a file cut off after its disk went must still be named to the user.
    std::lock_guard hold(callbacksLock_);
    options_.onOutgoing = nullptr;
}

void Fs::resendLoop() {
    std::unique_lock hold(outLock_);
    while (!stopping_) {
        // With nothing waiting, an idle disk does no work at all.
        outChanged_.wait(hold, [&] { return stopping_ || !unsent_.empty(); });
        outChanged_.wait_for(hold, kResendEvery, [&] { return stopping_; });
        if (stopping_) break;
        std::vector<std::shared_ptr<Copy>> waiting(unsent_.begin(), unsent_.end());
        hold.unlock();
        for (auto& copy : waiting) {
            {
                std::lock_guard c(copy->lock);
                if (copy->writers > 0) continue;
            }
            if (send(copy) == 0) settle(copy);
        }
        hold.lock();
    }
}

bool Fs::waitSent(Seconds timeout) {
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    std::vector<std::shared_ptr<Copy>> waiting;
    {
        std::lock_guard hold(outLock_);
        waiting.assign(unsent_.begin(), unsent_.end());
    }
    for (auto& copy : waiting) {
        if (Clock::now() >= until) break;
        if (send(copy) == 0) settle(copy);
    }
    std::unique_lock hold(outLock_);
    return outChanged_.wait_until(hold, until, [&] { return unsent_.empty() && inFlight_.empty(); });
}

// --- The operations table.

namespace {

Fs& fsOf(fuse_req_t req) {
    return *static_cast<Fs*>(fuse_req_userdata(req));
}

fuse_lowlevel_ops makeOperations() {
    fuse_lowlevel_ops o{};
    o.init = [](void* data, fuse_conn_info* conn) { static_cast<Fs*>(data)->init(conn); };
    o.lookup = [](fuse_req_t r, fuse_ino_t p, const char* n) { fsOf(r).lookup(r, p, n); };
    o.forget = [](fuse_req_t r, fuse_ino_t i, uint64_t n) {
        fsOf(r).forget(i, n);
        fuse_reply_none(r);
    };
    o.forget_multi = [](fuse_req_t r, size_t count, fuse_forget_data* list) {
        for (size_t i = 0; i < count; ++i) fsOf(r).forget(list[i].ino, list[i].nlookup);
        fuse_reply_none(r);
    };
    o.getattr = [](fuse_req_t r, fuse_ino_t i, fuse_file_info*) { fsOf(r).getattr(r, i); };
    o.setattr = [](fuse_req_t r, fuse_ino_t i, struct stat* a, int s, fuse_file_info* fi) {
        fsOf(r).setattr(r, i, *a, s, fi);
    };
    o.mkdir = [](fuse_req_t r, fuse_ino_t p, const char* n, mode_t) { fsOf(r).mkdir(r, p, n); };
    o.unlink = [](fuse_req_t r, fuse_ino_t p, const char* n) { fsOf(r).unlink(r, p, n); };
    o.rmdir = [](fuse_req_t r, fuse_ino_t p, const char* n) { fsOf(r).rmdir(r, p, n); };
    o.rename = [](fuse_req_t r, fuse_ino_t p, const char* n, fuse_ino_t np, const char* nn,
                  unsigned f) { fsOf(r).rename(r, p, n, np, nn, f); };
    o.open = [](fuse_req_t r, fuse_ino_t i, fuse_file_info* fi) { fsOf(r).open(r, i, fi); };
    o.create = [](fuse_req_t r, fuse_ino_t p, const char* n, mode_t, fuse_file_info* fi) {
        fsOf(r).create(r, p, n, fi);
    };
    o.read = [](fuse_req_t r, fuse_ino_t i, size_t s, off_t o, fuse_file_info* fi) {
        fsOf(r).read(r, i, s, o, fi);
    };
    o.write = [](fuse_req_t r, fuse_ino_t, const char* b, size_t s, off_t o, fuse_file_info* fi) {
        fsOf(r).write(r, b, s, o, fi);
    };
    o.flush = [](fuse_req_t r, fuse_ino_t, fuse_file_info* fi) { fsOf(r).flush(r, fi); };
    o.release = [](fuse_req_t r, fuse_ino_t, fuse_file_info* fi) { fsOf(r).release(r, fi); };
    o.fsync = [](fuse_req_t r, fuse_ino_t, int, fuse_file_info* fi) { fsOf(r).fsync(r, fi); };
    o.opendir = [](fuse_req_t r, fuse_ino_t i, fuse_file_info* fi) { fsOf(r).opendir(r, i, fi); };
    o.readdir = [](fuse_req_t r, fuse_ino_t i, size_t s, off_t o, fuse_file_info* fi) {
        fsOf(r).readdir(r, i, s, o, fi, false);
    };
    o.readdirplus = [](fuse_req_t r, fuse_ino_t i, size_t s, off_t o, fuse_file_info* fi) {
        fsOf(r).readdir(r, i, s, o, fi, true);
    };
    o.releasedir = [](fuse_req_t r, fuse_ino_t, fuse_file_info* fi) {
        fsOf(r).releasedir(r, fi);
    };
    o.fsyncdir = [](fuse_req_t r, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(r, 0); };
    o.statfs = [](fuse_req_t r, fuse_ino_t) { fsOf(r).statfs(r); };
    return o;
}

}  // namespace

const fuse_lowlevel_ops& Fs::operations() {
    static const fuse_lowlevel_ops ops = makeOperations();
    return ops;
}

}  // namespace vantry::disk
