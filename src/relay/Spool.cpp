#include "relay/Spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/Text.h"
#include "platform/Files.h"

namespace vantry {
Spool::Spool(std::string tempDir) : tempDir_(std::move(tempDir)) {
    if (tempDir_.empty()) {
        const char* t = std::getenv("TMPDIR");
        tempDir_ = t && *t ? t : "/tmp";
    }
}

Spool::~Spool() {
    close();
}

void Spool::add(std::string_view bytes) {
    {
        std::lock_guard lock(lock_);
        if (failed_ || closed_) return;
        if (fd_) {
            if (!writeAll(fd_.get(), bytes)) failed_ = true;
        } else if (memBytes_ + static_cast<int64_t>(bytes.size()) <= kSpoolMemory) {
            if (!bytes.empty()) {
                starts_.push_back(memBytes_);
                pieces_.push_back(std::make_shared<const std::string>(bytes));
                memBytes_ += static_cast<int64_t>(bytes.size());
            }
        } else {
            path_ = tempDir_ + "/vantry-" + randomUuid();
            fd_.reset(
                ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            bool ok = static_cast<bool>(fd_);
            if (!ok) path_.clear();  // never ours to delete
            for (const auto& piece : pieces_) ok = ok && writeAll(fd_.get(), *piece);
            if (!ok || !writeAll(fd_.get(), bytes)) failed_ = true;
            dropMemory();
        }
        if (!failed_) count_ += static_cast<int64_t>(bytes.size());
    }
    cond_.notify_all();
}

void Spool::finish() {
    {
        std::lock_guard lock(lock_);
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

std::optional<Spool::Piece> Spool::piece(int64_t offset, size_t max) {
    std::unique_lock lock(lock_);
    cond_.wait(lock, [&] { return offset < count_ || finished_ || failed_ || closed_; });
    if (failed_ || closed_ || offset < 0) return std::nullopt;
    if (offset >= count_) return Piece{};
    auto k = static_cast<size_t>(std::min<int64_t>(count_ - offset, static_cast<int64_t>(max)));
    if (fd_) return Piece{{}, nullptr, fd_.get(), offset, k};
    // The piece holding offset; a read never spans two pieces.
    size_t i = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                                   starts_.begin() - 1);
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
                            offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    return out;
}

void Spool::close() {
    {
        std::lock_guard lock(lock_);
        if (closed_) return;
        closed_ = true;
        fd_.reset();
        if (!path_.empty()) ::unlink(path_.c_str());
        dropMemory();
    }
    cond_.notify_all();
}

void Spool::dropMemory() {
    std::vector<std::shared_ptr<const std::string>>().swap(pieces_);
    std::vector<int64_t>().swap(starts_);
    memBytes_ = 0;
}

int64_t Spool::count() const {
    std::lock_guard lock(lock_);
    return count_;
}

std::string Spool::spillPath() const {
    std::lock_guard lock(lock_);
    return fd_ ? path_ : std::string();
}

}  // namespace vantry
