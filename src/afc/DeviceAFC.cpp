#include "afc/DeviceAFC.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "base/Log.h"
#include "base/Text.h"

namespace vantry {

namespace {

// Owns a reply plist, a string list from AFC, or a C string from libplist.
struct PlistFree {
    void (*free)(plist_t);
    void operator()(void* p) const { free(p); }
};
struct AfcListFree {
    afc_error_t (*free)(char**);
    void operator()(char** p) const { free(p); }
};
struct CFree {
    void operator()(char* p) const { std::free(p); }
};
using AfcList = std::unique_ptr<char*, AfcListFree>;
using CText = std::unique_ptr<char, CFree>;

AfcList adopt(const MobileDeviceAPI& md, char** list) {
    return AfcList(list, AfcListFree{md.afc_dictionary_free});
}

// AFC's key/value list ("k1", "v1", "k2", "v2", ..., NULL) as a map.
std::map<std::string, std::string> pairs(char** list) {
    std::map<std::string, std::string> out;
    for (size_t i = 0; list && list[i] && list[i + 1]; i += 2) out[list[i]] = list[i + 1];
    return out;
}

uint64_t unsignedValue(const std::map<std::string, std::string>& keys, const std::string& key) {
    auto it = keys.find(key);
    if (it == keys.end()) return 0;
    std::string_view s = trimmed(it->second);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? v : 0;
}

// What a refusal said: the reply's "Error" string (or its XML text when it is not a string),
// else "no answer".
std::string refusal(const MobileDeviceAPI& md, plist_t reply) {
    if (!reply || md.plist_get_node_type(reply) != PLIST_DICT) return "no answer";
    plist_t error = md.plist_dict_get_item(reply, "Error");
    if (!error) return "no answer";
    if (md.plist_get_node_type(error) == PLIST_STRING) {
        char* raw = nullptr;
        md.plist_get_string_val(error, &raw);
        CText text(raw);
        return text ? std::string(text.get()) : "no answer";
    }
    char* raw = nullptr;
    uint32_t length = 0;
    md.plist_to_xml(error, &raw, &length);
    CText xml(raw);
    if (!xml) return "no answer";
    std::string out(trimmed(std::string_view(xml.get(), length)));
    return out.empty() ? "no answer" : out;
}

bool connectionLevel(lockdownd_error_t e) {
    return e == LOCKDOWN_E_MUX_ERROR || e == LOCKDOWN_E_RECEIVE_TIMEOUT;
}

// Pauses between asking a phone that refused for its limit: a few quick tries for a session
// that is just closing, then no more than one a second.
constexpr std::chrono::milliseconds kFirstPause{50};
constexpr std::chrono::milliseconds kLongestPause{1000};

}  // namespace

class DeviceAFC::Place {
  public:
    // A place on the phone `udid`, waiting for one until `until`; nullptr when none came.
    static std::unique_ptr<Place> take(const std::string& udid, Clock::time_point until) {
        auto gate = gateOf(udid);
        {
            std::unique_lock g(gate->lock);
            if (!gate->freed.wait_until(g, until,
                                        [&] { return gate->taken < kSessionsPerPhone; })) {
                return nullptr;
            }
            ++gate->taken;
        }
        return std::make_unique<Place>(Token{}, std::move(gate));
    }

    static size_t taken(const std::string& udid) {
        auto gate = gateOf(udid);
        std::lock_guard g(gate->lock);
        return gate->taken;
    }

  private:
    struct Gate {
        std::mutex lock;
        std::condition_variable freed;
        size_t taken = 0;  // under lock
    };
    struct Token {
        explicit Token() = default;
    };

