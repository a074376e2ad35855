// Connections with deadlines: plain TCP, Unix sockets and pinned TLS against real sockets.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/Conn.h"
#include "platform/Listener.h"

using namespace vantry;
using namespace std::chrono_literals;

namespace {

double secondsSince(Clock::time_point t) {
    return Seconds(Clock::now() - t).count();
}

// A loopback peer run by a test-supplied function on its own thread.
struct Peer {
    Listener listener;
    std::thread thread;
    explicit Peer(std::function<void(std::shared_ptr<Conn>)> body,
                  std::shared_ptr<TlsServer> tls = nullptr) {
        thread = std::thread([this, body, tls] {
            int fd = listener.accept().release();
            if (fd < 0) return;
            auto c = Conn::accepted(fd, tls);
            try {
                c->open(5s);
                body(c);
            } catch (const Fail&) {
            }
        });
    }
    ~Peer() {
        listener.cancel();
        thread.join();
    }
};

std::string tempDir() {
    auto dir = std::filesystem::temp_directory_path() / ("conn-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace

TEST(Conn, RefusedOpenFailsFastAndCancels) {
    uint16_t port;
    {
        Listener l;
        port = l.port();
    }
    auto c = Conn::tcp("127.0.0.1", port);
    auto start = Clock::now();
    EXPECT_THROW(c->open(5s), Fail);
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_TRUE(c->cancelled());
}

TEST(Conn, SilentPeerGetTimesOutThenEverythingFails) {
    std::promise<void> done;
    Peer peer([&](auto) { done.get_future().wait(); });
    auto c = Conn::tcp("127.0.0.1", peer.listener.port());
    c->open(5s);
    auto start = Clock::now();
    EXPECT_EQ(c->get(100, 1, 1s), std::nullopt);
    double took = secondsSince(start);
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 3.0);
    EXPECT_THROW(c->put("x", 1s), Fail);
    EXPECT_THROW(c->get(1, 1, 1s), Fail);
    done.set_value();
}

TEST(Conn, LastBytesThenEndOfStream) {
    Peer peer([](auto c) { c->put("0123456789", 5s); });
    auto c = Conn::tcp("127.0.0.1", peer.listener.port());
    c->open(5s);
    EXPECT_EQ(c->get(100, 1, 5s), "0123456789");
    EXPECT_EQ(c->get(100, 1, 5s), std::nullopt);
}

TEST(Conn, ExactCountNotReachedIsNothingAtTheDeadline) {
    std::promise<void> done;
    Peer peer([&](auto c) {
        c->put("12345678", 5s);
        done.get_future().wait();
    });
    auto c = Conn::tcp("127.0.0.1", peer.listener.port());
    c->open(5s);
    EXPECT_EQ(c->get(16, 16, 1s), std::nullopt);
    done.set_value();
}

TEST(Conn, CancelWakesBlockedReaderAndWriter) {
    std::promise<void> done;
    Peer peer([&](auto) { done.get_future().wait(); });
    auto c = Conn::tcp("127.0.0.1", peer.listener.port());
    c->open(5s);
    bool handlerRan = false;
    c->onCancel([&] { handlerRan = true; });
    auto reader = std::async(std::launch::async, [&] {
        auto start = Clock::now();
        EXPECT_THROW(c->get(100, 1, 60s), Fail);
        return secondsSince(start);
    });
    auto writer = std::async(std::launch::async, [&] {
        auto start = Clock::now();
        std::string block(1 << 20, 'x');
        // The peer never reads, so the socket buffers fill and put blocks.
        EXPECT_THROW(for (;;) c->put(block, 60s), Fail);
        return secondsSince(start);
    });
    std::this_thread::sleep_for(300ms);
    c->cancel();
    EXPECT_LT(reader.get(), 5.0);
    EXPECT_LT(writer.get(), 5.0);
    EXPECT_TRUE(handlerRan);
    done.set_value();
}

TEST(Conn, PeerThatStopsReadingGivesSendTimeout) {
    std::promise<void> done;
    Peer peer([&](auto) { done.get_future().wait(); });
    auto c = Conn::tcp("127.0.0.1", peer.listener.port());
    c->open(5s);
    std::string block(1 << 20, 'x');
    try {
        for (int i = 0; i < 1000; ++i) c->put(block, 1s);
        FAIL() << "put never blocked";
    } catch (const Fail& e) {
        EXPECT_EQ(e.description(), "send timed out");
    }
    EXPECT_TRUE(c->cancelled());
    done.set_value();
}

TEST(Conn, UnixSocketRoundTrip) {
    std::string path = tempDir() + "/sock";
    ::unlink(path.c_str());
    int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(lfd, 4);
    std::thread server([&] {
        auto s = Conn::accepted(::accept(lfd, nullptr, nullptr));
        auto got = s->get(5, 5, 5s);
        s->put(got.value_or("") + "!", 5s);
    });
    auto c = Conn::unixSocket(path);
    c->open(3s);
    c->put("hello", 5s);
    EXPECT_EQ(c->get(100, 6, 5s), "hello!");
    server.join();
    ::close(lfd);
    EXPECT_FALSE(c->peerEndpoint().has_value());
    EXPECT_THROW(Conn::unixSocket(path + "-missing")->open(3s), Fail);
}

TEST(Conn, TlsAcceptsOnlyThePinnedCertificate) {
    auto cert = makeSelfSigned(tempDir(), "vantry-test");
    auto server = std::make_shared<TlsServer>(cert.certPath, cert.keyPath);
    EXPECT_EQ(cert.fingerprint.size(), 64u);

    {
        Peer peer(
            [](auto c) {
                auto got = c->get(100, 4, 5s);
                c->put("re:" + got.value_or(""), 5s);
            },
            server);
        auto c = Conn::tls("127.0.0.1", peer.listener.port(), {cert.fingerprint});
        c->open(5s);
        c->put("ping", 5s);
        EXPECT_EQ(c->get(100, 7, 5s), "re:ping");
        EXPECT_EQ(c->get(100, 1, 5s), std::nullopt);
    }
    std::string wrong = cert.fingerprint;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    for (const std::string& pin : {wrong, std::string()}) {
        Peer peer([](auto) {}, server);
        auto c = Conn::tls("127.0.0.1", peer.listener.port(), {pin});
        EXPECT_THROW(c->open(5s), Fail);
        EXPECT_TRUE(c->cancelled());
    }
}

TEST(Conn, EndpointsOfAnAcceptedConnection) {
    std::promise<std::pair<Endpoint, Endpoint>> seen;
    Peer peer([&](auto c) {
        seen.set_value({*c->localEndpoint(), *c->peerEndpoint()});
        c->get(1, 1, 5s);
    });
    auto c = Conn::tcp("127.0.0.1", peer.listener.port());
    c->open(5s);
    auto [serverLocal, serverPeer] = seen.get_future().get();
    EXPECT_EQ(serverLocal, *c->peerEndpoint());
    EXPECT_EQ(serverPeer, *c->localEndpoint());
    EXPECT_EQ(serverLocal.host, "127.0.0.1");
    c->cancel();
}
