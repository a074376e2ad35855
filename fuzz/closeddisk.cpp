// One request to the closed disk from a hostile client, any method, over a folder-backed AFC:
// whatever it asks, nothing outside the phone's Documents folder changes or appears, and no
// answer carries a byte of what lies outside. Documents is put back after every input.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Check.h"
#include "Sandbox.h"
#include "Wire.h"
#include "afc/FolderAFC.h"
#include "closeddisk/ClosedDisk.h"
#include "http/Http.h"

using namespace vantry;

namespace {

struct Disk {
    fuzzing::Sandbox box;
    std::shared_ptr<ClosedDisk> disk =
        ClosedDisk::create({FolderAFC::factory(box.container()), "/dav", {}, true});
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Disk d;
    FUZZ_CHECK(d.disk);
    std::string_view request(reinterpret_cast<const char*>(data), size);
    std::string answer;
    {
        fuzzing::Wire wire(request);
        d.disk->serve(wire.conn());
        answer = wire.answer();
    }
    // At most one answer, whole: its body is exactly what its head announces (none to HEAD).
    if (!answer.empty()) {
        FUZZ_CHECK(answer.starts_with("HTTP/1.1 "));
        size_t end = answer.find("\r\n\r\n");
        FUZZ_CHECK(end != std::string::npos);
        std::string_view head = std::string_view(answer).substr(0, end + 4);
        auto length = header(head, "Content-Length");
        FUZZ_CHECK(length);
        std::string_view line = request.substr(0, request.find("\r\n"));
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        const bool bodiless = line.substr(0, line.find(' ')) == "HEAD";
        FUZZ_CHECK(answer.size() - head.size() == (bodiless ? 0 : std::stoull(*length)));
    }
    d.box.check(request, answer);
    return 0;
}
