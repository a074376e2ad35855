// The controller's cycle: the disk mounted for the controller's life, the phone on the
// cable, the user's requests, and the open sequence from a plugged-in phone to its folder on
// the disk.

#include <filesystem>

#include "afc/MobileDevice.h"
#include "base/Log.h"
#include "base/Startup.h"
#include "base/Text.h"
#include "control/ControlProtocol.h"
#include "control/Door.h"
#include "control/Greeting.h"
#include "control/Proof.h"
#include "controller/Helper.h"
#include "controller/Mount.h"
#include "controller/Saved.h"
#include "controller/Settings.h"
#include "controller/Texts.h"
#include "platform/DesktopWords.h"
#include "route/Route.h"
#include "usbspeed/UsbSpeed.h"

namespace vantry {

using namespace texts;

namespace {

// A PAIR answer split at spaces into at most three fields, the third being the rest of the
// line; empty fields dropped.
std::vector<std::string> pairFields(std::string_view answer) {
    std::vector<std::string> fields;
    size_t at = 0;
    // "PASSWORD abc My Phone" gives "PASSWORD", "abc" and "My Phone": the third field keeps its
    // inner spaces because the loop stops splitting there.
    while (fields.size() < 3) {
        at = answer.find_first_not_of(' ', at);
        if (at == std::string_view::npos) break;
        if (fields.size() == 2) {
            fields.emplace_back(answer.substr(at));
            break;
        }
        size_t end = answer.find(' ', at);
        fields.emplace_back(answer.substr(at, end == std::string_view::npos ? end : end - at));
        // After the last word end is npos, from which the next search finds nothing, so the loop
        // ends with fewer than three fields.
        at = end;
    }
    return fields;
}

}  // namespace

// One cycle, in an order that matters: the disk must be mounted before any phone is handled, a
// change of phone is settled before the user's requests, and those come before supervision, so a
// disk they close is not supervised.
void Helper::step() {
    tickOutgoing();
    auto onCable = usbPhone();
    // True only in the cycle where the serial differs from the last one seen. An empty cable
    // resets cableSerial_, so the same phone plugged in again counts as new.
    const bool plugged = onCable && cableSerial_ != onCable->serial;
    cableSerial_ = onCable ? std::optional(onCable->serial) : std::nullopt;
    // The flag reads true only once, so it is taken here and passed on: it may have to release a
    // held mount as well as a held phone.
    const bool retry = takeRetry();
    if (!diskMounted(retry, plugged)) return;
    if (!onCable) {
        noPhone(retry);
        return;
    }
    const Phone p = *onCable;
    const std::string& serial = p.serial;

    // A disk opened over Wi-Fi alone now has its phone on the cable: it becomes a cable disk.
    if (wifi_.serial == serial) {
        setPhone(p);
        wifi_.serial.reset();
    }
    // Plugging in ends a hold made by an eject without the cable.
    if (wifiTries_.ejected) setEjectedSerial(std::nullopt);
    wifiTries_.ejected = false;

    auto known = phone();
    // Another phone than the last one: the old folder and relay go first, then the proof is set
    // from the new phone's saved password, or cleared when it has none, before the route is given
    // it.
    if (!known || known->serial != serial) {
        leaveClosed();
        dropRelay();
        auto saved = Saved::password(serial);
        setProof(saved ? std::optional(cablePath(*saved)) : std::nullopt);
        route->setBase(proof());
    }
    setPhone(p);
    route->setPhone(p);

    slowCableNotice(serial);
    backOnCable();
    userRequests(serial, retry);
    // An open disk is supervised first, and false ends the cycle. Without a mountPath, or when
    // supervise() returns true, the open sequence runs in this same cycle.
    if (snapshot().mountPath && !supervise(p)) return;
    openSequence(p);
}

bool Helper::diskMounted(bool retry, bool plugged) {
    // disk_ can outlast its mount, so serving() is asked first. unmountedOutside() clears disk_
    // and sets a hold, so the checks below refuse a new mount in this cycle unless Try Again was
    // asked.
    if (disk_ && !disk_->serving()) unmountedOutside();
    if (disk_) return true;
    // Plugging in releases only gaveUp. A folder with files in it, or an unmount from outside,
    // stays held until Try Again.
    if (retry || (plugged && mounting_.hold == MountHold::gaveUp)) {
        mounting_ = {};
        setMountHeld(false);
    }
    if (mounting_.hold != MountHold::none) {
        showMountHold();
        return false;
    }
    if (stopping()) return false;
    switch (mount()) {
        case Mounted::yes:
            mounting_.failed = 0;
            return true;
        case Mounted::folderHasFiles:
            mounting_.hold = MountHold::folderHasFiles;
            break;
        case Mounted::failed:
            // Failures 1 and 2 in a row set no hold, so the next cycle mounts again; the third one
            // falls through to gaveUp.
            if (++mounting_.failed <= 2) {
                set(Stage::opening, kMountRetrying, true);
                return false;
            }
            mounting_.hold = MountHold::gaveUp;
            break;
    }
    setMountHeld(true);
    showMountHold();
    return false;
}

void Helper::showMountHold() {
    switch (mounting_.hold) {
        case MountHold::none:
            return;
        case MountHold::folderHasFiles:
            set(Stage::opening, shownFolder(mountDir_, homeDir()) + std::string(kFolderHasFiles),
                true);
            return;
        case MountHold::gaveUp:
            set(Stage::opening, kMountGaveUp, true);
            return;
        case MountHold::unmounted:
            set(Stage::plugIn, kEjected, true);
            return;
    }
}

void Helper::unmountedOutside() {
    log("disk: unmounted from outside");
    if (attachedSerial_) {
        // Read as Eject: the phone stays closed until Try Again, also against Wi-Fi.
        const std::string serial = *attachedSerial_;
        // closeDisk() resets attachedSerial_, which is why the serial was copied first. There is
        // no wait for unsent files, as the disk no longer serves.
        closeDisk(false);
        leaveClosed();
        // A phone opened over Wi-Fi alone also needs this flag, which step() clears when a phone
        // is on the cable.
        if (wifi_.serial == serial) wifiTries_.ejected = true;
        setEjectedSerial(serial);
    }
    silentSince_.reset();
    disk_.reset();
    mounting_.hold = MountHold::unmounted;
    setMountHeld(true);
    showMountHold();
}

// A step that comes back empty ends the attempt, and the next cycle starts again from the first
// one. Repeating is cheap for a paired phone, since its saved password lets passwordFor() return
// without asking.
void Helper::openSequence(const Phone& p) {
    if (heldClosed(p.serial)) return;
    if (!trusted(p)) {
        set(Stage::trust, kTrust, false);
        return;
    }
    const auto greeting = greet(p);
    if (!greeting) return;
    const auto password = passwordFor(p);
    if (!password) return;
    const auto proof = startDisk(p, *password);
    if (!proof) return;
    openDisk(p, *greeting, *proof);
}

// ejectedSerial alone decides the hold; heldNote only chooses the text. Without a note the hold
// came from an eject, otherwise from a refusal, a forgotten phone or failed opens.
bool Helper::heldClosed(const std::string& serial) {
    if (snapshot().ejectedSerial != serial) return false;
    if (session_.heldNote)
        set(Stage::allow, *session_.heldNote, true);
    else
        set(Stage::plugIn, kEjected, true);
    return true;
}

std::optional<Greeting> Helper::greet(const Phone& p) {
    const std::string hello = std::string(control::kHello) + " " + macName();
    auto answer = door(p, hello, options_.timing.helloBeforeOpen);
    // Only the start is compared, because a greeting carries further fields after the OK.
    if (!answer || !answer->starts_with(control::kOk)) {
        set(Stage::openApp, kOpenApp, false);
        return std::nullopt;
    }
    // Done before the usable() check, so the answer is passed on even when the greeting is not
    // good enough to open the disk.
    learnWifi(*answer);
    greeted_.at = Clock::now();
    Greeting greeting = parseGreeting(*answer);
    if (!greeting.usable()) {
        set(Stage::openApp, kUpdateApp, true);
        return std::nullopt;
    }
    return greeting;
}

std::optional<std::string> Helper::passwordFor(const Phone& p) {
    const std::string& serial = p.serial;
    // A saved password skips pairing and its long wait. startDisk() finds out whether the app
    // still accepts it.
    if (auto saved = Saved::password(serial)) return saved;
    // Published before asking, so the instruction shows during the whole wait.
    set(Stage::allow, kTapAllow, false);
    auto pairing =
        door(p, std::string(control::kPair) + " " + macName(), options_.timing.pairingWait);
    // No answer is not a refusal: no hold is set, so the next cycle asks again.
    if (!pairing) {
        set(Stage::allow, kStillWaiting, false);
        return std::nullopt;
    }
    if (!pairing->starts_with("PASSWORD ")) {
        // Any other answer holds the phone closed. Without the hold each following cycle would
        // send PAIR again to a user who has just said no.
        setEjectedSerial(serial);
        session_.heldNote = std::string(kNotAllowed);
        set(Stage::allow, kNotAllowed, true);
        return std::nullopt;
    }
    auto fields = pairFields(*pairing);
    if (fields.size() != 3) return std::nullopt;
    // Stored before START has tried it, so a failure further on does not cost the user another
    // Allow; a denied START removes it again.
    Saved::set(serial, fields[1]);
    return fields[1];
}

std::optional<std::string> Helper::startDisk(const Phone& p, const std::string& password) {
    const auto& t = options_.timing;
    const std::string proof = cablePath(password);
    // Set before START goes out, so the route already works with the proof that the app is being
    // asked to accept.
    setProof(proof);
    route->setBase(proof);
    auto started = door(p, std::string(control::kStart) + " " + proof, t.startWhileConnecting);
    if (started == control::kOff) {
        set(Stage::openApp, kDiskOff, true);
        return std::nullopt;
    }
    // The app no longer takes this password. Forgetting it without setting a hold makes the next
    // cycle's passwordFor() send PAIR.
    if (started == control::kDenied) {
        Saved::forget(p.serial);
        setProof(std::nullopt);
        set(Stage::allow, kPasswordChanged, false);
        return std::nullopt;
    }
    // started is an optional, so a missing answer compares unequal to kOk and ends here together
    // with unknown answers.
    if (started != control::kOk) {
        set(Stage::openApp, kOpenApp, false);
        return std::nullopt;
    }
    const std::string hello = std::string(control::kHello) + " " + macName();
    // A missing answer is ignored here, because the app has already accepted START.
    if (auto again = door(p, hello, t.helloAfterStart)) learnWifi(*again);
    return proof;
}

void Helper::openDisk(const Phone& p, const Greeting& greeting, const std::string& proof) {
    set(Stage::opening, opening(), false);
    route->setCablePort(*greeting.cablePort);
    if (!startRelay()) {
        set(Stage::opening, kNoRelay, true);
        return;
    }
    // The exchanges before this can take long, so a stop asked for meanwhile is noticed before a
    // folder is attached.
    if (stopping()) return;
    std::string top;
    // Three cases: names {"A", "B"} give "/A/B", an empty list gives "/" for the whole tree, and
    // no list at all leaves top empty, meaning not known.
    if (greeted_.docsTop) {
        for (const auto& name : *greeted_.docsTop) top += "/" + name;
        if (top.empty()) top = "/";
    }
    const auto files =
        attachPhone(p.serial, phoneName(p.serial, true), proof, top, options_.timing.mountCheck);
    if (!files) {
        holdFailedOpen(p.serial);
        return;
    }
    // Only failures in a row count, so a folder that lists starts the count again.
    session_.failedOpens = 0;
    set(Stage::ready, open(), false);
    returned(*files);
    if (route->state().fp)
        log(std::string("Wi-Fi fallback ") +
            (route->wifiAnswers() ? "ready" : "not reachable now"));
    openFolderLater(*files);
}

bool Helper::startRelay() {
    // A relay left from an earlier opening is used again; dropRelay() is what makes the next call
    // start a fresh one.
    if (!relay_) {
        try {
            relay_ = Relay::start(route, 0, options_.relayTiming);
        } catch (const Fail& e) {
            log("relay: cannot listen: " + e.description());
            return false;
        }
    }
    return relay_->port() != 0;
}

void Helper::dropRelay() {
    // relay_ is a shared pointer, so resetting it alone would not end a relay that something else
    // still holds.
    if (relay_) relay_->stop();
    relay_.reset();
}

Helper::Mounted Helper::mount() {
    namespace fs = std::filesystem;
    // The setting may have changed since the last mount (the user's answer to a folder that
    // holds files).
    if (options_.mountDir.empty()) {
        std::string chosen = chosenMountFolder();
        if (chosen != mountDir_) {
            // The lock is for mountFolder(), which other threads call. Reads on this thread need
            // none, since it is the one that writes mountDir_.
            std::lock_guard hold(lock_);
            mountDir_ = std::move(chosen);
        }
    }
    // A mount left by an earlier run that was killed.
    if (isMounted(mountDir_)) unmount(mountDir_, true);
    const Seconds check = options_.timing.mountCheck;
    std::error_code ec;
    if (fs::exists(mountDir_, ec) && !fs::is_directory(mountDir_, ec)) {
        log("mount: " + mountDir_ + " is not a folder");
        return Mounted::failed;
    }
    // A folder that cannot be listed counts as a failure and not as empty, so files nobody could
    // see are not mounted over. holdsFiles is held at once by diskMounted(), while failed gets two
    // more tries.
    switch (folderContents(mountDir_, check)) {
        case FolderContents::holdsFiles:
            log("mount: " + mountDir_ + " has files in it; not mounted over");
            return Mounted::folderHasFiles;
        case FolderContents::unknown:
            log("mount: " + mountDir_ + " cannot be listed");
            return Mounted::failed;
        case FolderContents::empty:
            break;
    }
    // Owner-only access is set just on a folder created here; an existing one keeps its
    // permissions.
    if (!fs::exists(mountDir_, ec) && fs::create_directories(mountDir_, ec))
        fs::permissions(mountDir_, fs::perms::owner_all, ec);
    // The calls above report errors through ec instead of throwing, so this is where a folder that
    // could not be created is caught.
    if (!fs::is_directory(mountDir_, ec)) {
        log("mount: " + mountDir_ + " is not a folder");
        return Mounted::failed;
    }
    try {
        disk_ = disk::Disk::mount(mountDir_, std::string(words::kProduct));
    } catch (const Fail& e) {
        log("mount: " + e.description());
        return Mounted::failed;
    }
    log("mount: " + mountDir_);
    if (readable(mountDir_, check)) return Mounted::yes;
    // A mount that does not list in time must not stay in disk_, or the next cycle could take it
    // for a working disk.
    disk_.reset();
    return Mounted::failed;
}

std::optional<std::string> Helper::attachPhone(const std::string& serial, const std::string& name,
                                               const std::string& base, const std::string& top,
                                               Seconds check) {
    // One phone at a time: another one's folder goes first.
    if (attachedSerial_ && attachedSerial_ != serial) closeDisk(false);
    disk::DiskOptions o;
    o.serial = serial;
    o.phoneName = name;
    o.port = relay_->port();
    o.base = base;  // "/" and the proof
    o.top = top;
    o.copies = copiesFolder(options_.copiesDir, serial);
    o.onUnsent = [](const std::string& path, const std::string& local) {
        notify(std::string(kUnsentTitle), unsentBody(path, local));
    };
    o.onKept = [](const std::string& path, const std::string& local, const std::string& why) {
        notify(std::string(kUnsentTitle), keptBody(path, local, why));
    };
    // The disk's threads call this, so the Helper has to outlive disk_; the destructor drops the
    // disk first for that reason.
    o.onOutgoing = [this](disk::Outgoing outgoing) { setOutgoing(outgoing); };
    const std::string files = disk_->attach(std::move(o));
    // Recorded before the folder is tested, because closeDisk() detaches nothing while
    // attachedSerial_ is empty.
    attachedSerial_ = serial;
    log("attach: " + files);
    if (readable(files, check)) {
        setMountPath(files);
        return files;
    }
    log("attach: " + files + " does not list");
    closeDisk(false);
    return std::nullopt;
}

bool Helper::attached() const {
    return disk_ && disk_->serving() && attachedSerial_;
}

// Looks in memory first, then asks the phone if it is on the cable, then falls back to the saved
// pairs. With {"S1", "Red", "S2", "Blue"} saved, S2 over Wi-Fi alone gives "Blue".
std::string Helper::phoneName(const std::string& serial, bool onCable) {
    auto known = phoneNames_.find(serial);
    if (known != phoneNames_.end()) return known->second;
    // Names learned on the cable are kept, so a phone reached over Wi-Fi alone keeps its
    // folder's name across runs: serial and name, in pairs.
    auto saved = Settings::shared().texts(kPhoneNames).value_or(std::vector<std::string>{});
    std::optional<std::string> name;
    if (onCable) name = MobileDevice::deviceName(serial);
    if (!name) {
        for (size_t i = 0; i + 1 < saved.size(); i += 2)
            if (saved[i] == serial) name = saved[i + 1];
        // An unknown name is not remembered in phoneNames_, so a later call on the cable asks the
        // phone again.
        if (!name) return "";
    } else {
        log("phone: named " + *name);
        // This phone's pair moves to the front and the others keep their order: {"S1", "Red",
        // "S2", "Blue"} with S2 now named "Green" becomes {"S2", "Green", "S1", "Red"}. An
        // unpaired last entry is dropped.
        std::vector<std::string> pairs{serial, *name};
        for (size_t i = 0; i + 1 < saved.size(); i += 2) {
            if (saved[i] == serial) continue;
            pairs.push_back(saved[i]);
            pairs.push_back(saved[i + 1]);
        }
        if (pairs != saved) Settings::shared().setTexts(kPhoneNames, pairs);
    }
    phoneNames_[serial] = *name;
    return *name;
}

void Helper::closeDisk(bool waitSent) {
    // With nothing attached only the published path is cleared, so closing twice does no harm.
    if (!disk_ || !attachedSerial_) {
        setMountPath(std::nullopt);
        return;
    }
    const std::string serial = *attachedSerial_;
    if (waitSent && disk_->outgoing(serial).files > 0) {
        // The status is kept aside because the sending line replaces it during the wait; it is put
        // back afterwards, whether or not all files went out.
        auto before = snapshot();
        log("disk: waiting for " + std::to_string(disk_->outgoing(serial).files) +
            " files on their way to the phone");
        set(before.stage, sendingLine(disk_->outgoing(serial)), false);
        if (!disk_->waitSent(serial, kSendWait))
            log("disk: files were still on their way after 30 s");
        set(before.stage, before.status, before.problem);
    }
    for (const auto& path : disk_->detach(serial)) unsentAtClose_.push_back(path);
    attachedSerial_.reset();
    log("detach: " + serial);
    // Cleared before the count, so that a front end does not take the count's fall for the
    // files' arrival.
    setMountPath(std::nullopt);
    setOutgoing({});
}

void Helper::holdFailedOpen(const std::string& serial) {
    ++session_.failedOpens;
    // The first two failures leave the phone open to another try in the next cycle. The third
    // holds it like an eject, and the count returns to 0 so that Try Again gets three new
    // attempts.
    if (session_.failedOpens > 2) {
        set(Stage::opening, kMountGaveUp, true);
        setEjectedSerial(serial);
        session_.failedOpens = 0;
        session_.heldNote = std::string(kMountGaveUp);
    } else {
        set(Stage::opening, kMountRetrying, true);
    }
}

void Helper::slowCableNotice(const std::string& serial) {
    if (session_.slowCableSerial == serial) return;
    // Noted before the speed is read, so even an unknown speed is looked up once per session and
    // counts as not slow.
    session_.slowCableSerial = serial;
    bool slow = UsbSpeed::isUSB2(serial, options_.sysfsRoot).value_or(false);
    setSlowCable(slow);
    if (!slow) return;
    log("cable link is USB 2");
    if (Settings::shared().addText(kSlowCableTold, serial))
        notify(std::string(kSlowTitle), std::string(kSlowBody));
}

void Helper::userRequests(const std::string& serial, bool retry) {
    // All three flags are taken before any is acted on, so none is left over for the next cycle.
    const bool forget = takeForget();
    const bool remount = takeRemount();
    const bool eject = takeEject();
    if (forget || remount || eject) leaveClosed();
    // Try Again is handled first, so a forget or eject asked for in the same cycle sets its hold
    // afterwards and wins.
    if (retry) {
        setEjectedSerial(std::nullopt);
        session_.heldNote.reset();
    }
    if (forget) {
        Saved::forget(serial);
        setProof(std::nullopt);
        closeDisk(true);
        // Deleted only after closeDisk(true) has given files on their way up to kSendWait to reach
        // the phone.
        forgetCopies(options_.copiesDir, serial);
        // Its name goes with it.
        phoneNames_.erase(serial);
        auto saved = Settings::shared().texts(kPhoneNames).value_or(std::vector<std::string>{});
        std::vector<std::string> kept;
        for (size_t i = 0; i + 1 < saved.size(); i += 2)
            if (saved[i] != serial) kept.insert(kept.end(), {saved[i], saved[i + 1]});
        if (kept != saved) Settings::shared().setTexts(kPhoneNames, kept);
        setEjectedSerial(serial);
        session_.heldNote = std::string(kForgot);
    }
    // The folder comes back at once, on the new top; what waits is sent there again.
    if (remount) closeDisk(false);
    if (eject) {
        closeDisk(true);
        setEjectedSerial(serial);
    }
}

}  // namespace vantry
