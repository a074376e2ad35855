// The route's path choice, Wi-Fi host handling and back-off, pinning, peer search, dropping the
// cable, what it learns from a greeting, and the Wi-Fi check.

#include <gtest/gtest.h>

#include <future>

#include "base/Log.h"
#include "control/Greeting.h"
#include "fake_app.h"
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
