#pragma once
// The body of one request, kept so that any part of it can be sent again: filled by the
// relay's body pump while the request thread reads it from any offset, as often as needed.
// Up to kSpoolMemory bytes stay in memory; a larger body moves to one spill file
// ("vantry-" + UUID, mode 0600) in the temporary folder, deleted on close.
//
// One thread adds (and marks finished or failed), one thread reads and closes.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Fd.h"

namespace vantry {

inline constexpr int64_t kSpoolMemory = 32 * 1024 * 1024;

class Spool {
  public:
    // tempDir: where a spill file goes; empty means $TMPDIR or /tmp.
    explicit Spool(std::string tempDir = {});
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    void add(std::string_view bytes);
    void finish();  // the whole body has arrived
    void fail();    // the body could not be received; also marks it finished

    // Blocks until bytes beyond offset exist or the body is finished or failed. Returns up to
    // max bytes from offset, an empty string at the end of a finished body, nullopt if failed.
    std::optional<std::string> read(int64_t offset, size_t max);

    // The bytes read() would return, without copying them: in memory, bytes shows them (kept
    // alive by owner); from the spill file only the range is named, for sending straight from
    // the file. The descriptor stays open until close(), which only the reading thread calls.
    struct Piece {
        std::string_view bytes;
        std::shared_ptr<const std::string> owner;
        int file = -1;
        int64_t offset = 0;
        size_t size = 0;  // 0: the end of a finished body
    };
    // Blocks and fails as read() does.
    std::optional<Piece> piece(int64_t offset, size_t max);

    // Closes the spill file and deletes it; later adds are dropped and reads fail.
    void close();

    int64_t count() const;
    std::string spillPath() const;  // empty while in memory

  private:
    void dropMemory();

    std::string tempDir_;
    mutable std::mutex lock_;
    std::condition_variable cond_;
    // The body in memory as the pieces that arrived: one contiguous buffer would briefly need
    // half as much again each time it grew. Shared, so that a reader sends them without a
    // copy while a spill drops them.
    std::vector<std::shared_ptr<const std::string>> pieces_;
    std::vector<int64_t> starts_;  // offset of each piece
    int64_t memBytes_ = 0;
    Fd fd_;  // the spill file, written at its end and read with pread
    std::string path_;
    int64_t count_ = 0;
    bool finished_ = false;
    bool failed_ = false;
    bool closed_ = false;
};

}  // namespace vantry
