// The route's path choice, Wi-Fi host handling and back-off, pinning, peer search, dropping the
// cable, what it learns from a greeting, and the Wi-Fi check.

#include <gtest/gtest.h>

#include <future>

#include "base/Log.h"
#include "control/Greeting.h"
#include "fake_app.h"
#include "leak_watch.h"
#include "platform/Listener.h"
#include "route/Route.h"

using namespace vantry;
using namespace vantry::testing;

namespace {

const bool homeMade = [] {
    testHome();
    std::filesystem::create_directories(stateDir());
    return true;
}();

std::string logText() {
    return slurp(logPath());
}

struct SwitchFile {
    Switch which;
    explicit SwitchFile(Switch w) : which(w) { std::ofstream(switchPath(w)) << ""; }
    ~SwitchFile() { std::filesystem::remove(switchPath(which)); }
};

struct FixedBrowser : PeerBrowser {
    std::vector<PeerEndpoint> endpoints;
    std::atomic<int> calls{0};
    std::vector<PeerEndpoint> browse(Seconds, Seconds) override {
        ++calls;
        return endpoints;
    }
};

// Answers every request with a one-line body naming the path it came over.
FakeApp::Handler sayWhere = [](FakeApp::Call& call) {
    call.conn->put(std::string("HTTP/1.1 207 Multi-Status\r\nContent-Length: 1\r\n\r\n") +
                       (call.wifi ? "w" : "c"),
                   5s);
};

}  // namespace

TEST(Route, HostEntriesSplitIntoHostAndPort) {
    struct Case {
        std::string entry, host;
        uint16_t port;
    };
    for (const auto& c : std::vector<Case>{{"[fe80::1]:8443", "fe80::1", 8443},
                                           {"10.0.0.2", "10.0.0.2", 8443},
                                           {"10.0.0.2:9000", "10.0.0.2", 9000},
                                           {"10.0.0.2:", "10.0.0.2", 8443},
                                           {"10.0.0.2:99999", "10.0.0.2", 8443},
                                           {"10.0.0.2:x1", "10.0.0.2", 8443}}) {
        EXPECT_EQ(Route::splitHost(c.entry), std::make_pair(c.host, c.port)) << c.entry;
    }
    auto route = Route::make(nullptr);
    route->setWifi({"-", "10.0.0.2:9000"}, std::string(64, 'a'));
    EXPECT_EQ(route->state().hosts, std::vector<std::string>{"10.0.0.2:9000"});
}

TEST(Route, LearnsFromEachGreetingWhatItTells) {
    auto route = Route::make(nullptr);
    const std::string fp(64, 'b');
    route->learn(parseGreeting("OK CABLE 9100 PARTS WIFI -,10.0.0.2:9000 FP " + fp + " ON"));
    auto learned = route->state();
    EXPECT_EQ(learned.cablePort, 9100);
    EXPECT_TRUE(learned.parts);
    EXPECT_EQ(learned.hosts, std::vector<std::string>{"10.0.0.2:9000"});
    EXPECT_EQ(learned.fp, fp);

    // A greeting without a port or Wi-Fi forgets neither; PARTS is as the latest says.
    route->learn(parseGreeting("OK ON"));
    learned = route->state();
    EXPECT_EQ(learned.cablePort, 9100);
    EXPECT_FALSE(learned.parts);
    EXPECT_EQ(learned.fp, fp);
    EXPECT_FALSE(learned.phone);
}

// A tunnel that cannot be made while the route still believes in the phone is a cable
// failure: a request moved to Wi-Fi must not take the cable for back at once.
TEST(Route, ACableThatCannotBeOpenedCountsAsFailed) {
    FakeApp app(sayWhere);
    FakeClock clock;
    auto route = app.route(clock.fn());
    EXPECT_TRUE(route->cableIsBack());
    app.mux().setPort(control::kWebDavPort, std::nullopt);
    EXPECT_TRUE(route->open(false).wifi);
    EXPECT_FALSE(route->cableIsBack());
    EXPECT_TRUE(route->avoidCableOnRetry());
    clock.advance(6s);
    EXPECT_TRUE(route->cableIsBack());
}

