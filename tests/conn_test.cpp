// Connections with deadlines: plain TCP, Unix sockets and pinned TLS against real sockets.

#include <fcntl.h>
#include <gtest/gtest-death-test.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "platform/Conn.h"
#include "platform/Listener.h"
#include "support.h"
#include "tls/TlsServer.h"

using namespace vantry;
using vantry::testing::secondsSince;
using namespace std::chrono_literals;
using vantry::testing::eventually;

namespace {

// A loopback peer run by a test-supplied function on its own thread.
struct Peer {
    Listener listener;
    std::thread thread;
    explicit Peer(std::function<void(std::shared_ptr<Conn>)> body,
                  std::shared_ptr<TlsServer> tls = nullptr) {
        thread = std::thread([this, body, tls] {
            Fd fd = listener.accept();
            if (!fd) return;
            auto c = Conn::accepted(std::move(fd), tls);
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

// Whether the thread tid of this process sleeps in the kernel (state S in its stat line).
bool sleeping(pid_t tid) {
    std::string stat = vantry::testing::slurp("/proc/self/task/" + std::to_string(tid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Uses up every free descriptor of this process but `spare`, keeping them open. For child
// processes only (death tests): the limit is lowered for good.
void exhaustDescriptors(int spare) {
    rlimit low{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(3);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    for (int i = 0; i < spare && !held.empty(); ++i) {
        ::close(held.back());
        held.pop_back();
    }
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
    EXPECT_THROW(c->open(60s), Fail);
    EXPECT_LT(secondsSince(start), 30.0);  // at once, not at the time limit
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
    EXPECT_LT(took, 30.0);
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
    std::promise<pid_t> readerTid, writerTid;
    auto reader = std::async(std::launch::async, [&] {
        readerTid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        auto start = Clock::now();
        EXPECT_THROW(c->get(100, 1, 600s), Fail);
        return secondsSince(start);
    });
    auto writer = std::async(std::launch::async, [&] {
        writerTid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        auto start = Clock::now();
        std::string block(1 << 20, 'x');
        // The peer never reads, so the socket buffers fill and put blocks.
        EXPECT_THROW(for (;;) c->put(block, 600s), Fail);
        return secondsSince(start);
    });
    // Both wait in the kernel before the cancel comes.
    pid_t r = readerTid.get_future().get(), w = writerTid.get_future().get();
    ASSERT_TRUE(vantry::testing::eventually([&] { return sleeping(r) && sleeping(w); }));
    c->cancel();
    EXPECT_LT(reader.get(), 300.0);  // woken, not timed out
    EXPECT_LT(writer.get(), 300.0);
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
    vantry::testing::TempDir dir("conn");
    std::string path = dir / "sock";
    auto listener = Listener::unixSocket(path);
    std::thread server([&] {
        auto s = Conn::accepted(listener->accept());
        auto got = s->get(5, 5, 5s);
        s->put(got.value_or("") + "!", 5s);
    });
    auto c = Conn::unixSocket(path);
    c->open(3s);
    c->put("hello", 5s);
    EXPECT_EQ(c->get(100, 6, 5s), "hello!");
    server.join();
    EXPECT_FALSE(c->peerEndpoint().has_value());
    EXPECT_THROW(Conn::unixSocket(path + "-missing")->open(3s), Fail);
}

TEST(Conn, TlsAcceptsOnlyThePinnedCertificate) {
    vantry::testing::TempDir dir("conn");
    auto cert = makeSelfSigned(dir.str(), "vantry-test");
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

// Child process bodies for the death tests below; each ends the child with status 0 when the
// behaviour holds.
[[noreturn]] void makeWithoutDescriptors(int which) {
    try {
        if (which == 0) {
            exhaustDescriptors(0);
            Conn::tcp("127.0.0.1", 9);
        } else if (which == 1) {
            exhaustDescriptors(0);
            Conn::unixSocket("/nonexistent");
        } else {
            exhaustDescriptors(1);  // room for the listening socket only
            Listener l;
        }
    } catch (const Fail&) {
        _exit(0);
    }
    _exit(1);
}

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void acceptWithoutDescriptors() {
    Listener listener;
    auto client = Conn::tcp("127.0.0.1", listener.port());
    client->open(5s);  // waits in the backlog: accept has work it cannot do
    // Started before the descriptors run out.
    std::latch started{1}, exhausted{1};
    std::thread canceller([&] {
        started.count_down();
        exhausted.wait();
        std::this_thread::sleep_for(1s);  // the span measured, not a synchronisation
        listener.cancel();
    });
    started.wait();
    exhaustDescriptors(0);
    double before = cpuSeconds();
    auto start = Clock::now();
    exhausted.count_down();
    Fd none = listener.accept();
    canceller.join();
    double used = cpuSeconds() - before;
    // A spinning accept burns about as much processor time as passes.
    _exit(!none && used < secondsSince(start) / 4 ? 0 : 1);
}

// Two connected plain sockets: a socket pair, or TCP over loopback.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> connectedPair(bool tcp) {
    if (!tcp) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw Fail("socketpair");
        return {Conn::accepted(Fd(fds[0])), Conn::accepted(Fd(fds[1]))};
    }
    Listener listener;
    auto near = Conn::tcp("127.0.0.1", listener.port());
    near->open(5s);
    return {near, Conn::accepted(listener.accept())};
}

std::string patterned(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
}

}  // namespace

// A connection or listener that cannot have its wake-up descriptor fails when it is made,
// rather than leaving a later cancel() unable to wake anyone.
TEST(ConnDeathTest, NoWakeUpDescriptorFailsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int which : {0, 1, 2}) {
        SCOPED_TRACE(which == 0 ? "tcp" : which == 1 ? "unix" : "listener");
        EXPECT_EXIT(makeWithoutDescriptors(which), ::testing::ExitedWithCode(0), "");
    }
}

// With no descriptor left for an accepted connection, accept waits between attempts instead
// of polling the ready socket at full speed.
TEST(ConnDeathTest, AcceptBacksOffWhileDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' run-time needs descriptors of its own";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(acceptWithoutDescriptors(), ::testing::ExitedWithCode(0), "");
}

TEST(Conn, PutFileSendsTheRangeAndStopsWhereTheFileDoes) {
    EXPECT_THROW(Conn::tls("127.0.0.1", 1, {std::string(64, 'a')})->putFile(0, 0, 1, 1s), Fail);
    const std::string data = patterned(3 << 20);
    vantry::testing::TempDir dir("conn");
    std::string path = dir / "file";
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
