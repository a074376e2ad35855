/*
 * Stores a growing stream of bytes that can be read by offset while it is still being written.
 * Bytes stay in memory until the total would pass kSpoolMemory; then all of them move to a
 * temporary file, which takes the later ones too. The state changes under lock_, and add(),
 * finish(), fail() and close() each wake readers waiting in read(). count_ grows only after the
 * bytes are stored, so a reader never asks for bytes that are not there yet.
 */
#include "mux/Spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "mux/Text.h"

namespace vantry {
namespace {

// One write may take only part of the bytes, so it goes on with the rest; a write that takes
// nothing counts as a failure.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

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
        if (fd_ >= 0) {
            if (!writeAll(fd_, bytes)) failed_ = true;
        } else if (static_cast<int64_t>(mem_.size() + bytes.size()) <= kSpoolMemory) {
            mem_.append(bytes);
        } else {
            path_ = tempDir_ + "/vantry-" + randomUuid();
            // O_EXCL refuses a name that already exists, and mode 0600 keeps other users out.
            fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            // The bytes held in memory go first, so an offset in the file equals the offset in the
            // stream.
            if (fd_ < 0 || !writeAll(fd_, mem_) || !writeAll(fd_, bytes)) failed_ = true;
            std::string().swap(mem_);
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

std::optional<std::string> Spool::read(int64_t offset, size_t max) {
    int fd;
    size_t k;
    {
        std::unique_lock lock(lock_);
        cond_.wait(lock, [&] { return offset < count_ || finished_ || failed_ || closed_; });
        // A failure hides even the bytes stored before it. An offset at or past the end of a
        // finished stream gives an empty string instead, so a reader can tell the two apart.
        if (failed_ || closed_ || offset < 0) return std::nullopt;
        if (offset >= count_) return std::string();
        k = static_cast<size_t>(std::min<int64_t>(count_ - offset, static_cast<int64_t>(max)));
        // Copied while the lock is held, because add() may move or empty mem_.
        if (fd_ < 0) return mem_.substr(static_cast<size_t>(offset), k);
        fd = fd_;
    }
    // The file is read outside the lock; only this thread closes it.
    std::string out(k, '\0');
    size_t got = 0;
    while (got < k) {
        ssize_t n = ::pread(fd, out.data() + got, k - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // A 0 here means the file is shorter than count_, so it is a failure and not the end.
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
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!path_.empty()) ::unlink(path_.c_str());
        std::string().swap(mem_);
    }
    cond_.notify_all();
}

int64_t Spool::count() const {
    std::lock_guard lock(lock_);
    return count_;
}

std::string Spool::spillPath() const {
    std::lock_guard lock(lock_);
    return fd_ >= 0 ? path_ : std::string();
}

}  // namespace vantry
