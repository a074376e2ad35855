/*
 * Answers lookups, listings and free-space queries for one phone's folder by laying the outbox's
 * local copies over what the phone says. A lookup tries the local copy, then the cached listing,
 * and only then asks the phone. Sends that go through come back through a hook to note(), which
 * updates the listings and the inode table.
 */
#include "disk/Volume.h"

#include <algorithm>

#include "disk/Paths.h"

namespace vantry::disk {

Volume::Volume(DiskOptions options, std::string shown, Inodes& inodes)
    : options_(std::move(options)),
      shown_(std::move(shown)),
      inodes_(inodes),
      dav_(options_.port, options_.base),
      listings_([this](const std::string& folder) { return dav_.list(folder); }) {
    Outbox::Hooks hooks;
    hooks.sent = [this](const std::string& path, const Attr& attr) { note(path, attr); };
    hooks.onUnsent = options_.onUnsent;
    hooks.onKept = options_.onKept;
    hooks.onOutgoing = options_.onOutgoing;
    // Made last, since its hooks may call note(), which uses listings_ and inodes_.
    outbox_ = std::make_unique<Outbox>(dav_, options_.copies, options_.top, std::move(hooks));
}

Volume::~Volume() {
    // Ends first, while dav_, which it holds by reference, and the members its hooks reach through
    // this still exist.
    outbox_.reset();
}

void Volume::leave() {
    gone_ = true;
    // Requests in flight end now: nothing may wait on a phone that went away, and a copy's
    // upload must end before a folder for the same phone takes its copies up again.
    dav_.cancel();
    outbox_->park();
    inodes_.unnameAll(this);
}

std::optional<Attr> Volume::find(const std::string& folder, const std::string& name,
                                 Clock::time_point* at) {
    const std::string path = childPath(folder, name);
    // Stands for a local copy or a single stat; an answer from a listing replaces it with the
    // listing's own time.
    if (at) *at = Clock::now();
    if (auto attr = outbox_->attrOf(path)) return attr;
    auto cached = listings_.cached(folder, name);
    if (cached.fresh) {
        if (at) *at = cached.at;
        return cached.attr;
    }
    // At 5001 entries only the name is asked; at 5000 the whole folder is listed, which also
    // serves later lookups in it.
    if (cached.entries > kListForLookup) {
        auto e = dav_.stat(path);
        if (!e) return std::nullopt;
        return Attr{e->isFolder, e->size, e->mtime};
    }
    auto seen = listings_.folder(folder, kListingAge);
    if (at) *at = seen.at;
    auto e = seen.entries.find(name);
    if (e == seen.entries.end()) return std::nullopt;
    return e->second;
}

std::vector<std::pair<std::string, Attr>> Volume::entries(const std::string& folder,
                                                          Seconds maxAge,
                                                          Clock::time_point* at) {
    auto seen = listings_.folder(folder, maxAge);
    if (at) *at = seen.at;
    // A local copy replaces the phone's entry of the same name, or adds one the phone lacks.
    for (auto& [name, attr] : outbox_->within(folder)) seen.entries[name] = attr;
    return {seen.entries.begin(), seen.entries.end()};
}

void Volume::note(const std::string& path, const std::optional<Attr>& attr) {
    listings_.note(path, attr);
    if (attr) inodes_.noteAttr(this, path, *attr);
}

std::optional<Space> Volume::space() {
    {
        std::lock_guard hold(spaceLock_);
        if (space_ && Clock::now() - spaceAt_ < kSpaceEvery) return space_;
    }
    try {
        // Asked without spaceLock_, so a slow phone blocks no other caller; two callers may
        // therefore both ask.
        auto space = dav_.space();
        std::lock_guard hold(spaceLock_);
        space_ = space;
        spaceAt_ = Clock::now();
        return space;
    } catch (const std::exception&) {
        std::lock_guard hold(spaceLock_);
        // The last known answer, however old. spaceAt_ stays as it was, so the next call asks
        // again.
        return space_;
    }
}

}  // namespace vantry::disk
