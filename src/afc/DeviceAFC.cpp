#include "afc/DeviceAFC.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string_view>
#include <type_traits>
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

// The library's own wait for a message (Debian's libimobiledevice 1.3.0 waits 30 s), so that
// our requests wait as long as the library's own on a slow phone.
constexpr unsigned kReceiveMs = 30000;
constexpr uint32_t kMaxVendAnswer = 1u << 20;
constexpr uint64_t kMaxInfoAnswer = 1u << 20;
constexpr size_t kAfcHeader = 40;
constexpr std::string_view kAfcMagic = "CFA6LPAA";
constexpr uint64_t kOpStatus = 0x01, kOpData = 0x02, kOpReadDir = 0x03, kOpGetFileInfo = 0x0A,
                   kOpFileRead = 0x0F;
// A folder's names; 100,000 entries of 100 bytes with room.
constexpr uint64_t kMaxListAnswer = 64u << 20;
// File infos in flight on one connection: the phone answers each in turn, so with this many
// on the way a round trip carries many answers instead of one.
constexpr size_t kInFlight = 32;
// A file's reads in flight: the library's afc_file_read asks once and waits for the answer, so
// the cable stood idle while the bytes went on to the caller. Each read asks for the next bytes
// of the handle and the phone answers in order, so the answers end to end are the file.
constexpr size_t kReadPiece = 1u << 20;
constexpr size_t kReadsInFlight = 4;

struct ServiceFree {
    service_error_t (*free)(service_client_t);
    void operator()(service_client_t s) const { free(s); }
};
using ServicePtr = std::unique_ptr<std::remove_pointer_t<service_client_t>, ServiceFree>;

bool sendAll(const MobileDeviceAPI& md, service_client_t sc, std::string_view bytes) {
    while (!bytes.empty()) {
        uint32_t sent = 0;
        if (md.service_send(sc, bytes.data(), static_cast<uint32_t>(bytes.size()), &sent) !=
                SERVICE_E_SUCCESS ||
            sent == 0) {
            return false;
        }
        bytes.remove_prefix(std::min<size_t>(sent, bytes.size()));
    }
    return true;
}

// Exactly n bytes, or false.
bool receiveAll(const MobileDeviceAPI& md, service_client_t sc, char* out, size_t n) {
    while (n > 0) {
        uint32_t got = 0;
        if (md.service_receive_with_timeout(sc, out, static_cast<uint32_t>(n), &got, kReceiveMs) !=
                SERVICE_E_SUCCESS ||
            got == 0) {
            return false;
        }
        got = static_cast<uint32_t>(std::min<size_t>(got, n));
        out += got;
        n -= got;
    }
    return true;
}

uint64_t le64At(const char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

void putLe64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// house_arrest's request, as the library's own client would send it: a 4-byte big-endian
// length and an XML property list. Returns the answer, or nullptr when none came.
plist_t vend(const MobileDeviceAPI& md, service_client_t sc, const std::string& bundle) {
    std::unique_ptr<void, PlistFree> request(md.plist_new_dict(), PlistFree{md.plist_free});
    if (!request) return nullptr;
    md.plist_dict_set_item(request.get(), "Command", md.plist_new_string("VendDocuments"));
    md.plist_dict_set_item(request.get(), "Identifier", md.plist_new_string(bundle.c_str()));
    char* raw = nullptr;
    uint32_t length = 0;
    md.plist_to_xml(request.get(), &raw, &length);
    CText xml(raw);
    if (!xml) return nullptr;
    std::string frame;
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(length >> shift));
    frame.append(xml.get(), length);
    char head[4];
    if (!sendAll(md, sc, frame) || !receiveAll(md, sc, head, sizeof head)) return nullptr;
    uint32_t n = 0;
    for (char c : head) n = (n << 8) | static_cast<unsigned char>(c);
    if (n == 0 || n > kMaxVendAnswer) return nullptr;
    std::string body(n, '\0');
    if (!receiveAll(md, sc, body.data(), n)) return nullptr;
    plist_t answer = nullptr;
    md.plist_from_memory(body.data(), n, &answer);
    return answer;
}

