#include "disk/Listings.h"

#include "disk/Inodes.h"
#include "disk/Paths.h"

namespace vantry::disk {

struct Listings::Listing {
    std::map<std::string, Attr> entries;
    Clock::time_point at{};
    bool valid = false;
    std::mutex refreshing;
    uint64_t changes = 0;
    std::map<std::string, std::pair<uint64_t, std::optional<Attr>>> edits;
};

Listings::Listings(Ask ask) : ask_(std::move(ask)) {}

Listings::Seen Listings::folder(const std::string& folder, Seconds maxAge) {
    std::shared_ptr<Listing> listing;
    {
        std::lock_guard hold(lock_);
        auto& slot = listings_[folder];
        if (!slot) slot = std::make_shared<Listing>();
        listing = slot;
    }
    std::lock_guard one(listing->refreshing);
    uint64_t before;
    {
        std::lock_guard hold(lock_);
        if (listing->valid && Clock::now() - listing->at < maxAge)
            return {listing->entries, listing->at};
        before = listing->changes;
    }
    auto asked = Clock::now();
    auto found = ask_(folder);
    std::map<std::string, Attr> entries;
    for (auto& e : found) entries.emplace(e.name, Attr{e.isFolder, e.size, e.mtime});
    std::lock_guard hold(lock_);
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
    Seen seen{listing->entries, asked};
    if (listings_.size() > kListingsKept) {
        // A stale listing is never used again as it is: only its memory would stay. One that
        // a thread holds stays, so that changes noted while it is asked for reach its answer.
        for (auto it = listings_.begin(); it != listings_.end();) {
            auto& l = it->second;
            bool stale = !l || (l.use_count() == 1 && (!l->valid || asked - l->at > kListingAge));
            it = stale ? listings_.erase(it) : std::next(it);
        }
    }
    return seen;
}

Listings::Cached Listings::cached(const std::string& folder, const std::string& name) const {
    std::lock_guard hold(lock_);
    Cached c;
    auto it = listings_.find(folder);
    if (it == listings_.end() || !it->second || !it->second->valid) return c;
    const auto& l = *it->second;
    c.entries = l.entries.size();
    c.at = l.at;
    c.fresh = Clock::now() - l.at < kListingAge;
    if (auto e = l.entries.find(name); e != l.entries.end()) c.attr = e->second;
    return c;
}

void Listings::note(const std::string& path, const std::optional<Attr>& attr) {
    std::lock_guard hold(lock_);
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

void Listings::drop(const std::string& folder) {
    std::lock_guard hold(lock_);
    for (auto it = listings_.begin(); it != listings_.end();) {
        // A listing a thread is refreshing keeps its slot; it is only marked out of date.
        if (it->first == folder || below(it->first, folder)) {
            if (it->second) {
                it->second->valid = false;
                it->second->entries.clear();
            }
            it = listings_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace vantry::disk
