// One request to the closed disk from a hostile client, any method, over a folder-backed AFC:
// whatever it asks, nothing outside the phone's Documents folder changes or appears, and no
// answer carries a byte of what lies outside. Documents is put back after every input.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Check.h"
#include "Sandbox.h"
#include "Wire.h"
#include "afc/FolderAFC.h"
#include "closeddisk/ClosedDisk.h"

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
    // One request, one answer at most, always ending the connection.
    if (!answer.empty()) FUZZ_CHECK(answer.starts_with("HTTP/1.1 "));
    d.box.check(request, answer);
    return 0;
}
