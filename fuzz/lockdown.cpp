// The simulated phone's lockdownd and house_arrest as a client's stream reaches them: messages of
// a 4-byte big-endian length and a property list (XML or binary), one connection's worth. Each
// readable request gets exactly one answer of the kinds lockdownd gives, and the first message
// that cannot be read (a length of 0 or past kMaxServiceMessage, a cut-off body, no
// dictionary) ends the connection unanswered. A session's TLS is not followed: its answer is
// the last one looked at. house_arrest is followed up to its vend.
//
// The first input byte holds switches: bits 0-3 turn trust, the passcode, file sharing and
// vending the other way, bit 4 feeds house_arrest instead of lockdownd.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Check.h"
#include "Lockdown.h"
#include "MuxServer.h"
#include "Wire.h"
#include "afc/FolderAFC.h"
#include "usbmux/Plist.h"

using namespace vantry;
using namespace vantry::sim;

namespace {

// Fixed, so that seeds holding it stay valid from run to run.
constexpr const char* kHostId = "5A1C7E3B-2D4F-4A6B-9C8D-0E1F2A3B4C5D";
constexpr const char* kSerial = "00008110-00FUZZSERIAL01";

struct Phone {
    std::filesystem::path home;
    std::shared_ptr<DeviceKnobs> knobs = std::make_shared<DeviceKnobs>();
    std::shared_ptr<AFC> container;
    std::unique_ptr<MuxServer> mux;
    std::unique_ptr<DeviceServices> services;

