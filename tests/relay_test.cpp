// The relay against a scripted app reached over the simulated cable and pinned TLS: pass-through,
// failover, carrying downloads on, moving back to the cable, resumable uploads and refusals.

#include <dirent.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "base/Log.h"
#include "fake_app.h"
#include "relay/Relay.h"
#include "relay/Transfers.h"

using namespace vantry;
using namespace vantry::testing;

namespace {

struct Home : ::testing::Environment {
    void SetUp() override { ::setenv("HOME", scratchDir("relay-home").c_str(), 1); }
};
const auto* home = ::testing::AddGlobalTestEnvironment(new Home);

// The log lines written since construction.
struct LogWatch {
    size_t from;
    LogWatch() {
        std::filesystem::create_directories(homeDir() + "/Library/Logs");
        std::error_code ec;
        from = std::filesystem::exists(logPath()) ? std::filesystem::file_size(logPath(), ec) : 0;
    }
    std::string text() const {
        std::ifstream in(logPath());
        std::stringstream s;
        s << in.rdbuf();
        std::string all = s.str();
        return all.size() > from ? all.substr(from) : std::string();
    }
    bool has(const std::string& line) const { return text().find(line) != std::string::npos; }
};

std::string okHead(int status, const std::string& reason, int64_t length,
                   const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string bodyOf(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Waits until the relay has finished its requests and its threads have ended.
void settle(Relay& relay) {
    for (int i = 0; i < 200 && relay.active() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

class RelayTest : public ::testing::Test {
  protected:
    void SetUp() override { Transfers::shared().takeCut(); }
};

}  // namespace

TEST_F(RelayTest, PassesAnAnswerThroughByteForByteAndCloses) {
    const std::string answer =
        "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nX-Odd:  kept \r\n"
        "Content-Length: 11\r\n\r\n<multi/>xyz";
    std::string seenHead;
    FakeApp app([&](FakeApp::Call& call) {
        seenHead = call.head;
        call.conn->put(answer, 5s);
        std::this_thread::sleep_for(300ms);  // the relay closes without waiting for us
    });
    auto relay = Relay::start(app.route());
    const std::string request =
        "PROPFIND /proof/ HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 1\r\nContent-Length: 0\r\n\r\n";
    auto start = Clock::now();
    EXPECT_EQ(exchange(relay->port(), request), answer);
    EXPECT_LT(Seconds(Clock::now() - start).count(), 5.0);
    EXPECT_EQ(seenHead, request);
}

TEST_F(RelayTest, BrokenDownloadCarriesOnWithARangeOverWifi) {
    const std::string file = pattern(10 * 1024 * 1024);
    std::string wifiHead;
    FakeApp app([&](FakeApp::Call& call) {
        if (!call.wifi) {
            call.conn->put(okHead(200, "OK", file.size()), 5s);
            call.conn->put(std::string_view(file).substr(0, 3 * 1024 * 1024), 10s);
            return;  // the cable breaks here
        }
        wifiHead = call.head;
        call.conn->put(okHead(206, "Partial Content", file.size() - 3145728,
                              "Content-Range: bytes 3145728-10485759/10485760\r\n"),
                       5s);
        call.conn->put(std::string_view(file).substr(3145728), 10s);
    });
    LogWatch log;
    auto relay = Relay::start(app.route());
    auto got = exchange(relay->port(),
                        "GET /proof/f.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-\r\n"
                        "If-Range: \"e\"\r\n\r\n");
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(bodyOf(got) == file) << "body of " << bodyOf(got).size() << " bytes";
    EXPECT_NE(wifiHead.find("\r\nRange: bytes=3145728-10485759\r\n"), std::string::npos);
    EXPECT_EQ(wifiHead.find("Range: bytes=0-"), std::string::npos);
    EXPECT_EQ(wifiHead.find("If-Range"), std::string::npos);
    EXPECT_TRUE(log.has("relay: GET carried on over Wi-Fi"));
    EXPECT_TRUE(log.has("relay: download carried on from byte 3145728"));
}

// A download on Wi-Fi returns to the cable once the cable's failure is over 5 s old, but
// only while more than 1 MiB is left.
TEST_F(RelayTest, LongDownloadOverWifiMovesBackToTheCable) {
    struct Case {
        size_t size;
        size_t firstPart;
        bool backToCable;
    };
    for (const Case& c : {Case{3 << 20, 1 << 20, true}, Case{(3 << 20) / 2, 900 << 10, false}}) {
        SCOPED_TRACE(c.size);
        const std::string file = pattern(c.size, static_cast<unsigned>(c.size));
        FakeClock clock;
        std::promise<void> clientHasFirstPart;
        auto firstPartSeen = clientHasFirstPart.get_future().share();
        std::string rangeSeen;
        FakeApp app([&](FakeApp::Call& call) {
            if (!call.wifi && call.index == 0) return;  // the cable fails at first
            if (!call.wifi) {
                rangeSeen = header(call.head, "Range").value_or("");
                auto from = std::stoul(rangeSeen.substr(6));
                call.conn->put(okHead(206, "Partial Content", file.size() - from,
                                      "Content-Range: bytes " + std::to_string(from) + "-" +
                                          std::to_string(file.size() - 1) + "/" +
                                          std::to_string(file.size()) + "\r\n"),
                               5s);
                call.conn->put(std::string_view(file).substr(from), 10s);
                return;
            }
            call.conn->put(okHead(200, "OK", file.size()), 5s);
            call.conn->put(std::string_view(file).substr(0, c.firstPart), 10s);
            firstPartSeen.wait_for(10s);
            call.conn->put(std::string_view(file).substr(c.firstPart), 10s);
        });
        LogWatch log;
        auto relay = Relay::start(app.route(clock.fn()));
        auto client = Conn::tcp("127.0.0.1", relay->port());
        client->open(5s);
        client->put("GET /proof/f HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
        std::string got;
        bool told = false;
        while (auto piece = client->get(kBodyRead, 1, 20s)) {
            got += *piece;
            if (!told && bodyOf(got).size() >= c.firstPart) {
                told = true;
                clock.advance(6s);
                clientHasFirstPart.set_value();
            }
        }
        EXPECT_TRUE(bodyOf(got) == file);
        EXPECT_EQ(log.has("relay: GET back on the cable"), c.backToCable);
        if (c.backToCable) {
            // It moves after the piece in hand, so it carries on from wherever that ended.
            ASSERT_EQ(rangeSeen.rfind("bytes=", 0), 0u);
            EXPECT_GE(std::stoul(rangeSeen.substr(6)), c.firstPart);
            EXPECT_TRUE(rangeSeen.ends_with("-" + std::to_string(c.size - 1)));
        }
        settle(*relay);
    }
}

TEST_F(RelayTest, ChunkedAnswerThatBreaksIsCutOffNotResumed) {
    std::atomic<int> wifiCalls{0};
    FakeApp app([&](FakeApp::Call& call) {
        if (call.wifi) {
            ++wifiCalls;
            return;
        }
        call.conn->put("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 5s);
    });
    LogWatch log;
    auto relay = Relay::start(app.route());
    auto got = exchange(relay->port(), "GET /proof/c HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    EXPECT_EQ(wifiCalls, 0);
    EXPECT_TRUE(log.has("relay: GET answer cut off: answer cut off"));
}

TEST_F(RelayTest, UploadBrokenBeforeItsAnswerIsSentAgainWholeOverWifi) {
    const std::string body = pattern(1 << 20);
    std::string wifiBody;
    FakeApp app([&](FakeApp::Call& call) {
        std::string got = readBody(call.reader, call.head);
        if (!call.wifi) return;  // the cable drops before answering
        wifiBody = got;
        call.conn->put(okHead(201, "Created", 0), 5s);
    });
    auto relay = Relay::start(app.route());
    auto got = exchange(relay->port(), "PUT /proof/up.bin HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(got, okHead(201, "Created", 0));
    EXPECT_TRUE(wifiBody == body);
    EXPECT_TRUE(Transfers::shared().takeCut().empty());
}

TEST_F(RelayTest, NoWifiKnownRefusesAtOnce) {
    FakeApp app([](FakeApp::Call&) {});
    LogWatch log;
    auto relay = Relay::start(app.route(Clock::now, false));
    auto start = Clock::now();
    auto got = exchange(relay->port(), "PUT /proof/a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(got, std::string(kUnavailable));
    EXPECT_EQ(kUnavailable.size(), 74u);
    EXPECT_LT(Seconds(Clock::now() - start).count(), 5.0);
    EXPECT_TRUE(log.has("relay: PUT request cut off: no answer"));
    EXPECT_EQ(Transfers::shared().takeCut(), std::vector<std::string>{"/proof/a"});
}

TEST_F(RelayTest, InterimAnswerReachesTheClientOnceAcrossRetries) {
    FakeApp app([&](FakeApp::Call& call) {
        call.conn->put("HTTP/1.1 100 Continue\r\n\r\n", 5s);
        readBody(call.reader, call.head);
        if (!call.wifi) return;
        call.conn->put(okHead(201, "Created", 0), 5s);
    });
    auto relay = Relay::start(app.route());
    auto got =
        exchange(relay->port(),
                 "PUT /proof/e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n" + okHead(201, "Created", 0));
}

TEST_F(RelayTest, HeadAnswerEndsAfterItsHead) {
    FakeApp app([](FakeApp::Call& call) {
        call.conn->put(okHead(200, "OK", 500), 5s);
        call.conn->get(1, 1, 10s);  // holds the connection open
    });
    auto relay = Relay::start(app.route());
    auto start = Clock::now();
    EXPECT_EQ(exchange(relay->port(), "HEAD /proof/h HTTP/1.1\r\n\r\n", 8s),
              okHead(200, "OK", 500));
    EXPECT_LT(Seconds(Clock::now() - start).count(), 5.0);
}

namespace {

// The part-upload server side, as the app keeps it: bytes held per identifier.
struct PartStore {
    std::mutex lock;
    std::map<std::string, std::string> parts;
    std::string finished;
    std::vector<std::string> heads;

    // Serves one request; cutAfter > 0 drops the connection once that many body bytes of a
    // data request have arrived.
    void serve(FakeApp::Call& call, size_t cutAfter = 0) {
        auto partField = header(call.head, "X-Vantry-Part").value_or("");
        {
            std::lock_guard l(lock);
            heads.push_back(call.head);
        }
        auto id = partField.substr(0, 32);
        auto rest = partField.size() > 33 ? partField.substr(33) : std::string();
        if (rest == "?") {
            std::lock_guard l(lock);
            call.conn->put("HTTP/1.1 409 Conflict\r\nX-Vantry-Have: " +
                               std::to_string(parts[id].size()) + "\r\nContent-Length: 0\r\n\r\n",
                           5s);
            return;
        }
        size_t offset = std::stoul(rest);
        {
            std::lock_guard l(lock);
            if (offset != parts[id].size()) {
                call.conn->put(
                    "HTTP/1.1 409 Conflict\r\nX-Vantry-Have: " + std::to_string(parts[id].size()) +
                        "\r\nContent-Length: 0\r\n\r\n",
                    5s);
                return;
            }
        }
        ChunkEnd chunks;
        std::string piece = call.reader.takeBuffered();
        size_t received = 0;
        for (;;) {
            if (piece.empty()) {
                auto got = call.conn->get(kBodyRead, 1, 10s);
                if (!got) return;  // broken: the part keeps what arrived
                piece = std::move(*got);
            }
            std::string data = chunks.feed(piece, true);
            if (cutAfter && received + data.size() >= cutAfter) data.resize(cutAfter - received);
            received += data.size();
            {
                std::lock_guard l(lock);
                parts[id] += data;
            }
            if (cutAfter && received >= cutAfter) return;
            if (chunks.done) break;
            piece.clear();
        }
        std::lock_guard l(lock);
        finished = parts[id];
        call.conn->put("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 5s);
    }
};

}  // namespace

TEST_F(RelayTest, LargeUploadCarriesOnOverWifiFromWhatThePhoneHolds) {
    const std::string body = pattern(40 << 20);
    PartStore store;
    FakeApp app([&](FakeApp::Call& call) { store.serve(call, call.wifi ? 0 : 20 << 20); });
    LogWatch log;
    auto route = app.route();
    route->setParts(true);
    auto relay = Relay::start(route);
    auto got =
        exchange(relay->port(),
                 "PUT /proof/big.bin HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: keep-alive\r\n"
                 "X-Other: 1\r\nExpect: 100-continue\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(got,
              "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(store.finished == body) << store.finished.size();
    EXPECT_TRUE(log.has("relay: PUT carries on over Wi-Fi from byte 20971520"));
    ASSERT_GE(store.heads.size(), 3u);
    const std::string& first = store.heads[0];
    EXPECT_EQ(first.rfind("PUT /proof/big.bin HTTP/1.1\r\nHost: vantry\r\nX-Other: 1\r\n"
                          "Transfer-Encoding: chunked\r\nX-Vantry-Part: ",
                          0),
              0u)
        << first;
    EXPECT_NE(first.find(" 0 last\r\nConnection: close\r\n\r\n"), std::string::npos);
    EXPECT_NE(store.heads[1].find(" ?\r\n"), std::string::npos);
    EXPECT_NE(store.heads[2].find(" 20971520 last\r\n"), std::string::npos);
    EXPECT_TRUE(Transfers::shared().takeCut().empty());
}

TEST_F(RelayTest, UploadThatKeepsBeingOutOfStepEndsWith503) {
    std::atomic<int> dataRequests{0};
    FakeApp app([&](FakeApp::Call& call) {
        auto partField = header(call.head, "X-Vantry-Part").value_or("");
        if (partField.find(" last") != std::string::npos) {
            ++dataRequests;
            readBody(call.reader, call.head);
        }
        call.conn->put("HTTP/1.1 409 Conflict\r\nX-Vantry-Have: 0\r\nContent-Length: 0\r\n\r\n",
                       5s);
    });
    LogWatch log;
    auto route = app.route();
    route->setParts(true);
    auto relay = Relay::start(route);
    auto got = exchange(relay->port(),
                        "PUT /proof/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(got, std::string(kUnavailable));
    EXPECT_EQ(dataRequests, 6);
    EXPECT_TRUE(log.has("relay: PUT kept being out of step"));
    EXPECT_EQ(Transfers::shared().takeCut(), std::vector<std::string>{"/proof/x"});
}

TEST_F(RelayTest, ServerWithoutPartsAnswersTheQuestionAndThatAnswerIsPassedOn) {
    FakeApp app([&](FakeApp::Call& call) {
        if (call.index == 0) {
            readBody(call.reader, call.head);
            return;  // the first data request breaks
        }
        call.conn->put("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 5s);
    });
    auto route = app.route();
    route->setParts(true);
    auto relay = Relay::start(route);
    auto got = exchange(relay->port(),
                        "PUT /proof/y HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(got, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(RelayTest, LeavesNoThreadDescriptorOrSpillFileBehind) {
    const std::string big = pattern(40 << 20);
    FakeApp app([&](FakeApp::Call& call) {
        readBody(call.reader, call.head);
        if (call.index % 2 == 0) return;
        call.conn->put(okHead(201, "Created", 0), 5s);
    });
    auto tmp = scratchDir("spill");
    ::setenv("TMPDIR", tmp.c_str(), 1);
    auto relay = Relay::start(app.route());
    // Warm-up, so that lazily made process-wide things exist before counting.
    exchange(relay->port(), "PUT /proof/w HTTP/1.1\r\nContent-Length: 1\r\n\r\nw");
    settle(*relay);
    int fds = countEntries("/proc/self/fd");
    int threads = countEntries("/proc/self/task");
    for (int round = 0; round < 2; ++round) {
        exchange(relay->port(), "PUT /proof/big HTTP/1.1\r\nContent-Length: " +
                                    std::to_string(big.size()) + "\r\n\r\n" + big);
        // A client that sends less than it announced, then goes away.
        auto c = Conn::tcp("127.0.0.1", relay->port());
        c->open(5s);
        c->put("PUT /proof/short HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly this", 5s);
        c->cancel();
        // An endless head.
        auto e = Conn::tcp("127.0.0.1", relay->port());
        e->open(5s);
        try {
            for (int i = 0; i < 100; ++i) e->put(std::string(4096, 'h'), 2s);
        } catch (const Fail&) {
        }
        e->cancel();
    }
    settle(*relay);
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);
    EXPECT_EQ(countEntries("/proc/self/task"), threads);
    EXPECT_EQ(countEntries(tmp.c_str()), 2);  // . and ..
    ::unsetenv("TMPDIR");
}

TEST_F(RelayTest, GarbageFromEitherSideEndsCleanly) {
    std::string seenBody;
    FakeApp app([&](FakeApp::Call& call) {
        if (call.head.rfind("GET", 0) == 0) {
            call.conn->put("\x01\x02 not http at all\n", 5s);  // and closes, with no blank line
            return;
        }
        seenBody = readBody(call.reader, call.head);
        call.conn->put(okHead(201, "Created", 0), 5s);
    });
    LogWatch log;
    auto relay = Relay::start(app.route(Clock::now, false));
    EXPECT_EQ(exchange(relay->port(), "GET /proof/g HTTP/1.1\r\n\r\n"), std::string(kUnavailable));
    EXPECT_TRUE(log.has("relay: GET request cut off: no answer"));

    // A chunk size that is not hex counts as the last chunk; the body ends at the next blank
    // line and the request goes through.
    auto got =
        exchange(relay->port(),
                 "PUT /proof/z HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nx: y\r\n\r\n");
    EXPECT_EQ(got, okHead(201, "Created", 0));
    EXPECT_EQ(seenBody, "");
}
