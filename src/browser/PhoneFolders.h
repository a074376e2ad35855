#pragma once
// Listing and making folders on the phone for the folder picker, the copy front end and
// `vantry-cli folders`: hand-written WebDAV requests on connections of their own through the
// Route (cable, Wi-Fi or the closed disk, whichever it gives), never through the mount.
// Listings are read by http/WebDav with the disk's limits, so that a hostile answer costs a
// bounded wait and bounded memory. Failures the user should read are FastCopy::Failed.
//
// Every call blocks its thread for network I/O; calls from several threads may run at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fastcopy/FastCopy.h"
#include "http/WebDav.h"

namespace vantry {

class Route;

// What an answer to PhoneFolders may hold.
struct PhoneFolderLimits {
    uint64_t bytes = kDavListingBytes;  // of any answer's body
    size_t entries = kDavMaxEntries;    // of a listing
};

class PhoneFolders {
  public:
    struct Entry {
        std::string name;  // percent-decoded
        bool isFolder = false;
        int64_t size = 0;  // getcontentlength, 0 when absent
        bool operator==(const Entry&) const = default;
    };

    using Limits = PhoneFolderLimits;

    // The sentence for an answer past the limits.
    static constexpr std::string_view kTooLong =
        "The iPhone's answer for this folder is too long to show.";

    explicit PhoneFolders(std::shared_ptr<Route> route, Limits limits = {});

    // The folder's entries, as FolderListing sifts them with names for people (a name that
    // is no UTF-8 shown as received), names beginning with "." also left out; folders first,
    // then by lower-cased name. An answer that is not XML, or is cut off, gives the entries
    // read before it; one past the limits fails with kTooLong. Throws FastCopy::Failed or
    // the route's errors.
    std::vector<Entry> list(const std::vector<std::string>& folder);
    // Creates the folder (an existing one is fine). Throws FastCopy::Failed.
    void make(const std::vector<std::string>& folder);

    // The request path: the base, then "/" and the components encoded; nullopt without a
    // base (no phone known).
    std::optional<std::string> encode(const std::vector<std::string>& folder) const;

    struct Answer {
        int status = 0;
        std::string body;
    };
    // One request on a fresh connection; the body read as its framing says, up to its end
    // or until it breaks; one past the limit fails with kTooLong.
    Answer call(const std::string& method, const std::vector<std::string>& folder,
                const std::vector<std::string>& extra);

  private:
    struct Exchange;
    // Sends the request and reads the answer's head. Throws FastCopy::Failed.
    Exchange open(const std::string& method, const std::vector<std::string>& folder,
                  const std::vector<std::string>& extra);
    // The answer's body, a piece at a time, to sink; true when sink took every piece. A body
    // that breaks ends as it is; one past the limit fails with kTooLong.
    bool read(Exchange& x, const std::function<bool(std::string_view)>& sink);

    std::shared_ptr<Route> route_;
    Limits limits_;
};

}  // namespace vantry
