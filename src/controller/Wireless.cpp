// Cable loss, Wi-Fi and return: the cycle without a phone on the cable, what a greeting
// teaches, the disk opened over Wi-Fi alone, and telling the user what a closed disk cut off.

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/Log.h"
#include "base/Text.h"
#include "closeddisk/ClosedDisk.h"
#include "control/Greeting.h"
#include "control/Proof.h"
#include "controller/Helper.h"
#include "controller/Mount.h"
#include "controller/Saved.h"
#include "controller/Settings.h"
#include "controller/Texts.h"
#include "route/Route.h"
#include "route/Transfers.h"

namespace vantry {

using namespace texts;

namespace {

// A cut request path's pieces: percent-decoded (kept as it is when it does not decode) and
// split at "/".
std::vector<std::string> cutParts(const std::string& path) {
    return splitDropEmpty(percentDecode(path).value_or(path), '/');
}

// A folder name the phone announced, safe to use as one path component.
bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

}  // namespace

void Helper::noPhone(bool retry) {
    const auto& t = options_.timing;
    leaveClosed();
    route->setPhone(std::nullopt);
    route->dropCable();

    // Try Again and Eject with no phone on the cable, where userRequests never runs. An eject
    // closes the disk as on the cable and holds it closed, also against opening over Wi-Fi,
    // until Try Again, Wi-Fi stops answering or the phone is plugged in.
    if (retry) wifiTries_ = {};
    auto mounted = snapshot().mountPath;
    if (takeEject() && mounted) {
        closeDisk(true);
        wifiTries_.ejected = true;
        mounted.reset();
    }
    if (mounted && attached()) {
        if (route->state().fp && route->wifiAnswers()) {
            wifi_.quietSince.reset();
            if (!snapshot().onWifi) {
                setOnWifi(true);
                notify(std::string(kTakeoverTitle), std::string(kTakeoverBody));
            }
            set(Stage::ready, wifi_.serial ? kOverWifiNoCable : kOverWifiUnplugged, false);
            return;
        }
        if (snapshot().onWifi) {
            auto now = Clock::now();
            if (!wifi_.quietSince) wifi_.quietSince = now;
            Seconds quiet = now - *wifi_.quietSince;
            bool requests = relay_ && relay_->requestsInProgress() > 0;
            if (quiet < t.wifiQuiet || (requests && quiet < t.wifiQuietBusy)) {
                set(Stage::openApp, kWifiPaused, true);
                return;
            }
        }
    }
    if (mounted) {
        closeDisk(false);
        std::string why = snapshot().onWifi   ? std::string(kClosedWifiLost)
                          : route->state().fp ? std::string(kClosedWifiSilent)
                                              : std::string(kClosedNoWifi);
        if (!wifi_.serial)
            lost(std::string(kUnpluggedTitle), why + std::string(kUnpluggedTail), true);
        else
            lost(std::string(kWifiLostTitle), std::string(kWifiLostBody), false);
    }

    // The phone is gone: its session and its way over Wi-Fi go with it.
    dropRelay();
    setPhone(std::nullopt);
    if (!wifiTries_.ejected) setEjectedSerial(std::nullopt);
    setProof(std::nullopt);
    setOnWifi(false);
    route->setBase(std::nullopt);
    route->setWifi({}, std::nullopt);
    setSlowCable(false);
    session_ = {};
    wifi_ = {};

    if (tryWireless()) return;
    if (wifiTries_.ejected) {
        // Held like a disk ejected on the cable, so that Try Again is offered.
        auto entry = Settings::shared().texts(kLastWireless);
        if (entry && !entry->empty()) setEjectedSerial(entry->front());
        set(Stage::plugIn, kEjected, true);
        return;
    }
    setEjectedSerial(std::nullopt);
    set(Stage::plugIn, kPlugIn, false);
}

void Helper::learnWifi(const std::string& answer) {
    const Greeting g = parseGreeting(answer);
    route->setParts(g.parts);
    greeted_.diskOn = g.on == true;
    setDocsWrites(g.rw);
    greeted_.docsTop = g.docsTop;
    // The closed disk uses these as AFC path components: nothing that climbs or nests.
    if (greeted_.docsTop) {
        for (const auto& name : *greeted_.docsTop) {
            if (plainName(name)) continue;
            log("greeting: DOCS ignored (not a plain folder path)");
            greeted_.docsTop.reset();
            break;
        }
    }
    if (!g.wifi) return;
    route->setWifi(g.wifi->hosts, g.wifi->fp);
    auto p = phone();
    if (!p) return;
    std::vector<std::string> entry{p->serial, g.wifi->fp, g.wifi->list};
    // Greetings repeat every cycle: write the settings only when this changes them.
    if (Settings::shared().texts(kLastWireless) != entry)
        Settings::shared().setTexts(kLastWireless, entry);
}

bool Helper::tryWireless() {
    const auto& t = options_.timing;
    if (Clock::now() - wifiTries_.at <= t.wirelessEvery) return false;
    auto entry = Settings::shared().texts(kLastWireless);
    if (!entry || entry->size() != 3) return false;
    const std::string serial = (*entry)[0];
    auto password = Saved::password(serial);
    if (!password) return false;

    wifiTries_.at = Clock::now();
    const std::string proof = cablePath(*password);
    setProof(proof);
    route->setBase(proof);
    route->setWifi(splitDropEmpty((*entry)[2], ','), (*entry)[1]);
    if (!route->wifiAnswers()) {
        wifiTries_.ejected = false;
        return false;
    }
    if (wifiTries_.ejected) return false;
    if (!startRelay()) return false;
    // The phone's folder is keyed by its serial, where the folder opened on the cable finds
    // the copies the phone has not taken yet and sends them. What the app serves is not known
    // without its greeting.
    wifi_.serial = serial;
    if (stopping()) {
        wifi_.serial.reset();
        return false;
    }
    const auto files = attachPhone(serial, phoneName(serial, false), proof, "", t.wirelessMountCheck);
    if (!files) {
        wifi_.serial.reset();
        return false;
    }

    setOnWifi(true);
    wifi_.quietSince.reset();
    setDocsWrites(true);
    log("wireless: opened without the cable");
    notify(wifiOpenTitle(), std::string(kWifiOpenBody));
    set(Stage::ready, kOverWifiNoCable, false);
    openFolderLater(*files);
    return true;
}

void Helper::lost(const std::string& title, const std::string& detail, bool always) {
    const auto& t = options_.timing;
    bool busy = Transfers::shared().busy(t.busyWithin);
    std::this_thread::sleep_for(t.cutPause);
    auto cut = Transfers::shared().takeCut();
    auto unsent = std::exchange(unsentAtClose_, {});
    // A save the disk keeps and sends again itself is no copy for the user to restart.
    std::erase_if(cut, [&](const std::string& path) {
        auto parts = cutParts(path);
        std::string onPhone;
        for (size_t i = 1; i < parts.size(); ++i) onPhone += "/" + parts[i];
        return parts.size() > 1 && std::find(unsent.begin(), unsent.end(), onPhone) != unsent.end();
    });
    return_.cutFiles.insert(return_.cutFiles.end(), cut.begin(), cut.end());
    if (!always && !busy && cut.empty() && unsent.empty()) return;

    std::vector<std::string> cutNames;
    for (const auto& path : cut) {
        auto parts = cutParts(path);
        cutNames.push_back(parts.empty() ? percentDecode(path).value_or(path) : parts.back());
    }
    std::string body = detail;
    if (!cutNames.empty()) {
        bool one = cutNames.size() == 1;
        body += " The copy stopped at " + names(cutNames) + ": " + (one ? "that file" : "those") +
                " and any files after " + (one ? "it" : "them") + " aren't on the iPhone.";
    } else if (busy && unsent.empty()) {
        body += " A copy was still running: check it when the iPhone is back.";
    }
    if (!unsent.empty()) body += unsentSentence(unsent);
    notify(title, body);
    return_.awaited = true;
}

void Helper::returned(const std::string& files) {
    namespace fs = std::filesystem;
    if (!return_.awaited) return;
    const Return back = std::exchange(return_, {});
    const auto& t = options_.timing;
    std::vector<std::string> restart, empties;
    for (const auto& path : back.cutFiles) {
        auto parts = cutParts(path);
        const std::string name = parts.size() <= 1 ? path : parts.back();
        // The first piece is the proof the app folder is served under; the rest lies below
        // that folder, and nothing may lead out of it.
        bool inside = parts.size() > 1;
        std::string local = files;
        for (size_t i = 1; i < parts.size(); ++i) {
            inside = inside && plainName(parts[i]);
            local += "/" + parts[i];
        }
        std::optional<uintmax_t> size;
        for (int attempt = 0; inside && attempt <= t.cutRetries; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(t.cutRetryEvery);
            std::error_code ec;
            auto status = fs::symlink_status(local, ec);
            if (ec) continue;
            if (fs::is_regular_file(status)) size = fs::file_size(local, ec);
            if (ec) size.reset();
            break;
        }
        log("cleanup: " + name + " size " + (size ? std::to_string(*size) : "unknown"));
        if (size && *size == 0) {
            std::error_code ec;
            if (!fs::remove(local, ec) || ec) {
                empties.push_back(name);
                continue;
            }
        }
        restart.push_back(name);
    }
    std::string body(kReturnedBody);
    if (!restart.empty())
        body += " Copy again from " + names(restart) + " on: that copy didn't finish.";
    if (!empties.empty())
        body += " An empty " + names(empties) + " is left on the iPhone: delete it and copy again.";
    notify(returnedTitle(), body);
}

void Helper::leaveClosed() {
    if (closed_) closed_->stop();  // logs "closed disk: off"
    closed_.reset();
    route->setClosedPort(std::nullopt);
}

void Helper::backOnCable() {
    if (!snapshot().onWifi) return;
    setOnWifi(false);
    wifi_.quietSince.reset();
    log("cable back: new requests use it again");
    notify(std::string(kBackTitle), std::string(kBackBody));
}

}  // namespace vantry