// Pauses between asking a phone that refused for its limit: a few quick tries for a session
// that is just closing, then no more than one a second.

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
        // After the phone said it has no session free, nobody of ours asks it again before
        // this: one back-off for the phone, not one per waiting request. Under lock.
        Clock::time_point quietUntil{};
        std::chrono::milliseconds backoff{0};
    };
    struct Token {
        explicit Token() = default;
    };

  public:
    Place(Token, std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    // Whether the phone's back-off holds now.
    bool quiet() const {
        std::lock_guard g(gate_->lock);
        return Clock::now() < gate_->quietUntil;
    }
    // The phone refused for want of a session: the back-off grows, up to kBusyLongestPause.
    void refused() {
        std::lock_guard g(gate_->lock);
        gate_->backoff = gate_->backoff.count() == 0 ? kBusyFirstPause
                                                     : std::min(gate_->backoff * 2, kBusyLongestPause);
        gate_->quietUntil = Clock::now() + gate_->backoff;
    }
    void accepted() {
        std::lock_guard g(gate_->lock);
        gate_->backoff = std::chrono::milliseconds{0};
    }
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

    // Up to n bytes. Reads are kept on the way for what the caller asked, at most
    // kReadsInFlight of kReadPiece: a caller asking for little reads one piece at a time, one
    // asking for more (a download's next run) keeps the cable busy while it passes bytes on.
    std::optional<std::string> read(size_t n) override {
        if (!open_) return std::nullopt;
        if (n == 0) return std::string();
        if (held_.empty() && !ended_ && !failed_ && !afc_->broken_) {
            if (!ask(n)) return std::nullopt;
            take();
        }
        if (!held_.empty()) {
            std::string out = held_.substr(0, std::min(n, held_.size()));
            held_.erase(0, out.size());
            pos_ += out.size();
            return out;
        }
        if (ended_) return std::string();
        return std::nullopt;
    }

    bool write(std::string_view bytes) override {
        if (bytes.empty()) return true;
        if (!open_ || !backToCaller()) return false;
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
            pos_ += run;
        }
        return true;
    }

    bool seekTo(uint64_t offset) override {
        if (!open_ || offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return false;
        }
        settle();
        held_.clear();
        ended_ = failed_ = false;
        if (afc_->broken_ ||
            afc_->seen(afc_->md_.afc_file_seek(afc_->afc_, handle_, static_cast<int64_t>(offset),
                                               SEEK_SET)) != AFC_E_SUCCESS) {
            return false;
        }
        pos_ = offset;
        return true;
    }

    void close() override {
        if (!open_) return;
        settle();
        open_ = false;
        // A close whose answer did not come leaves that answer on the way: the connection
        // goes with it rather than answering the next request with it.
        afc_->seen(afc_->md_.afc_file_close(afc_->afc_, handle_));
    }

    // The answers still on the way are taken off the connection and kept for the caller, so
    // that the library's next answer is its own and no byte is skipped.
    void settle() {
        while (!asked_.empty()) take();
    }

  private:
    struct Asked {
        uint64_t num;
        uint64_t size;
    };

    // Reads on the way up to n bytes and kReadsInFlight (at least one).
    bool ask(size_t n) {
        if (afc_->reading_ && afc_->reading_ != this) afc_->reading_->settle();
        uint64_t onTheWay = 0;
        for (const auto& a : asked_) onTheWay += a.size;
        std::string requests;
        while (asked_.size() < kReadsInFlight && onTheWay < n) {
            uint64_t piece = std::min<uint64_t>(kReadPiece, n - onTheWay);
            const uint64_t length = kAfcHeader + 16;
            Asked a{afc_->nextPacket_++, piece};
            requests.append(kAfcMagic);
            putLe64(requests, length);
            putLe64(requests, length);
            putLe64(requests, a.num);
            putLe64(requests, kOpFileRead);
            putLe64(requests, handle_);
            putLe64(requests, piece);
            asked_.push_back(a);
            onTheWay += piece;
        }
        if (requests.empty()) return true;
        afc_->reading_ = this;
        if (!sendAll(afc_->md_, afc_->service_, requests)) {
            lost();
            return false;
        }
        return true;
    }

    void lost() {
        afc_->broken_ = true;
        asked_.clear();
        if (afc_->reading_ == this) afc_->reading_ = nullptr;
    }

    // The oldest read's answer: its bytes join held_, an empty one is the end, a refusal
    // fails the file from there; a lost connection or an answer out of step breaks it. Only
    // whole answers are kept, and nothing after an end or a failure.
    void take() {
        const Asked a = asked_.front();
        asked_.pop_front();
        if (asked_.empty() && afc_->reading_ == this) afc_->reading_ = nullptr;
        std::string head(kAfcHeader, '\0');
        if (!receiveAll(afc_->md_, afc_->service_, head.data(), kAfcHeader)) return lost();
        const uint64_t entire = le64At(&head[8]), own = le64At(&head[16]);
        const uint64_t num = le64At(&head[24]), op = le64At(&head[32]);
        if (std::string_view(head).substr(0, 8) != kAfcMagic || own < kAfcHeader ||
            entire < own || num != a.num || entire - kAfcHeader > a.size + 8) {
            return lost();
        }
        std::string body(entire - kAfcHeader, '\0');
        if (!receiveAll(afc_->md_, afc_->service_, body.data(), body.size())) return lost();
        const bool done = ended_ || failed_;
        if (op == kOpData) {
            body.erase(0, own - kAfcHeader);
            if (body.size() > a.size) return lost();
            if (done) return;
            if (body.empty()) ended_ = true;
            held_ += body;
        } else if (op == kOpStatus && body.size() >= 8) {
            if (le64At(body.data()) == 0) ended_ = ended_ || !failed_;
            else failed_ = failed_ || !ended_;
        } else {
            lost();
        }
    }

    // The phone's place in the file back at the caller's, after reads ran ahead of it.
    bool backToCaller() {
        settle();
        if (afc_->broken_) return false;
        if (held_.empty() && !ended_) return true;
        held_.clear();
        ended_ = failed_ = false;
        return afc_->seen(afc_->md_.afc_file_seek(afc_->afc_, handle_, static_cast<int64_t>(pos_),
                                                  SEEK_SET)) == AFC_E_SUCCESS;
    }

    std::shared_ptr<DeviceAFC> afc_;  // the connection outlives its files
    uint64_t handle_;
    bool open_ = true;
    uint64_t pos_ = 0;          // the caller's place in the file
    std::deque<Asked> asked_;   // reads on the way, oldest first
    std::string held_;          // answers' bytes the caller has yet to take
    bool ended_ = false;        // an answer was the end: nothing more until a seek
    bool failed_ = false;       // the phone refused a read: no more until a seek
};

