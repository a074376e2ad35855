// The request-body reader and the answer writer of one-request servers, over socket pairs:
// framing by length and by chunks, bytes kept from a broken body, bounded runs, and answers
// written as one whole message. And a client's answer-body reader against hostile peers:
// bodies that lie about their length, stall, never end or pass the cap.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "http/Body.h"
#include "http/Http.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;
using namespace std::chrono_literals;

namespace {

// Both ends of a fresh socket pair.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> connected() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw Fail("socketpair");
    // Both ends become a Conn, so the tests can put, get with a deadline and cancel on either
    // side.
    return {Conn::accepted(Fd(sv[0])), Conn::accepted(Fd(sv[1]))};
}

}  // namespace

TEST(HttpBody, ReaderStreamsAndKeepsWhatArrived) {
    struct Case {
        std::string head;
        std::string wire;  // after the head
        bool cut;
        bool complete;
        std::string delivered;
    };
    // At 9 MiB this body cannot be taken in one go, which puts the bound on the run size to the
    // test.
    const std::string nine = letters(9 * 1024 * 1024);
    // A body cut off by the peer still delivers what came, so 3 of 3 and then 2 of 4 chunk bytes
    // give "abcde". A malformed size is different: the abc before it arrives in the same write and
    // is not delivered. Bytes past the end, such as SURPLUS, are never handed out, and a negative
    // length means no body.
    const Case cases[] = {
        {"PUT / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "helloSURPLUS", false, true, "hello"},
        {"PUT / HTTP/1.1\r\nContent-Length: 10\r\n\r\n", "hello", true, false, "hello"},
        {"PUT / HTTP/1.1\r\nContent-Length: -4\r\n\r\n", "", false, true, ""},
        {"PUT / HTTP/1.1\r\n\r\n", "ignored", false, true, ""},
        {"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n4\r\nde", true, false,
         "abcde"},
        {"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", false, true, "abc"},
        {"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\nzz\r\n\r\n",
         false, false, ""},
        {"PUT / HTTP/1.1\r\nContent-Length: " + std::to_string(nine.size()) + "\r\n\r\n", nine,
         false, true, nine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        auto [ours, theirs] = connected();
        // The large body does not fit in the socket's buffers, so it must be written while this
        // thread reads. A failed put is swallowed, because an exception leaving a thread would end
        // the program.
        std::thread writer([&] {
            try {
                theirs->put(c.head + c.wire, 10s);
            } catch (const Fail&) {
            }
            // Cancelling after the write lets the reader meet the end right behind the bytes that
            // arrived. Without it, a body 5 bytes short of its length would just wait.
            if (c.cut) theirs->cancel();
        });
        Reader reader(ours);
        auto head = reader.head(10s);
        ASSERT_TRUE(head);
        std::string got;
        size_t largest = 0;
        // The pieces are only views, so they are copied into got at once, while largest remembers
        // the longest for the check against kBodyRun.
        bool complete = body(*head, reader, [&](std::string_view run) {
            largest = std::max(largest, run.size());
            got += run;
            return true;
        });
        writer.join();
        EXPECT_EQ(complete, c.complete);
        EXPECT_EQ(got, c.delivered);
        EXPECT_LE(largest, kBodyRun);
    }
}

TEST(HttpBody, PulledAnswerBodiesEndAsFramedOrFail) {
    using Kind = BodyError::Kind;
    // A peer that closes shows up as a body cut short, one that stays open and silent as a stall,
    // and an endless one can only be stopped by a limit.
    enum class Peer { closes, staysOpen, endless };
    struct Case {
        const char* what;
        std::string head;
        std::string wire;  // after the head
        Peer peer;
        uint64_t cap;
        std::string delivered;  // for an endless peer: up to the cap, whatever they are
        std::optional<Kind> error;
        bool extra = false;  // bytes after the body's end
        std::string endlessRun = {};  // what an endless peer repeats, when not plain data
    };
    // The 5 extra bytes keep the size from being a multiple of kBodyRead, so a partial last piece
    // must come through too.
    const std::string big = letters(3 * kBodyRead + 5);
    const uint64_t none = BodyReader::kNoCap;
    std::string smallChunks, smallData;
    // Each chunk spends 13 bytes on the wire for 8 of data: 1.6 MB of data with 1 MB of framing
    // around it. This body is in order, so the bound on framing must let it pass.
    for (int i = 0; i < 200000; ++i) {
        smallChunks += "8\r\n" + letters(8) + "\r\n";
        smallData += letters(8);
    }
    smallChunks += "0\r\n\r\n";
    // A length is judged against the cap before anything is read: 11 with a cap of 10 delivers
    // nothing, though 10 bytes would have fitted, while 5 with a cap of 5 is accepted. In the
    // broken chunked bodies even the good chunk abc is not delivered, since the fault arrives in
    // the same write.
    const Case cases[] = {
        {"by length, bytes past it", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
         "helloHTTP/1.1", Peer::staysOpen, none, "hello", {}, true},
        {"by length, large", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
         "\r\n\r\n", big, Peer::staysOpen, none, big, {}},
        {"a length that lies", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "hello",
         Peer::closes, none, "hello", Kind::cutShort},
        {"a length that stalls", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "hello",
         Peer::staysOpen, none, "hello", Kind::stalled},
        {"a length past the cap is refused unread",
         "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "hello world", Peer::staysOpen, 10,
         "", Kind::tooLong},
        {"a length at the cap", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello",
         Peer::staysOpen, 5, "hello", {}},
        {"chunked, bytes past it", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nX", Peer::staysOpen, none, "abcde", {}, true},
        {"chunked, cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "3\r\nabc\r\n4\r\nde", Peer::closes, none, "abcde", Kind::cutShort},
        {"chunked, many small chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         smallChunks, Peer::staysOpen, none, smallData, {}},
        // A body whose framing is broken is not whole, however it seems to end.
        {"chunked, a chunk longer than its size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabcdef\r\n0\r\n\r\n",
         Peer::staysOpen, none, "", Kind::broken},
        {"chunked, a size that is no number",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\nzz\r\nmore\r\n",
         Peer::staysOpen, none, "", Kind::broken},
        {"chunked, no size at all", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "3\r\nabc\r\n\r\nmore\r\n", Peer::staysOpen, none, "", Kind::broken},
        {"chunked, a size past 64 bits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "3\r\nabc\r\n10000000000000000\r\nmore\r\n", Peer::staysOpen, none, "", Kind::broken},
        {"chunked, stalled", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "3\r\nabc\r\n", Peer::staysOpen, none, "abc", Kind::stalled},
        {"chunked, endless", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "",
         Peer::endless, 100000, "", Kind::tooLong},
        // Framing carries no data but is bounded too, whatever the cap.
        {"chunked, an endless trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "0\r\n", Peer::endless, none, "", Kind::tooLong, false, "X-Pad: " + letters(64) + "\r\n"},
        {"chunked, an endless extension",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1;", Peer::endless, none, "",
         Kind::tooLong, false, letters(4096)},
        {"until the close", "HTTP/1.1 200 OK\r\n\r\n", big, Peer::closes, none, big, {}},
        {"until the close, endless", "HTTP/1.1 200 OK\r\n\r\n", "", Peer::endless, 100000, "",
         Kind::tooLong},
        {"until the close, stalled", "HTTP/1.1 200 OK\r\n\r\n", "abc", Peer::staysOpen, none,
         "abc", Kind::stalled},
        {"no body", "HTTP/1.1 204 No Content\r\n\r\n", "", Peer::staysOpen, none, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [ours, theirs] = connected();
        // The thread holds its own shared pointer to the connection, next to the one used here for
        // cancelling.
        std::thread peer([&, theirs = theirs] {
            try {
                theirs->put(c.head + c.wire, 10s);
                if (c.peer == Peer::endless) {
                    // 1000 is hexadecimal for 4096, the length of the letters after it, so each
                    // repeated chunk is well formed and only the cap can end the body.
                    const std::string run = !c.endlessRun.empty() ? c.endlessRun
                                            : c.head.find("chunked") != std::string::npos
                                                ? "1000\r\n" + letters(4096) + "\r\n"
                                                : letters(4096);
                    // The loop has no exit of its own: it ends when put throws Fail after the
                    // connection is cancelled below.
                    for (;;) theirs->put(run, 10s);  // until the reader goes
                }
            } catch (const Fail&) {
            }
            // Open until the reader is done with it.
            if (c.peer == Peer::closes) theirs->cancel();
        });
        Reader reader(ours);
        auto head = reader.head(10s);
        ASSERT_TRUE(head);
        // The 0.2 s is how long the reader bears silence, which keeps the stalled cases short. GET
        // is passed because an answer to HEAD would have no body.
        BodyReader body(reader, Framing::of(*head, false, "GET"), 0.2s, c.cap);
        // Kept outside the try, so the pieces that came before an error can still be compared.
        std::string got;
        std::optional<Kind> error;
        try {
            while (auto piece = body.next(kBodyRead)) got += *piece;
        } catch (const BodyError& e) {
            error = e.kind;
        }
        // An empty error stands for a clean end, so this also catches a failure in a case that
        // should have none.
        EXPECT_EQ(error, c.error);
        // How much of an endless body gets through before the limit depends on how the reads fall,
        // so only the totals below are checked.
        if (c.peer != Peer::endless) {
            EXPECT_TRUE(got == c.delivered) << got.size() << " bytes";
        }
        // taken counts data alone: the sizes and line ends of chunks are not in it, and it must
        // match what was handed out even after an error.
        EXPECT_EQ(body.taken(), got.size());
        EXPECT_LE(body.taken(), c.cap);
        if (!c.error) {
            EXPECT_TRUE(body.complete());
            // Surplus bytes are looked at only after a clean end; after an error there is no known
            // end for them to follow.
            EXPECT_EQ(body.extra(), c.extra);
        }
        // Cancelling must come before the join: an endless peer may be inside put, and this is
        // what makes it throw and the thread finish.
        ours->cancel();
        theirs->cancel();
        peer.join();
    }
}

TEST(HttpBody, AnswerWritesOneMessage) {
    struct Case {
        int status;
        std::vector<std::string> headers;
        std::string body;
        std::string method;
        std::string wire;
    };
    // The answer to HEAD announces 5 bytes but carries none. A length header passed in, in
    // whatever case, is kept and not added a second time. A status without a known phrase, here
    // 418, is written with the word Status.
    const Case cases[] = {
        {207,
         {"Content-Type: text/xml"},
         "<x/>",
         "PROPFIND",
         "HTTP/1.1 207 Multi-Status\r\nContent-Type: text/xml\r\nContent-Length: 4\r\n"
         "Connection: close\r\n\r\n<x/>"},
        {200,
         {},
         "12345",
         "HEAD",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
        {416,
         {"content-length: 0"},
         "",
         "GET",
         "HTTP/1.1 416 Range Not Satisfiable\r\ncontent-length: 0\r\nConnection: close\r\n\r\n"},
        {418,
         {},
         "",
         "GET",
         "HTTP/1.1 418 Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {507,
         {},
         "",
         "PUT",
         "HTTP/1.1 507 Insufficient Storage\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire.substr(0, c.wire.find("\r\n")));
        auto [ours, theirs] = connected();
        // Nobody is reading yet, which works because these answers are short enough for the
        // socket's buffer.
        answer(*ours, c.status, c.headers, c.body, c.method);
        // Cancelling ends the stream, so the loop below stops after the last byte instead of
        // waiting out its 5 s; what was already written can still be read.
        ours->cancel();
        std::string wire;
        while (auto got = theirs->get(4096, 1, 5s)) wire += *got;
        EXPECT_EQ(wire, c.wire);
    }
}
