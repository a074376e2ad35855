/*
 * Serves file requests from a local folder by making each caller's path container-relative and
 * resolving it from one root descriptor that open() sets up. info(), list() and opening a file
 * resolve the whole path with openBeneath; creating, removing and renaming resolve only the parent
 * and give the last name to an *at system call. Opened files hold the FolderAFC and share its
 * knobs, so a switch flipped at run time also affects files already open.
 */
#include "afc/FolderAFC.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/Beneath.h"

namespace vantry {

namespace {

struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The container-relative form of a caller's path: "Documents/a/b" (no leading slash, which
// RESOLVE_BENEATH would refuse).
std::string relative(const std::string& path) {
    return afcPath(path).substr(1);
}

// Splits a container-relative path into its parent and last name.
std::pair<std::string, std::string> splitLast(std::string rel) {
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    // With the trailing slashes gone, "Documents/a/b/" gives {"Documents/a", "b"}; a single name
    // such as "Documents" gives an empty parent.
    size_t slash = rel.rfind('/');
    if (slash == std::string::npos) return {"", rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// The last name goes straight to mkdirat, unlinkat or renameat, which do not pass through
// openBeneath; there ".." would name the folder above the opened parent.
bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != "..";
}

AFC::Time timeOf(const statx_timestamp& t) {
    return AFC::Time{std::chrono::duration_cast<AFC::Time::duration>(
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec))};
}

// The parent folder of a caller's path, opened beneath root, and the last name.
struct Entry {
    Fd parent;
    std::string name;
};
std::optional<Entry> entryOf(const Fd& root, const std::string& path) {
    auto [parent, name] = splitLast(relative(path));
    if (!plainName(name)) return std::nullopt;
    Fd fd = openBeneath(root.get(), parent, O_PATH | O_DIRECTORY);
    if (!fd) return std::nullopt;
    return Entry{std::move(fd), name};
}

}  // namespace

class FolderAFC::FolderFile : public AFC::File {
  public:
    FolderFile(std::shared_ptr<AFC> afc, Fd fd, std::shared_ptr<FolderKnobs> knobs)
        : afc_(std::move(afc)), fd_(std::move(fd)), knobs_(std::move(knobs)) {}

    // Gathers short reads until n bytes or the end of the file, so a shorter string means the end
    // was reached. An error drops the bytes gathered so far.
    std::optional<std::string> read(size_t n) override {
        if (!fd_) return std::nullopt;
        // The buffer grows as bytes arrive: a peer asking for 16 MiB of a small file must not
        // cost 16 MiB each time.
        std::string buf;
        size_t got = 0;
        while (got < n) {
            // For n = 200000 and full reads the buffer grows 65536, 131072, 200000: doubling keeps
            // the copying in proportion to what was read.
            buf.resize(std::min(n, std::max<size_t>(2 * got, 65536)));
            ssize_t r = ::read(fd_.get(), buf.data() + got, buf.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return std::nullopt;
            if (r == 0) break;
            got += static_cast<size_t>(r);
        }
        buf.resize(got);
        return buf;
    }

    bool write(std::string_view bytes) override {
        if (bytes.empty()) return true;
        // The full switch is looked at once per call, before anything is written. A failure in the
        // loop below can leave the first part of bytes in the file.
        if (!fd_ || (knobs_ && knobs_->full.load())) return false;
        if (knobs_ && knobs_->writeDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(knobs_->writeDelayMs.load()));
        while (!bytes.empty()) {
            ssize_t r = ::write(fd_.get(), bytes.data(), bytes.size());
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(r));
        }
        return true;
    }

    bool seekTo(uint64_t offset) override {
        // An offset above the range of off_t turns negative in the cast and lseek refuses it; one
        // past the end of a regular file is accepted.
        return fd_ && ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) >= 0;
    }

    void close() override { fd_.reset(); }

  private:
    std::shared_ptr<AFC> afc_;  // the connection outlives its files
    Fd fd_;
    std::shared_ptr<FolderKnobs> knobs_;
};