  public:
    Place(Token, std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    ~Place() {
        {
            std::lock_guard g(gate_->lock);
            --gate_->taken;
        }
        gate_->freed.notify_all();
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

  private:
    // One gate per phone for the process's life (a phone's UDID never changes).
    static std::shared_ptr<Gate> gateOf(const std::string& udid) {
        static std::mutex lock;
        static std::map<std::string, std::shared_ptr<Gate>> gates;
        std::lock_guard g(lock);
        auto& gate = gates[udid];
        if (!gate) gate = std::make_shared<Gate>();
        return gate;
    }

    std::shared_ptr<Gate> gate_;
};

class DeviceAFC::DeviceFile : public AFC::File {
  public:
    DeviceFile(std::shared_ptr<DeviceAFC> afc, uint64_t handle)
        : afc_(std::move(afc)), handle_(handle) {}
    ~DeviceFile() override { close(); }

    std::optional<std::string> read(size_t n) override {
        if (!open_) return std::nullopt;
        uint32_t want =
            static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
        std::string buf(want, '\0');
        uint32_t got = 0;
        if (afc_->seen(afc_->md_.afc_file_read(afc_->afc_, handle_, buf.data(), want, &got)) !=
            AFC_E_SUCCESS) {
            return std::nullopt;
        }
        buf.resize(std::min(got, want));
        return buf;
    }

    bool write(std::string_view bytes) override {
        if (bytes.empty()) return true;
        if (!open_) return false;
        // One call in practice; a run past 4 GiB goes in pieces the call can describe.
        while (!bytes.empty()) {
            uint32_t run = static_cast<uint32_t>(
                std::min<size_t>(bytes.size(), std::numeric_limits<uint32_t>::max()));
            uint32_t written = 0;
            if (afc_->seen(afc_->md_.afc_file_write(afc_->afc_, handle_, bytes.data(), run,
                                                    &written)) != AFC_E_SUCCESS ||
                written != run) {
                return false;
            }
            bytes.remove_prefix(run);
        }
        return true;
    }

    bool seekTo(uint64_t offset) override {
        if (!open_ || offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return false;
        }
        return afc_->seen(afc_->md_.afc_file_seek(afc_->afc_, handle_, static_cast<int64_t>(offset),
                                                  SEEK_SET)) == AFC_E_SUCCESS;
    }

    void close() override {
        if (!open_) return;
        open_ = false;
        afc_->md_.afc_file_close(afc_->afc_, handle_);
    }

  private:
    std::shared_ptr<DeviceAFC> afc_;  // the connection outlives its files
    uint64_t handle_;
    bool open_ = true;
};

AFCOpening DeviceAFC::tryOpen(const std::string& udid, const std::string& bundle) {
    return attempt(udid, bundle, Clock::now());
}

std::shared_ptr<AFC> DeviceAFC::open(const std::string& udid, const std::string& bundle,
                                     Seconds wait) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
    std::chrono::milliseconds pause = kFirstPause;
    for (;;) {
        AFCOpening o = attempt(udid, bundle, deadline);
        if (!o.busy) return std::move(o.afc);
        if (Clock::now() + pause > deadline) {
            log("AFC: the phone has no house_arrest session free");
            return nullptr;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestPause);
    }
}

size_t DeviceAFC::sessions(const std::string& udid) {
    return Place::taken(udid);
}

AFCOpening DeviceAFC::attempt(const std::string& udid, const std::string& bundle,
                              Clock::time_point placeBy) {
    if (!MobileDevice::apiComplete()) return nullptr;
    DeviceHandle dev = Devices::device(udid);
    if (!dev) return nullptr;
    const MobileDeviceAPI& md = MobileDevice::api();
    // The place comes first: a start the phone refuses still counts on it until refused.
    auto place = Place::take(udid, placeBy);
    if (!place) return AFCOpening::noneFree();

    lockdownd_client_t ld = nullptr;
    lockdownd_error_t le = md.lockdownd_client_new_with_handshake(dev.get(), &ld, "Vantry");
    if (le != LOCKDOWN_E_SUCCESS) {
        if (ld) md.lockdownd_client_free(ld);
        log(connectionLevel(le) ? "AFC: connect failed" : "AFC: pairing/session refused");
        return nullptr;
    }

    lockdownd_service_descriptor_t svc = nullptr;
    le = md.lockdownd_start_service(ld, "com.apple.mobile.house_arrest", &svc);
    // The session ends here; the service's connection is a separate one.
    md.lockdownd_client_free(ld);
    if (le != LOCKDOWN_E_SUCCESS || !svc) {
        if (svc) md.lockdownd_service_descriptor_free(svc);
        // Other programs hold the phone's sessions (or ours are closing): not a refusal.
        if (le == LOCKDOWN_E_SERVICE_LIMIT) return AFCOpening::noneFree();
        log("AFC: house_arrest didn't start (" + std::to_string(static_cast<int>(le)) + ")");
        return nullptr;
    }
    house_arrest_client_t ha = nullptr;
    house_arrest_error_t he = md.house_arrest_client_new(dev.get(), svc, &ha);
    md.lockdownd_service_descriptor_free(svc);
    if (he != HOUSE_ARREST_E_SUCCESS || !ha) {
        if (ha) md.house_arrest_client_free(ha);
        log("AFC: house_arrest didn't start (" + std::to_string(static_cast<int>(he)) + ")");
        return nullptr;
    }

    plist_t raw = nullptr;
    bool answered = md.house_arrest_send_command(ha, "VendDocuments", bundle.c_str()) ==
                        HOUSE_ARREST_E_SUCCESS &&
                    md.house_arrest_get_result(ha, &raw) == HOUSE_ARREST_E_SUCCESS;
    std::unique_ptr<void, PlistFree> reply(raw, PlistFree{md.plist_free});
    afc_client_t afc = nullptr;
    bool accepted = answered && reply && md.plist_get_node_type(reply.get()) == PLIST_DICT &&
                    !md.plist_dict_get_item(reply.get(), "Error") &&
                    md.afc_client_new_from_house_arrest_client(ha, &afc) == AFC_E_SUCCESS && afc;
    if (!accepted) {
        if (afc) md.afc_client_free(afc);
        md.house_arrest_client_free(ha);
        log("AFC: Vantry's folder refused: " + refusal(md, reply.get()));
        return nullptr;
    }
    return std::make_shared<DeviceAFC>(Key{}, std::move(place), std::move(dev), ha, afc);
}

DeviceAFC::DeviceAFC(Key, std::unique_ptr<Place> place, DeviceHandle device,
                     house_arrest_client_t houseArrest, afc_client_t afc)
    : md_(MobileDevice::api()),
      device_(std::move(device)),
      houseArrest_(houseArrest),
      afc_(afc),
      place_(std::move(place)) {}

DeviceAFC::~DeviceAFC() {
    // AFC rides on house_arrest's connection: it goes first.
    md_.afc_client_free(afc_);
    md_.house_arrest_client_free(houseArrest_);
}

afc_error_t DeviceAFC::seen(afc_error_t e) {
    if (e == AFC_E_MUX_ERROR || e == AFC_E_NOT_ENOUGH_DATA || e == AFC_E_OP_HEADER_INVALID) {
        broken_ = true;
    }
    return e;
}

std::optional<AFC::Info> DeviceAFC::info(const std::string& path) {
    char** raw = nullptr;
    afc_error_t e = seen(md_.afc_get_file_info(afc_, afcPath(path).c_str(), &raw));
    AfcList list = adopt(md_, raw);
    if (e != AFC_E_SUCCESS || !list) return std::nullopt;
    return afcInfo(pairs(list.get()));
}

std::optional<std::pair<uint64_t, uint64_t>> DeviceAFC::space() {
    char** raw = nullptr;
    afc_error_t e = seen(md_.afc_get_device_info(afc_, &raw));
    AfcList list = adopt(md_, raw);
    if (e != AFC_E_SUCCESS) return std::nullopt;
    auto keys = pairs(list.get());
    return std::pair{unsignedValue(keys, "FSFreeBytes"), unsignedValue(keys, "FSTotalBytes")};
}

std::optional<std::vector<std::string>> DeviceAFC::list(const std::string& path) {
    char** raw = nullptr;
    afc_error_t e = seen(md_.afc_read_directory(afc_, afcPath(path).c_str(), &raw));
    AfcList list = adopt(md_, raw);
    if (e != AFC_E_SUCCESS) return std::nullopt;
    std::vector<std::string> names;
    for (size_t i = 0; list && list.get()[i]; ++i) {
        std::string name = list.get()[i];
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    return names;
}

bool DeviceAFC::makeFolder(const std::string& path) {
    return seen(md_.afc_make_directory(afc_, afcPath(path).c_str())) == AFC_E_SUCCESS;
}

bool DeviceAFC::remove(const std::string& path) {
    return seen(md_.afc_remove_path(afc_, afcPath(path).c_str())) == AFC_E_SUCCESS;
}

bool DeviceAFC::rename(const std::string& from, const std::string& to) {
    return seen(md_.afc_rename_path(afc_, afcPath(from).c_str(), afcPath(to).c_str())) ==
           AFC_E_SUCCESS;
}

std::shared_ptr<AFC::File> DeviceAFC::open(const std::string& path, uint64_t mode) {
    afc_file_mode_t how;
    switch (mode) {
        case readOnly:
            how = AFC_FOPEN_RDONLY;
            break;
        case readWrite:
            how = AFC_FOPEN_RW;
            break;
        case writeNew:
            how = AFC_FOPEN_WRONLY;
            break;
        default:
            return nullptr;
    }
    uint64_t handle = 0;
    if (seen(md_.afc_file_open(afc_, afcPath(path).c_str(), how, &handle)) != AFC_E_SUCCESS) {
        return nullptr;
    }
    return std::make_shared<DeviceFile>(std::static_pointer_cast<DeviceAFC>(shared_from_this()),
                                        handle);
}

AFCFactory deviceAFCFactory(std::string udid) {
    return [udid = std::move(udid)] { return DeviceAFC::tryOpen(udid, kAppBundle); };
}

}  // namespace vantry
