/*
 * Holds a byte stream between one writer and one reader, addressed by offsets into the whole body.
 * The bytes held run from base_ up to count_: add() moves the end, forget() moves the start, and
 * piece() and read() look between them. Storage starts as a list of memory pieces and moves once
 * to a file, when the next run would pass the memory limit. Writer and reader wait on one
 * condition variable, so each change that could free either of them notifies it.
 */
#include "relay/Spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/Text.h"

namespace vantry {
namespace {

// pwrite may take fewer bytes than asked, so the rest is written again further on. A result of
// zero counts as failure, since retrying it could loop forever.
bool writeAllAt(int fd, std::string_view bytes, int64_t at) {
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
        at += n;
    }
    return true;
}

}  // namespace

// A negative keep becomes 0, meaning unbounded.
Spool::Spool(std::string tempDir, int64_t keep, int64_t memory)
    : tempDir_(std::move(tempDir)), keep_(std::max<int64_t>(keep, 0)), memory_(memory) {
    if (tempDir_.empty()) {
        const char* t = std::getenv("TMPDIR");
        tempDir_ = t && *t ? t : "/tmp";
    }
}

Spool::~Spool() {
    close();
}

void Spool::add(std::string_view bytes) {
    std::unique_lock lock(lock_);
    while (!bytes.empty()) {
        if (keep_ > 0)
            cond_.wait(lock, [&] { return failed_ || closed_ || count_ - base_ < keep_; });
        if (failed_ || closed_) return;
        size_t run = bytes.size();
        // With keep 100 and 70 bytes held, an add of 50 stores 30 now, then waits for forget()
        // before storing the other 20.
        if (keep_ > 0) run = static_cast<size_t>(std::min<int64_t>(keep_ - (count_ - base_),
                                                                   static_cast<int64_t>(run)));
        append(bytes.substr(0, run));
        bytes.remove_prefix(run);
        // Letting go of the lock between runs gives the reader a chance to take this run and make
        // room for the next.
        lock.unlock();
        cond_.notify_all();
        lock.lock();
    }
}

bool Spool::writeAt(int64_t offset, std::string_view bytes) {
    int64_t at = place(offset);
    size_t first = bytes.size();
    // With keep 100, 30 bytes at offset 90 go as 10 at position 90 and 20 at position 0. The run
    // must not exceed keep_, or it would overwrite itself. Unbounded, the second write is empty
    // and succeeds.
    if (keep_ > 0)
        first = static_cast<size_t>(std::min<int64_t>(keep_ - at, static_cast<int64_t>(first)));
    return writeAllAt(fd_.get(), bytes.substr(0, first), at) &&
           writeAllAt(fd_.get(), bytes.substr(first), 0);
}

void Spool::append(std::string_view bytes) {
    if (fd_) {
        if (!writeAt(count_, bytes)) failed_ = true;
    } else if (memBytes_ + static_cast<int64_t>(bytes.size()) <= memory_) {
        starts_.push_back(count_);
        pieces_.push_back(std::make_shared<const std::string>(bytes));
        memBytes_ += static_cast<int64_t>(bytes.size());
    } else if (!spill() || !writeAt(count_, bytes)) {
        failed_ = true;
    }
    if (failed_) return;
    // Moves only after the bytes are stored, so a failed write never shows up as readable data.
    count_ += static_cast<int64_t>(bytes.size());
    mostHeld_ = std::max(mostHeld_, count_ - base_);
}

bool Spool::spill() {
    path_ = tempDir_ + "/vantry-" + randomUuid();
    // O_EXCL and O_NOFOLLOW refuse a name that already exists, even as a symbolic link, so the
    // file is newly created here.
    fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool ok = static_cast<bool>(fd_);
    if (!ok) path_.clear();  // never ours to delete
    for (size_t i = 0; ok && i < pieces_.size(); ++i) {
        // Only what is still held: a ring has no room for forgotten bytes.
        std::string_view bytes = *pieces_[i];
        // A piece starting at 100 with 50 bytes, when base_ is 120, skips 20 and writes the
        // remaining 30 at offset 120.
        int64_t skip =
            std::clamp<int64_t>(base_ - starts_[i], 0, static_cast<int64_t>(bytes.size()));
        ok = writeAt(starts_[i] + skip, bytes.substr(static_cast<size_t>(skip)));
    }
    // A reader still holding a Piece keeps its bytes through the shared owner.
    dropMemory();
    return ok;
}

void Spool::finish() {
    {
        std::lock_guard lock(lock_);
        // Set under the lock, so a reader that has just tested its condition and is about to sleep
        // cannot miss the wake-up.
        finished_ = true;
    }
    cond_.notify_all();
}