std::shared_ptr<FolderAFC> FolderAFC::open(const std::string& container,
                                           std::shared_ptr<FolderKnobs> knobs) {
    Fd root(::open(container.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return nullptr;
    return std::make_shared<FolderAFC>(Key{}, std::move(root), std::move(knobs));
}

AFCFactory FolderAFC::factory(std::string container, std::shared_ptr<FolderKnobs> knobs) {
    return [container = std::move(container), knobs = std::move(knobs)]() -> std::shared_ptr<AFC> {
        return open(container, knobs);
    };
}

FolderAFC::FolderAFC(Key, Fd root, std::shared_ptr<FolderKnobs> knobs)
    : root_(std::move(root)), knobs_(std::move(knobs)) {}

FolderAFC::~FolderAFC() = default;

std::optional<AFC::Info> FolderAFC::info(const std::string& path) {
    // A link is described as itself, as the device does, so that removing a tree never
    // follows one into another folder.
    Fd fd = openBeneath(root_.get(), relative(path), O_PATH | O_NOFOLLOW);
    if (!fd) return std::nullopt;
    struct statx st {};
    if (statx(fd.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        return std::nullopt;
    }
    Info out;
    out.isDir = S_ISDIR(st.stx_mode);
    out.size = static_cast<int64_t>(st.stx_size);
    out.modified = timeOf(st.stx_mtime);
    // Not every file system records a birth time; the mask says whether stx_btime was filled in.
    out.created = (st.stx_mask & STATX_BTIME) ? timeOf(st.stx_btime) : out.modified;
    return out;
}

std::optional<std::pair<uint64_t, uint64_t>> FolderAFC::space() {
    struct statvfs vs {};
    if (fstatvfs(root_.get(), &vs) != 0) return std::nullopt;
    uint64_t total = static_cast<uint64_t>(vs.f_blocks) * vs.f_frsize;
    // f_bavail leaves out the blocks reserved for root, so this is what an ordinary user can still
    // write. 1000 blocks of 4096 bytes give 4096000.
    uint64_t free = static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
    if (knobs_ && knobs_->full.load()) free = 0;
    return std::pair{free, total};
}

std::optional<std::vector<std::string>> FolderAFC::list(const std::string& path) {
    // O_RDONLY here, because readdir cannot read through an O_PATH descriptor.
    Fd fd = openBeneath(root_.get(), relative(path), O_RDONLY | O_DIRECTORY);
    if (!fd) return std::nullopt;
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd.get()));
    if (!dir) return std::nullopt;
    fd.release();  // the DIR owns it now
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    return names;
}

bool FolderAFC::makeFolder(const std::string& path) {
    auto e = entryOf(root_, path);
    return e && mkdirat(e->parent.get(), e->name.c_str(), 0755) == 0;
}

bool FolderAFC::remove(const std::string& path) {
    auto e = entryOf(root_, path);
    if (!e) return false;
    if (unlinkat(e->parent.get(), e->name.c_str(), 0) == 0) return true;
    // Linux answers EISDIR when a directory is unlinked as a file; the second try removes it only
    // if it is empty. A link to a folder already goes with the first call, and its target stays.
    return errno == EISDIR && unlinkat(e->parent.get(), e->name.c_str(), AT_REMOVEDIR) == 0;
}

bool FolderAFC::rename(const std::string& from, const std::string& to) {
    auto a = entryOf(root_, from);
    auto b = entryOf(root_, to);
    return a && b &&
           renameat(a->parent.get(), a->name.c_str(), b->parent.get(), b->name.c_str()) == 0;
}

std::shared_ptr<AFC::File> FolderAFC::open(const std::string& path, uint64_t mode) {
    uint64_t flags;
    switch (mode) {
        case readOnly:
            flags = O_RDONLY;
            break;
        case readWrite:
            flags = O_RDWR;
            break;
        case writeNew:
            // Only this mode creates, and it empties a file that already exists; readWrite needs
            // the file to be there and keeps its content.
            flags = O_WRONLY | O_CREAT | O_TRUNC;
            break;
        default:
            return nullptr;
    }
    auto [parent, name] = splitLast(relative(path));
    if (!plainName(name)) return nullptr;
    // Like info(), a link is itself: it is never opened through, so what info() described
    // (the link's own size) is what a reader gets, and no write lands on a link's target.
    Fd fd =
        openBeneath(root_.get(), relative(path), flags | O_NOFOLLOW, (flags & O_CREAT) ? 0644 : 0);
    if (!fd) return nullptr;
    return std::make_shared<FolderFile>(shared_from_this(), std::move(fd), knobs_);
}

}  // namespace vantry
