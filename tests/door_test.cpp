// One exchange with the app's control service through the simulated usbmuxd, logged without
// its secrets.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "MuxServer.h"
#include "control/Door.h"
#include "platform/Listener.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;

namespace {
const auto& home = testHome();
}  // namespace

TEST(Door, OneExchangeLoggedWithoutSecrets) {
    struct Case {
        std::string line, answer, expected, logged;
    };
    // The caller gets each answer whole but trimmed, password included, while the log keeps only
    // the first word of the line sent and hides what follows PASSWORD.
    const std::vector<Case> cases = {
        {"HELLO Mac", "  OK CABLE 8092 ON \r\n", "OK CABLE 8092 ON",
         "door HELLO -> OK CABLE 8092 ON"},
        {"PAIR Mac", "PASSWORD sekrit My Phone\n", "PASSWORD sekrit My Phone",
         "door PAIR  -> PASSWORD (hidden)"},
        {"START /0123456789abcdef0123456789abcdef", "OK", "OK", "door START -> OK"},
        {"HI", "DENIED", "DENIED", "door HI -> DENIED"},
    };
    LogWatch log;
    size_t next = 0;
    TempDir dir("door");
    sim::MuxServer mux(dir / "usbmuxd", "DOORSERIAL");
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + mux.socketPath()).c_str(), 1);
    Listener control;
    mux.setPort(kControlPort, control.port());
    std::thread app([&] {
        // One round more than there are cases: with four cases, the fifth connection serves the
        // undecodable answer asked for after the loop. Each door() call uses up one accept, so a
        // changed number of calls must change this bound too, or join() can hang.
        for (size_t i = 0; i < cases.size() + 1; ++i) {
            int fd = control.accept().release();
            if (fd < 0) return;
            auto c = Conn::accepted(Fd(fd));
            auto line = c->get(512, 1, 5s);
            if (i < cases.size()) {
                EXPECT_EQ(line, cases[i].line + "\n");
                c->put(cases[i].answer, 5s);
            } else {
                c->put("\xff\xfe", 5s);  // not UTF-8
            }
            c->get(1, 1, 2s);
        }
    });
    Phone phone{mux.deviceId(), "DOORSERIAL"};
    for (const auto& c : cases) {
        EXPECT_EQ(door(phone, c.line, 5s), c.expected);
        EXPECT_TRUE(log.has(c.logged)) << c.logged;
        ++next;
    }
    EXPECT_EQ(door(phone, "HELLO x", 5s), std::nullopt);
    EXPECT_TRUE(log.has("door HELLO -> ?"));
    app.join();
    // Checked once all exchanges are logged. Half of the 32-digit value is enough to search for,
    // so a shortened copy would be found as well.
    EXPECT_FALSE(log.has("sekrit"));
    EXPECT_FALSE(log.has("0123456789abcdef"));

    // Silence is logged with the whole seconds of the limit; a closed port with its error.
    std::promise<void> gaveUp;
    // Accepts on the same listener as app, which therefore has to be joined first.
    std::thread silent([&, done = gaveUp.get_future()] {
        int fd = control.accept().release();
        auto c = Conn::accepted(Fd(fd));
        c->get(512, 1, 5s);
        done.wait();  // holds the connection open, unanswered, until the door has given up
    });
    // The limit of 1.5 s shows that the log cuts the fraction off: rounding would give 2.
    EXPECT_EQ(door(phone, "START /x", 1.5s), std::nullopt);
    // Must come before silent.join(), as the thread waits on this promise.
    gaveUp.set_value();
    EXPECT_TRUE(log.has("door START: no answer in 1 s"));
    silent.join();
    // The listener itself stays open; only the simulated phone's mapping goes.
    mux.setPort(kControlPort, std::nullopt);
    EXPECT_EQ(door(phone, "HELLO Mac", 1s), std::nullopt);
    EXPECT_TRUE(log.has("door HELLO: phone refused port 8091"));
}