TEST(Route, PrefersTheClosedDiskThenTheCableThenWifi) {
    FakeApp app(sayWhere);
    auto route = app.route();
    auto over = [&](bool avoidCable) {
        auto opened = route->open(avoidCable);
        opened.conn->put("PROPFIND /proof/ HTTP/1.1\r\n\r\n", 5s);
        std::string all;
        while (auto got = opened.conn->get(100, 1, 5s)) all += *got;
        return std::make_pair(all.back(), opened.wifi);
    };
    EXPECT_EQ(over(false), std::make_pair('c', false));
    EXPECT_EQ(over(true), std::make_pair('w', true));

    // The closed disk wins even with a phone attached; nothing else is tried.
    Listener closed;
    route->setClosedPort(closed.port());
    auto opened = route->open(false);
    EXPECT_FALSE(opened.wifi);
    EXPECT_EQ(opened.conn->peerEndpoint()->port, closed.port());
    route->setClosedPort(std::nullopt);

    // A cable that refuses falls through to Wi-Fi without a word.
    app.mux().setPort(control::kWebDavPort, std::nullopt);
    EXPECT_EQ(over(false), std::make_pair('w', true));
}

TEST(Route, FailingHostIsSkippedForThirtySeconds) {
    FakeApp app(sayWhere);
    FakeClock clock;
    uint16_t deadPort;
    {
        Listener gone;
        deadPort = gone.port();
    }
    auto route = Route::make(nullptr, clock.fn());
    const std::string dead = "127.0.0.1:" + std::to_string(deadPort);
    auto tries = [&] {
        size_t n = 0;
        for (size_t at = 0; (at = logText().find("Wi-Fi " + dead + ": ", at)) != std::string::npos;
             ++at)
            ++n;
        return n;
    };
    route->setWifi({dead, app.wifiHost()}, app.fingerprint());
    EXPECT_TRUE(route->open(true).wifi);
    EXPECT_EQ(tries(), 1u);

    // Now the live host goes quiet too (the phone announces only the dead one, which is
    // news newer than its failure: tried again). Then it stays skipped for 30 s.
    route->setWifi({dead}, app.fingerprint());
    try {
        route->open(true);
        FAIL();
    } catch (const Fail& e) {
        EXPECT_EQ(e.description(), "Wi-Fi route unreachable");
    }
    EXPECT_EQ(tries(), 2u);
    clock.advance(10s);
    EXPECT_THROW(route->open(true), Fail);
    EXPECT_EQ(tries(), 2u);
    clock.advance(21s);
    EXPECT_THROW(route->open(true), Fail);
    EXPECT_EQ(tries(), 3u);

    // A greeting that announces the host again lifts its back-off at once (a cable pulled
    // right after must find Wi-Fi if it is there, not a refusal of seconds ago).
    clock.advance(1s);
    route->learn(parseGreeting("OK WIFI " + dead + " FP " + app.fingerprint() + " ON"));
    EXPECT_THROW(route->open(true), Fail);
    EXPECT_EQ(tries(), 4u);
    route->learn(parseGreeting("OK ON"));  // one without Wi-Fi changes nothing
    EXPECT_THROW(route->open(true), Fail);
    EXPECT_EQ(tries(), 4u);
}

TEST(Route, OnlyThePinnedCertificateIsAccepted) {
    FakeApp app(sayWhere);
    auto route = Route::make(nullptr);
    std::string wrong = app.fingerprint();
    wrong[5] = wrong[5] == '0' ? '1' : '0';
    route->setWifi({app.wifiHost()}, wrong);
    EXPECT_THROW(route->open(true), Fail);
    route->setWifi({}, std::nullopt);
    try {
        route->open(true);
        FAIL();
    } catch (const Fail& e) {
        EXPECT_EQ(e.description(), "no Wi-Fi route");
    }
}

TEST(Route, PeerSearchWhenWifiHostsAreSwitchedOff) {
    FakeApp app(sayWhere);
    auto browser = std::make_shared<FixedBrowser>();
    auto [host, port] = Route::splitHost(app.wifiHost());
    browser->endpoints = {{host, port, "lo"}};
    auto route = Route::make(browser);
    route->setWifi({app.wifiHost()}, app.fingerprint());
    {
        SwitchFile nowifi(Switch::nowifi);
        EXPECT_TRUE(route->open(true).wifi);
        EXPECT_EQ(browser->calls, 1);
        EXPECT_NE(logText().find("Wi-Fi: reached the iPhone directly (peer to peer) via lo"),
                  std::string::npos);
        // The peer that worked is tried first next time, without browsing.
        EXPECT_TRUE(route->open(true).wifi);
        EXPECT_EQ(browser->calls, 1);
        SwitchFile nopeer(Switch::nopeer);
        EXPECT_THROW(route->open(true), Fail);
    }
    // Without the Avahi daemon the real search finds nothing, and quickly.
    auto start = Clock::now();
    avahiBrowser()->browse(3s, 0.3s);
    EXPECT_LT(Seconds(Clock::now() - start).count(), 4.0);
}

