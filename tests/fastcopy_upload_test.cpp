// One file's upload against a scripted app (exact answers over the simulated cable and pinned
// TLS) and against the simulated iPhone with its cable pulled and plugged back in mid-file.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "Phone.h"
#include "control/Greeting.h"
#include "control/Proof.h"
#include "fake_app.h"
#include "fastcopy/FastCopy.h"
#include "support.h"
#include "timings.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

const auto& home = testHome();

FastCopyTiming quick() { return quickUpload(); }

// One request as the scripted app saw it.
struct Seen {
    std::string head;
    std::string part;      // the X-Vantry-Part value
    std::string position;  // "?" or the offset
    bool ask = false;
    std::string raw;   // the body as it came over the wire
    std::string data;  // the body without its chunk framing
};

// The request's body, kept both raw and decoded; a chunked body ends at its last chunk.
Seen readRequest(FakeApp::Call& call) {
    Seen s;
    s.head = call.head;
    s.part = header(call.head, "X-Vantry-Part").value_or("");
    auto pieces = splitDropEmpty(s.part, ' ');
    if (pieces.size() >= 2) s.position = pieces[1];
    s.ask = s.position == "?";
    if (Framing::of(call.head, true, "PUT").kind != Framing::Kind::chunked) return s;
    ChunkEnd chunks;
    std::string piece = call.reader.takeBuffered();
    while (!chunks.done) {
        if (piece.empty()) {
            auto got = call.conn->get(kBodyRead, 1, 10s);
            if (!got) break;
            piece = std::move(*got);
        }
        s.data += chunks.feed(piece, true);
        s.raw += piece;  // the client sends nothing after the last chunk
        piece.clear();
    }
    return s;
}

std::string answer(int status, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

std::string have(uint64_t n) {
    return "X-Vantry-Have: " + std::to_string(n) + "\r\n";
}

// A scripted app: each request is read whole, then script(request, index) gives the answer,
// or "" to close without one. Requests are kept in order.
class Scripted {
  public:
    using Script = std::function<std::string(const Seen&, int)>;

    explicit Scripted(Script script)
        : script_(std::move(script)), app_([this](FakeApp::Call& call) { serve(call); }) {}

    std::vector<Seen> requests() {
        std::lock_guard lock(lock_);
        return seen_;
    }
    std::shared_ptr<Route> route() {
        auto r = app_.route();
        r->learn(parseGreeting("OK PARTS ON"));
        return r;
    }

  private:
    void serve(FakeApp::Call& call) {
        Seen s = readRequest(call);
        int index;
        {
            std::lock_guard lock(lock_);
            index = static_cast<int>(seen_.size());
            seen_.push_back(s);
        }
        std::string reply = script_(s, index);
        if (!reply.empty()) call.conn->put(reply, 5s);
    }

    Script script_;
    std::mutex lock_;
    std::vector<Seen> seen_;
    FakeApp app_;  // last: its threads stop before the script goes
};

// A file on this side and the record of every progress call for it.
struct Source {
    TempDir dir{"fcupload"};
    fs::path file;
    std::string bytes;
    std::vector<int64_t> sent;

    explicit Source(size_t size, const std::string& name = "a.bin") : bytes(pattern(size, 5)) {
        file = dir.path() / name;
        spit(file, bytes);
    }
    std::function<void(int64_t)> hook() {
        return [this](int64_t n) { sent.push_back(n); };
    }
    int64_t total() const {
        int64_t sum = 0;
        for (auto n : sent) sum += n;
        return sum;
    }
};

// The upload's message, or "" when it succeeded.
std::string uploadOutcome(Scripted& app, Source& src) {
    FastCopy copier(app.route(), quick());
    try {
        copier.upload(src.file, "/proof/a.bin", src.hook());
        return "";
    } catch (const FastCopy::Failed& e) {
        return e.message();
    }
}

}  // namespace