AFCOpening DeviceAFC::tryOpen(const std::string& udid, const std::string& bundle) {
    return attempt(udid, bundle, Clock::now());
}

std::shared_ptr<AFC> DeviceAFC::open(const std::string& udid, const std::string& bundle,
                                     Seconds wait) {
    return openWaiting([&](Clock::time_point deadline) { return attempt(udid, bundle, deadline); },
                       wait, "AFC: the phone has no house_arrest session free");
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
    if (!place || place->quiet()) return AFCOpening::noneFree();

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
        if (le == LOCKDOWN_E_SERVICE_LIMIT) {
            place->refused();
            return AFCOpening::noneFree();
        }
        log("AFC: house_arrest didn't start (" + std::to_string(static_cast<int>(le)) + ")");
        return nullptr;
    }
    service_client_t raw = nullptr;
    service_error_t se = md.service_client_new(dev.get(), svc, &raw);
    md.lockdownd_service_descriptor_free(svc);
    ServicePtr service(raw, ServiceFree{md.service_client_free});
    if (se != SERVICE_E_SUCCESS || !service) {
        log("AFC: house_arrest didn't start (" + std::to_string(static_cast<int>(se)) + ")");
        return nullptr;
    }

    std::unique_ptr<void, PlistFree> reply(vend(md, service.get(), bundle),
                                           PlistFree{md.plist_free});
    afc_client_t afc = nullptr;
    bool accepted = reply && md.plist_get_node_type(reply.get()) == PLIST_DICT &&
                    !md.plist_dict_get_item(reply.get(), "Error") &&
                    md.afc_client_new_with_service_client(service.get(), &afc) == AFC_E_SUCCESS &&
                    afc;
    if (!accepted) {
        if (afc) md.afc_client_free(afc);
        log("AFC: Vantry's folder refused: " + refusal(md, reply.get()));
        return nullptr;
    }
    place->accepted();
    return std::make_shared<DeviceAFC>(Key{}, std::move(place), std::move(dev), service.release(),
                                       afc);
}

DeviceAFC::DeviceAFC(Key, std::unique_ptr<Place> place, DeviceHandle device,
                     service_client_t service, afc_client_t afc)
    : md_(MobileDevice::api()),
      device_(std::move(device)),
      service_(service),
      afc_(afc),
      place_(std::move(place)) {}

DeviceAFC::~DeviceAFC() {
    // AFC rides on the service's connection, which it does not free: it goes first.
    md_.afc_client_free(afc_);
    md_.service_client_free(service_);
}

void DeviceAFC::settle() {
    if (reading_) reading_->settle();
}

afc_error_t DeviceAFC::seen(afc_error_t e) {
    if (e == AFC_E_MUX_ERROR || e == AFC_E_NOT_ENOUGH_DATA || e == AFC_E_OP_HEADER_INVALID) {
        broken_ = true;
    }
    return e;
}

// The library's receive takes an answer whose tail did not come in time as whole (a folder
// served as a file, a listing short of names): the answers we rely on are read by our own
// framing, which takes exact lengths or marks the connection lost.
std::optional<AFC::Info> DeviceAFC::info(const std::string& path) {
    return infos({path}).front();
}