TEST(Route, DropCableEndsAStreamAtOnce) {
    std::promise<void> release;
    auto released = release.get_future().share();
    FakeApp app([&](FakeApp::Call& call) {
        call.conn->put("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n", 5s);
        released.wait_for(20s);
    });
    auto route = app.route();
    auto opened = route->open(false);
    EXPECT_EQ(route->openCableConns(), 1u);
    opened.conn->put("GET /proof/x HTTP/1.1\r\n\r\n", 5s);
    std::promise<void> streaming;
    auto reader = std::async(std::launch::async, [&] {
        bool first = true;
        try {
            while (opened.conn->get(kBodyRead, 1, 30s)) {
                if (std::exchange(first, false)) streaming.set_value();
            }
        } catch (const Fail&) {
        }
        return Clock::now();
    });
    streaming.get_future().wait();
    auto dropped = Clock::now();
    route->dropCable();
    EXPECT_LT(Seconds(reader.get() - dropped).count(), 5.0);
    EXPECT_EQ(route->openCableConns(), 0u);
    release.set_value();
}

TEST(Route, WifiAnswersOnlyToA207) {
    for (int code : {207, 404}) {
        FakeApp app([code](FakeApp::Call& call) {
            EXPECT_EQ(call.head,
                      "PROPFIND /proof/ HTTP/1.1\r\nHost: vantry\r\nDepth: 0\r\nContent-Length: "
                      "0\r\n\r\n");
            call.conn->put("HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 0\r\n\r\n",
                           5s);
        });
        EXPECT_EQ(app.route()->wifiAnswers(), code == 207);
    }
    EXPECT_NE(logText().find("Wi-Fi check: 404"), std::string::npos);

    // A server that takes the probe and never answers.
    std::promise<void> checked;
    auto done = checked.get_future().share();
    FakeApp silent([&](FakeApp::Call&) { done.wait_for(30s); });
    auto route = Route::make(nullptr, Clock::now, 1s);
    route->setPhone(silent.phone());
    route->setBase("/proof");
    route->setWifi({silent.wifiHost()}, silent.fingerprint());
    LogWatch log;
    EXPECT_FALSE(route->wifiAnswers());
    checked.set_value();
    EXPECT_TRUE(log.has("Wi-Fi check: no answer"));
}

