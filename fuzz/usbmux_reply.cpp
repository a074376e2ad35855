// usbmuxd's reply as our client reads it: the 16-byte header, the property list it frames
// (XML or binary), and what the client makes of the dictionary: the phone on the cable, the
// presence of a pair record, a tunnel's acceptance.

#include <cstdint>
#include <string>
#include <string_view>

#include "Check.h"
#include "Wire.h"
#include "usbmux/Usbmux.h"
#include "usbmux/UsbmuxProtocol.h"

using namespace vantry;
using namespace vantry::usbmux;

namespace {

// The reply muxMessage should make of the input: the property list's bytes, or the error.
struct Expected {
    std::string failure;
    std::string_view body;
};

Expected expected(std::string_view in) {
    if (in.size() < kHeaderSize) return {"usbmuxd closed", {}};
    uint32_t length = parseHeader(in).length;
    if (length > kMaxFrame) return {"usbmuxd reply too long", {}};
    size_t want = length > kHeaderSize ? length - kHeaderSize : 0;
    // A reply cut short is parsed as far as it came.
    std::string_view body = in.substr(kHeaderSize, want);
    if (body.empty()) return {"usbmuxd reply is not a property list", {}};
    return {"", body};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    Expected want = expected(in);

    PlistPtr reply;
    std::string failure;
    {
        fuzzing::Wire wire(in);
        PlistPtr ask(plist_new_dict());
        plist_dict_set_item(ask.get(), kMessageType, plist_new_string(kListDevices));
        try {
            reply = muxMessage(*wire.conn(), ask.get());
        } catch (const Fail& e) {
            failure = e.description();
        }
        // Whatever the reply, the request went out whole and first.
        std::string sent = wire.answer();
        FUZZ_CHECK(sent.size() >= kHeaderSize && parseHeader(sent).length == sent.size());
    }
    if (!want.failure.empty()) {
        FUZZ_CHECK(failure == want.failure);
        return 0;
    }
    if (!reply) {
        FUZZ_CHECK(failure == "usbmuxd reply is not a property list");
        return 0;
    }
    FUZZ_CHECK(failure.empty());
    FUZZ_CHECK(plist_get_node_type(reply.get()) == PLIST_DICT);

    // The phone is the first USB entry with a DeviceID; its serial is the one listed, else
    // the id in decimal.
    plist_t node = reply.get();
    std::optional<Phone> first;
    plist_t list = plist_dict_get_item(node, kDeviceList);
    uint32_t n = list && plist_get_node_type(list) == PLIST_ARRAY ? plist_array_get_size(list) : 0;
    for (uint32_t i = 0; i < n && !first; ++i) {
        plist_t entry = plist_array_get_item(list, i);
        plist_t props = plist_dict_get_item(entry, kProperties);
        auto id = plistUint(plist_dict_get_item(entry, kDeviceId));
        if (!id || !props || plist_get_node_type(props) != PLIST_DICT ||
            plistText(plist_dict_get_item(props, kConnectionType)) != kUsb)
            continue;
        auto serial = plistText(plist_dict_get_item(props, kSerialNumber));
        auto id64 = static_cast<int64_t>(*id);
        first = Phone{id64, serial.value_or(std::to_string(id64))};
    }
    FUZZ_CHECK(firstUsbPhone(node) == first);
    (void)holdsPairRecord(node);
    if (connectAccepted(node)) FUZZ_CHECK(plistUint(plist_dict_get_item(node, kNumber)) == 0u);
    return 0;
}