// The body's exact framing: no data chunk for an empty file, one 1 MiB chunk for a file of
// exactly 1 MiB, each followed by the last chunk; progress only for bytes that exist.
TEST(FastCopyUpload, SendsTheFileAsChunksOfAtMostOneMiB) {
    struct Case {
        size_t size;
        int status;
        std::string raw;
    };
    const std::string mib = pattern(FastCopy::kChunk, 5);
    for (const auto& c : {Case{0, 201, "0\r\n\r\n"},
                          Case{FastCopy::kChunk, 204, "100000\r\n" + mib + "\r\n0\r\n\r\n"}}) {
        SCOPED_TRACE(c.size);
        Scripted app([&](const Seen&, int) { return answer(c.status); });
        Source src(c.size);
        EXPECT_EQ(uploadOutcome(app, src), "");
        auto seen = app.requests();
        ASSERT_EQ(seen.size(), 1u);
        const std::string part = seen[0].part.substr(0, 32);
        EXPECT_EQ(seen[0].head,
                  "PUT /proof/a.bin HTTP/1.1\r\nHost: vantry\r\nTransfer-Encoding: chunked\r\n"
                  "X-Vantry-Part: " +
                      part + " 0 last\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(part.find_first_not_of("0123456789abcdef"), std::string::npos) << part;
        EXPECT_TRUE(seen[0].raw == c.raw) << seen[0].raw.size();
        EXPECT_EQ(src.total(), static_cast<int64_t>(c.size));
        if (c.size == 0) {
            EXPECT_TRUE(src.sent.empty());
        }
    }
}

// Answers that end the upload at once, each with its sentence. The first data request gets no
// answer where the case is about the ask that follows.
TEST(FastCopyUpload, RefusalsEndTheUploadWithTheirMessage) {
    const std::string readOnly(FastCopy::kReadOnly);
    struct Case {
        const char* name;
        std::string toData;  // "" closes without an answer, so the next attempt asks
        std::string toAsk;
        std::string message;
    };
    const Case cases[] = {
        {"409 without a count", "", answer(409), "The iPhone refused a.bin (409)."},
        {"409 with a word", "", answer(409, "X-Vantry-Have: lots\r\n"),
         "The iPhone refused a.bin (409)."},
        {"409 with a negative count", "", answer(409, "X-Vantry-Have: -5\r\n"),
         "The iPhone refused a.bin (409)."},
        {"409 with a count past 63 bits", "", answer(409, "X-Vantry-Have: 9223372036854775808\r\n"),
         "The iPhone refused a.bin (409)."},
        {"403 to data", answer(403), "", readOnly},
        {"403 to the ask", "", answer(403), readOnly},
        {"404 to the ask", "", answer(404),
         "The folder on the iPhone isn't there any more (or the iPhone's password changed). "
         "a.bin wasn't copied."},
        {"507 to data", answer(507), "", "The iPhone is full. a.bin wasn't copied."},
        {"400 to data", answer(400), "", "The iPhone refused a.bin (400)."},
        {"200 to the ask", "", answer(200), "The iPhone refused a.bin (200)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted app([&](const Seen& s, int) { return s.ask ? c.toAsk : c.toData; });
        Source src(3000);
        EXPECT_EQ(uploadOutcome(app, src), c.message);
        EXPECT_EQ(app.requests().size(), c.toData.empty() ? 2u : 1u);
    }
}

// 409s to data and answers of 500 or more are retried up to their limits; one more ends the
// copy. After each 409 the phone is asked first, and the rest goes from its count.
TEST(FastCopyUpload, RetriesRefusalsAndFailuresUpToTheirLimits) {
    struct Case {
        int status;
        int bad;  // this many data requests get the status
        std::string message;
    };
    const Case cases[] = {
        {409, 5, ""},
        {409, 6, "The iPhone kept refusing a.bin."},
        {503, 10, ""},
        {500, 11, "The iPhone kept failing to take a.bin."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " x" + std::to_string(c.bad));
        int data = 0;
        Scripted app([&](const Seen& s, int) {
            if (s.ask) return answer(409, have(0));
            return ++data <= c.bad ? answer(c.status) : answer(201);
        });
        Source src(3000);
        LogWatch log;
        EXPECT_EQ(uploadOutcome(app, src), c.message);
        auto seen = app.requests();
        int datas = 0;
        for (size_t i = 0; i < seen.size(); ++i) {
            if (seen[i].ask) continue;
            ++datas;
            EXPECT_TRUE(seen[i].data == src.bytes) << i;
            if (c.status == 409 && i > 0) {
                EXPECT_TRUE(seen[i - 1].ask) << i;
            }
        }
        EXPECT_EQ(datas, c.message.empty() ? c.bad + 1 : c.bad);
        if (c.status >= 500) {
            EXPECT_EQ(log.count("fast copy: the iPhone answered an error, trying again"),
                      static_cast<size_t>(std::min(c.bad, 10)));
        }
        EXPECT_EQ(src.total(), 3000);  // sent twice, reported once
    }
}

// The phone held less than was already reported: the bytes sent again are not reported
// again, and the rest goes from the phone's count.
TEST(FastCopyUpload, ProgressNeverGoesBackwards) {
    const size_t size = 4 * FastCopy::kChunk + 100;
    Scripted app([&](const Seen& s, int index) -> std::string {
        if (index == 0) return "";  // all sent, no answer
        if (s.ask) return answer(409, have(FastCopy::kChunk));
        return answer(201);
    });
    Source src(size);
    EXPECT_EQ(uploadOutcome(app, src), "");
    auto seen = app.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[1].ask);
    EXPECT_EQ(seen[2].position, std::to_string(FastCopy::kChunk));
    EXPECT_EQ(seen[2].part,
              seen[0].part.substr(0, 33) + std::to_string(FastCopy::kChunk) + " last");
    EXPECT_TRUE(seen[2].data == src.bytes.substr(FastCopy::kChunk));
    EXPECT_EQ(src.total(), static_cast<int64_t>(size));
    for (auto n : src.sent) EXPECT_GT(n, 0);
}

// Stop takes effect before the next chunk, and the file is never finished.
TEST(FastCopyUpload, StopEndsTheUploadBeforeTheNextChunk) {
    Scripted app([](const Seen&, int) { return answer(201); });
    Source src(5 * FastCopy::kChunk);
    FastCopy copier(app.route(), quick());
    try {
        copier.upload(src.file, "/proof/a.bin", [&](int64_t n) {
            src.sent.push_back(n);
            copier.cancel();
        });
        ADD_FAILURE() << "finished";
    } catch (const FastCopy::Failed& e) {
        EXPECT_EQ(e.message(), "Stopped.");
    }
    EXPECT_EQ(src.sent.size(), 1u);
}

// A phone that takes every request and never answers: the copy says it is waiting, once,
// and gives up under the waiting rule instead of trying for ever.
TEST(FastCopyUpload, APhoneThatNeverAnswersEndsUnderTheWaitingRule) {
    Scripted app([](const Seen&, int) { return std::string(); });
    Source src(3000);
    FastCopyTiming t = quick();
    t.waitingAfter = 0.1s;
    t.giveUpAfter = 0.5s;
    FastCopy copier(app.route(), t);
    std::vector<std::optional<std::string>> waits;
    copier.onWaiting = [&](const std::optional<std::string>& w) { waits.push_back(w); };
    try {
        copier.upload(src.file, "/proof/a.bin", src.hook());
        ADD_FAILURE() << "finished";
    } catch (const FastCopy::Failed& e) {
        EXPECT_EQ(e.message(), "The iPhone didn't come back within 10 minutes.");
    }
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], std::optional<std::string>(""));
    auto seen = app.requests();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_FALSE(seen[0].ask);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_TRUE(seen[i].ask) << i;
}

