// HTTP heads and chunked bodies as peers send them: header lookup, status codes, framing,
// and the end of a chunked body. The chunk reader must find the same end and the same data
// however the bytes are cut into reads.

#include <cstdint>
#include <string>
#include <string_view>

#include "Check.h"
#include "http/Http.h"

using namespace vantry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t step = data[0] % 17 + 1;  // the size of each read
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    for (const char* name : {"Content-Length", "Transfer-Encoding", "Range", "Destination"})
        if (auto value = header(bytes, name)) FUZZ_CHECK(value->size() <= bytes.size());
    (void)statusCode(bytes);  // any int: the second word of the first 16 bytes
    for (bool request : {true, false})
        for (std::string_view method : {"GET", "HEAD", "PUT"}) {
            auto f = Framing::of(bytes, request, method);
            if (f.kind == Framing::Kind::length) FUZZ_CHECK(f.length > 0);
            if (request) FUZZ_CHECK(f.kind != Framing::Kind::untilClose);
        }

    ChunkEnd whole;
    std::string all = whole.feed(bytes, true);
    ChunkEnd pieces;
    std::string joined;
    for (size_t i = 0; i < bytes.size() && !pieces.done; i += step)
        joined += pieces.feed(bytes.substr(i, step), true);
    FUZZ_CHECK(whole.done == pieces.done);
    FUZZ_CHECK(all == joined);
    FUZZ_CHECK(all.size() <= bytes.size());
    FUZZ_CHECK(whole.line.size() <= kChunkLineLimit);
    return 0;
}
