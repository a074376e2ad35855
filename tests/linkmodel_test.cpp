// The simulated phone's link model from the outside: the link admin commands and what status
// says of them, a modelled USB 2 cable's delay and rate through real usbmuxd tunnels (shared
// by every connection of the cable), the Wi-Fi's TLS handshake paying its round trips, the
// byte counters, and an unplug that still drops shaped tunnels at once.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "Admin.h"
#include "LinkModel.h"
#include "Phone.h"
#include "Server.h"
#include "support.h"
#include "usbmux/Usbmux.h"

using namespace vantry;
using namespace vantry::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const TempDir& gHome = testHome();

constexpr uint16_t kTestPort = 9000;  // the fake service's phone port
constexpr size_t kChunk = 1u << 20;

// A phone in this process with a fake service on phone port kTestPort. The service reads one
// line: "DOWN n" answers n bytes and closes; "UP" reads to the end of stream, answers the
// count and closes; "ECHO" echoes to the end of stream.
class LinkModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "box");
        sim::PhoneOptions o;
        o.usbmuxd = dir / "usbmuxd";
        o.folder = dir / "box";
        o.password = "pw";
        phone = std::make_unique<sim::Phone>(o);
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + o.usbmuxd).c_str(), 1);
        phone->mux().setPort(kTestPort, fake.listenTcp());
    }
    void TearDown() override {
        fake.stop();
        phone.reset();
    }

    static void serve(const std::shared_ptr<Conn>& c) {
        std::string line;
        size_t end;
        while ((end = line.find('\n')) == std::string::npos) {
            auto b = c->get(4096, 1, 10s);
            if (!b) return;
            line += *b;
        }
        std::string rest = line.substr(end + 1);
        line.resize(end);
        if (line.rfind("DOWN ", 0) == 0) {
            size_t left = std::stoull(line.substr(5));
            std::string chunk(kChunk, 'd');
            while (left > 0) {
                size_t n = std::min(left, chunk.size());
                c->put(std::string_view(chunk).substr(0, n), 30s);
                left -= n;
            }
        } else if (line == "UP") {
            size_t got = rest.size();
            while (auto b = c->getInPlace(kChunk, 1, 30s)) got += b->size();
            c->put(std::to_string(got), 10s);
        } else if (line == "ECHO") {
            if (!rest.empty()) c->put(rest, 10s);
            while (auto b = c->get(4096, 1, 30s)) c->put(*b, 10s);
        }
        ::shutdown(c->fd(), SHUT_WR);
        c->get(1, 1, 10s);  // until the other side has it all and closes
    }

    // An admin line as the admin socket runs it.
    std::string admin(const std::string& line) {
        auto parsed = sim::parseCommand(line);
        if (auto* why = std::get_if<std::string>(&parsed)) return "error: " + *why;
        return phone->run(std::get<sim::Command>(parsed));
    }
    std::string status(const std::string& key) {
        std::istringstream words(phone->status());
        for (std::string w; words >> w;) {
            if (w.rfind(key + "=", 0) == 0) return w.substr(key.size() + 1);
        }
        return "";
    }
    uint64_t counter(const std::string& key) { return std::stoull(status(key)); }

    std::shared_ptr<Conn> tunnel() {
        return usbTunnel(vantry::Phone{phone->mux().deviceId(), sim::kDefaultSerial}, kTestPort);
    }
    // Everything until the end of stream.
    static size_t drain(Conn& c) {
        size_t got = 0;
        while (auto b = c.getInPlace(kChunk, 1, 30s)) got += b->size();
        return got;
    }
    static size_t download(Conn& c, size_t n) {
        c.put("DOWN " + std::to_string(n) + "\n", 5s);
        return drain(c);
    }
    // One byte there and back on an ECHO tunnel; seconds.
    static double trip(Conn& c) {
        auto t0 = Clock::now();
        c.put("x", 5s);
        EXPECT_EQ(c.get(1, 1, 5s), "x");
        return secondsSince(t0);
    }

    TempDir dir{"linkmodel"};
    std::unique_ptr<sim::Phone> phone;
    sim::Server fake{[](std::shared_ptr<Conn> c) { serve(c); }};
};

