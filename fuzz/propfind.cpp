// A PROPFIND answer from the phone, read for the folder picker and vantry-cli folders.

#include <cstdint>
#include <string_view>

#include "Check.h"
#include "browser/PhoneFolders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view xml(reinterpret_cast<const char*>(data), size);
    auto items = vantry::PhoneFolders::parse(xml);
    // Entities may expand, but expat stops a document past 8 MiB that grew a hundredfold,
    // so a hostile answer cannot make the listing grow without bound.
    size_t held = 0;
    for (const auto& item : items) held += item.href.size();
    FUZZ_CHECK(held <= (size_t{8} << 20) + 100 * xml.size());
    return 0;
}
