// The relay against a scripted app reached over the simulated cable and pinned TLS: pass-through,
// failover, carrying downloads on, moving back to the cable, resumable uploads and refusals.

#include <dirent.h>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "base/Log.h"
#include "control/Greeting.h"
#include "fake_app.h"
#include "relay/Relay.h"
#include "route/MacMeter.h"
#include "route/Transfers.h"

using namespace vantry;
using namespace vantry::testing;

namespace {

// Every request in this suite goes to the disk under "/proof": neither it nor any part of a
// path may reach the log, in any test.
struct NoProofInTheLog : ::testing::Environment {
    void SetUp() override { testHome(); }
    void TearDown() override {
        std::string text = slurp(logPath());
        EXPECT_EQ(text.find("/proof"), std::string::npos) << text;
        EXPECT_EQ(text.find("proof/"), std::string::npos);
    }
};
const auto* noProof = ::testing::AddGlobalTestEnvironment(new NoProofInTheLog);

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

// The relay has finished its requests and every thread it started has ended.
void settle(Relay& relay) {
    ASSERT_TRUE(relay.waitIdle(30s)) << relay.threads() << " threads still run";
}

// What an app that takes resumable uploads says.
void withParts(Route& route) {
    route.learn(parseGreeting("OK PARTS ON"));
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
    std::promise<void> clientDone;
    auto done = clientDone.get_future().share();
    FakeApp app([&](FakeApp::Call& call) {
        seenHead = call.head;
        call.conn->put(answer, 5s);
        done.wait_for(20s);  // the relay closes without waiting for us
    });
    auto relay = Relay::start(app.route());
    const std::string request =
        "PROPFIND /proof/ HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 1\r\nContent-Length: 0\r\n\r\n";
    auto start = Clock::now();
    EXPECT_EQ(exchange(relay->port(), request), answer);
    EXPECT_LT(Seconds(Clock::now() - start).count(), 5.0);
    clientDone.set_value();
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

// A carried-on answer for other bytes than those asked is never spliced in: the client's
// answer ends short instead, which it sees as a break.
TEST_F(RelayTest, ACarriedOnAnswerForOtherBytesIsNotSpliced) {
    const std::string file = pattern(10 * 1024 * 1024);
    const int64_t cut = 3 * 1024 * 1024;
    struct Case {
        const char* what;
        int64_t first, last;
        int64_t total = 10485760;
        bool chunked = false;
    };
    const Case cases[] = {
        {"the file from its start", 0, 10485759},
        {"one byte early", cut - 1, 10485759},
        {"short of the end", cut, 10485758},
        {"of a file of another size", cut, 10485759, 20971520},
        {"framed by chunks", cut, 10485759, 10485760, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeApp app([&](FakeApp::Call& call) {
            if (!call.wifi) {
                call.conn->put(okHead(200, "OK", file.size()), 5s);
                call.conn->put(std::string_view(file).substr(0, cut), 10s);
                return;  // the cable breaks here
            }
            const auto part = std::string_view(file).substr(c.first, c.last - c.first + 1);
            const std::string range = "Content-Range: bytes " + std::to_string(c.first) + "-" +
                                      std::to_string(c.last) + "/" + std::to_string(c.total) +
                                      "\r\n";
            if (c.chunked) {
                char size[24];
                std::snprintf(size, sizeof size, "%zx\r\n", part.size());
                call.conn->put("HTTP/1.1 206 Partial Content\r\n" + range +
                                   "Transfer-Encoding: chunked\r\n\r\n" + size,
                               5s);
                call.conn->put(part, 10s);
                call.conn->put("\r\n0\r\n\r\n", 5s);
                return;
            }
            call.conn->put(okHead(206, "Partial Content", part.size(), range), 5s);
            call.conn->put(part, 10s);
        });
        LogWatch log;
        auto relay = Relay::start(app.route());
        auto got = exchange(relay->port(), "GET /proof/f.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
        const std::string body = bodyOf(got);
        EXPECT_EQ(body.size(), static_cast<size_t>(cut));
        EXPECT_TRUE(file.starts_with(body));
        EXPECT_TRUE(log.has("relay: GET couldn't carry on (206, other bytes)"));
        Transfers::shared().takeCut();
    }
}

// A download is carried on only while the file is the one the client has the start of: the
// carry-on asks with If-Range, and a whole new file in answer is not spliced in.
TEST_F(RelayTest, ACarriedOnDownloadAsksForTheSameFile) {
    const std::string file = pattern(4 * 1024 * 1024);
    const int64_t cut = 1024 * 1024;
    std::string wifiHead;
    FakeApp app([&](FakeApp::Call& call) {
        if (!call.wifi) {
            call.conn->put(okHead(200, "OK", file.size(),
                                  "ETag: \"v1\"\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"),
                           5s);
            call.conn->put(std::string_view(file).substr(0, cut), 10s);
            return;  // the cable breaks here
        }
        wifiHead = call.head;
        call.conn->put(okHead(200, "OK", file.size(), "ETag: \"v2\"\r\n"), 5s);
        call.conn->put(file, 10s);
    });
    LogWatch log;
    auto relay = Relay::start(app.route());
    auto got = exchange(relay->port(), "GET /proof/f.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(got).size(), static_cast<size_t>(cut));
    EXPECT_NE(wifiHead.find("\r\nIf-Range: \"v1\"\r\n"), std::string::npos) << wifiHead;
    EXPECT_TRUE(log.has("relay: GET couldn't carry on (200)"));
    Transfers::shared().takeCut();
}

// Bytes the phone sends past the announced length never reach the client, whether the body
// arrives in one read (short) or many (long); the meter counts exactly the body either way.
TEST_F(RelayTest, AnAnswerBodyEndsAtItsAnnouncedLength) {
    for (size_t size : {size_t{11}, size_t{3 << 20}}) {
        SCOPED_TRACE(size);
        const std::string body = pattern(size, 5);
        std::promise<void> clientDone;
        auto done = clientDone.get_future().share();
        FakeApp app([&](FakeApp::Call& call) {
            call.conn->put(okHead(200, "OK", body.size()) + body + "HTTP/1.1 200 OK\r\nmore", 10s);
            done.wait_for(20s);  // the relay closes without waiting for us
        });
        auto relay = Relay::start(app.route());
        const uint64_t before = MacMeter::read().toMac;
        auto got = exchange(relay->port(), "GET /proof/f.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        clientDone.set_value();
        EXPECT_TRUE(got == okHead(200, "OK", body.size()) + body) << got.size();
        EXPECT_EQ(MacMeter::read().toMac - before, body.size());
    }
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
        if (offset == 0 && header(call.head, "Content-Length") == "0") {
            // Discard what is held and begin anew.
            std::lock_guard l(lock);
            parts[id].clear();
            call.conn->put("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 5s);
            return;
        }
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
        if (!rest.ends_with(" last")) {
            call.conn->put("HTTP/1.1 202 Accepted\r\nX-Vantry-Have: " +
                               std::to_string(parts[id].size()) + "\r\nContent-Length: 0\r\n\r\n",
                           5s);
            return;
        }
        finished = parts[id];
        call.conn->put("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 5s);
    }

    // The data requests' positions, with " last" on the last.
    std::vector<std::string> dataParts() {
        std::lock_guard l(lock);
        std::vector<std::string> out;
        for (const auto& head : heads) {
            std::string field = header(head, "X-Vantry-Part").value_or("");
            if (field.size() > 33 && field[33] != '?' && header(head, "Content-Length") != "0")
                out.push_back(field.substr(33));
        }
        return out;
    }
};

// The size of the largest spill file in dir.
int64_t largestSpill(const std::string& dir) {
    int64_t most = 0;
    // A spill file may go between the listing and its size: a request ended meanwhile.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (!e.path().filename().string().starts_with("vantry-")) continue;
        auto size = std::filesystem::file_size(e.path(), ec);
        if (!ec) most = std::max<int64_t>(most, static_cast<int64_t>(size));
    }
    return most;
}

}  // namespace

TEST_F(RelayTest, LargeUploadCarriesOnOverWifiFromWhatThePhoneHolds) {
    const std::string body = pattern(40 << 20);
    PartStore store;
    FakeApp app([&](FakeApp::Call& call) { store.serve(call, call.wifi ? 0 : 20 << 20); });
    LogWatch log;
    auto route = app.route();
    withParts(*route);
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

// A body larger than two parts goes in parts the phone confirms one by one, and the relay
// never holds more than two of them: its spill file stays that small (a ring), also across a
// pulled cable, after which the upload carries on over Wi-Fi from what the phone holds.
TEST_F(RelayTest, LargeUploadGoesInConfirmedPartsWithABoundedSpill) {
    constexpr int64_t kPart = 20 << 20;  // two of them are past the spool's memory
    const std::string body = pattern(4 * kPart, 31);
    TempDir tmp("spill");
    ::setenv("TMPDIR", tmp.str().c_str(), 1);
    PartStore store;
    std::atomic<int64_t> mostSpilled{0};
    FakeApp app([&](FakeApp::Call& call) {
        // The second part breaks half-way on the cable.
        store.serve(call, !call.wifi && call.index == 1 ? kPart / 2 : 0);
        int64_t now = largestSpill(tmp.str());
        int64_t seen = mostSpilled.load();
        while (now > seen && !mostSpilled.compare_exchange_weak(seen, now)) {
        }
    });
    LogWatch log;
    auto route = app.route();
    withParts(*route);
    RelayTiming timing;
    timing.partBytes = kPart;
    auto relay = Relay::start(route, 0, timing);
    auto got = exchange(relay->port(), "PUT /proof/big.bin HTTP/1.1\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(got, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(store.finished == body) << store.finished.size();
    EXPECT_GT(mostSpilled.load(), 0);
    EXPECT_LE(mostSpilled.load(), 2 * kPart);
    const std::string half = std::to_string(kPart + kPart / 2);
    EXPECT_TRUE(log.has("relay: PUT carries on over Wi-Fi from byte " + half));
    // Then parts from there on; a slow run may also move back to the cable on the way.
    auto parts = store.dataParts();
    ASSERT_GE(parts.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(parts.begin(), parts.begin() + 4),
              (std::vector<std::string>{"0", std::to_string(kPart), half,
                                        std::to_string(kPart * 5 / 2)}));
    // Only the final stretch is marked last; a move back to the cable may cut it and send it
    // again from what the phone holds, so it can stand more than once at the end.
    auto firstLast = std::find_if(parts.begin(), parts.end(),
                                  [](const std::string& p) { return p.ends_with(" last"); });
    ASSERT_NE(firstLast, parts.end());
    for (auto it = firstLast; it != parts.end(); ++it) EXPECT_TRUE(it->ends_with(" last")) << *it;
    settle(*relay);
    EXPECT_EQ(largestSpill(tmp.str()), 0);  // gone with its request
    ::unsetenv("TMPDIR");
}

// "102 Processing" goes to a client that asked for it while its whole body moves on to the
// phone, and to nobody else: Go's HTTP client (rclone's) fails a request after five.
TEST_F(RelayTest, ProgressIsToldOnlyToAClientThatAsked) {
    struct Case {
        const char* what;
        std::string version;
        std::string ask;
        bool told;
    };
    const std::vector<Case> cases = {
        {"asked", "HTTP/1.1", "X-Vantry-Progress: 102\r\n", true},
        {"not asked", "HTTP/1.1", "", false},
        {"asked over HTTP/1.0, which has no interim answers", "HTTP/1.0",
         "X-Vantry-Progress: 102\r\n", false},
    };
    const std::string body = pattern(10 << 20, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PartStore store;
        FakeApp app([&](FakeApp::Call& call) { store.serve(call); });
        auto route = app.route();
        withParts(*route);
        RelayTiming timing;
        timing.partBytes = 1 << 20;
        timing.progressEvery = 0s;  // each move after the body is here
        auto relay = Relay::start(route, 0, timing);
        auto got = exchange(relay->port(), "PUT /proof/p.bin " + c.version + "\r\n" + c.ask +
                                               "Content-Length: " + std::to_string(body.size()) +
                                               "\r\n\r\n" + body);
        const std::string created = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
        ASSERT_TRUE(got.ends_with(created)) << got;
        std::string before = got.substr(0, got.size() - created.size());
        // With parts of 1 MiB, the relay holds two when the body ends, so at least the last
        // moves on after it.
        EXPECT_EQ(!before.empty(), c.told) << before;
        for (size_t at = 0; at < before.size(); at += kProcessing.size())
            EXPECT_EQ(before.substr(at, kProcessing.size()), kProcessing);
        EXPECT_TRUE(store.finished == body);
        for (const auto& head : store.heads) EXPECT_FALSE(header(head, kProgressHeader));
        settle(*relay);
    }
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
    withParts(*route);
    auto relay = Relay::start(route);
    auto got = exchange(relay->port(),
                        "PUT /proof/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(got, std::string(kUnavailable));
    EXPECT_EQ(dataRequests, 6);
    EXPECT_TRUE(log.has("relay: PUT kept being out of step"));
    EXPECT_EQ(Transfers::shared().takeCut(), std::vector<std::string>{"/proof/x"});
}

// An answer to the question that names no count to carry on from is the phone's answer to
// the upload: a server without parts, or a count that is not plain digits.
TEST_F(RelayTest, AnswerToTheQuestionWithoutACountIsPassedOn) {
    struct Case {
        const char* what;
        std::string answer;
    };
    const Case cases[] = {
        {"no parts", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
        {"a word", "HTTP/1.1 409 Conflict\r\nX-Vantry-Have: lots\r\nContent-Length: 0\r\n\r\n"},
        {"a sign", "HTTP/1.1 409 Conflict\r\nX-Vantry-Have: -1\r\nContent-Length: 0\r\n\r\n"},
        {"a plus", "HTTP/1.1 409 Conflict\r\nX-Vantry-Have: +3\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeApp app([&](FakeApp::Call& call) {
            if (call.index == 0) {
                readBody(call.reader, call.head);
                return;  // the first data request breaks
            }
            call.conn->put(c.answer, 5s);
        });
        auto route = app.route();
        withParts(*route);
        auto relay = Relay::start(route);
        auto got = exchange(relay->port(),
                            "PUT /proof/y HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "3\r\nabc\r\n0\r\n\r\n");
        EXPECT_EQ(got, c.answer);
        settle(*relay);
    }
}

TEST_F(RelayTest, LeavesNoThreadDescriptorOrSpillFileBehind) {
    const std::string big = pattern(40 << 20);
    FakeApp app([&](FakeApp::Call& call) {
        readBody(call.reader, call.head);
        if (call.index % 2 == 0) return;
        call.conn->put(okHead(201, "Created", 0), 5s);
    });
    TempDir tmp("spill");
    ::setenv("TMPDIR", tmp.str().c_str(), 1);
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
    // A worker is counted out as its job returns; its thread is gone a moment later.
    EXPECT_TRUE(eventually([&] { return countEntries("/proc/self/task") <= threads; }))
        << countEntries("/proc/self/task") << " threads, " << threads << " before";
    // The fake app's side of the last connections may still be closing.
    EXPECT_TRUE(eventually([&] { return countEntries("/proc/self/fd") <= fds; }))
        << countEntries("/proc/self/fd") << " descriptors, " << fds << " before";
    EXPECT_EQ(countEntries(tmp.str().c_str()), 2);  // . and ..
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

// A tunnel the route cannot make while it still believes in the phone: a download and an
// upload moved to Wi-Fi stay there, instead of returning to the cable after every piece.
TEST_F(RelayTest, APulledCableIsNotTakenForBackWhileItCannotBeOpened) {
    const std::string file = pattern(8 << 20, 13);
    const std::string body = pattern(12 << 20, 17);
    PartStore store;
    FakeApp app([&](FakeApp::Call& call) {
        if (call.head.starts_with("GET")) {
            auto range = header(call.head, "Range");
            size_t from = range ? std::stoul(range->substr(6)) : 0;
            call.conn->put(range ? okHead(206, "Partial Content", file.size() - from,
                                          "Content-Range: bytes " + std::to_string(from) + "-" +
                                              std::to_string(file.size() - 1) + "/" +
                                              std::to_string(file.size()) + "\r\n")
                                 : okHead(200, "OK", file.size()),
                           5s);
            call.conn->put(std::string_view(file).substr(from), 20s);
            return;
        }
        store.serve(call);
    });
    app.mux().setPort(control::kWebDavPort,
                      std::nullopt);  // the cable is out; nobody told the route
    auto route = app.route();
    withParts(*route);
    LogWatch log;
    auto relay = Relay::start(route);
    auto got = exchange(relay->port(), "GET /proof/f HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(bodyOf(got) == file) << bodyOf(got).size();
    auto put = exchange(relay->port(), "PUT /proof/u HTTP/1.1\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(put, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(store.finished == body);
    EXPECT_EQ(log.count("back on the cable"), 0u);
    EXPECT_EQ(log.count("going back to the cable"), 0u);
    EXPECT_EQ(log.count("carried on from byte"), 0u);
    settle(*relay);
}

// A phone that closes a request without answering has answered: what it cannot read is not
// sent again, and what broke without any progress is tried again only after a pause.
TEST_F(RelayTest, APhoneThatClosesWithoutAnAnswerIsNotAskedAgainAndAgain) {
    for (const std::string head : {"GARBAGE\r\n\r\n", "\xff\xfe /proof/x HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(head);
        FakeApp app([](FakeApp::Call&) {});
        auto route = app.route();
        auto relay = Relay::start(route);
        auto start = Clock::now();
        EXPECT_EQ(exchange(relay->port(), head), std::string(kUnavailable));
        EXPECT_LT(Seconds(Clock::now() - start).count(), 5.0);
        EXPECT_EQ(app.calls(), 1);
        EXPECT_TRUE(route->cableIsBack());  // the cable did nothing wrong
        settle(*relay);
    }

    // A file whose read fails after its head: the head, then nothing, on every attempt.
    FakeApp app([](FakeApp::Call& call) {
        call.conn->put(header(call.head, "Range") ? okHead(206, "Partial Content", 100,
                                                           "Content-Range: bytes 0-99/100\r\n")
                                                  : okHead(200, "OK", 100),
                       5s);
    });
    LogWatch log;
    auto relay = Relay::start(app.route(), 0, RelayTiming{3s, 500ms});
    EXPECT_EQ(exchange(relay->port(), "GET /proof/unreadable HTTP/1.1\r\n\r\n"),
              okHead(200, "OK", 100));
    EXPECT_LE(app.calls(), 10);  // about budget / pause; without the pause, thousands
    EXPECT_TRUE(log.has("relay: GET answer cut off: answer cut off"));
    settle(*relay);
}

TEST_F(RelayTest, OnlyAPlainMethodIsLogged) {
    FakeApp app([](FakeApp::Call&) {});
    LogWatch log;
    auto relay = Relay::start(app.route(Clock::now, false));
    for (const std::string head :
         {"GET\t/proof/a.txt HTTP/1.1\r\n\r\n", "G\nET /proof/b.txt HTTP/1.1\r\n\r\n",
          "/proof/c.txt GET HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(head);
        EXPECT_EQ(exchange(relay->port(), head), std::string(kUnavailable));
    }
    EXPECT_EQ(log.count("relay: ? request cut off: no answer"), 3u) << log.text();
    EXPECT_FALSE(log.has("proof"));
    settle(*relay);
}

// Body bytes that look like a request head are body bytes: the ledger names the file the
// request was for.
TEST_F(RelayTest, TheLedgerNamesTheRequestNotWhatItsBodyLooksLike) {
    FakeApp app([](FakeApp::Call& call) { readBody(call.reader, call.head); });
    auto relay = Relay::start(app.route());
    auto client = Conn::tcp("127.0.0.1", relay->port());
    client->open(5s);
    client->put("PUT /proof/real.txt HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", 5s);
    client->put("PUT /proof/decoy.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 5s);
    ASSERT_TRUE(eventually([&] { return relay->threads() == 2; }));  // serving and pumping
    client->cancel();  // gone before the rest of the body
    settle(*relay);
    EXPECT_EQ(Transfers::shared().takeCut(), std::vector<std::string>{"/proof/real.txt"});
}

// An upload given up on leaves no bytes on the phone: its part is emptied.
TEST_F(RelayTest, AnAbandonedUploadEmptiesItsPart) {
    const std::string body = pattern(10 << 20, 23);
    PartStore store;
    FakeApp app([&](FakeApp::Call& call) { store.serve(call); });
    auto route = app.route();
    withParts(*route);
    auto relay = Relay::start(route);
    auto client = Conn::tcp("127.0.0.1", relay->port());
    client->open(5s);
    client->put(
        "PUT /proof/big HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
        5s);
    client->put(std::string_view(body).substr(0, 6 << 20), 10s);
    auto held = [&] {
        std::lock_guard l(store.lock);
        return store.parts.empty() ? 0 : store.parts.begin()->second.size();
    };
    ASSERT_TRUE(eventually([&] { return held() == size_t(6 << 20); }));
    client->cancel();  // the client leaves mid-body
    settle(*relay);
    std::lock_guard l(store.lock);
    ASSERT_EQ(store.parts.size(), 1u);
    EXPECT_EQ(store.parts.begin()->second.size(), 0u);
    const std::string& last = store.heads.back();
    EXPECT_NE(last.find("X-Vantry-Part: " + store.parts.begin()->first + " 0\r\n"),
              std::string::npos)
        << last;
    EXPECT_EQ(Transfers::shared().takeCut(), std::vector<std::string>{"/proof/big"});
}

TEST_F(RelayTest, ConnectionsPastTheCapAreAnswered503) {
    FakeApp app([](FakeApp::Call&) {});
    LogWatch log;
    auto relay = Relay::start(app.route(), 0, {}, 1);
    auto first = Conn::tcp("127.0.0.1", relay->port());
    first->open(5s);
    first->put("GET /proof/slow HTTP/1.1\r\n", 5s);  // a head still arriving
    ASSERT_TRUE(eventually([&] { return relay->active() == 1; }));
    EXPECT_EQ(exchange(relay->port(), "GET /proof/x HTTP/1.1\r\n\r\n"), std::string(kUnavailable));
    EXPECT_TRUE(log.has("relay: too many connections, answered 503"));
    first->cancel();
    settle(*relay);
}

// A warm connection the phone lets go just as the request arrives (it closes without a word
// or stops reading): a request that provably never reached the phone's program, or one that
// may go twice, goes again on a fresh cable connection, with no failure counted. Anything
// else is a broken attempt as on any connection (the cable is avoided, Wi-Fi carries on).
TEST_F(RelayTest, AWarmConnectionThePhoneLetGoIsNoFailure) {
    struct Case {
        const char* name;
        std::string head;
        std::string body;
        bool stopReading;  // the phone stops reading after the head, else closes unanswered
        char over;         // the path that answers: 'c' cable, 'w' Wi-Fi
    };
    const std::string big = pattern(16 << 20);
    const Case cases[] = {
        {"PROPFIND, closed", "PROPFIND /proof/a HTTP/1.1\r\nDepth: 0\r\n\r\n", "", false, 'c'},
        // Sent whole, it may still land after a later change: never twice on this ground.
        {"PUT, closed", "PUT /proof/a HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "hello", false,
         'w'},
        {"DELETE, closed", "DELETE /proof/a HTTP/1.1\r\n\r\n", "", false, 'w'},
        {"conditional PUT, closed",
         "PUT /proof/a HTTP/1.1\r\nIf-Match: \"x\"\r\nContent-Length: 5\r\n\r\n", "hello", false,
         'w'},
        {"conditional PUT, not read",
         "PUT /proof/a HTTP/1.1\r\nIf-Match: \"x\"\r\nContent-Length: " +
             std::to_string(big.size()) + "\r\n\r\n",
         big, true, 'c'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> armed{false};
        FakeApp app([&](FakeApp::Call& call) {
            if (armed.exchange(false)) {
                if (c.stopReading) call.conn->cancel();
                return;
            }
            readBody(call.reader, call.head);
            call.conn->put(std::string("HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\n") +
                               (call.wifi ? "w" : "c"),
                           5s);
        });
        WarmSettings kept;
        kept.life = 60s;
        kept.demand = 60s;
        auto route = Route::make(nullptr, Clock::now, kProbeAnswerLimit, kept);
        route->setPhone(app.phone());
        route->setBase("/proof");
        route->setWifi({app.wifiHost()}, app.fingerprint());
        auto relay = Relay::start(route, 0, RelayTiming{5s, 100ms});
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(bodyOf(exchange(relay->port(), "PROPFIND /proof/ HTTP/1.1\r\n\r\n")), "c");
        ASSERT_TRUE(eventually([&] { return route->warmConns() >= kWarmPerPath; }));
        const int calls = app.calls();
        LogWatch log;
        armed = true;
        EXPECT_EQ(bodyOf(exchange(relay->port(), c.head + c.body)), std::string(1, c.over));
        EXPECT_EQ(app.calls(), calls + 2);
        EXPECT_EQ(route->cableIsBack(), c.over == 'c');
        EXPECT_EQ(log.has("sent again on a fresh connection"), c.over == 'c');
        settle(*relay);
    }
}
