#pragma once
// The waits the suites cut short, so that a test of waiting takes seconds where a person is
// given minutes. A case that needs one wait otherwise sets it on what the factory returns.

#include "controller/Helper.h"
#include "fastcopy/FastCopy.h"

namespace vantry::testing {

// Fast copy: its pauses and the wait before "waiting" in fractions of a second, progress on
// every change, and giving up after two seconds of trouble.
inline FastCopyTiming quickCopy() {
    FastCopyTiming t;
    t.waitingAfter = Seconds(0.3);
    t.giveUpAfter = Seconds(2);
    t.pause = Seconds(0.05);
    t.busyPause = Seconds(0.05);
    t.reportEvery = Seconds(0);
    return t;
}

// One upload's exchanges with the app: shorter pauses still, and 10 s where a person waits
// minutes for a send, a head or an answer, so that an app that stops answering fails the
// upload within seconds.
inline FastCopyTiming quickUpload() {
    FastCopyTiming t;
    t.pause = Seconds(0.02);
    t.busyPause = Seconds(0.01);
    t.sendLimit = Seconds(10);
    t.headLimit = Seconds(10);
    t.answerLimit = Seconds(10);
    return t;
}

// The controller against a scripted app in this process, which answers at once.
inline HelperTiming shortTiming() {
    HelperTiming t;
    t.helloBeforeOpen = Seconds(2);
    t.pairingWait = Seconds(5);
    t.startWhileConnecting = Seconds(2);
    t.helloAfterStart = Seconds(1);
    t.mountCheck = Seconds(2);
    return t;
}

// The controller against the simulated iPhone with its disk mounted for real: a little more
// time for the phone's answers, and the pause and Wi-Fi tolerances cut so that a paused or
// lost phone closes its folder on the disk within seconds.
inline HelperTiming shortTimingOnSim() {
    HelperTiming t;
    t.helloBeforeOpen = Seconds(3);
    t.pairingWait = Seconds(10);
    t.startWhileConnecting = Seconds(3);
    t.helloAfterStart = Seconds(2);
    t.helloWhileMounted = Seconds(2);
    t.startWhileMounted = Seconds(2);
    t.appSilence = Seconds(3);
    t.wifiQuiet = Seconds(3);
    t.wifiQuietBusy = Seconds(6);
    t.wirelessMountCheck = Seconds(10);
    t.cutRetryEvery = Seconds(0.3);
    t.cutRetries = 5;
    return t;
}

}  // namespace vantry::testing
