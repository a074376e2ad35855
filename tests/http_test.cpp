// HTTP framing: heads over real sockets, header and status reading, body framing, the
// chunked-end detector and the windowed sender.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>

#include <future>
#include <thread>

#include "http/Http.h"
#include "support.h"

using namespace vantry;
using vantry::testing::secondsSince;
using namespace std::chrono_literals;

namespace {

// Our end of a socket pair as a Conn, and the peer's raw end.
struct Pair {
    std::shared_ptr<Conn> conn;
    int peer = -1;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw Fail("socketpair");
        // Only this end is wrapped in an Fd. The other stays a plain descriptor, which closePeer
        // has to close.
        conn = Conn::accepted(Fd(fds[0]));
        peer = fds[1];
        conn->open(1s);
    }
    // A test may already have closed the peer to act out a lost connection; closePeer then finds
    // -1 and does nothing.
    ~Pair() { closePeer(); }
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed connection into an error, where a SIGPIPE would end the whole test program.
            ssize_t n = ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw Fail("peer write failed");
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    // Reads exactly n bytes (fewer if the connection ends).
    std::string read(size_t n) {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            // Asking for no more than is still missing leaves later bytes in the socket for the
            // next read. The Sender tests need this to take exactly one block at a time. There is
            // no deadline here: a connection that stays open and silent blocks the call.
            ssize_t got = ::recv(peer, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }
    void closePeer() {
        if (peer >= 0) ::close(peer);
        // Forgetting the number keeps a second call from closing a descriptor that the system may
        // have handed out again in the meantime.
        peer = -1;
    }
};

}  // namespace

TEST(Reader, HeadAndBodyInOneReadLeavesTheBodyBuffered) {
    Pair p;
    const std::string head = "PUT /a HTTP/1.1\r\nContent-Length: 100\r\n\r\n";
    const std::string body(100, 'b');
    // Head, body and the next request go out in one write, so the reader gets past the blank line
    // while looking for it and must keep the surplus in order.
    p.write(head + body + "GET /next HTTP/1.1\r\n\r\n");
    Reader r(p.conn);
    EXPECT_EQ(r.head(5s), head);
    EXPECT_EQ(r.buf(), body + "GET /next HTTP/1.1\r\n\r\n");
}

