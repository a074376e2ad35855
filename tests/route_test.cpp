// The route's path choice, Wi-Fi host handling and back-off, pinning, peer search, dropping the
// cable; the spool that keeps request bodies; the control exchange and the greeting parser.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

#include "base/Log.h"
#include "control/Door.h"
#include "control/Greeting.h"
#include "fake_app.h"
#include "platform/Listener.h"
#include "relay/Route.h"
#include "relay/Spool.h"

using namespace vantry;
using namespace vantry::testing;

namespace {

struct Home : ::testing::Environment {
    void SetUp() override {
        ::setenv("HOME", scratchDir("route-home").c_str(), 1);
        std::filesystem::create_directories(homeDir() + "/Library/Logs");
        std::filesystem::create_directories(supportDir());
    }
};
const auto* home = ::testing::AddGlobalTestEnvironment(new Home);

std::string logText() {
    std::ifstream in(logPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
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
    EXPECT_EQ(route->hosts(), std::vector<std::string>{"10.0.0.2:9000"});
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
    app.mux().setPort(kDefaultCablePort, std::nullopt);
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
    route->setWifi({dead, app.wifiHost()}, app.fingerprint());
    EXPECT_TRUE(route->open(true).wifi);
    EXPECT_NE(logText().find("Wi-Fi " + dead + ": "), std::string::npos);

    // Now the live host goes quiet too: the dead one stays skipped for 30 s.
    route->setWifi({dead}, app.fingerprint());
    clock.advance(10s);
    try {
        route->open(true);
        FAIL();
    } catch (const Fail& e) {
        EXPECT_EQ(e.description(), "Wi-Fi route unreachable");
    }
    size_t tries = 0;
    for (size_t at = 0; (at = logText().find("Wi-Fi " + dead + ": ", at)) != std::string::npos;
         ++at)
        ++tries;
    EXPECT_EQ(tries, 1u);
    clock.advance(21s);
    EXPECT_THROW(route->open(true), Fail);
    tries = 0;
    for (size_t at = 0; (at = logText().find("Wi-Fi " + dead + ": ", at)) != std::string::npos;
         ++at)
        ++tries;
    EXPECT_EQ(tries, 2u);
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
    auto reader = std::async(std::launch::async, [&] {
        auto start = Clock::now();
        try {
            while (opened.conn->get(kBodyRead, 1, 30s)) {
            }
        } catch (const Fail&) {
        }
        return Seconds(Clock::now() - start).count();
    });
    std::this_thread::sleep_for(300ms);
    route->dropCable();
    EXPECT_LT(reader.get(), 5.0);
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
}

TEST(Spool, StaysInMemoryUpToItsBoundThenSpillsToAPrivateFile) {
    auto dir = scratchDir("spool");
    Spool spool(dir);
    const std::string block = pattern(1 << 20);
    for (int i = 0; i < 32; ++i) spool.add(block);
    EXPECT_EQ(spool.count(), kSpoolMemory);
    EXPECT_TRUE(spool.spillPath().empty());
    spool.add("x");
    ASSERT_FALSE(spool.spillPath().empty());
    EXPECT_EQ(spool.spillPath().rfind(dir + "/vantry-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(spool.spillPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(spool.read(0, 10), block.substr(0, 10));
    EXPECT_EQ(spool.read(kSpoolMemory, 10), "x");
    spool.finish();
    EXPECT_EQ(spool.read(kSpoolMemory + 1, 10), "");
    std::string path = spool.spillPath();
    spool.close();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Spool, ReaderWaitsForTheWriterAndAFailedBodyReadsAsNothing) {
    Spool spool;
    auto reader = std::async(std::launch::async, [&] { return spool.read(0, 100); });
    std::this_thread::sleep_for(100ms);
    spool.add("abc");
    EXPECT_EQ(reader.get(), "abc");
    spool.add("defg");
    // Reads come from one arrived piece at a time; the reader asks again for the rest.
    EXPECT_EQ(spool.read(2, 10), "c");
    EXPECT_EQ(spool.read(3, 10), "defg");
    EXPECT_EQ(spool.read(5, 1), "f");
    spool.fail();
    EXPECT_EQ(spool.read(0, 100), std::nullopt);
    Spool empty;
    empty.finish();
    EXPECT_EQ(empty.read(0, 100), "");
}

TEST(Door, OneExchangeLoggedWithoutSecrets) {
    struct Case {
        std::string line, answer, expected, logged;
    };
    const std::vector<Case> cases = {
        {"HELLO Mac", "  OK CABLE 8092 ON \r\n", "OK CABLE 8092 ON",
         "door HELLO -> OK CABLE 8092 ON"},
        {"PAIR Mac", "PASSWORD sekrit My Phone\n", "PASSWORD sekrit My Phone",
         "door PAIR  -> PASSWORD (hidden)"},
        {"START /0123456789abcdef0123456789abcdef", "OK", "OK", "door START -> OK"},
        {"HI", "DENIED", "DENIED", "door HI -> DENIED"},
    };
    size_t next = 0;
    sim::MuxServer mux(scratchDir("door") + "/usbmuxd", "DOORSERIAL");
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + mux.socketPath()).c_str(), 1);
    Listener control;
    mux.setPort(kControlPort, control.port());
    std::thread app([&] {
        for (size_t i = 0; i < cases.size() + 1; ++i) {
            int fd = control.accept().release();
            if (fd < 0) return;
            auto c = Conn::accepted(fd);
            auto line = c->get(512, 1, 5s);
            if (i < cases.size()) {
                EXPECT_EQ(line, cases[i].line + "\n");
                c->put(cases[i].answer, 5s);
            } else {
                c->put("\xff\xfe", 5s);  // not UTF-8
            }
            c->get(1, 1, 2s);
        }
    });
    Phone phone{mux.deviceId(), "DOORSERIAL"};
    for (const auto& c : cases) {
        EXPECT_EQ(door(phone, c.line, 5s), c.expected);
        EXPECT_NE(logText().find(c.logged), std::string::npos) << c.logged;
        ++next;
    }
    EXPECT_EQ(door(phone, "HELLO x", 5s), std::nullopt);
    EXPECT_NE(logText().find("door HELLO -> ?"), std::string::npos);
    app.join();
    EXPECT_EQ(logText().find("sekrit"), std::string::npos);
    EXPECT_EQ(logText().find("0123456789abcdef"), std::string::npos);

    // Silence is logged with the whole seconds of the limit; a closed port with its error.
    std::thread silent([&] {
        int fd = control.accept().release();
        auto c = Conn::accepted(fd);
        c->get(512, 1, 5s);
        std::this_thread::sleep_for(3s);
    });
    EXPECT_EQ(door(phone, "START /x", 2.5s), std::nullopt);
    EXPECT_NE(logText().find("door START: no answer in 2 s"), std::string::npos);
    silent.join();
    mux.setPort(kControlPort, std::nullopt);
    EXPECT_EQ(door(phone, "HELLO Mac", 1s), std::nullopt);
    EXPECT_NE(logText().find("door HELLO: phone refused port 8091"), std::string::npos);
}

TEST(Greeting, WordsReadByKeyword) {
    auto g = parseGreeting("OK CABLE 8092 PARTS ON");
    EXPECT_TRUE(g.open && g.parts && g.usable());
    EXPECT_EQ(g.cablePort, 8092);
    EXPECT_EQ(g.on, true);

    g = parseGreeting("OK  CABLE  8092  OFF");
    EXPECT_EQ(g.cablePort, 8092);
    EXPECT_EQ(g.on, false);
    EXPECT_FALSE(g.parts);

    g = parseGreeting("OKAY");
    EXPECT_TRUE(g.open);
    EXPECT_FALSE(g.usable());

    const std::string fp(64, 'f');
    g = parseGreeting("OK CABLE 8092 DOCS Camera%20Roll/%C3%89t%C3%A9 RW WIFI -,10.0.0.2:9000 FP " +
                      fp + " ON");
    EXPECT_TRUE(g.rw);
    EXPECT_EQ(g.docsTop, (std::vector<std::string>{"Camera Roll", "\xC3\x89t\xC3\xA9"}));
    ASSERT_TRUE(g.wifi);
    EXPECT_EQ(g.wifi->hosts, (std::vector<std::string>{"-", "10.0.0.2:9000"}));
    EXPECT_EQ(g.wifi->fp, fp);

    EXPECT_FALSE(parseGreeting("OK WIFI 10.0.0.2 FP " + fp.substr(1) + " ON").wifi);
    EXPECT_FALSE(parseGreeting("OK CABLE 70000 ON").cablePort);
    EXPECT_FALSE(parseGreeting("OK DOCS").docsTop);
    EXPECT_FALSE(parseGreeting("NO CABLE 8092 ON").open);
}
