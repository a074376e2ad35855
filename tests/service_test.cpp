// The counted worker set, the listening sockets and the connection service that the relay,
// the closed disk and the simulated phone are built on.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <future>
#include <latch>

#include "http/Http.h"
#include "platform/Service.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;

namespace {

// Opens a loopback connection and returns whatever the server sends before closing.
std::string whatServerSays(uint16_t port, Seconds limit = 10s) {
    // A failed open throws to the caller. Once connected, both a normal close and a Fail while
    // reading end the loop, and the text received so far is returned, so an empty result means no
    // bytes arrived.
    auto c = Conn::tcp("127.0.0.1", port);
    c->open(limit);
    std::string got;
    try {
        while (auto piece = c->get(4096, 1, limit)) got += *piece;
    } catch (const Fail&) {
    }
    return got;
}

}  // namespace

TEST(Workers, CountsJobsUntilTheyEndAndRefusesPastTheCap) {
    Workers workers(2);
    std::latch release(1);
    std::latch running(2);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(workers.start([&] {
            running.count_down();
            release.wait();
        }),
                  Workers::Start::started);
    // Both jobs are now inside their bodies and held by release, so the cap of 2 is surely reached
    // and the checks below don't depend on thread timing.
    running.wait();
    EXPECT_EQ(workers.count(), 2u);
    bool ran = false;
    EXPECT_EQ(workers.start([&] { ran = true; }), Workers::Start::full);
    EXPECT_FALSE(workers.waitIdle(0.05s));

    release.count_down();
    EXPECT_TRUE(workers.waitIdle(10s));
    EXPECT_EQ(workers.count(), 0u);
    EXPECT_FALSE(ran);
}

TEST(Workers, AJobThatThrowsEndsOnlyItself) {
    Workers workers;
    ASSERT_EQ(workers.start([] { throw Fail("broken"); }), Workers::Start::started);
    // Not a std::exception, so a handler for that type alone would let it out of the thread, and
    // that ends the whole process.
    ASSERT_EQ(workers.start([] { throw 42; }), Workers::Start::started);
    workers.join();
    EXPECT_EQ(workers.count(), 0u);
}

TEST(Workers, IdleMeansTheJobsCapturesAreGone) {
    Workers workers;
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    // Moving held in leaves the job as the only owner, so the weak pointer expires only once the
    // job object itself is destroyed, not merely finished.
    ASSERT_EQ(workers.start([held = std::move(held)] {}), Workers::Start::started);
    workers.join();
    EXPECT_TRUE(watch.expired());
}

TEST(Listener, UnixSocketReplacesAStaleSocketButNoOtherFile) {
    TempDir dir("listener");
    const std::string path = dir / "sock";
    { auto first = Listener::unixSocket(path); }  // leaves nothing behind
    EXPECT_FALSE(std::filesystem::exists(path));

    // A socket file left by a process that died.
    Fd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Bound but never listened on, so a client is refused, as with a dead process's file. The
    // zeroed addr supplies the terminator that memcpy leaves out.
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto second = Listener::unixSocket(path);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Gives up the path, so that an ordinary file can be written there next.
    second.reset();

    spit(path, "not a socket");
    EXPECT_THROW(Listener::unixSocket(path), Fail);
    EXPECT_EQ(slurp(path), "not a socket");
}

TEST(Listener, CancelWakesABlockedAccept) {
    Listener listener;
    auto accepted = std::async(std::launch::async, [&] { return listener.accept(); });
    // A timeout here shows that accept is waiting, so it is cancel that ends it with an empty
    // result.
    EXPECT_EQ(accepted.wait_for(0.05s), std::future_status::timeout);
    listener.cancel();
    EXPECT_FALSE(accepted.get());
}

TEST(Service, ServesUpToItsCapAndRefusesTheRest) {
    std::latch release(1);
    std::atomic<int> served{0};
    Service::Options options;
    options.cap = 1;
    options.refuse = [](Conn& c, Workers::Start why) {
        if (why == Workers::Start::full) c.put(kUnavailable, 5s);
    };
    Service service(
        Listener::tcp(),
        [&](std::shared_ptr<Conn> c) {
            ++served;
            c->put("hello\n", 5s);
            release.wait();
        },
        options);
    // Needs its own thread: this client reads until the connection closes, and its handler stays
    // in release.wait() until the second client has been refused.
    auto first = std::async(std::launch::async, [&] { return whatServerSays(service.port()); });
    ASSERT_TRUE(eventually([&] { return service.active() == 1; }));
    EXPECT_EQ(whatServerSays(service.port()), kUnavailable);
    release.count_down();
    EXPECT_EQ(first.get(), "hello\n");
    EXPECT_TRUE(service.waitIdle(10s));
    EXPECT_EQ(served.load(), 1);
}

TEST(Service, AdmitDecidesBeforeAnyHandlerRuns) {
    std::atomic<int> served{0};
    Service::Options options;
    options.admit = [](Conn&) { return false; };
    Service service(
        Listener::tcp(), [&](std::shared_ptr<Conn>) { ++served; }, options);
    EXPECT_EQ(whatServerSays(service.port()), "");
    // After stop and an idle wait no handler can still be on its way, so the zero count is final.
    service.stop();
    EXPECT_TRUE(service.waitIdle(10s));
    EXPECT_EQ(served.load(), 0);
}

TEST(Service, DropAllEndsConnectionsInProgressAndStopRefusesNewOnes) {
    Service service(Listener::tcp(),
                    [](std::shared_ptr<Conn> c) {
                        while (c->get(4096, 1, 60s)) {
                        }
                    },
                    {});
    auto client = Conn::tcp("127.0.0.1", service.port());
    client->open(5s);
    ASSERT_TRUE(eventually([&] { return service.active() == 1; }));
    service.dropAll();
    // The handler's read may wait 60s and the client sends nothing, so going idle within 10s has
    // to come from dropAll.
    EXPECT_TRUE(service.waitIdle(10s));

    service.stop();
    EXPECT_THROW(Conn::tcp("127.0.0.1", service.port())->open(5s), Fail);
}
