// The unfinished copy's journal as it may be found on disk: anything a crash, another
// version or a person left there. What decodes must encode and decode to the same job.

#include <cstdint>
#include <string_view>

#include "Check.h"
#include "fastcopy/FastCopy.h"

using vantry::FastCopy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto job = FastCopy::decodeJob(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!job) return 0;
    auto again = FastCopy::decodeJob(FastCopy::encodeJob(*job));
    FUZZ_CHECK(again && *again == *job);
    return 0;
}
