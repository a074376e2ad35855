#pragma once
// usbmuxd's wire format, shared by the client (Usbmux.cpp) and the simulated server.
//
// Every message in either direction is a 16-byte header of four little-endian uint32 fields
// followed by an XML property list; the length field counts the header too. A successful
// Connect turns the socket into a raw byte stream with no further framing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantry::usbmux {

inline constexpr size_t kHeaderSize = 16;
inline constexpr uint32_t kVersion = 1;       // the property-list protocol
inline constexpr uint32_t kPlistMessage = 8;  // message type of a property-list frame
inline constexpr uint32_t kClientTag = 1;     // our client has one request per connection
inline constexpr uint32_t kEventTag = 0;      // unsolicited events (Attached, Detached)
// No legitimate frame comes near this; a bigger length field is a broken or hostile peer.
inline constexpr uint32_t kMaxFrame = 16u << 20;

// Result numbers as usbmuxd uses them.
inline constexpr uint64_t kResultOk = 0;
inline constexpr uint64_t kResultBadCommand = 1;
inline constexpr uint64_t kResultBadDevice = 2;
inline constexpr uint64_t kResultRefused = 3;

// Keys and values.
inline constexpr const char* kMessageType = "MessageType";
inline constexpr const char* kClientVersionString = "ClientVersionString";
inline constexpr const char* kProgName = "ProgName";
inline constexpr const char* kOurName = "VantryMac";
inline constexpr const char* kListDevices = "ListDevices";
inline constexpr const char* kReadPairRecord = "ReadPairRecord";
inline constexpr const char* kConnect = "Connect";
inline constexpr const char* kListen = "Listen";
inline constexpr const char* kResult = "Result";
inline constexpr const char* kAttached = "Attached";
inline constexpr const char* kDetached = "Detached";
inline constexpr const char* kNumber = "Number";
inline constexpr const char* kDeviceList = "DeviceList";
inline constexpr const char* kDeviceId = "DeviceID";
inline constexpr const char* kProperties = "Properties";
inline constexpr const char* kConnectionType = "ConnectionType";
inline constexpr const char* kUsb = "USB";
inline constexpr const char* kNetwork = "Network";
inline constexpr const char* kSerialNumber = "SerialNumber";
inline constexpr const char* kLocationId = "LocationID";
inline constexpr const char* kProductId = "ProductID";
inline constexpr const char* kNetworkAddress = "NetworkAddress";
inline constexpr const char* kPairRecordId = "PairRecordID";
inline constexpr const char* kPairRecordData = "PairRecordData";
inline constexpr const char* kPortNumber = "PortNumber";

struct Header {
    uint32_t length = 0;
    uint32_t version = kVersion;
    uint32_t type = kPlistMessage;
    uint32_t tag = kClientTag;
};

inline uint32_t readLe32(const char* p) {
    auto b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

inline void appendLe32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// `bytes` must hold at least kHeaderSize bytes.
inline Header parseHeader(std::string_view bytes) {
    return {readLe32(bytes.data()), readLe32(bytes.data() + 4), readLe32(bytes.data() + 8),
            readLe32(bytes.data() + 12)};
}

// A whole frame: header (length = 16 + payload size) and payload.
inline std::string frame(std::string_view payload, uint32_t tag = kClientTag,
                         uint32_t type = kPlistMessage) {
    std::string out;
    out.reserve(kHeaderSize + payload.size());
    appendLe32(out, static_cast<uint32_t>(kHeaderSize + payload.size()));
    appendLe32(out, kVersion);
    appendLe32(out, type);
    appendLe32(out, tag);
    out.append(payload);
    return out;
}

// The port in network byte order read as a host integer: 8092 (0x1F9C) goes as 39967.
constexpr uint16_t swapPort(uint16_t port) {
    return static_cast<uint16_t>((port >> 8) | (port << 8));
}

}  // namespace vantry::usbmux
