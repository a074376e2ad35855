#pragma once
// One phone's folder on the disk: its WebDAV client, its listings and its outbox, and what
// the folder looks like with the local copies laid over the phone's own answers.
//
// Threads: any thread; the parts carry their own locks (Listings.h, Outbox.h). A Volume
// outlives its phone's departure while the kernel still names its nodes: gone() is then
// true and every operation on it fails.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "disk/Dav.h"
#include "disk/DiskOptions.h"
#include "disk/Inodes.h"
#include "disk/Listings.h"
#include "disk/Outbox.h"

namespace vantry::disk {

// A folder larger than this is not listed again for one lookup; the name is asked instead.
inline constexpr size_t kListForLookup = 5000;
// The phone's free space is asked at most this often.
inline constexpr Seconds kSpaceEvery{5};

class Volume {
  public:
    // shown: the phone's folder's name at the top.
    Volume(DiskOptions options, std::string shown, Inodes& inodes);
    ~Volume();
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    const DiskOptions& options() const { return options_; }
    const std::string& shown() const { return shown_; }
    bool gone() const { return gone_; }
    // The phone went away: its changes are kept for its return, nothing is asked of it.
    void leave();

    Dav& dav() { return dav_; }
    Outbox& outbox() { return *outbox_; }
    Listings& listings() { return listings_; }

    // The entry called name in folder, from a listing at most kListingAge old (or asked
    // alone in a large folder), with local copies in front; at: when the phone said so.
    // Throws DavError.
    std::optional<Attr> find(const std::string& folder, const std::string& name,
                             Clock::time_point* at = nullptr);
    // The folder's entries no older than maxAge, local copies merged. Throws DavError.
    std::vector<std::pair<std::string, Attr>> entries(const std::string& folder, Seconds maxAge,
                                                      Clock::time_point* at = nullptr);
    // A change made here, told to the listings and the inode table.
    void note(const std::string& path, const std::optional<Attr>& attr);
    // Free and used bytes, asked at most every kSpaceEvery; nullopt when never known.
    std::optional<Space> space();

  private:
    DiskOptions options_;
    std::string shown_;
    Inodes& inodes_;
    std::atomic<bool> gone_{false};
    Dav dav_;
    Listings listings_;
    std::unique_ptr<Outbox> outbox_;

    std::mutex spaceLock_;
    std::optional<Space> space_;
    Clock::time_point spaceAt_{};
};

}  // namespace vantry::disk
