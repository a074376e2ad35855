// Request heads and bodies as a server reads them from a connection: heads one after another
// until one has a body, then that body through body(). What each call returns is compared with
// a plain reading of the whole stream, since the bytes reach the reader in whatever pieces the
// socket makes.
//
// The first input byte holds switches: bits 0 and 2 both set put a head of nearly kHeadLimit
// bytes in front (which the rest of the input then ends before or after the limit; one input
// in four, as such a head costs a hundred small ones), bit 1 makes the sink refuse what it is
// given.

#include <cstdint>
#include <string>
#include <string_view>

#include "Check.h"
#include "Wire.h"
#include "http/Body.h"
#include "http/Http.h"

using namespace vantry;

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

// A request line and a header left open, so that the input goes on inside the header.
const std::string& longHead() {
    static const std::string head = [] {
        std::string h = "PUT /f HTTP/1.1\r\nX-Fill: ";
        h.append(kHeadLimit - 2048 - h.size(), 'f');
        return h;
    }();
    return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool padded = (data[0] & 5) == 5;
    const bool refuse = data[0] & 2;
    std::string stream = padded ? longHead() : std::string();
    stream.append(reinterpret_cast<const char*>(data) + 1, size - 1);

    fuzzing::Wire wire(stream);
    Reader reader(wire.conn());
    size_t at = 0;  // where the next head starts in stream
    for (;;) {
        std::string_view rest = std::string_view(stream).substr(at);
        size_t end = rest.find(kBlankLine);
        bool tooLong =
            end != rest.npos ? end + kBlankLine.size() > kHeadLimit : rest.size() > kHeadLimit;
        std::optional<std::string> head;
        try {
            head = reader.head(Seconds(10));
        } catch (const Fail& e) {
            FUZZ_CHECK(tooLong);
            FUZZ_CHECK(e.description() == "header too long");
            return 0;
        }
        FUZZ_CHECK(!tooLong);
        if (end == rest.npos) {
            FUZZ_CHECK(!head);
            return 0;
        }
        FUZZ_CHECK(head && *head == rest.substr(0, end + kBlankLine.size()));
        FUZZ_CHECK(head->size() <= kHeadLimit && head->ends_with(kBlankLine));
        at += head->size();
        rest.remove_prefix(head->size());

        std::string got;
        int calls = 0;
        bool ok = body(*head, reader, [&](std::string_view run) {
            FUZZ_CHECK(run.size() <= kBodyRun);
            ++calls;
            got.append(run);
            return !refuse;
        });
        FUZZ_CHECK(got.size() <= rest.size());
        const bool refused = refuse && calls > 0;
        Framing framing = Framing::of(*head, true, "");
        switch (framing.kind) {
            case Framing::Kind::none:
                FUZZ_CHECK(ok && calls == 0);
                continue;  // nothing of the stream was taken: the next head follows
            case Framing::Kind::length: {
                auto owed = static_cast<uint64_t>(framing.length);
                bool whole = rest.size() >= owed;
                FUZZ_CHECK(got == rest.substr(0, whole ? owed : rest.size()));
                FUZZ_CHECK(ok == (whole && !refused));
                break;
            }
            case Framing::Kind::chunked: {
                ChunkEnd end;
                std::string want = end.feed(rest, true);
                if (end.malformed) {
                    // Broken framing is never a whole body; what was handed on came before it.
                    FUZZ_CHECK(!ok);
                    FUZZ_CHECK(got.size() <= want.size() && want.compare(0, got.size(), got) == 0);
                } else {
                    FUZZ_CHECK(got == want);
                    FUZZ_CHECK(ok == (end.done && !refused));
                }
                break;
            }
            case Framing::Kind::untilClose:
                FUZZ_CHECK(false);  // a request is never framed by the end of its stream
        }
        // body() keeps nothing it read past the body: the connection ends with it, as every
        // server of ours ends it after one request.
        return 0;
    }
}