void Spool::fail() {
    {
        std::lock_guard lock(lock_);
        failed_ = true;
        finished_ = true;
    }
    cond_.notify_all();
}

// max must be above zero, since an empty piece means the end of the body.
std::optional<Spool::Piece> Spool::piece(int64_t offset, size_t max) {
    std::unique_lock lock(lock_);
    cond_.wait(lock, [&] { return offset < count_ || finished_ || failed_ || closed_; });
    // Failure comes first: even bytes that are still held are refused once the spool has failed.
    if (failed_ || closed_ || offset < base_) return std::nullopt;
    // Neither failed nor closed, so the wait ended here because the body is finished.
    if (offset >= count_) return Piece{};
    auto k = static_cast<size_t>(std::min<int64_t>(count_ - offset, static_cast<int64_t>(max)));
    if (fd_) {
        // Safe to send from outside the lock: add() writes only where no byte still held sits.
        int64_t at = place(offset);
        // Stops at the ring's end: with keep 100, asking for 30 at offset 90 gives 10, and the
        // next call gives the rest from position 0.
        if (keep_ > 0)
            k = static_cast<size_t>(std::min<int64_t>(keep_ - at, static_cast<int64_t>(k)));
        return Piece{{}, nullptr, fd_.get(), at, k};
    }
    // The piece holding offset; a read never spans two pieces.
    size_t i = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                                   starts_.begin() - 1);
    // With pieces starting at 0, 100 and 150, offset 120 finds 150 as the first later start, so
    // the piece before it is used, 20 bytes in. forget() drops only whole pieces before base_, so
    // such a piece exists.
    auto within = static_cast<size_t>(offset - starts_[i]);
    const auto& owner = pieces_[i];
    auto bytes = std::string_view(*owner).substr(within, std::min(k, owner->size() - within));
    return Piece{bytes, owner, -1, offset, bytes.size()};
}

std::optional<std::string> Spool::read(int64_t offset, size_t max) {
    auto found = piece(offset, max);
    if (!found) return std::nullopt;
    if (found->file < 0) return std::string(found->bytes);
    // The file is read outside the lock; only this thread closes it.
    std::string out(found->size, '\0');
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(found->file, out.data() + got, out.size() - got,
                            static_cast<off_t>(found->offset) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // A file that ends early is a failure; a short result could pass for good data.
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    return out;
}

void Spool::close() {
    {
        std::lock_guard lock(lock_);
        // Makes a second call harmless, as when the destructor follows an explicit close().
        if (closed_) return;
        closed_ = true;
        fd_.reset();
        // path_ is empty unless spill() created the file, so nothing else is deleted.
        if (!path_.empty()) ::unlink(path_.c_str());
        dropMemory();
    }
    cond_.notify_all();
}

void Spool::forget(int64_t offset) {
    {
        std::lock_guard lock(lock_);
        if (offset <= base_) return;
        // Capped at count_, so the number of bytes held never goes negative.
        base_ = std::min(offset, count_);
        size_t gone = 0;
        // With pieces at 0, 100 and 150, forgetting up to 120 drops only the first. The second
        // stays whole and still counts fully in memBytes_. Once spilled there are no pieces, and
        // moving base_ alone frees room in a ring.
        while (gone < pieces_.size() &&
               starts_[gone] + static_cast<int64_t>(pieces_[gone]->size()) <= base_) {
            memBytes_ -= static_cast<int64_t>(pieces_[gone]->size());
            ++gone;
        }
        pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<ptrdiff_t>(gone));
        starts_.erase(starts_.begin(), starts_.begin() + static_cast<ptrdiff_t>(gone));
    }
    cond_.notify_all();
}

void Spool::dropMemory() {
    // Swapping with an empty vector gives back its storage, which clear() would keep.
    std::vector<std::shared_ptr<const std::string>>().swap(pieces_);
    std::vector<int64_t>().swap(starts_);
    memBytes_ = 0;
}

int64_t Spool::count() const {
    std::lock_guard lock(lock_);
    return count_;
}

int64_t Spool::forgotten() const {
    std::lock_guard lock(lock_);
    return base_;
}

bool Spool::finished() const {
    std::lock_guard lock(lock_);
    // Also true after fail(), so this alone does not prove the body is complete.
    return finished_;
}

int64_t Spool::mostHeld() const {
    std::lock_guard lock(lock_);
    return mostHeld_;
}

std::string Spool::spillPath() const {
    std::lock_guard lock(lock_);
    // path_ outlives close(), so the descriptor decides whether there is a file to name.
    return fd_ ? path_ : std::string();
}

}  // namespace vantry
