/*
 * Answers the control service's command lines from the app's state and hands each WebDAV
 * connection the disk to be served by. answer() handles HELLO, START and PAIR under lock_ and
 * passes ROOT to root(), which builds a new disk and swaps it in; upstream() gives out whichever
 * disk is current. Two locks keep this consistent: buildLock_ is taken before lock_, never the
 * other way round, and disks are built with lock_ free so that state queries are not held up.
 */
#include "App.h"

#include <fcntl.h>

#include <filesystem>

#include "afc/FolderAFC.h"
#include "base/Text.h"
#include "closeddisk/ClosedDisk.h"
#include "control/Proof.h"
#include "platform/Beneath.h"
#include "base/Fd.h"

namespace vantry::sim {
namespace {

constexpr auto kPairPoll = std::chrono::milliseconds(200);  // how often a held PAIR looks
// The longest Wi-Fi word a greeting may have to carry: a loopback address with a 5-digit port.
constexpr std::string_view kWidestWifi = "127.0.0.1:65535";
// root() measures the longest greeting with this many characters, so setWifiAddress() must not be
// given a longer fingerprint.
constexpr size_t kFingerprintSize = 64;

std::string joined(const std::vector<std::string>& names, char sep) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out.push_back(sep);
        out += n;
    }
    return out;
}

// Each name is encoded before joining, so the slashes between names stay plain.
std::string docsWord(const std::vector<std::string>& top) {
    if (top.empty()) return "/";
    std::vector<std::string> encoded;
    for (const auto& n : top) encoded.push_back(percentEncodeStrict(n));
    return joined(encoded, '/');
}

// The first word and the rest after one space.
std::pair<std::string_view, std::string_view> firstWord(std::string_view s) {
    // Only one space is consumed: "ROOT p a/b" gives "ROOT" and "p a/b", which root() splits
    // again. Both views point into the caller's text.
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) return {s, {}};
    return {s.substr(0, sp), s.substr(sp + 1)};
}

}  // namespace

