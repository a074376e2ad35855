#pragma once
// Listing and making folders on the phone for the folder picker, the copy front end and
// `vantry-cli folders`: hand-written WebDAV requests on connections of their own through the
// Route (cable, Wi-Fi or the closed disk, whichever it gives), never through the mount.
// Failures the user should read are FastCopy::Failed.
//
// Every call blocks its thread for network I/O; calls from several threads may run at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fastcopy/FastCopy.h"

namespace vantry {

class Route;

class PhoneFolders {
  public:
    struct Entry {
        std::string name;  // percent-decoded
        bool isFolder = false;
        int64_t size = 0;  // getcontentlength, 0 when absent
        bool operator==(const Entry&) const = default;
    };

    explicit PhoneFolders(std::shared_ptr<Route> route);

    // The folder's entries (names beginning with "." and the folder itself left out),
    // folders first, then by lower-cased name. Throws FastCopy::Failed or the route's errors.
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
    // One request on a fresh connection; the body read as its framing says.
    Answer call(const std::string& method, const std::vector<std::string>& folder,
                const std::vector<std::string>& extra);

    // A PROPFIND answer's entries, by expat; a parse error keeps what was read before it.
    struct Item {
        std::string href;
        bool isFolder = false;
        int64_t size = 0;
    };
    static std::vector<Item> parse(std::string_view xml);

  private:
    std::shared_ptr<Route> route_;
};

}  // namespace vantry
