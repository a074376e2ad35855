// A PROPFIND answer from the phone, read as a folder's listing by the disk, the folder picker
// and vantry-cli folders.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "Check.h"
#include "http/WebDav.h"

namespace {

// The listing of the folder "/p/" (the seeds' folder), fed in pieces of `step` bytes.
std::pair<vantry::FolderListing::Fault, std::vector<vantry::DavEntry>> listing(
    std::string_view xml, size_t step) {
    vantry::FolderListing l("/p/", vantry::kDavMaxEntries, vantry::NameText::shown);
    for (size_t at = 0; at < xml.size() && l.feed(xml.substr(at, step)); at += step) {
    }
    l.finish();
    return {l.fault(), std::move(l.entries())};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view xml(reinterpret_cast<const char*>(data), size);
    auto whole = listing(xml, xml.size() + 1);
    // Where the pieces end changes nothing.
    auto pieces = listing(xml, 7);
    FUZZ_CHECK(whole.first == pieces.first);
    FUZZ_CHECK(whole.second.size() == pieces.second.size());
    // No entity expands (a document type stops the parse), so the names are never more than
    // the answer: a hostile answer cannot make the listing grow past its own size.
    size_t held = 0;
    for (size_t i = 0; i < whole.second.size(); ++i) {
        FUZZ_CHECK(whole.second[i].name == pieces.second[i].name);
        held += whole.second[i].name.size();
    }
    FUZZ_CHECK(held <= xml.size());
    return 0;
}