std::optional<std::vector<std::pair<uint64_t, std::string>>> DeviceAFC::exchange(
    uint64_t op, const std::vector<std::string>& payloads, uint64_t maxAnswer) {
    settle();
    const size_t n = payloads.size();
    std::vector<std::pair<uint64_t, std::string>> out;
    if (broken_) return std::nullopt;
    const uint64_t first = nextPacket_;
    nextPacket_ += n;
    auto lost = [&]() -> std::optional<std::vector<std::pair<uint64_t, std::string>>> {
        broken_ = true;
        return std::nullopt;
    };
    std::string head(kAfcHeader, '\0');
    for (size_t sent = 0, got = 0; got < n;) {
        std::string requests;
        for (; sent < n && sent - got < kInFlight; ++sent) {
            uint64_t length = kAfcHeader + payloads[sent].size();
            requests.append(kAfcMagic);
            putLe64(requests, length);
            putLe64(requests, length);
            putLe64(requests, first + sent);
            putLe64(requests, op);
            requests.append(payloads[sent]);
        }
        if (!requests.empty() && !sendAll(md_, service_, requests)) return lost();
        if (!receiveAll(md_, service_, head.data(), kAfcHeader)) return lost();
        const uint64_t entire = le64At(&head[8]), num = le64At(&head[24]), answer = le64At(&head[32]);
        if (std::string_view(head).substr(0, 8) != kAfcMagic || entire < kAfcHeader ||
            entire - kAfcHeader > maxAnswer || num != first + got) {
            return lost();
        }
        std::string body(entire - kAfcHeader, '\0');
        if (!receiveAll(md_, service_, body.data(), body.size())) return lost();
        if (answer != kOpData && answer != kOpStatus) return lost();
        out.emplace_back(answer, std::move(body));
        ++got;
    }
    return out;
}

// The same request as afc_get_file_info, written by hand so that several are on the way at
// once; the phone answers them in order, each with its number.
std::vector<std::optional<AFC::Info>> DeviceAFC::infos(const std::vector<std::string>& paths) {
    std::vector<std::optional<Info>> out(paths.size());
    std::vector<std::string> payloads;
    payloads.reserve(paths.size());
    for (const auto& p : paths) payloads.push_back(afcPath(p) + '\0');
    auto answers = exchange(kOpGetFileInfo, payloads, kMaxInfoAnswer);
    if (!answers) return out;
    for (size_t i = 0; i < answers->size(); ++i) {
        const auto& [op, body] = (*answers)[i];
        if (op != kOpData) continue;
        std::map<std::string, std::string> keys;
        for (size_t at = 0; at < body.size();) {
            size_t keyEnd = body.find('\0', at);
            if (keyEnd == std::string::npos) break;
            size_t valueEnd = body.find('\0', keyEnd + 1);
            if (valueEnd == std::string::npos) valueEnd = body.size();
            keys[body.substr(at, keyEnd - at)] = body.substr(keyEnd + 1, valueEnd - keyEnd - 1);
            at = valueEnd + 1;
        }
        out[i] = afcInfo(keys);
    }
    return out;
}

std::optional<std::pair<uint64_t, uint64_t>> DeviceAFC::space() {
    settle();
    char** raw = nullptr;
    afc_error_t e = seen(md_.afc_get_device_info(afc_, &raw));
    AfcList list = adopt(md_, raw);
    if (e != AFC_E_SUCCESS) return std::nullopt;
    auto keys = pairs(list.get());
    return std::pair{unsignedValue(keys, "FSFreeBytes"), unsignedValue(keys, "FSTotalBytes")};
}

std::optional<std::vector<std::string>> DeviceAFC::list(const std::string& path) {
    auto answers = exchange(kOpReadDir, {afcPath(path) + '\0'}, kMaxListAnswer);
    if (!answers || answers->front().first != kOpData) return std::nullopt;
    const std::string& body = answers->front().second;
    std::vector<std::string> names;
    for (size_t at = 0; at < body.size();) {
        size_t end = body.find('\0', at);
        if (end == std::string::npos) end = body.size();
        std::string name = body.substr(at, end - at);
        if (!name.empty() && name != "." && name != "..") names.push_back(std::move(name));
        at = end + 1;
    }
    return names;
}

bool DeviceAFC::makeFolder(const std::string& path) {
    settle();
    return seen(md_.afc_make_directory(afc_, afcPath(path).c_str())) == AFC_E_SUCCESS;
}

bool DeviceAFC::remove(const std::string& path) {
    settle();
    return seen(md_.afc_remove_path(afc_, afcPath(path).c_str())) == AFC_E_SUCCESS;
}

bool DeviceAFC::rename(const std::string& from, const std::string& to) {
    settle();
    return seen(md_.afc_rename_path(afc_, afcPath(from).c_str(), afcPath(to).c_str())) ==
           AFC_E_SUCCESS;
}

std::shared_ptr<AFC::File> DeviceAFC::open(const std::string& path, uint64_t mode) {
    settle();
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