// usbmuxd's events as the watcher hands them over, played on a route whose phone is on the
// cable with one tunnel open and a cable failure just now.
TEST(Route, UsbmuxdEventsForItsPhoneAndNoOther) {
    using Kind = MuxEvent::Kind;
    const std::string ours = "FAKESERIAL";
    struct Case {
        const char* name;
        std::function<void(Route&, int64_t, const Route::Opened&)> play;  // id, the tunnel
        std::optional<int64_t> phone;                // -1: the id it had
        bool avoid, back;
        uint64_t attachments;
        size_t cableConns;
    };
    const Case cases[] = {
        {"our serial with a new id",
         [&](Route& r, int64_t, const Route::Opened&) { r.heard({Kind::attached, 99, ours, true}); }, 99, false, true,
         1, 1},
        {"the id it has (Listen's opening list)",
         [&](Route& r, int64_t id, const Route::Opened&) { r.heard({Kind::attached, id, ours, true}); }, -1, true,
         false, 0, 1},
        {"another phone",
         [&](Route& r, int64_t, const Route::Opened&) { r.heard({Kind::attached, 99, "OTHER", true}); }, -1, true,
         false, 0, 1},
        {"our Wi-Fi entry",
         [&](Route& r, int64_t, const Route::Opened&) { r.heard({Kind::attached, 99, ours, false}); }, -1, true, false,
         0, 1},
        {"detached, an unknown id",
         [&](Route& r, int64_t, const Route::Opened&) { r.heard({Kind::detached, 98, "", false}); }, -1, true, false, 0,
         1},
        {"detached, then a look at the cable from before it",
         [&](Route& r, int64_t id, const Route::Opened&) {
             r.heard({Kind::detached, id, "", false});
             r.setPhone(Phone{id, ours});
         },
         std::nullopt, true, false, 0, 0},
        {"out, back, and failing again at once",
         [&](Route& r, int64_t id, const Route::Opened&) {
             r.heard({Kind::detached, id, "", false});
             r.heard({Kind::attached, 99, ours, true});
             r.cableFailed();
         },
         99, true, false, 1, 0},
        {"out, back, then a look at the cable from before the unplug",
         [&](Route& r, int64_t id, const Route::Opened&) {
             r.heard({Kind::detached, id, "", false});
             r.heard({Kind::attached, 99, ours, true});
             r.setPhone(Phone{id, ours});
         },
         99, false, true, 1, 0},
        {"out, back, and the old tunnel's failure noticed late",
         [&](Route& r, int64_t id, const Route::Opened& tunnel) {
             r.heard({Kind::detached, id, "", false});
             r.heard({Kind::attached, 99, ours, true});
             r.cableFailed(tunnel);
         },
         99, false, true, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApp app(sayWhere);
        FakeClock clock;
        auto route = app.route(clock.fn());
        // A real replug first: once the route has it, the watcher's opening list is behind
        // it and cannot overtake the events played here.
        app.mux().unplug();
        app.mux().plug();
        ASSERT_TRUE(eventually([&] { return route->state().phone == app.phone(); }));
        const int64_t id = app.phone().id;
        const uint64_t attachments = route->attachments();
        auto tunnel = route->open(false);
        ASSERT_FALSE(tunnel.wifi);
        route->cableFailed();
        c.play(*route, id, tunnel);
        auto phone = route->state().phone;
        if (c.phone)
            EXPECT_EQ(phone, (Phone{*c.phone == -1 ? id : *c.phone, ours}));
        else
            EXPECT_EQ(phone, std::nullopt);
        EXPECT_EQ(route->avoidCableOnRetry(), c.avoid);
        EXPECT_EQ(route->cableIsBack(), c.back);
        EXPECT_EQ(route->attachments() - attachments, c.attachments);
        EXPECT_EQ(route->openCableConns(), c.cableConns);
        // Past the back-off only the phone's presence counts.
        clock.advance(kCableBackAfter + 1s);
        EXPECT_EQ(route->cableIsBack(), phone.has_value());
        EXPECT_EQ(route->avoidCableOnRetry(), !phone);
    }
}

// The real watcher against the simulated usbmuxd: an unplug ends a stream on the cable at
// once, and the plug gives the route the phone's new DeviceID (the one a fresh look at the
// cable finds, as the controller's) and the cable for the next request, ending a pause.
TEST(Route, AReplugIsSeenAtOnce) {
    std::promise<void> release;
    auto released = release.get_future().share();
    FakeApp app([&](FakeApp::Call& call) {
        if (call.head.find("/stream") == std::string::npos) return sayWhere(call);
        call.conn->put("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n", 5s);
        released.wait_for(20s);
    });
    auto route = app.route();
    ASSERT_TRUE(eventually([&] { return route->hearsUsbmuxd(); }));
    auto over = [&](bool avoidCable) {
        auto opened = route->open(avoidCable);
        opened.conn->put("PROPFIND /proof/ HTTP/1.1\r\n\r\n", 5s);
        std::string all;
        while (auto got = opened.conn->get(100, 1, 5s)) all += *got;
        return all.empty() ? '?' : all.back();
    };

    auto stream = route->open(false);
    ASSERT_FALSE(stream.wifi);
    stream.conn->put("GET /proof/stream HTTP/1.1\r\n\r\n", 5s);
    ASSERT_TRUE(stream.conn->get(100, 1, 5s));
    auto reader = std::async(std::launch::async, [&] {
        try {
            while (stream.conn->get(kBodyRead, 1, 30s)) {
            }
        } catch (const Fail&) {
        }
        return Clock::now();
    });
    const int64_t before = app.phone().id;
    LogWatch log;
    auto unplugged = Clock::now();
    app.mux().unplug();
    EXPECT_LT(Seconds(reader.get() - unplugged).count(), 5.0);  // sanity: not a time-out
    ASSERT_TRUE(eventually([&] { return !route->state().phone; }));
    EXPECT_TRUE(route->avoidCableOnRetry());
    EXPECT_EQ(over(false), 'w');

    const uint64_t seen = route->attachments();
    auto paused = std::async(std::launch::async, [&] {
        route->pause(60s, seen);
        return Clock::now();
    });
    auto plugged = Clock::now();
    app.mux().plug();
    EXPECT_LT(Seconds(paused.get() - plugged).count(), 10.0);  // sanity: woken, not timed out
    EXPECT_NE(app.phone().id, before);
    EXPECT_EQ(route->state().phone, app.phone());
    EXPECT_EQ(route->state().phone, usbPhone());
    EXPECT_FALSE(route->avoidCableOnRetry());
    EXPECT_TRUE(route->cableIsBack());
    EXPECT_EQ(over(false), 'c');
    EXPECT_TRUE(log.has("cable: the iPhone left usbmuxd (device " + std::to_string(before) + ")"));
    EXPECT_TRUE(log.has("cable: the iPhone is back on the cable"));
    EXPECT_FALSE(log.has("usbmuxd events:"));
    release.set_value();
}

// The watcher's thread is the route's: it goes with the route, also while listening.
TEST(Route, TheWatcherGoesWithTheRoute) {
    FakeApp app(sayWhere);
    {
        auto route = Route::make(nullptr);
        EXPECT_EQ(MuxWatch::running(), 0u);  // no phone yet, nothing to watch
        route->setPhone(app.phone());
        EXPECT_EQ(MuxWatch::running(), 1u);
        ASSERT_TRUE(eventually([&] { return route->hearsUsbmuxd(); }));
    }
    EXPECT_EQ(MuxWatch::running(), 0u);
}

// ---- Warm connections ----------------------------------------------------------------------

namespace {

// Warm connections that live and stay wanted for the whole test, so that only the events
// under test end them.
WarmSettings keptWarm() {
    WarmSettings w;
    w.life = 60s;
    w.demand = 60s;
    return w;
}

std::shared_ptr<Route> warmRoute(FakeApp& app, WarmSettings warm = keptWarm()) {
    auto r = Route::make(nullptr, Clock::now, kProbeAnswerLimit, warm);
    r->setPhone(app.phone());
    r->setBase("/proof");
    r->setWifi({app.wifiHost()}, app.fingerprint());
    return r;
}

// One request over the path open() picks; which path answered ('c' or 'w', '?' for none).
char ask(Route::Opened opened) {
    opened.conn->put("PROPFIND /proof/ HTTP/1.1\r\n\r\n", 5s);
    std::string all;
    try {
        while (auto got = opened.conn->get(100, 1, 5s)) all += *got;
    } catch (const Fail&) {
    }
    return all.empty() ? '?' : all.back();
}

// Two requests on a path close together: it is kept warm from then on.
void warmUp(Route& route, bool avoidCable) {
    ASSERT_EQ(ask(route.open(avoidCable)), avoidCable ? 'w' : 'c');
    ASSERT_EQ(ask(route.open(avoidCable)), avoidCable ? 'w' : 'c');
    ASSERT_TRUE(eventually([&] { return route.warmConns() >= kWarmPerPath; }))
        << route.warmConns();
}

}  // namespace

// One request alone opens nothing ahead; a second soon after does. Each warm connection
// carries exactly one request, of the path and attachment open() reports, and is replaced.
TEST(RouteWarm, ASecondRequestWarmsItsPathForOneRequestEach) {
    FakeApp app(sayWhere);
    auto route = warmRoute(app);
    ASSERT_EQ(ask(route->open(false)), 'c');
    EXPECT_EQ(route->warmConns(), 0u);
    EXPECT_EQ(route->warmThreads(), 0u);

    warmUp(*route, false);
    for (int i = 0; i < 10; ++i) {
        // The one taken before is replaced in the background; on a busy machine that takes
        // its time.
        ASSERT_TRUE(eventually([&] { return route->warmConns() >= 1; }));
        auto opened = route->open(false);
        EXPECT_TRUE(opened.warm);
        EXPECT_FALSE(opened.wifi);
        EXPECT_EQ(opened.attachment, route->attachments());
        EXPECT_EQ(ask(opened), 'c');
    }
    // Warm connections that carried nothing are no requests to the phone.
    EXPECT_EQ(app.calls(), 13);
    EXPECT_TRUE(eventually([&] { return route->warmConns() == kWarmPerPath; }));
    // The cable's warmth is not Wi-Fi's.
    auto wifi = route->open(true);
    EXPECT_TRUE(wifi.wifi);
    EXPECT_FALSE(wifi.warm);
    EXPECT_EQ(ask(wifi), 'w');
}

// A phone that lets its idle connections go: they are replaced without a word, with no
// failure of the path.
TEST(RouteWarm, ConnectionsThePhoneClosedWhileIdleAreReplacedQuietly) {
    for (bool wifi : {false, true}) {
        SCOPED_TRACE(wifi ? "Wi-Fi" : "cable");
        FakeApp app(sayWhere);
        auto route = warmRoute(app);
        warmUp(*route, wifi);
        // The phone lets every idle one go (on a slow machine the last may still be on its
        // way in when the first are closed).
        ASSERT_TRUE(eventually([&] {
            app.closeIdle();
            return route->warmConnsOpen() == 0;
        }));
        LogWatch log;
        // Closed ones are let go before any newer one is looked at.
        EXPECT_EQ(ask(route->open(wifi)), wifi ? 'w' : 'c');
        EXPECT_GE(route->warmStaleSeen(), kWarmPerPath);
        EXPECT_TRUE(route->cableIsBack());
        EXPECT_FALSE(route->avoidCableOnRetry());
        EXPECT_FALSE(log.has("Wi-Fi 127.0.0.1"));
        // And warmth comes back with the requests.
        EXPECT_EQ(ask(route->open(wifi)), wifi ? 'w' : 'c');
        EXPECT_TRUE(eventually([&] { return route->warmConnsOpen() >= 1; }));
    }
}

// What ends a path's warm connections: all of them go at once, and the next request over
// the cable is of the attachment as it is now.
TEST(RouteWarm, ReplugsAndFailuresDropThePathsWarmConnections) {
    using Kind = MuxEvent::Kind;
    struct Case {
        const char* name;
        bool wifi;  // the path warmed
        std::function<void(Route&, FakeApp&)> event;
        bool cableAfter;  // the cable is still the path right after
    };
    const Case cases[] = {
        {"replugged (a new device id)", false,
         [](Route& r, FakeApp&) { r.heard({Kind::attached, 99, "FAKESERIAL", true}); }, true},
        {"unplugged", false,
         [](Route& r, FakeApp& app) { r.heard({Kind::detached, app.phone().id, "", false}); },
         false},
        {"dropCable", false, [](Route& r, FakeApp&) { r.dropCable(); }, true},
        {"a cable failure", false, [](Route& r, FakeApp&) { r.cableFailed(); }, false},
        {"another cable port", false, [](Route& r, FakeApp&) { r.setCablePort(9999); }, false},
        {"another phone", false,
         [](Route& r, FakeApp&) { r.setPhone(Phone{77, "FAKESERIAL"}); }, false},
        {"the closed disk", false, [](Route& r, FakeApp&) { r.setClosedPort(1); }, false},
        {"another fingerprint", true,
         [](Route& r, FakeApp& app) { r.setWifi({app.wifiHost()}, std::string(64, 'e')); }, false},
        {"other hosts", true,
         [](Route& r, FakeApp& app) {
             r.learn(parseGreeting("OK WIFI 127.0.0.2:1," + app.wifiHost() + " FP " +
                                   app.fingerprint() + " ON"));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApp app(sayWhere);
        auto route = warmRoute(app);
        warmUp(*route, c.wifi);
        const uint64_t before = route->attachments();
        c.event(*route, app);
        EXPECT_EQ(route->warmConns(), 0u);
        EXPECT_EQ(route->openCableConns(), 0u);
        if (!c.cableAfter) continue;
        // The mux knows only its own id: a replug in the route alone leads nowhere, which
        // shows that the new attachment's connection is asked for, not an old one reused.
        const bool replugged = route->attachments() != before;
        auto cable = route->open(false);
        EXPECT_FALSE(cable.warm);
        EXPECT_EQ(cable.wifi, replugged);
        if (!replugged) {
            EXPECT_EQ(cable.attachment, route->attachments());
            EXPECT_EQ(ask(cable), 'c');
        }
    }
}

// Once requests stop, the warm connections and their threads go within their short life,
// leaving the process as it was: an idle route holds nothing open and runs nothing.
TEST(RouteWarm, NothingIsKeptOnceRequestsStop) {
    FakeApp app(sayWhere);
    WarmSettings brief;
    brief.life = 300ms;
    brief.demand = 200ms;
    auto route = warmRoute(app, brief);
    // The route's usbmuxd listener and its server side are there before the snapshot.
    ASSERT_TRUE(eventually([&] { return route->hearsUsbmuxd(); }));
    ASSERT_EQ(ask(route->open(false)), 'c');
    ASSERT_EQ(ask(route->open(true)), 'w');
    auto before = ProcessSnapshot::take();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(ask(route->open(false)), 'c');
        ASSERT_EQ(ask(route->open(true)), 'w');
    }
    EXPECT_TRUE(eventually([&] { return route->warmThreads() == 0 && route->warmConns() == 0; }));
    EXPECT_EQ(route->openCableConns(), 0u);
    EXPECT_EQ(leftOver(before), "");
}

// Wi-Fi connections resume the TLS session of the last one to the same host under the same
// pin; a new pin forgets them, and a session is never offered to another pin.
TEST(RouteWarm, WifiResumesItsTlsSessionUnderTheSamePinOnly) {
    FakeApp app(sayWhere);
    auto route = warmRoute(app);
    auto first = route->open(true, true);
    EXPECT_FALSE(first.conn->resumed());
    EXPECT_EQ(ask(first), 'w');
    EXPECT_TRUE(route->holdsTlsSession(app.wifiHost()));
    auto second = route->open(true, true);
    EXPECT_TRUE(second.conn->resumed());
    EXPECT_EQ(ask(second), 'w');

    std::string wrong = app.fingerprint();
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    route->setWifi({app.wifiHost()}, wrong);
    EXPECT_FALSE(route->holdsTlsSession(app.wifiHost()));
    EXPECT_THROW(route->open(true, true), Fail);

    route->setWifi({app.wifiHost()}, app.fingerprint());
    EXPECT_FALSE(route->holdsTlsSession(app.wifiHost()));
    auto again = route->open(true, true);
    EXPECT_FALSE(again.conn->resumed());
    EXPECT_EQ(ask(again), 'w');

    // A resumed handshake shows no certificate: a session made under one pin offered to a
    // connection pinned to another would let that one through unchecked.
    auto [host, port] = Route::splitHost(app.wifiHost());
    auto held = std::make_shared<TlsResumption>();
    auto made = Route::wifiConnection(host, port, app.fingerprint(), held);
    made->open(5s);
    EXPECT_EQ(ask({made, true}), 'w');
    ASSERT_TRUE(held->holds());
    EXPECT_THROW(Route::wifiConnection(host, port, wrong, held)->open(5s), Fail);
    auto right = Route::wifiConnection(host, port, app.fingerprint(), held);
    right->open(5s);
    EXPECT_TRUE(right->resumed());
}

// A real replug at usbmuxd: the warm tunnels go with the old attachment, and the requests
// after it are of the new one.
TEST(RouteWarm, AReplugAtUsbmuxdLeavesNoWarmTunnelOfTheOldAttachment) {
    FakeApp app(sayWhere);
    auto route = warmRoute(app);
    ASSERT_TRUE(eventually([&] { return route->hearsUsbmuxd(); }));
    warmUp(*route, false);
    const uint64_t before = route->attachments();
    app.mux().unplug();
    ASSERT_TRUE(eventually([&] { return !route->state().phone; }));
    EXPECT_TRUE(eventually([&] { return route->warmConns() == 0; }));
    app.mux().plug();
    ASSERT_TRUE(eventually([&] { return route->attachments() != before; }));
    EXPECT_TRUE(eventually([&] { return route->warmConns() == 0; }));
    for (int i = 0; i < 6; ++i) {
        auto opened = route->open(false);
        EXPECT_FALSE(opened.wifi);
        EXPECT_EQ(opened.attachment, route->attachments());
        EXPECT_EQ(ask(opened), 'c');
    }
}
