// The peer search for real: an Avahi daemon in a private network namespace (started by
// tests/scripts/with-avahi) and a TLS server advertised as "_webdavs._tcp" with avahi-publish.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/Log.h"
#include "fake_app.h"
#include "platform/Listener.h"
#include "support.h"
#include "tls/TlsServer.h"

using namespace vantry;
using namespace vantry::testing;

TEST(PeerSearch, WifiHostsSwitchedOffReachTheAdvertisedPeer) {
    if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
        GTEST_SKIP() << "run through tests/scripts/with-avahi";
    useHome(scratchDir("peer-home"));
    std::filesystem::create_directories(stateDir());

    auto dir = scratchDir("peer");
    auto cert = makeSelfSigned(dir, "peer");
    auto tls = std::make_shared<TlsServer>(cert.certPath, cert.keyPath);
    // Port 0 lets the kernel choose a free port, which is then advertised through listener.port().
    // Listening on all addresses matters because the peer is reached through vantry0, not
    // loopback.
    Listener listener("0.0.0.0", 0);
    std::thread server([&] {
        // Serves one connection at a time until accept() yields no descriptor, as after cancel().
        // A Fail ends only its own connection, so a broken attempt leaves the server ready for the
        // next.
        for (int fd; (fd = listener.accept().release()) >= 0;) {
            auto c = Conn::accepted(Fd(fd), tls);
            try {
                c->open(5s);
                c->put("HTTP/1.1 207 Multi-Status\r\nContent-Length: 0\r\n\r\n", 5s);
            } catch (const Fail&) {
            }
        }
    });
    Process publish({"/usr/bin/avahi-publish", "-s", "Vantry test phone", "_webdavs._tcp",
                     std::to_string(listener.port())});

    // An empty file is enough to set the switch: its presence counts, not its content.
    std::ofstream(switchPath(Switch::nowifi)) << "";
    auto route = Route::make(avahiBrowser());
    // The host names a loopback port where this test starts no server, while the fingerprint is
    // that of the advertised server's certificate.
    route->setWifi({"127.0.0.1:1"}, cert.fingerprint);
    std::optional<Route::Opened> opened;
    // Ten attempts with half a second after each failure: 5 s of pauses at most, besides the time
    // the attempts take.
    for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
        try {
            opened = route->open(true);
        } catch (const Fail&) {
            std::this_thread::sleep_for(500ms);  // the announcement may still be settling
        }
    }
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->wifi);
    ASSERT_TRUE(route->lastPeer());
    EXPECT_EQ(route->lastPeer()->port, listener.port());
    std::ifstream in(logPath());
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("Wi-Fi: reached the iPhone directly (peer to peer) via vantry0"),
              std::string::npos)
        << log.str();
    // The Wi-Fi host itself was never dialled.
    EXPECT_EQ(log.str().find("Wi-Fi 127.0.0.1:1"), std::string::npos);

    // The server thread waits in accept(), so the listener must be cancelled before the join or
    // the join would not return.
    listener.cancel();
    server.join();
}