TEST_F(LinkModelTest, LinkCommandsChangeOnlyWhatTheySay) {
    EXPECT_EQ(status("cablelink"), "off");
    EXPECT_EQ(status("wifilink"), "off");
    struct Case {
        std::string line;
        bool ok;
        std::string cable, wifi;  // status afterwards
    };
    const Case cases[] = {
        {"link cable 1 35", true, "1,35", "off"},
        {"link wifi 4.5 12.5", true, "1,35", "4.5,12.5"},
        {"link cable 0 0", true, "0,0", "4.5,12.5"},
        {"link cable 0.5 300", true, "0.5,300", "4.5,12.5"},
        {"link cable 10000 100000", true, "10000,100000", "4.5,12.5"},
        {"link off", true, "off", "off"},
        {"link cable 1 35", true, "1,35", "off"},
        // Nothing changes on any of these.
        {"link", false, "1,35", "off"},
        {"link off now", false, "1,35", "off"},
        {"link usb 1 35", false, "1,35", "off"},
        {"link cable", false, "1,35", "off"},
        {"link cable 1", false, "1,35", "off"},
        {"link wifi 1 35 7", false, "1,35", "off"},
        {"link cable -1 35", false, "1,35", "off"},
        {"link cable 1 -35", false, "1,35", "off"},
        {"link cable +1 35", false, "1,35", "off"},
        {"link cable nan 35", false, "1,35", "off"},
        {"link cable 1 inf", false, "1,35", "off"},
        {"link cable 1 1e3", false, "1,35", "off"},
        {"link cable 1ms 35", false, "1,35", "off"},
        {"link cable 1,5 35", false, "1,35", "off"},
        {"link cable 10000.5 35", false, "1,35", "off"},
        {"link wifi 1 100000.1", false, "1,35", "off"},
        {"link wifi 1 0.0001", false, "1,35", "off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string before = phone->status();
        std::string answer = admin(c.line);
        if (c.ok) {
            EXPECT_EQ(answer, "ok");
        } else {
            EXPECT_EQ(answer.rfind("error: ", 0), 0u) << answer;
            EXPECT_GT(answer.size(), std::string("error: ").size() + 10);
            EXPECT_EQ(phone->status(), before);
        }
        EXPECT_EQ(status("cablelink"), c.cable);
        EXPECT_EQ(status("wifilink"), c.wifi);
    }

    // A command made without the parser is checked as well.
    sim::Command bad{sim::Command::Verb::link, true};
    bad.line = {std::numeric_limits<double>::quiet_NaN(), 35};
    std::string before = phone->status();
    EXPECT_EQ(phone->run(bad).rfind("error: ", 0), 0u);
    EXPECT_EQ(phone->status(), before);
}

TEST_F(LinkModelTest, UsbTwoCableCostsItsRoundTripAndRate) {
    // Counted without a model too.
    auto plain = tunnel();
    EXPECT_EQ(download(*plain, 1000), 1000u);
    EXPECT_GE(counter("cablebytes"), 1000u);
    EXPECT_EQ(counter("wifibytes"), 0u);

    ASSERT_EQ(admin("link cable 1 35"), "ok");
    uint64_t before = counter("cablebytes");

    auto t0 = Clock::now();
    auto echo = tunnel();
    EXPECT_GE(secondsSince(t0), 0.001);  // the phone's set-up of the connection
    echo->put("ECHO\n", 5s);
    double fastest = 1e9;
    for (int i = 0; i < 5; ++i) fastest = std::min(fastest, trip(*echo));
    EXPECT_GE(fastest, 0.00095);
    EXPECT_LT(fastest, 0.5);
    ::shutdown(echo->fd(), SHUT_WR);
    EXPECT_EQ(drain(*echo), 0u);  // the half-close crossed the line and came back

    // 3.5 MB down, then up with a half-close: each at least size/rate, not absurdly more.
    constexpr size_t kSize = 3'500'000;
    constexpr double kLeast = 0.95 * kSize / 35e6;
    auto down = tunnel();
    t0 = Clock::now();
    EXPECT_EQ(download(*down, kSize), kSize);
    double took = secondsSince(t0);
    EXPECT_GE(took, kLeast);
    EXPECT_LT(took, 10 * kLeast + 1);

    auto up = tunnel();
    t0 = Clock::now();
    up->put("UP\n", 5s);
    std::string chunk(kChunk, 'u');
    for (size_t left = kSize; left > 0;) {
        size_t n = std::min(left, chunk.size());
        up->put(std::string_view(chunk).substr(0, n), 10s);
        left -= n;
    }
    ::shutdown(up->fd(), SHUT_WR);
    std::string answer;
    while (auto b = up->get(64, 1, 30s)) answer += *b;
    took = secondsSince(t0);
    EXPECT_EQ(answer, std::to_string(kSize));
    EXPECT_GE(took, kLeast);
    EXPECT_LT(took, 10 * kLeast + 1);

    EXPECT_GE(counter("cablebytes") - before, 2 * kSize);
}

TEST_F(LinkModelTest, ConnectionsOfOnePathShareItsRate) {
    ASSERT_EQ(admin("link cable 0 10"), "ok");
    constexpr size_t kSize = 1'000'000;
    auto a = tunnel();
    auto b = tunnel();
    auto t0 = Clock::now();
    auto other = std::async(std::launch::async, [&] { return download(*b, kSize); });
    EXPECT_EQ(download(*a, kSize), kSize);
    EXPECT_EQ(other.get(), kSize);
    // Together no faster than the one line: 2 MB at 10 MB/s.
    EXPECT_GE(secondsSince(t0), 0.95 * 2 * kSize / 10e6);

    // A bulk transfer does not hold the line far ahead: a byte on another connection is not
    // queued behind its megabytes (5 MB take half a second).
    auto echo = tunnel();
    echo->put("ECHO\n", 5s);
    auto bulk = tunnel();
    auto running = std::async(std::launch::async, [&] { return download(*bulk, 5 * kSize); });
    ASSERT_TRUE(eventually([&] { return counter("cablebytes") > 2 * kSize + kSize / 2; }));
    EXPECT_LT(trip(*echo), 0.15);
    EXPECT_EQ(running.get(), 5 * kSize);
}

TEST_F(LinkModelTest, WifiHandshakePaysItsRoundTrips) {
    std::string fingerprint;
    for (const auto& line : phone->describe()) {
        if (auto at = line.find(" fingerprint "); line.rfind("wifi:", 0) == 0 && at != line.npos)
            fingerprint = line.substr(at + 13);
    }
    ASSERT_EQ(fingerprint.size(), 64u);
    auto port = static_cast<uint16_t>(std::stoi(status("wifiport")));
    auto exchange = [&] {
        auto c = Conn::tls("127.0.0.1", port, {fingerprint});
        c->open(10s);
        c->put("GET / HTTP/1.1\r\nHost: vantry\r\nConnection: close\r\n\r\n", 5s);
        auto answer = c->get(4096, 1, 10s);
        c->cancel();
        return answer.value_or("");
    };
    EXPECT_EQ(exchange().rfind("HTTP/1.1 ", 0), 0u);
    uint64_t before = counter("wifibytes");
    EXPECT_GT(before, 0u);
    EXPECT_EQ(counter("cablebytes"), 0u);

    ASSERT_EQ(admin("link wifi 40 20"), "ok");
    auto t0 = Clock::now();
    EXPECT_EQ(exchange().rfind("HTTP/1.1 ", 0), 0u);
    // TCP's set-up, the TLS handshake and the request: three round trips at least.
    EXPECT_GE(secondsSince(t0), 3 * 0.040 * 0.95);
    EXPECT_GT(counter("wifibytes"), before);
}

TEST_F(LinkModelTest, UnplugDropsShapedTunnelsAtOnce) {
    ASSERT_EQ(admin("link cable 1 2"), "ok");
    // One tunnel whose reader has stopped reading (its line backed up), one idle, one that
    // is uploading.
    auto stalled = tunnel();
    stalled->put("DOWN 100000000\n", 5s);
    auto idle = tunnel();
    idle->put("ECHO\n", 5s);
    auto up = tunnel();
    up->put("UP\n", 5s);
    std::atomic<bool> stop{false};
    auto uploading = std::async(std::launch::async, [&] {
        std::string chunk(64 * 1024, 'u');
        try {
            while (!stop) up->put(chunk, 10s);
        } catch (const Fail&) {
        }
    });
    ASSERT_TRUE(eventually([&] { return status("tunnels") == "3"; }));
    ASSERT_TRUE(eventually([&] { return counter("cablebytes") > 10000; }));

    auto t0 = Clock::now();
    ASSERT_EQ(admin("unplug"), "ok");
    for (auto* c : {&stalled, &idle}) {
        bool ended = false;
        try {
            while ((*c)->getInPlace(kChunk, 1, 10s)) {
            }
            ended = true;
        } catch (const Fail&) {
            ended = true;
        }
        EXPECT_TRUE(ended);
    }
    stop = true;
    uploading.get();
    EXPECT_LT(secondsSince(t0), 5.0);
    // Every bridge has joined its threads once its tunnel is no longer counted.
    EXPECT_TRUE(eventually([&] { return status("tunnels") == "0"; }));

    ASSERT_EQ(admin("plug"), "ok");
    auto again = tunnel();
    EXPECT_EQ(download(*again, 1000), 1000u);
}

}  // namespace
