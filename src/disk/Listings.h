#pragma once
// The folder listings of one phone's folder, as a layer of their own: each listing is used
// again for at most kListingAge, and every change made here is told to this layer from one
// place (note), so a cached listing never contradicts what this computer just did.
//
// The changes are numbered: a listing asked for before a change was made may not hold it,
// so the change is laid over that answer again (the job sshfs's write counter does).
//
// Threads: any thread. lock_ guards the map and every listing's entries; it is a leaf and
// never held across a request. A folder's refresh is serialised on its own lock, so a burst
// of lookups asks the phone once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/Fail.h"
#include "disk/Dav.h"
#include "disk/DiskOptions.h"

namespace vantry::disk {

// Past this many cached listings, the stale ones are let go.
inline constexpr size_t kListingsKept = 256;

class Listings {
  public:
    // Asks the phone for a folder's entries; throws DavError.
    using Ask = std::function<std::vector<Entry>(const std::string& folder)>;
    explicit Listings(Ask ask);

    struct Seen {
        std::map<std::string, Attr> entries;
        Clock::time_point at{};  // when the phone was asked
    };
    // The folder's listing, asked for again unless it is younger than maxAge. Throws DavError.
    Seen folder(const std::string& folder, Seconds maxAge);

    struct Cached {
        bool fresh = false;        // a listing younger than kListingAge is held
        std::optional<Attr> attr;  // the name's entry in it
        size_t entries = 0;        // how many the held listing has (fresh or not)
        Clock::time_point at{};
    };
    Cached cached(const std::string& folder, const std::string& name) const;

    // A change made here: path now holds attr, or nothing.
    void note(const std::string& path, const std::optional<Attr>& attr);
    // Drops the listings of folder and everything below it (moved or replaced).
    void drop(const std::string& folder);

  private:
    struct Listing;
    Ask ask_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<Listing>> listings_;
};

}  // namespace vantry::disk