TEST(FastCopyUpload, AFileThatCannotBeOpenedIsNotAFailedCopy) {
    Scripted app([](const Seen&, int) { return answer(201); });
    TempDir dir("fcupload");
    FastCopy copier(app.route(), quick());
    for (const fs::path& source : {dir.path() / "gone.bin", dir.path()}) {
        SCOPED_TRACE(source);
        EXPECT_THROW(copier.upload(source, "/proof/a.bin", [](int64_t) {}), Fail);
    }
    EXPECT_TRUE(app.requests().empty());
}

// The simulated iPhone, its cable pulled mid-file with Wi-Fi on: the upload carries on over
// Wi-Fi from what the phone holds, goes back to the cable once it is plugged in and has not
// failed for 5 s (a clock of the test's), and the file arrives whole.
TEST(FastCopyUpload, CarriesOnOverWifiAndComesBackToTheCable) {
    TempDir dir("fcupload-sim");
    sim::PhoneOptions o;
    o.usbmuxd = dir / "usbmuxd";
    o.folder = dir / "box";
    o.password = "pw-fcupload";
    sim::Phone phone(o);
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + o.usbmuxd).c_str(), 1);
    auto say = [&](const std::string& line) {
        auto command = sim::parseCommand(line);
        ASSERT_TRUE(std::holds_alternative<sim::Command>(command)) << line;
        ASSERT_EQ(phone.run(std::get<sim::Command>(command)), "ok") << line;
    };

    FakeClock clock;
    auto route = Route::make(nullptr, clock.fn());
    route->setPhone(Phone{phone.mux().deviceId(), o.serial});
    route->setBase(cablePath(o.password));
    route->learn(parseGreeting(phone.app().greeting()));
    ASSERT_TRUE(route->state().parts);
    ASSERT_TRUE(route->state().fp);

    // Large beside what can be on its way at once (the sender's window, the sockets' buffers,
    // the phone's unwritten run), so that the file is still being read when the cable is back.
    const size_t size = 64 << 20;
    Source src(size, "movie.bin");
    say("rate 16000000");  // about 4 s in all

    // The controller's part: it follows the cable and tells the route.
    enum Stage { onCable, pulled, plugged };
    std::atomic<int> stage{onCable};
    int64_t total = 0;
    bool backwards = false;
    FastCopy copier(route, quick());
    LogWatch log;
    auto hook = [&](int64_t n) {
        backwards = backwards || n <= 0;
        total += n;
    };
    // What the phone holds of the part, as its folder shows it.
    const fs::path docs = dir.path() / "box" / "Documents";
    auto held = [&] {
        uintmax_t most = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(docs, ec))
            if (entry.path().filename().string().starts_with(".quillbox-part-"))
                most = std::max(most, entry.file_size(ec));
        return most;
    };
    std::thread driver([&] {
        if (!eventually([&] { return held() > (4u << 20); }, 60s)) return;
        say("unplug");
        route->setPhone(std::nullopt);
        route->dropCable();
        stage = pulled;
        if (!log.waitFor("fast copy: carries on over Wi-Fi from byte", 60s)) return;
        // The phone stores what arrives in runs of 4 MiB: one more run came over Wi-Fi.
        const uintmax_t before = held();
        if (!eventually([&] { return held() > before; }, 60s)) return;
        say("plug");
        route->setPhone(Phone{phone.mux().deviceId(), o.serial});
        clock.advance(6s);
        stage = plugged;
    });
    std::string outcome;
    try {
        copier.upload(src.file, cablePath(o.password) + "/movie.bin", hook);
    } catch (const FastCopy::Failed& e) {
        outcome = e.message();
    }
    driver.join();
    EXPECT_EQ(outcome, "");
    EXPECT_EQ(stage.load(), plugged);
    EXPECT_FALSE(backwards);
    EXPECT_EQ(total, static_cast<int64_t>(size));
    EXPECT_TRUE(slurp(docs / "movie.bin") == src.bytes);

    // In this order: over Wi-Fi from what the phone held, back, on the cable from further on.
    const std::string text = log.text();
    const std::string overWifi = "fast copy: carries on over Wi-Fi from byte ";
    const std::string onTheCable = "fast copy: carries on on the cable from byte ";
    size_t wifi = text.find(overWifi);
    size_t back = text.find("fast copy: going back to the cable");
    size_t cable = text.find(onTheCable);
    ASSERT_NE(wifi, std::string::npos) << text;
    ASSERT_NE(back, std::string::npos) << text;
    ASSERT_NE(cable, std::string::npos) << text;
    EXPECT_LT(wifi, back);
    EXPECT_LT(back, cable);
    const int64_t fromWifi = std::stoll(text.substr(wifi + overWifi.size()));
    const int64_t fromCable = std::stoll(text.substr(cable + onTheCable.size()));
    EXPECT_GT(fromWifi, 0) << text;
    EXPECT_GT(fromCable, fromWifi);
    EXPECT_EQ(log.count("going back to the cable"), 1u) << text;
    EXPECT_EQ(text.find(cablePath(o.password)), std::string::npos);
}
