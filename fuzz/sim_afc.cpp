// The simulated phone's AFC service fed a stream of packets from a hostile peer, over a folder
// container: paths with "..", absolute paths, links, NUL bytes, huge lengths. Nothing outside
// Documents changes or leaks into an answer, and the answers are well framed: one per complete
// request packet up to the first that cannot be framed, each echoing its packet number.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "AfcService.h"
#include "Check.h"
#include "Sandbox.h"
#include "Wire.h"
#include "afc/FolderAFC.h"

using namespace vantry;
using namespace vantry::sim::afcwire;

namespace {

struct Phone {
    fuzzing::Sandbox box;
    std::shared_ptr<AFC> afc = FolderAFC::open(box.container());
};

uint64_t le64(std::string_view b, size_t at) {
    uint64_t v = 0;
    for (size_t i = 8; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

struct Packet {
    uint64_t num = 0;
    uint64_t op = 0;
    uint64_t headLen = 0;
    uint64_t dataLen = 0;
    std::string_view head;  // the header payload
    std::string_view data;
};

// The complete packets of a stream, up to the first that cannot be framed or is cut short.
// Requests (checked) is false for answers: no limits on lengths, and every byte must belong
// to a packet.
std::vector<Packet> packets(std::string_view s, bool requests, bool& whole) {
    std::vector<Packet> out;
    whole = true;
    while (!s.empty()) {
        whole = false;
        if (s.size() < kHeaderSize) break;
        uint64_t entire = le64(s, 8), thisLen = le64(s, 16);
        if (s.substr(0, kMagic.size()) != kMagic || thisLen < kHeaderSize || entire < thisLen)
            break;
        if (requests && (thisLen - kHeaderSize > kMaxHeadPayload || entire - thisLen > kMaxData))
            break;
        if (entire > s.size()) break;
        out.push_back({le64(s, 24), le64(s, 32), thisLen - kHeaderSize, entire - thisLen,
                       s.substr(kHeaderSize, thisLen - kHeaderSize),
                       s.substr(thisLen, entire - thisLen)});
        s.remove_prefix(entire);
        whole = true;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Phone p;
    FUZZ_CHECK(p.afc);
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    std::string answer;
    {
        fuzzing::Wire wire(stream);
        sim::serveAfc(*wire.conn(), p.afc);
        answer = wire.answer();
    }

    bool whole = false;
    auto asked = packets(stream, true, whole);
    auto answered = packets(answer, false, whole);
    FUZZ_CHECK(whole);
    FUZZ_CHECK(answered.size() == asked.size());
    for (size_t i = 0; i < answered.size() && i < asked.size(); ++i) {
        const Packet& a = answered[i];
        FUZZ_CHECK(a.num == asked[i].num);
        if (a.op == opData) {
            FUZZ_CHECK(a.headLen == 0);
        } else {
            FUZZ_CHECK(a.op == opStatus || a.op == opFileOpenRes || a.op == opFileTellRes);
            FUZZ_CHECK(a.headLen == 8 && a.dataLen == 0);
        }
        const uint64_t op = asked[i].op;
        if (a.op != opData) continue;
        // A read gets at most what it asked for; listings and descriptions are NUL-ended strings.
        if (op == opFileRead) {
            FUZZ_CHECK(asked[i].head.size() >= 16);
            FUZZ_CHECK(a.dataLen <= std::min(le64(asked[i].head, 8), kMaxReadAnswer));
        }
        if (op == opReadDir || op == opGetFileInfo || op == opGetDevInfo)
            FUZZ_CHECK(a.data.ends_with('\0'));
        if (op == opReadDir) FUZZ_CHECK(a.data.starts_with(std::string_view(".\0..\0", 5)));
    }
    p.box.check(stream, answer);
    return 0;
}