std::optional<std::vector<std::string>> folderBelow(const std::string& docsDir,
                                                    std::string_view path) {
    std::vector<std::string> names;
    if (path != "/") {
        if (path.empty() || path.front() == '/') return std::nullopt;
        for (const auto& piece : splitDropEmpty(path, '/')) {
            auto name = percentDecode(piece);
            // Checked after decoding, because "%2E%2E" or "a%2Fb" looks harmless until then.
            if (!name || name->empty() || *name == "." || *name == ".." ||
                name->find('/') != std::string::npos || name->find('\0') != std::string::npos)
                return std::nullopt;
            names.push_back(std::move(*name));
        }
        if (names.empty()) return std::nullopt;
    }

    Fd root(::open(docsDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::nullopt;
    // Only success matters here; the handle is not kept, so the folder can still vanish before a
    // disk is built on it.
    if (!openBeneath(root.get(), joined(names, '/'), O_PATH | O_DIRECTORY)) return std::nullopt;
    return names;
}

std::optional<std::string> App::refuse(const AppSettings& s) {
    if (s.password.empty()) return "the password is empty";
    // PAIR answers "PASSWORD <password> <name>", so a space in the password would run into the
    // name. The unsigned type keeps UTF-8 bytes from 0x80 up from comparing as negative and being
    // refused.
    for (unsigned char ch : s.password)
        if (ch <= ' ' || ch == 0x7f) return "the password must be one word without spaces";
    if (s.name.empty()) return "the phone's name is empty";
    // Spaces are fine here, since the name is the last thing in the answer.
    for (unsigned char ch : s.name)
        if (ch < ' ' || ch == 0x7f) return "the phone's name has control characters";
    if (!validUtf8(s.password) || !validUtf8(s.name)) return "the password or name is not UTF-8";
    // An 8-byte password and a 6-byte name count as 9 + 8 + 1 + 6 + 1 = 25; the final 1 is room
    // for a byte after the text.
    if (std::string("PASSWORD ").size() + s.password.size() + 1 + s.name.size() + 1 >
        control::kAnswerLimit)
        return "the password and name are too long for one answer";
    return std::nullopt;
}

// proof_ reads settings_ after the move, which relies on settings_ being declared first in the
// class.
App::App(AppSettings settings)
    : settings_(std::move(settings)),
      proof_(cablePath(settings_.password)),
      knobs_(std::make_shared<FolderKnobs>()) {
    if (auto why = refuse(settings_)) throw Fail(*why);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(settings_.container) / "Documents",
                                        ec);
    if (ec) throw Fail(settings_.container + ": " + ec.message());
    disk_ = build({}, true);
    if (!disk_) throw Fail(settings_.container + ": cannot serve its Documents folder");
}

// stop() wakes held PAIRs but does not wait for them, so their threads must have left answer()
// before the destructor runs.
App::~App() {
    stop();
}

// Reads only members that never change after construction, so it needs no lock_. The lambda holds
// its own reference to the switch, which stays valid if a disk outlives the App.
std::shared_ptr<ClosedDisk> App::build(const std::vector<std::string>& top, bool writes) const {
    ClosedDiskOptions o{FolderAFC::factory(settings_.container, knobs_), proof_, top, writes};
    // The switch as it stands when a request comes, also on a connection opened before it
    // was turned (Vantry opens connections ahead of its requests).
    o.writesNow = [readOnly = readOnlyNow_] { return !readOnly->load(); };
    return ClosedDisk::create(std::move(o));
}

void App::setOpen(bool open) {
    std::lock_guard g(lock_);
    view_.open = open;
    changed_.notify_all();
}

// No notify: a held PAIR does not depend on this setting.
void App::setDiskOn(bool on) {
    std::lock_guard g(lock_);
    view_.diskOn = on;
}

void App::setWifi(bool on) {
    std::lock_guard g(lock_);
    view_.wifi = on;
}

void App::setPairing(Pairing pairing) {
    std::lock_guard g(lock_);
    view_.pairing = pairing;
    changed_.notify_all();
}

// Holding buildLock_ throughout keeps root() from changing the top between the copy taken here and
// the swap at the end.
void App::setReadOnly(bool readOnly) {
    std::lock_guard b(buildLock_);
    std::vector<std::string> top;
    {
        std::lock_guard g(lock_);
        if (view_.readOnly == readOnly) return;
        view_.readOnly = readOnly;
        readOnlyNow_->store(readOnly);
        top = view_.top;
    }
    auto disk = build(top, !readOnly);  // nullptr (top gone): upstream() tries again
    std::lock_guard g(lock_);
    disk_ = std::move(disk);
}

// Needs no rebuild, because the disk's factory was given the same knobs_ object.
void App::setFull(bool full) {
    knobs_->full = full;
    std::lock_guard g(lock_);
    view_.full = full;
}

void App::setWifiAddress(std::string hostPort, std::string fingerprint) {
    std::lock_guard g(lock_);
    wifiAddress_ = std::move(hostPort);
    fingerprint_ = std::move(fingerprint);
}

App::View App::view() const {
    std::lock_guard g(lock_);
    return view_;
}

std::string App::proof() const {
    return proof_;
}

std::string App::docs() const {
    std::lock_guard g(lock_);
    return docsWord(view_.top);
}

std::string App::greeting() const {
    std::lock_guard g(lock_);
    return greetingLocked(docsWord(view_.top), false);
}

// worstCase: as long as this top's greeting can ever get (read-write, Wi-Fi on).
std::string App::greetingLocked(const std::string& docs, bool worstCase) const {
    std::string out = "OK CABLE " + std::to_string(control::kWebDavPort) + " PARTS DOCS " + docs;
    if (worstCase || !view_.readOnly) out += " RW";
    if (worstCase) {
        out += " WIFI " + std::string(kWidestWifi) + " FP " + std::string(kFingerprintSize, 'f');
    } else if (view_.wifi && !wifiAddress_.empty()) {
        out += " WIFI " + wifiAddress_ + " FP " + fingerprint_;
    }
    // The worst case takes OFF because it is one character longer than ON.
    out += (view_.diskOn && !worstCase) ? " ON" : " OFF";
    return out;
}

std::optional<std::string> App::answer(std::string_view line,
                                       const std::function<bool()>& peerGone) {
    auto [keyword, args] = firstWord(line);
    std::unique_lock l(lock_);
    if (!view_.open || stopping_) return std::nullopt;

    if (keyword == "HELLO") return greetingLocked(docsWord(view_.top), false);
    // The proof is checked first, so a wrong one gets kDenied whether the disk is on or off.
    if (keyword == "START") {
        if (args != proof_) return std::string(control::kDenied);
        return std::string(view_.diskOn ? control::kOk : control::kOff);
    }
    if (keyword == "PAIR") {
        for (;;) {
            if (!view_.open || stopping_) return std::nullopt;
            if (view_.pairing == Pairing::allow)
                return "PASSWORD " + settings_.password + " " + settings_.name;
            if (view_.pairing == Pairing::deny) return std::string(control::kDenied);
            // A knob turned while the lock is free sends a notify that nobody here receives; the
            // timed wait below limits the delay to one poll, after which the loop reads the state
            // again.
            l.unlock();
            bool gone = peerGone && peerGone();
            l.lock();
            if (gone) return std::nullopt;
            changed_.wait_for(l, kPairPoll);
        }
    }
    if (keyword == "ROOT") {
        // root() takes buildLock_ and then lock_, so calling it with lock_ held would deadlock.
        l.unlock();
        return root(args);
    }
    return std::string(control::kUnknownCommand);
}

// A refused ROOT leaves the old top and disk in place; both change only after the last check has
// passed.
std::string App::root(std::string_view args) {
    auto [proof, path] = firstWord(args);
    if (proof != proof_) return std::string(control::kDenied);
    auto docsDir = (std::filesystem::path(settings_.container) / "Documents").string();
    auto top = folderBelow(docsDir, path);
    if (!top) return std::string(control::kNoFolder);

    std::lock_guard b(buildLock_);
    bool writes;
    {
        std::lock_guard g(lock_);
        // Sized for the longest greeting, so turning Wi-Fi on later cannot push HELLO past the
        // limit. After the DOCS word that is 3 for " RW", 89 for the Wi-Fi words and 4 for " OFF",
        // 96 bytes in all.
        if (greetingLocked(docsWord(*top), true).size() + 1 > control::kAnswerLimit)
            return std::string(control::kTooLong);
        writes = !view_.readOnly;
    }
    auto disk = build(*top, writes);
    if (!disk) return std::string(control::kNoFolder);
    std::lock_guard g(lock_);
    // Swapped under one lock, so upstream() cannot pair the new top with the old disk.
    view_.top = std::move(*top);
    disk_ = std::move(disk);
    return std::string(control::kOk);
}

Link::Upstream App::upstream() {
    std::shared_ptr<ClosedDisk> disk;
    std::vector<std::string> top;
    bool writes;
    {
        std::lock_guard g(lock_);
        if (!view_.open || !view_.diskOn || stopping_) return {};
        disk = disk_;
        top = view_.top;
        writes = !view_.readOnly;
    }
    if (!disk) {
        // The top folder was missing at the last rebuild; it may be back.
        std::lock_guard b(buildLock_);
        disk = build(top, writes);
        std::lock_guard g(lock_);
        // The settings were copied before buildLock_ was taken and may have changed since. With
        // writes copied as true, readOnly now true makes the two equal, and the outdated disk is
        // dropped.
        if (!disk || view_.top != top || view_.readOnly == writes) return {};
        disk_ = disk;
    }
    // The captured pointer keeps this disk alive for its connection even after disk_ is replaced.
    return [disk](std::shared_ptr<Conn> c) { disk->serve(std::move(c)); };
}

// stopping_ is not reset, so from here on answer() returns nullopt and upstream() an empty
// function.
void App::stop() {
    std::lock_guard g(lock_);
    stopping_ = true;
    changed_.notify_all();
}

}  // namespace vantry::sim