TEST(Reader, HeadSplitAcrossReadsAtTheBlankLine) {
    Pair p;
    Reader r(p.conn);
    // head blocks until the blank line is there, so it runs on its own thread while this one sends
    // the pieces.
    auto got = std::async(std::launch::async, [&] { return r.head(5s); });
    // The cuts fall inside the four bytes that end the head: after the first CR, after its LF and
    // after the second CR. A search confined to the newest bytes would miss the end, so it must
    // reach back into what came before.
    for (std::string_view piece : {"GET / HTTP/1.1\r\nHost: x\r", "\n", "\r", "\nrest"}) {
        p.write(piece);
        // The pause gives the reader time to take each piece by itself; sent back to back, they
        // could arrive joined and the cuts would go untested.
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(got.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.buf(), "rest");
}

TEST(Reader, HeadLimitHoldsHoweverTheHeadArrives) {
    struct Case {
        size_t bytes;  // of the head, or of the bytes sent when there is no blank line
        bool whole;    // the head ends (with its blank line) within one read
        bool tooLong;
    };
    const Case cases[] = {
        {kHeadLimit, false, false},
        {kHeadLimit + 1, false, true},
        {kHeadLimit, true, false},
        {kHeadLimit + 1, true, true},  // all in the socket before the first read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + (c.whole ? " whole" : " unfinished"));
        Pair p;
        // The 9 is the 5 bytes of "GET /" plus the 4 of the blank line, so the whole head comes to
        // exactly c.bytes, as the assertion below confirms.
        const std::string head = c.whole ? "GET /" + std::string(c.bytes - 9, 'h') + "\r\n\r\n"
                                         : std::string(c.bytes, 'h');
        ASSERT_EQ(head.size(), c.bytes);
        // Everything is written before a reader exists, so the bytes must fit in the socket's
        // buffers or this write would block forever.
        p.write(head + (c.whole ? "body" : ""));
        Reader r(p.conn);
        if (c.tooLong) {
            try {
                r.head(5s);
                // ADD_FAILURE records the failure without throwing, so the handler below sees only
                // what head threw.
                ADD_FAILURE() << "no error";
            } catch (const Fail& e) {
                EXPECT_EQ(e.description(), "header too long");
            }
        } else if (c.whole) {
            EXPECT_EQ(r.head(5s), head);
            EXPECT_EQ(r.buf(), "body");
        } else {
            // At the limit the reader still waits for more: the silent peer ends it.
            EXPECT_EQ(r.head(0.3s), std::nullopt);
            // Giving up loses nothing: every byte received is still in the buffer.
            EXPECT_EQ(r.buf().size(), c.bytes);
        }
    }
}

TEST(Reader, PeerClosingMidHeadGivesNothingAndKeepsTheBytes) {
    Pair p;
    p.write("GET / HTTP/1.1\r\nHo");
    p.closePeer();
    Reader r(p.conn);
    // The peer is gone, so the answer comes from the end of the connection and not from the 5 s
    // deadline.
    EXPECT_EQ(r.head(5s), std::nullopt);
    EXPECT_EQ(r.buf(), "GET / HTTP/1.1\r\nHo");
}

TEST(Reader, SilentPeerGivesNothingAfterTheDeadline) {
    Pair p;
    p.write("GET / HTTP/1.1\r\n");
    Reader r(p.conn);
    auto start = Clock::now();
    EXPECT_EQ(r.head(0.5s), std::nullopt);
    double took = secondsSince(start);
    // The lower bound sits a little under the 0.5 s deadline to allow for timer rounding, and the
    // upper one is loose for busy machines.
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(r.buf(), "GET / HTTP/1.1\r\n");
    // Running out of time also cancels the connection, although the bytes read so far remain
    // available.
    EXPECT_TRUE(p.conn->cancelled());
}

TEST(Header, Lookup) {
    struct Case {
        std::string head;
        std::string name;
        std::optional<std::string> value;
    };
    // Names match in any case, blanks around name and value are dropped, and the first of two
    // equal names wins, so lengths 1 and 2 give "1". An empty value differs from a missing header.
    // One byte that is not UTF-8, even in the request line, hides all headers.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nContent-Length:   42  \r\n\r\n", "content-length", "42"},
        {"GET / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\n", "Content-Length", "1"},
        {"X-A: 0\r\nX-A: 1\r\n\r\n", "x-a", "1"},  // the first line is never a header
        {"GET / HTTP/1.1\r\nno colon here\r\nHost : a:80\r\n\r\n", "host", "a:80"},
        {"GET / HTTP/1.1\r\nX-Empty:\r\n\r\n", "x-empty", ""},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "content-length", std::nullopt},
        {"GET /\xFF HTTP/1.1\r\nHost: x\r\n\r\n", "host", std::nullopt},
        {"GET / HTTP/1.1\r\nHost: \xC3\r\n\r\n", "host", std::nullopt},
        {"GET / HTTP/1.1\r\nX-Name: caf\xC3\xA9\r\n\r\n", "x-name", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(header(c.head, c.name), c.value) << c.head;
}

TEST(StatusCode, ReadsTheSecondWordOfTheFirst16Bytes) {
    struct Case {
        std::string head;
        int code;
    };
    // In the cut case "HTTP/1.1 " takes 9 of the 16 bytes, which leaves 7 digits: 1234567. In
    // "HTTP/1.1 200\r\n" no space follows the code, so the second word runs on into the next line,
    // is no number and gives 0.
    const Case cases[] = {
        {"HTTP/1.1 207 Multi-Status\r\n\r\n", 207},
        {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 0},
        {"HTTP/1.1   404 Not Found\r\n\r\n", 404},
        {"HTTP/1.1 12345678 X\r\n\r\n", 1234567},  // cut at byte 16
        {"H 99999999999999 X\r\n\r\n", 0},         // beyond int
        {"HTTP/1.1 abc OK\r\n\r\n", 0},
        {"HTTP/1.1\r\n\r\n", 0},
        {"", 0},
        {"HTTP/1.\xFF 200 OK\r\n\r\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(statusCode(c.head), c.code) << c.head;
}

TEST(Framing, Classification) {
    using K = Framing::Kind;
    struct Case {
        std::string head;
        bool request;
        std::string method;
        Framing framing;
    };
    // The same missing or unreadable length has two meanings: a request then has no body, while a
    // response runs until the connection closes. That is why several heads appear once in each
    // direction.
    const Case cases[] = {
        {"PUT /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n", true, "", Framing::ofLength(10)},
        {"PUT /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, "", {K::none}},
        {"PUT /a HTTP/1.1\r\nContent-Length: 5000000000\r\n\r\n", true, "",
         Framing::ofLength(5000000000)},
        {"PUT /a HTTP/1.1\r\nContent-Length: +7\r\n\r\n", true, "", Framing::ofLength(7)},
        {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true, "", {K::none}},
        // The method and status rules are for responses only.
        {"PUT /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n", true, "HEAD", Framing::ofLength(10)},
        {"PUT 204 HTTP/1.1\r\nContent-Length: 10\r\n\r\n", true, "", Framing::ofLength(10)},
        {"HTTP/1.1 200 OK\r\n\r\n", false, "GET", {K::untilClose}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", false, "HEAD", {K::none}},
        {"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", false, "", {K::none}},
        {"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false, "", {K::none}},
        {"HTTP/1.1 100 Continue\r\n\r\n", false, "PUT", {K::none}},
        {"HTTP/1.1 199 Whatever\r\nContent-Length: 9\r\n\r\n", false, "", {K::none}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", false, "GET", Framing::ofLength(9)},
        // Transfer-Encoding wins over Content-Length.
        {"PUT /a HTTP/1.1\r\nContent-Length: 10\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n",
         true,
         "",
         {K::chunked}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, "GET", {K::chunked}},
        // Lengths that do not parse, or are negative, are ignored.
        {"PUT /a HTTP/1.1\r\nContent-Length: abc\r\n\r\n", true, "", {K::none}},
        {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", false, "GET", {K::untilClose}},
        {"PUT /a HTTP/1.1\r\nContent-Length: -5\r\n\r\n", true, "", {K::none}},
        {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", false, "GET", {K::untilClose}},
        {"PUT /a HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", true, "", {K::none}},
        // A head that is not UTF-8 has no headers at all.
        {"PUT /\xFF HTTP/1.1\r\nContent-Length: 10\r\n\r\n", true, "", {K::none}},
        {"HTTP/1.1 200 OK\r\nX: \xFF\r\nContent-Length: 10\r\n\r\n", false, "GET", {K::untilClose}},
    };
    for (const auto& c : cases) {
        // For a response, method is that of the request it answers: the 500 bytes announced in
        // answer to a HEAD never follow, so the kind is none.
        Framing f = Framing::of(c.head, c.request, c.method);
        EXPECT_EQ(f.kind, c.framing.kind) << c.head;
        // The length is compared for the kinds that carry none as well, so it must keep its
        // default there.
        EXPECT_EQ(f.length, c.framing.length) << c.head;
    }
}

TEST(ChunkEnd, WholeAndByteByByteAgree) {
    struct Case {
        std::string body;
        std::string data;
        bool done;
    };
    // Blanks around a size are dropped, so " 6 ;x" announces 6 bytes. A size must be a number
    // throughout: "5" followed by a non-ASCII letter is malformed and not 5. After the largest
    // size, abc is handed out and the detector goes on waiting for the rest.
    const Case cases[] = {
        {"5;ext=1\r\nhello\r\n0\r\n\r\n", "hello", true},
        {"A\r\n0123456789\r\n 6 ;x\r\nabcdef\r\n0\r\n\r\n", "0123456789abcdef", true},
        {"5\nhello\n0\n\n", "hello", true},  // bare LF line ends
        // Trailers: the body ends only at the empty line after them.
        {"5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", "hello", true},
        {"5\r\nhello\r\n0\r\nX-Sum: 1\r\n", "hello", false},
        {"5\r\nhello\r\n", "hello", false},
        // Malformed sizes are the last chunk; what follows is trailer until an empty line.
        {"zz\r\nhello\r\n\r\n", "", true},
        {"-5\r\nhello\r\n\r\n", "", true},
        {"5\xC3\xA9\r\nhello\r\n\r\n", "", true},
        {"FFFFFFFFFFFFFFFFF\r\nhello\r\n\r\n", "", true},  // beyond 64 bits
        {"7FFFFFFFFFFFFFFF\r\nabc", "abc", false},         // the largest size is honoured
        // Bytes after the end are not scanned.
        {"0\r\n\r\n5\r\nhello\r\n", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ChunkEnd whole;
        EXPECT_EQ(whole.feed(c.body, true), c.data);
        EXPECT_EQ(whole.done, c.done);

        ChunkEnd bytewise;
        std::string data;
        // The view covers just the loop's own b, so the result is appended before the next byte
        // replaces it.
        for (char b : c.body) data += bytewise.feed(std::string_view(&b, 1), true);
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(bytewise.done, c.done);
        // Equal output is not enough: state and left must agree too, or the two would part ways on
        // the bytes that follow.
        EXPECT_EQ(bytewise.state, whole.state);
        EXPECT_EQ(bytewise.left, whole.left);

        ChunkEnd quiet;
        // With false the data is not handed back, but the end of the body is still found.
        EXPECT_EQ(quiet.feed(c.body, false), "");
        EXPECT_EQ(quiet.done, c.done);
    }
}

TEST(ChunkEnd, LinesCannotGrowWithoutBound) {
    ChunkEnd end;
    // A megabyte of extension arrives with no line end. What is kept of the line is bounded, yet
    // the leading 5 must survive, because the next feed still has to yield the five bytes of
    // hello.
    end.feed("5;" + std::string(1 << 20, 'x'), true);
    EXPECT_LE(end.line.size(), kChunkLineLimit);
    EXPECT_EQ(end.feed("\r\nhello\r\n0\r\n" + std::string(1 << 20, 't'), true), "hello");
    EXPECT_LE(end.line.size(), kChunkLineLimit);
    // The first line end closes the oversized trailer line; the second makes the empty line that
    // ends the body.
    end.feed("\r\n\r\n", true);
    EXPECT_TRUE(end.done);
}

namespace {

// Fills the peer's receive buffer and our send buffer many times over.
constexpr size_t kBigBlock = 2 << 20;

std::string block(char fill) {
    // Each block holds a single letter, so blocks that change places change the joined text.
    return std::string(kBigBlock, fill);
}

void expectFail(const std::function<void()>& f, const std::string& text) {
    try {
        f();
        // Reached only when f returns normally. An exception other than Fail is not caught here
        // and fails the calling test.
        ADD_FAILURE() << "no error, expected " << text;
    } catch (const Fail& e) {
        EXPECT_EQ(e.description(), text);
    }
}

}  // namespace

TEST(Sender, NinthSendWaitsForTheFirstToComplete) {
    Pair p;
    std::atomic<uint64_t> counted{0};
    Sender s(p.conn, [&](uint64_t n) { counted += n; });
    // The peer has read nothing yet, but a full window of sends must return without waiting, or
    // the test would hang here.
    for (int i = 0; i < kSenderWindow; ++i) s.send(block(static_cast<char>('a' + i)));
    // This send has no free slot and blocks, so it needs its own thread; still waiting after 300
    // ms counts as blocked.
    auto ninth = std::async(std::launch::async, [&] { s.send(block('z')); });
    EXPECT_EQ(ninth.wait_for(300ms), std::future_status::timeout);

    // Reading the first block frees its slot.
    std::string received = p.read(kBigBlock);
    EXPECT_EQ(ninth.wait_for(10s), std::future_status::ready);
    // get rethrows whatever the send threw, so an error cannot pass for success.
    ninth.get();
    // flush waits until all is written, which cannot happen until this thread reads, so the two
    // have to run side by side.
    auto flushed = std::async(std::launch::async, [&] { s.flush(); });
    // The window plus one block were sent and one has been read, which leaves exactly
    // kSenderWindow blocks.
    received += p.read(kBigBlock * kSenderWindow);
    flushed.get();

    std::string expected;
    for (int i = 0; i < kSenderWindow; ++i) expected += block(static_cast<char>('a' + i));
    expected += block('z');
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of letters.
    EXPECT_TRUE(received == expected) << "blocks arrived out of order or incomplete";
    EXPECT_EQ(counted.load(), kBigBlock * (kSenderWindow + 1));
}

TEST(Sender, WriteErrorSurfacesOnTheNextCall) {
    for (bool viaFlush : {false, true}) {
        SCOPED_TRACE(viaFlush ? "flush" : "send");
        Pair p;
        // The peer is gone before the sender exists, so the very first write is bound to fail.
        p.closePeer();
        Sender s(p.conn);
        EXPECT_NO_THROW(s.send("first"));  // only queued; its failure comes later
        std::string error;
        if (viaFlush) {
            try {
                // flush waits for the queued write and so meets its error at once. If it returned
                // normally, error would stay empty and fail the check below.
                s.flush();
            } catch (const Fail& e) {
                error = e.description();
            }
        } else {
            // A send only queues, so it may return before the earlier write has failed. It is
            // repeated until one throws, for at most 10 s.
            auto until = Clock::now() + 10s;
            while (error.empty() && Clock::now() < until) {
                try {
                    s.send("more");
                    std::this_thread::sleep_for(5ms);
                } catch (const Fail& e) {
                    error = e.description();
                }
            }
        }
        EXPECT_FALSE(error.empty());
        // A closed peer must be reported as a write error, not be mistaken for one that is merely
        // slow.
        EXPECT_NE(error, "send timed out");
        // The error stays: every later call reports it.
        expectFail([&] { s.flush(); }, error);
        expectFail([&] { s.send("again"); }, error);
    }
}

TEST(Sender, PeerThatStopsReadingTimesOut) {
    const Seconds limit = 0.5s;
    for (bool inFlush : {false, true}) {
        SCOPED_TRACE(inFlush ? "flush" : "send");
        Pair p;
        Sender s(p.conn, {}, limit);
        auto start = Clock::now();
        expectFail(
            [&] {
                // One block fits the window, so send returns and only flush can run out of time.
                // The other branch sends twice the window, so one of the sends must itself wait
                // for a slot and time out.
                if (inFlush) {
                    s.send(block('a'));
                    s.flush();
                } else {
                    for (int i = 0; i < 2 * kSenderWindow; ++i) s.send(block('a'));
                }
            },
            "send timed out");
        EXPECT_LT(secondsSince(start), 5.0);
        // The timeout cancels the connection as well, and the send after it reports the same error
        // again.
        EXPECT_TRUE(p.conn->cancelled());
        expectFail([&] { s.send("x"); }, "send timed out");
    }
}

TEST(Sender, DroppingUnwrittenBlocksCancelsButAFlushedSenderLeavesTheConnection) {
    {
        Pair p;
        auto start = Clock::now();
        {
            // The inner braces end the sender's life while both blocks are still held up by the
            // peer that reads nothing.
            Sender s(p.conn);
            s.send(block('a'));
            s.send(block('b'));
        }
        EXPECT_LT(secondsSince(start), 5.0);  // the writer was not left blocked for 30 s
        EXPECT_TRUE(p.conn->cancelled());
    }
    {
        Pair p;
        {
            Sender s(p.conn);
            s.send("abc");
            s.flush();
        }
        // Nothing was pending when this sender went, so the connection stays usable: the direct
        // put below arrives right behind the flushed bytes.
        EXPECT_FALSE(p.conn->cancelled());
        p.conn->put("def", 1s);
        EXPECT_EQ(p.read(6), "abcdef");
    }
}

// Every header lookup checks the whole head is UTF-8, skipping ASCII a word at a time: a bad
// or good byte anywhere around the word edges must be judged as byte by byte.
TEST(Utf8, JudgedTheSameAtEveryPosition) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The bad pieces include sequences that stop early. Followed by nothing they meet the end of
    // the text, otherwise a plain b, and both must be refused.
    const Case pieces[] = {
        {"\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xFF", false},
        {"\xC3", false},
        {"\xE2\x82", false},
        {"\xC0\xAF", false},
        {"\x80", false},
        {"\xF5\x80\x80\x80", false},
        {"\xC3\xA9\xC3\xA9", true},
    };
    for (const auto& p : pieces)
        for (size_t before = 0; before <= 17; ++before)
            for (size_t after : {0, 1, 7, 8, 9}) {
                // With words of 8 bytes, 0 to 17 leading letters move the piece through two whole
                // words and just beyond, so it also lies across the edges between them.
                std::string s = std::string(before, 'a') + p.bytes + std::string(after, 'b');
                EXPECT_EQ(validUtf8(s), p.valid) << before << " " << after;
            }
    EXPECT_TRUE(validUtf8(std::string(64, 'x')));
    EXPECT_TRUE(validUtf8(""));
}
