// The usbmuxd client against the real daemon, and libusbmuxd's iproxy against the simulated
// usbmuxd: both ends of the protocol checked against someone else's implementation.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>

#include "MuxServer.h"
#include "platform/Listener.h"
#include "support.h"
#include "usbmux/Usbmux.h"
#include "usbmux_support.h"

using namespace vantry;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vantry::testing::eventually;
using vantry::testing::PhonePort;
using vantry::testing::Process;
using vantry::testing::TempDir;

namespace {

// Checks both ends of the usbmuxd protocol against programs from outside this project. The first
// test asks the client functions about a phone that does not exist, first with a real usbmuxd
// running and then with it stopped. The second starts iproxy with its socket address pointing at
// the simulated MuxServer, which forwards phone port 8092 to an echoing PhonePort, and sends bytes
// through the whole chain. A test skips itself when its program is not installed, and the daemon
// test also when it does not run as root.
constexpr const char* kDaemon = "/usr/sbin/usbmuxd";
constexpr const char* kDaemonSocket = "/var/run/usbmuxd";
constexpr const char* kDaemonPidFile = "/var/run/usbmuxd.pid";
constexpr const char* kIproxy = "/usr/bin/iproxy";
constexpr const char* kSerial = "00008110-SIMULATED";

// Tries to connect rather than looking for the file, because a stopped daemon can leave its socket
// file behind.
bool answers(const std::string& path) {
    try {
        Conn::unixSocket(path)->open(1s);
        return true;
    } catch (const Fail&) {
        return false;
    }
}

// The listener is gone once the function returns, which leaves the port free for iproxy to bind.
uint16_t freePort() {
    Listener probe;
    return probe.port();
}

// Turns success into a text as well, so a test can compare one string whichever way the call ends.
std::string tunnelError(uint16_t port) {
    try {
        usbTunnel(Phone{1, "0000-NO-SUCH-PHONE"}, port);
        return "connected";
    } catch (const Fail& e) {
        return e.description();
    }
}

// Bytes through a connection and back, with a reader running alongside the writer.
std::string roundTrip(Conn& c, const std::string& data) {
    // The echo comes back while data is still being sent. Without a reader at work, the buffers in
    // both directions could fill up and the writer would stall until its limit.
    auto reader = std::async(std::launch::async, [&] {
        std::string back;
        while (back.size() < data.size()) {
            auto b = c.get(data.size() - back.size(), 1, 10s);
            if (!b) break;
            back += *b;
        }
        return back;
    });
    c.put(data, 10s);
    return reader.get();
}

}  // namespace

TEST(RealUsbmuxd, NoPhoneMeansNothingUntrustedAndRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "usbmuxd needs root";
    if (::access(kDaemon, X_OK) != 0) GTEST_SKIP() << kDaemon << " is not installed";
    TempDir home;
    vantry::testing::useHome(home.path());
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");

    // A daemon someone else runs is used as it is and left alone.
    bool ours = !answers(kDaemonSocket);
    // Noted before the daemon starts, since afterwards its own files would be there too. The
    // cleanup at the end removes them only if none existed before.
    bool leftovers = fs::exists(kDaemonSocket) || fs::exists(kDaemonPidFile);
    std::optional<Process> daemon;
    if (ours) {
        // With -f the daemon stays in the foreground, so the Process object holds the daemon
        // itself and stop can end it.
        daemon.emplace(std::vector<std::string>{kDaemon, "-f", "-U", "root",
                                                "--logfile=" + (home.path() / "log").string()});
        ASSERT_TRUE(eventually([] { return answers(kDaemonSocket); }, 10s));
    }

    EXPECT_EQ(usbPhone(), std::nullopt);
    EXPECT_FALSE(trusted(Phone{1, "0000-NO-SUCH-PHONE"}));
    EXPECT_EQ(tunnelError(8092), "phone refused port 8092");

    if (!ours) return;
    daemon->stop();
    // Not running: the socket it leaves behind refuses.
    auto start = Clock::now();
    EXPECT_EQ(usbPhone(), std::nullopt);
    EXPECT_FALSE(trusted(Phone{1, "0000-NO-SUCH-PHONE"}));
    std::string error = tunnelError(8092);
    // The refusal text belongs to a reply from a running daemon. With none running, the error has
    // to come from the connection instead.
    EXPECT_NE(error, "phone refused port 8092");
    EXPECT_NE(error, "connected");
    EXPECT_LT(Seconds(Clock::now() - start).count(), 5.0);
    if (!leftovers) {
        fs::remove(kDaemonSocket);
        fs::remove(kDaemonPidFile);
    }
}

TEST(Iproxy, CarriesBytesThroughTheSimulatedUsbmuxd) {
    if (::access(kIproxy, X_OK) != 0) GTEST_SKIP() << kIproxy << " is not installed";
    TempDir dir;
    sim::MuxServer sim((dir.path() / "usbmuxd").string(), kSerial);
    sim.setNetworkEntry(true);  // iproxy must pick the USB entry by itself
    PhonePort app;
    sim.setPort(8092, app.port());
    // Two local ports for one iproxy: open leads to 8092, which the simulator maps, and closed to
    // 8093, which it does not.
    uint16_t open = freePort();
    uint16_t closed = freePort();
    Process iproxy(
        {kIproxy, "-u", kSerial, std::to_string(open) + ":8092", std::to_string(closed) + ":8093"},
        {{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + sim.socketPath()}});

    std::shared_ptr<Conn> c;
    ASSERT_TRUE(eventually(
        [&] {
            // A new Conn for each try; the one that opens at last stays in c and carries the bytes
            // below.
            c = Conn::tcp("127.0.0.1", open);
            try {
                c->open(1s);
                return true;
            } catch (const Fail&) {
                return false;
            }
        },
        10s))
        << "iproxy does not listen";

    std::string data(256 << 10, '\0');
    // A fixed seed, so a failing run can be repeated with the same 262144 bytes.
    std::mt19937 rng(11);
    for (auto& ch : data) ch = static_cast<char>(rng());
    EXPECT_TRUE(roundTrip(*c, data) == data);
    EXPECT_EQ(sim.openTunnels(), 1u);

    // A port the phone does not serve: iproxy is refused and drops the local connection.
    auto refused = Conn::tcp("127.0.0.1", closed);
    refused->open(5s);
    try {
        // get gives nullopt at the peer's close and also when its limit runs out; cancelled tells
        // the second case apart.
        EXPECT_EQ(refused->get(100, 1, 10s), std::nullopt);
        EXPECT_FALSE(refused->cancelled()) << "iproxy kept a refused connection open";
    } catch (const Fail&) {
        // a reset is a close too
    }

    sim.unplug();
    try {
        EXPECT_EQ(c->get(100, 1, 5s), std::nullopt);
        EXPECT_FALSE(c->cancelled()) << "the tunnel outlived the unplug";
    } catch (const Fail&) {
    }
    EXPECT_TRUE(eventually([&] { return sim.openTunnels() == 0; }));
}