    Phone() {
        home = std::filesystem::temp_directory_path() /
               ("vantry-fuzz-lockdown-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home / "box");
        container = FolderAFC::open((home / "box").string());
        PairRecord record = PairRecord::make();
        record.hostId = kHostId;
        mux = std::make_unique<MuxServer>((home / "usbmuxd").string(), kSerial);
        DeviceValues values;
        values.serial = kSerial;
        values.name = "Fuzz";
        services = std::make_unique<DeviceServices>(
            *mux, std::make_shared<const PairRecord>(std::move(record)), values, knobs,
            [this] { return container; });
    }
    ~Phone() {
        services.reset();
        mux.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
};

uint32_t be32(std::string_view b) {
    auto u = [&](size_t i) { return uint32_t(static_cast<unsigned char>(b[i])); };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// The dictionaries a stream of messages carries, up to the first that cannot be read.
std::vector<PlistPtr> messages(std::string_view in) {
    std::vector<PlistPtr> out;
    while (in.size() >= 4) {
        uint32_t length = be32(in);
        if (length == 0 || length > kMaxServiceMessage || in.size() - 4 < length) break;
        plist_t parsed = nullptr;
        plist_from_memory(in.data() + 4, length, &parsed);
        PlistPtr dict(parsed);
        if (!dict || plist_get_node_type(dict.get()) != PLIST_DICT) break;
        out.push_back(std::move(dict));
        in.remove_prefix(4 + length);
    }
    return out;
}

std::string text(plist_t dict, const char* key) {
    return plistText(plist_dict_get_item(dict, key)).value_or("");
}

// The string as a message carries it back (a C string).
std::string echoed(const std::string& s) {
    return s.substr(0, s.find('\0'));
}

// The next answer frame, whole and an XML dictionary; consumed from out.
PlistPtr nextAnswer(std::string_view& out) {
    FUZZ_CHECK(out.size() >= 4);
    uint32_t length = be32(out);
    FUZZ_CHECK(length > 0 && out.size() - 4 >= length);
    std::string_view body = out.substr(4, length);
    FUZZ_CHECK(body.starts_with("<?xml"));
    plist_t parsed = nullptr;
    plist_from_memory(body.data(), length, &parsed);
    PlistPtr dict(parsed);
    FUZZ_CHECK(dict && plist_get_node_type(dict.get()) == PLIST_DICT);
    out.remove_prefix(4 + length);
    return dict;
}

bool has(plist_t dict, const char* key) {
    return plist_dict_get_item(dict, key) != nullptr;
}

void lockdown(Phone& phone, std::string_view in, bool trusted, bool locked) {
    auto requests = messages(in);
    std::string sent;
    {
        fuzzing::Wire wire(in);
        phone.services->serveLockdown(*wire.conn());
        sent = wire.answer();
    }
    std::string_view out = sent;
    for (const auto& request : requests) {
        const std::string kind = text(request.get(), "Request");
        PlistPtr answer = nextAnswer(out);
        plist_t a = answer.get();
        FUZZ_CHECK(text(a, "Request") == echoed(kind));
        const std::string error = text(a, "Error");
        auto errorIn = [&](std::set<std::string> allowed) {
            allowed.insert("");
            return allowed.count(error) > 0;
        };
        if (kind == "QueryType") {
            FUZZ_CHECK(error.empty() && text(a, "Type") == "com.apple.mobile.lockdown");
        } else if (kind == "GetValue") {
            FUZZ_CHECK(errorIn({"MissingValue"}) && error.empty() == has(a, "Value"));
        } else if (kind == "ValidatePair") {
            FUZZ_CHECK(errorIn({"InvalidHostID"}) && (trusted || !error.empty()));
        } else if (kind == "Pair") {
            FUZZ_CHECK(errorIn({"PairingDialogResponsePending"}) && (trusted || !error.empty()));
        } else if (kind == "StartSession") {
            FUZZ_CHECK(errorIn({"SessionActive", "InvalidHostID", "PasswordProtected"}));
            FUZZ_CHECK(error.empty() == has(a, "SessionID"));
            if (error.empty()) {
                FUZZ_CHECK(trusted && !locked && text(request.get(), "HostID") == kHostId);
                return;  // TLS follows
            }
        } else if (kind == "StopSession") {
            // No session outlives its TLS here.
            FUZZ_CHECK(error == "InvalidSessionID");
        } else if (kind == "StartService") {
            FUZZ_CHECK(error == "SessionInactive");
        } else if (kind == "Goodbye") {
            FUZZ_CHECK(error.empty());
            break;
        } else {
            FUZZ_CHECK(error == (kind.empty() ? "MissingRequest" : "InvalidRequest"));
        }
    }
    FUZZ_CHECK(out.empty());
}

void houseArrest(Phone& phone, std::string_view in, bool vend) {
    auto requests = messages(in);  // house_arrest reads the first
    std::string sent;
    std::shared_ptr<AFC> afc;
    {
        fuzzing::Wire wire(in);
        afc = phone.services->houseArrestVend(*wire.conn());
        sent = wire.answer();
    }
    std::string_view out = sent;
    if (requests.empty()) {
        FUZZ_CHECK(!afc && out.empty());
        return;
    }
    plist_t request = requests.front().get();
    PlistPtr answer = nextAnswer(out);
    FUZZ_CHECK(out.empty());
    const std::string command = text(request, "Command");
    const std::string error = text(answer.get(), "Error");
    if (text(answer.get(), "Status") == "Complete") {
        FUZZ_CHECK(error.empty() && afc == phone.container);
        FUZZ_CHECK(vend && (command == "VendDocuments" || command == "VendContainer"));
        FUZZ_CHECK(text(request, "Identifier") == kAppIdentifier);
    } else {
        FUZZ_CHECK(!afc);
        FUZZ_CHECK(error == "UnknownCommand" || error == "InstallationLookupFailed" ||
                   error == "ApplicationLookupFailed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Phone phone;
    if (size < 1) return 0;
    const uint8_t switches = data[0];
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool trusted = !(switches & 1), locked = switches & 2, vend = !(switches & 8);
    phone.knobs->trusted = trusted;
    phone.knobs->locked = locked;
    phone.knobs->fileSharing = !(switches & 4);
    phone.knobs->vend = vend;
    if (switches & 16)
        houseArrest(phone, in, vend);
    else
        lockdown(phone, in, trusted, locked);
    return 0;
}
