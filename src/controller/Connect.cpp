// The controller's cycle: the phone on the cable, the user's requests, and the open sequence
// from a plugged-in phone to a mounted disk.

#include <filesystem>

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
#include "relay/Route.h"
#include "usbspeed/UsbSpeed.h"

namespace vantry {

using namespace texts;

namespace {

// A PAIR answer split at spaces into at most three fields, the third being the rest of the
// line; empty fields dropped.
std::vector<std::string> pairFields(std::string_view answer) {
    std::vector<std::string> fields;
    size_t at = 0;
    while (fields.size() < 3) {
        at = answer.find_first_not_of(' ', at);
        if (at == std::string_view::npos) break;
        if (fields.size() == 2) {
            fields.emplace_back(answer.substr(at));
            break;
        }
        size_t end = answer.find(' ', at);
        fields.emplace_back(answer.substr(at, end == std::string_view::npos ? end : end - at));
        at = end;
    }
    return fields;
}

}  // namespace

void Helper::step() {
    auto onCable = usbPhone();
    if (!onCable) {
        noPhone();
        return;
    }
    const Phone p = *onCable;
    const std::string& serial = p.serial;

    // A disk opened over Wi-Fi alone now has its phone on the cable: it becomes a cable disk.
    if (wirelessSerial == serial) {
        setPhone(p);
        wirelessSerial.reset();
    }
    wirelessEjected = false;

    auto known = phone();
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
    userRequests(serial);
    if (snapshot().mountPath && !supervise(p)) return;
    openSequence(p);
}

void Helper::openSequence(const Phone& p) {
    const std::string& serial = p.serial;
    const auto& t = options_.timing;

    if (snapshot().ejectedSerial == serial) {
        if (heldNote)
            set(Stage::allow, *heldNote, true);
        else
            set(Stage::plugIn, kEjected, true);
        return;
    }
    if (!trusted(p)) {
        set(Stage::trust, kTrust, false);
        return;
    }
    const std::string hello = std::string(control::kHello) + " " + macName();
    auto answer = door(p, hello, t.helloBeforeOpen);
    if (!answer || !answer->starts_with(control::kOk)) {
        set(Stage::openApp, kOpenApp, false);
        return;
    }
    learnWifi(*answer);
    lastHello = Clock::now();
    const Greeting greeting = parseGreeting(*answer);
    if (!greeting.usable()) {
        set(Stage::openApp, kUpdateApp, true);
        return;
    }

    auto password = Saved::password(serial);
    if (!password) {
        // Published before asking, so the instruction shows during the whole wait.
        set(Stage::allow, kTapAllow, false);
        auto pairing = door(p, std::string(control::kPair) + " " + macName(), t.pairingWait);
        if (!pairing) {
            set(Stage::allow, kStillWaiting, false);
            return;
        }
        if (!pairing->starts_with("PASSWORD ")) {
            setEjectedSerial(serial);
            heldNote = std::string(kNotAllowed);
            set(Stage::allow, kNotAllowed, true);
            return;
        }
        auto fields = pairFields(*pairing);
        if (fields.size() != 3) return;
        Saved::set(serial, fields[1]);
        password = fields[1];
    }

    const std::string proof = cablePath(*password);
    setProof(proof);
    route->setBase(proof);
    auto started = door(p, std::string(control::kStart) + " " + proof, t.startWhileConnecting);
    if (!started) {
        set(Stage::openApp, kOpenApp, false);
        return;
    }
    if (*started == control::kOff) {
        set(Stage::openApp, kDiskOff, true);
        return;
    }
    if (*started == control::kDenied) {
        Saved::forget(serial);
        setProof(std::nullopt);
        set(Stage::allow, kPasswordChanged, false);
        return;
    }
    if (*started != control::kOk) {
        set(Stage::openApp, kOpenApp, false);
        return;
    }
    if (auto again = door(p, hello, t.helloAfterStart)) learnWifi(*again);

    set(Stage::opening, kOpening, false);
    route->setCablePort(*greeting.cablePort);
    if (!startRelay()) {
        set(Stage::opening, kNoRelay, true);
        return;
    }
    if (stopping()) return;
    if (!mountRelay(proof, t.mountCheck)) {
        holdFailedMount(serial);
        return;
    }
    failedMounts = 0;
    setMountPath(mountDir_);
    set(Stage::ready, kOpen, false);
    returned();
    if (route->state().fp)
        log(std::string("Wi-Fi fallback ") +
            (route->wifiAnswers() ? "ready" : "not reachable now"));
    openFolderLater();
}

bool Helper::startRelay() {
    if (!relay) {
        try {
            relay = Relay::start(route, 0, options_.relayTiming);
        } catch (const Fail& e) {
            log("relay: cannot listen: " + e.description());
            return false;
        }
    }
    return relay->port() != 0;
}

void Helper::dropRelay() {
    if (relay) relay->stop();
    relay.reset();
}

bool Helper::mountRelay(const std::string& proof, Seconds check) {
    namespace fs = std::filesystem;
    // A mount left by an earlier run that was killed.
    if (isMounted(mountDir_)) unmount(mountDir_, true);
    std::error_code ec;
    fs::create_directories(mountDir_, ec);
    if (!fs::is_directory(mountDir_, ec)) {
        log("mount: " + mountDir_ + " is not a folder");
        return false;
    }
    int rc = mount(relay->port(), proof, mountDir_);
    if (rc == -1) log("mount: rclone cannot be started (is rclone installed?)");
    if (rc == 0 && readable(mountDir_, check)) return true;
    if (isMounted(mountDir_)) unmount(mountDir_, true);
    return false;
}

void Helper::holdFailedMount(const std::string& serial) {
    ++failedMounts;
    if (failedMounts > 2) {
        set(Stage::opening, kMountGaveUp, true);
        setEjectedSerial(serial);
        failedMounts = 0;
        heldNote = std::string(kMountGaveUp);
    } else {
        set(Stage::opening, kMountRetrying, true);
    }
}

void Helper::slowCableNotice(const std::string& serial) {
    if (slowCableSerial == serial) return;
    slowCableSerial = serial;
    bool slow = UsbSpeed::isUSB2(serial, options_.sysfsRoot).value_or(false);
    setSlowCable(slow);
    if (!slow) return;
    log("cable link is USB 2");
    if (Settings::shared().addText(kSlowCableTold, serial))
        notify(std::string(kSlowTitle), std::string(kSlowBody));
}

void Helper::userRequests(const std::string& serial) {
    const bool retry = takeRetry();
    const bool forget = takeForget();
    const bool remount = takeRemount();
    const bool eject = takeEject();
    if (forget || remount || eject) leaveClosed();
    if (retry) {
        setEjectedSerial(std::nullopt);
        heldNote.reset();
    }
    auto closeDisk = [this](bool force) {
        if (auto path = snapshot().mountPath) unmount(*path, force);
        setMountPath(std::nullopt);
    };
    if (forget) {
        Saved::forget(serial);
        setProof(std::nullopt);
        closeDisk(false);
        setEjectedSerial(serial);
        heldNote = std::string(kForgot);
    }
    if (remount) closeDisk(true);
    if (eject) {
        closeDisk(false);
        setEjectedSerial(serial);
    }
}

}  // namespace vantry
