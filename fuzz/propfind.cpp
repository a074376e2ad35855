// A PROPFIND answer from the phone, read for the folder picker and vantry-cli folders.

#include <cstdint>
#include <string_view>

#include "Check.h"
#include "browser/PhoneFolders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view xml(reinterpret_cast<const char*>(data), size);
    auto items = vantry::PhoneFolders::parse(xml);
    for (const auto& item : items) FUZZ_CHECK(item.href.size() <= xml.size());
    return 0;
}
