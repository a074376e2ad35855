#pragma once
// The ledger of uploads through the relay: which files were cut off when the phone went away
// (uploads without an answer, files created empty and never filled), and when bulk data last
// moved. It reads the relay's raw traffic and never alters it.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Fail.h"

namespace vantry {

inline constexpr size_t kBulkPiece = 32768;      // a piece this big counts as bulk data
inline constexpr size_t kLedgerHeadPeek = 8192;  // bytes of a request head read
inline constexpr Seconds kCreatedMemory{600};    // how long an empty new file is reported

// Every operation is atomic under one lock; any thread may call.
class Transfers {
  public:
    // The relay's client connection object's address.
    using Id = const void*;

    // now: the clock entries are aged by (tests pass their own).
    explicit Transfers(std::function<Clock::time_point()> now = Clock::now);
    Transfers(const Transfers&) = delete;
    Transfers& operator=(const Transfers&) = delete;

    // The process-wide ledger, made on first use.
    static Transfers& shared();

    // A request head read from the client of id. PUT and DELETE heads are interpreted;
    // Finder's "._" files and .DS_Store are never tracked. Only a head is a head: body bytes
    // are counted with requestBody and answeredBody, never read, however they begin.
    void request(Id id, std::string_view head);
    // An answer head passed to the client of id (any status): it completes id's upload. A
    // 2xx answer also takes the path off the cut list: an earlier upload of it was cut off,
    // but the file is now whole.
    void answered(Id id, std::string_view head);
    // A piece of count body bytes passed toward the phone or the client: toward the bulk
    // time only.
    void requestBody(Id id, size_t count);
    void answeredBody(Id id, size_t count);
    // The relay gave up on id: its upload, if any, was cut off.
    void closed(Id id);
    // The cut paths in the order they were cut, then the paths created empty within the last
    // 10 minutes and never filled, sorted; empties the ledger (the bulk time stays).
    std::vector<std::string> takeCut();
    // Whether an upload or an empty new file is open, or bulk data moved less than within ago.
    bool busy(Seconds within);

  private:
    void noteBulk(size_t count);

    std::function<Clock::time_point()> now_;
    std::mutex lock_;
    std::optional<Clock::time_point> lastBulk_;  // none: the distant past
    std::map<std::string, Clock::time_point> created_;
    std::unordered_map<Id, std::string> uploads_;
    std::vector<std::string> cut_;
};

}  // namespace vantry
