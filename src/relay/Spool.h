#pragma once
// The body of one request, kept so that any part of it can be sent again: filled by the
// relay's body pump while the request thread reads it from any offset, as often as needed.
// Up to `memory` bytes stay in memory; more move to one spill file ("vantry-" + UUID, mode
// 0600) in the temporary folder, deleted on close.
//
// A spool with a `keep` bound holds at most that many bytes: the reader forgets what the
// phone has confirmed, and add() waits for room, so a client's body is read only as fast as
// the phone takes it. Its spill file is a ring of `keep` bytes. Without a bound the whole
// body is kept (a request sent again from its start needs all of it).
//
// One thread adds (and marks finished or failed), one thread reads, forgets and closes.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Fd.h"

namespace vantry {

inline constexpr int64_t kSpoolMemory = 32 * 1024 * 1024;

class Spool {
  public:
    // tempDir: where a spill file goes; empty means $TMPDIR or /tmp. keep: the most bytes
    // held at once, 0 for the whole body.
    explicit Spool(std::string tempDir = {}, int64_t keep = 0, int64_t memory = kSpoolMemory);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Waits while a bounded spool is full, until the reader forgets enough or the spool is
    // closed (the bytes are then dropped).
    void add(std::string_view bytes);
    void finish();  // the whole body has arrived
    void fail();    // the body could not be received; also marks it finished

    // Blocks until bytes beyond offset exist or the body is finished or failed. Returns up to
    // max bytes from offset, an empty string at the end of a finished body, nullopt if failed.
    std::optional<std::string> read(int64_t offset, size_t max);

    // The bytes read() would return, without copying them: in memory, bytes shows them (kept
    // alive by owner); from the spill file only the range is named, for sending straight from
    // the file (a piece never wraps around a ring's end). The descriptor stays open until
    // close(), which only the reading thread calls.
    struct Piece {
        std::string_view bytes;
        std::shared_ptr<const std::string> owner;
        int file = -1;
        int64_t offset = 0;  // in the file: where the bytes sit there
        size_t size = 0;     // 0: the end of a finished body
    };
    // Blocks and fails as read() does.
    std::optional<Piece> piece(int64_t offset, size_t max);

    // The bytes before offset are never read again: they are let go, and a waiting add()
    // may go on. Reads before the forgotten offset fail.
    void forget(int64_t offset);

    // Closes the spill file and deletes it; later adds are dropped and reads fail.
    void close();

    int64_t count() const;
    int64_t forgotten() const;  // the offset the body is held from
    bool finished() const;      // the whole body has arrived
    int64_t mostHeld() const;   // the most bytes held at once so far
    std::string spillPath() const;  // empty while in memory

  private:
    void dropMemory();
    // Under the lock:
    void append(std::string_view bytes);                // one run that fits
    bool spill();                                       // the bytes held move to a new file
    bool writeAt(int64_t offset, std::string_view bytes);  // into the file, wrapping a ring
    int64_t place(int64_t offset) const { return keep_ > 0 ? offset % keep_ : offset; }

    std::string tempDir_;
    const int64_t keep_;
    const int64_t memory_;
    mutable std::mutex lock_;
    std::condition_variable cond_;
    // The body in memory as the pieces that arrived: one contiguous buffer would briefly need
    // half as much again each time it grew. Shared, so that a reader sends them without a
    // copy while a spill drops them.
    std::vector<std::shared_ptr<const std::string>> pieces_;
    std::vector<int64_t> starts_;  // offset of each piece
    int64_t memBytes_ = 0;
    // The spill file: the byte at body offset o sits at place(o), written with pwrite and
    // read with pread.
    Fd fd_;
    std::string path_;
    int64_t count_ = 0;
    int64_t base_ = 0;  // bytes before this are forgotten
    int64_t mostHeld_ = 0;
    bool finished_ = false;
    bool failed_ = false;
    bool closed_ = false;
};

}  // namespace vantry
