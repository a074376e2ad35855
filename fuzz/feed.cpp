// The update feed as a server (or anyone between) may send it. The first line is the running
// version, the rest the feed. Nothing may be offered but a newer version with an https page,
// and the version order must be an order.

#include <cstdint>
#include <string_view>

#include "Check.h"
#include "base/Text.h"
#include "updates/Feed.h"

using namespace vantry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t end = input.find('\n');
    std::string_view running = input.substr(0, end);
    std::string_view xml = end == input.npos ? std::string_view() : input.substr(end + 1);

    auto verdict = judgeFeed(xml, running);
    if (verdict.offer) {
        FUZZ_CHECK(compareVersions(verdict.offer->version, running) > 0);
        FUZZ_CHECK(asciiLower(verdict.offer->link.substr(0, 8)) == "https://");
        FUZZ_CHECK(!verdict.upToDate);
    }

    // The two halves of the feed text as two versions.
    std::string_view a = xml.substr(0, xml.size() / 2), b = xml.substr(xml.size() / 2);
    int ab = compareVersions(a, b);
    FUZZ_CHECK(ab == -compareVersions(b, a));
    FUZZ_CHECK(compareVersions(a, a) == 0);
    int ar = compareVersions(a, running), br = compareVersions(b, running);
    if (ab > 0 && br >= 0) FUZZ_CHECK(ar > 0);
    return 0;
}
