// Connections with deadlines: plain TCP, Unix sockets and pinned TLS against real sockets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/Conn.h"
#include "platform/Listener.h"
#include "support.h"

using namespace vantry;
using namespace std::chrono_literals;
using vantry::testing::eventually;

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

namespace {

// Two connected plain sockets: a socket pair, or TCP over loopback.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> connectedPair(bool tcp) {
    if (!tcp) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw Fail("socketpair");
        return {Conn::accepted(fds[0]), Conn::accepted(fds[1])};
    }
    Listener listener;
    auto near = Conn::tcp("127.0.0.1", listener.port());
    near->open(5s);
    return {near, Conn::accepted(listener.accept().release())};
}

std::string patterned(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
}

// Whether the thread tid sits in a poll (the waits of Conn) right now.
bool inPoll(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    in >> number;
    return number == SYS_poll || number == SYS_ppoll;
}

}  // namespace

// source's far end sends; getInto/putFrom carry the bytes to sink, whose far end reads them.
TEST(ConnPipe, MovesAtMostMaxAndStopsAtTheEndOfStream) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "unix");
        auto [sender, source] = connectedPair(tcp);
        auto [sink, reader] = connectedPair(tcp);
        Pipe pipe;
        EXPECT_GE(pipe.capacity(), 65536u);
        sender->put("0123456789", 5s);
        EXPECT_EQ(source->getInto(pipe, 4, 5s), 4u);
        EXPECT_EQ(pipe.held(), 4u);
        sink->putFrom(pipe, 5s);
        EXPECT_EQ(pipe.held(), 0u);
        EXPECT_EQ(reader->get(100, 4, 5s), "0123");
        // Nothing past max left the socket.
        EXPECT_EQ(source->get(100, 6, 5s), "456789");

        sender->put("xyz", 5s);
        sender->cancel();  // the bytes, then the end of stream
        EXPECT_EQ(source->getInto(pipe, 100, 5s), 3u);
        sink->putFrom(pipe, 5s);
        EXPECT_EQ(source->getInto(pipe, 100, 5s), std::nullopt);
        EXPECT_EQ(source->getInto(pipe, 100, 5s), std::nullopt);
        EXPECT_EQ(reader->get(100, 3, 5s), "xyz");
    }
}

TEST(ConnPipe, CarriesALongStreamIntact) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "unix");
        const std::string data = patterned(5 << 20);
        auto [sender, source] = connectedPair(tcp);
        auto [sink, reader] = connectedPair(tcp);
        auto sending = std::async(std::launch::async, [&, sender = sender] {
            sender->put(data, 30s);
            sender->cancel();
        });
        auto receiving = std::async(std::launch::async, [&, reader = reader] {
            std::string got;
            while (auto piece = reader->get(1 << 20, 1, 30s)) got += *piece;
            return got;
        });
        Pipe pipe;
        size_t moved = 0;
        while (auto n = source->getInto(pipe, 1 << 20, 30s)) {
            EXPECT_EQ(*n, pipe.held());
            moved += *n;
            sink->putFrom(pipe, 30s);
        }
        sink->cancel();
        sending.get();
        EXPECT_EQ(moved, data.size());
        EXPECT_TRUE(receiving.get() == data);
    }
}

TEST(ConnPipe, TimesOutAndWakesOnCancel) {
    auto [sender, source] = connectedPair(false);
    Pipe pipe;
    auto start = Clock::now();
    EXPECT_EQ(source->getInto(pipe, 100, 0.3s), std::nullopt);
    EXPECT_GE(secondsSince(start), 0.25);
    EXPECT_TRUE(source->cancelled());
    EXPECT_THROW(source->getInto(pipe, 100, 1s), Fail);

    // A reader waiting for bytes, and a writer whose peer reads nothing.
    auto [quiet, waiting] = connectedPair(false);
    auto [from, to] = connectedPair(false);
    auto [sink, deaf] = connectedPair(false);
    // A pipe holding far more than the sink's small send buffer takes.
    int small = 4096, large = 4 << 20;
    ::setsockopt(sink->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(from->fd(), SOL_SOCKET, SO_SNDBUFFORCE, &large, sizeof large);
    Pipe full;
    const size_t fill = std::min<size_t>(full.capacity(), 1 << 20);
    from->put(std::string(fill, 'x'), 5s);
    auto got = to->getInto(full, fill, 5s);
    ASSERT_TRUE(got);
    ASSERT_GT(*got, 200000u);

    std::promise<pid_t> readerTid, writerTid;
    auto reader = std::async(std::launch::async, [&, waiting = waiting] {
        readerTid.set_value(static_cast<pid_t>(::gettid()));
        Pipe p;
        EXPECT_THROW(waiting->getInto(p, 100, 60s), Fail);
    });
    auto writer = std::async(std::launch::async, [&, sink = sink] {
        writerTid.set_value(static_cast<pid_t>(::gettid()));
        EXPECT_THROW(sink->putFrom(full, 60s), Fail);
    });
    const pid_t r = readerTid.get_future().get();
    const pid_t w = writerTid.get_future().get();
    ASSERT_TRUE(eventually([&] { return inPoll(r) && inPoll(w); }));
    start = Clock::now();
    waiting->cancel();
    sink->cancel();
    reader.get();
    writer.get();
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_GT(full.held(), 0u);
}

TEST(ConnPipe, TlsConnectionsAreRefused) {
    auto tls = Conn::tls("127.0.0.1", 1, {std::string(64, 'a')});
    Pipe pipe;
    EXPECT_THROW(tls->getInto(pipe, 10, 1s), Fail);
    EXPECT_THROW(tls->putFrom(pipe, 1s), Fail);
    EXPECT_THROW(tls->putFile(0, 0, 1, 1s), Fail);
}

TEST(Conn, PutFileSendsTheRangeAndStopsWhereTheFileDoes) {
    const std::string data = patterned(3 << 20);
    std::string path = tempDir() + "/file";
    { std::ofstream(path, std::ios::binary) << data; }
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ::unlink(path.c_str());
    ASSERT_TRUE(file);

    struct Case {
        int64_t offset;
        size_t n;
        bool fits;
    };
    for (const Case& c : {Case{0, data.size(), true}, Case{1000, 2 << 20, true},
                          Case{static_cast<int64_t>(data.size()) - 10, 100, false}}) {
        SCOPED_TRACE(c.offset);
        auto [out, in] = connectedPair(true);
        auto receiving = std::async(std::launch::async, [&, in = in] {
            std::string got;
            while (auto piece = in->get(1 << 20, 1, 30s)) got += *piece;
            return got;
        });
        if (c.fits) {
            out->putFile(file.get(), c.offset, c.n, 30s);
        } else {
            EXPECT_THROW(out->putFile(file.get(), c.offset, c.n, 30s), Fail);
        }
        out->cancel();
        std::string expected = data.substr(static_cast<size_t>(c.offset), c.n);
        EXPECT_TRUE(receiving.get() == expected);
        EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 0);  // the file's own offset is untouched
    }

    // A peer that reads nothing: the send times out and cancels.
    auto [out, deaf] = connectedPair(false);
    try {
        for (int i = 0; i < 100; ++i) out->putFile(file.get(), 0, data.size(), 0.5s);
        FAIL() << "putFile never blocked";
    } catch (const Fail& e) {
        EXPECT_EQ(e.description(), "send timed out");
    }
    EXPECT_TRUE(out->cancelled());
}
