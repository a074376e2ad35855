// Supervision of the open disk while its phone is on the cable: the app confirms the disk on
// every cycle; a silent app pauses it, then closes it, unless the Mac can serve the app's
// folder itself through Apple's file sharing (the closed disk).

#include "afc/DeviceAFC.h"
#include "afc/MobileDevice.h"
#include "base/Log.h"
#include "base/Startup.h"
#include "closeddisk/ClosedDisk.h"
#include "control/ControlProtocol.h"
#include "control/Door.h"
#include "controller/Helper.h"
#include "controller/Mount.h"
#include "controller/Texts.h"
#include "route/Route.h"

namespace vantry {

using namespace texts;

bool Helper::supervise(const Phone& p) {
    const auto& t = options_.timing;
    const std::string& serial = p.serial;
    if (!attached()) {
        // The disk went away under the open folder: the user unmounted it.
        unmountedOutside();
        return false;
    }

    // While the closed disk serves, the greeting only refreshes what it teaches.
    if (!closed_ || Clock::now() - greeted_.at > t.closedHelloEvery) {
        if (auto answer =
                door(p, std::string(control::kHello) + " " + macName(), t.helloWhileMounted)) {
            greeted_.at = Clock::now();
            learnWifi(*answer);
        }
    }

    bool confirmed = false;
    bool silent = true;
    if (auto pr = proof()) {
        auto answer = door(p, std::string(control::kStart) + " " + *pr, t.startWhileMounted);
        if (answer == control::kOff) {
            closeDisk(false);
            silentSince_.reset();
            lost(std::string(kDiskOffTitle), std::string(kDiskOffBody), true);
            set(Stage::openApp, kDiskOff, true);
            return false;
        }
        if (answer == control::kOk) {
            leaveClosed();  // the app is back: the relay returns to it
            confirmed = true;
        }
        silent = !answer.has_value();
    }
    if (silent && !closed_ && greeted_.diskOn && greeted_.docsTop && proof()) startClosed(serial);

    if (closed_) {
        silentSince_.reset();
        set(Stage::ready, openClosedDisk(), false);
        return false;
    }
    if (confirmed) {
        silentSince_.reset();
        set(Stage::ready, open(), false);
        return false;
    }
    auto now = Clock::now();
    if (!silentSince_) silentSince_ = now;
    if (now - *silentSince_ > t.appSilence) {
        closeDisk(false);
        silentSince_.reset();
        lost(std::string(kSilenceTitle), std::string(kSilenceBody), false);
    }
    set(Stage::openApp, kPaused, true);
    return false;
}

void Helper::startClosed(const std::string& serial) {
    Devices::start();
    ClosedDiskOptions o;
    o.afc = options_.closedAFC ? options_.closedAFC(serial) : deviceAFCFactory(serial);
    o.base = *proof();
    o.top = *greeted_.docsTop;
    o.writes = snapshot().docsWrites;
    auto disk = ClosedDisk::create(std::move(o));
    std::optional<uint16_t> port;
    if (disk) port = disk->listen();
    if (!disk || !port) {
        log("closed disk: Apple's file sharing didn't open Vantry's folder");
        return;
    }
    closed_ = disk;
    route->setClosedPort(*port);
    // The relay's next requests go to the closed disk.
    route->dropCable();
}

}  // namespace vantry
