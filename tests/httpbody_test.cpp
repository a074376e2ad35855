// The request-body reader and the answer writer of one-request servers, over socket pairs:
// framing by length and by chunks, bytes kept from a broken body, bounded runs, and answers
// written as one whole message.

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
    const std::string nine = letters(9 * 1024 * 1024);
    const Case cases[] = {
        {"PUT / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "helloSURPLUS", false, true, "hello"},
        {"PUT / HTTP/1.1\r\nContent-Length: 10\r\n\r\n", "hello", true, false, "hello"},
        {"PUT / HTTP/1.1\r\nContent-Length: -4\r\n\r\n", "", false, true, ""},
        {"PUT / HTTP/1.1\r\n\r\n", "ignored", false, true, ""},
        {"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n4\r\nde", true, false,
         "abcde"},
        {"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", false, true, "abc"},
        {"PUT / HTTP/1.1\r\nContent-Length: " + std::to_string(nine.size()) + "\r\n\r\n", nine,
         false, true, nine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        auto [ours, theirs] = connected();
        std::thread writer([&] {
            try {
                theirs->put(c.head + c.wire, 10s);
            } catch (const Fail&) {
            }
            if (c.cut) theirs->cancel();
        });
        Reader reader(ours);
        auto head = reader.head(10s);
        ASSERT_TRUE(head);
        std::string got;
        size_t largest = 0;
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

TEST(HttpBody, AnswerWritesOneMessage) {
    struct Case {
        int status;
        std::vector<std::string> headers;
        std::string body;
        std::string method;
        std::string wire;
    };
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
        answer(*ours, c.status, c.headers, c.body, c.method);
        ours->cancel();
        std::string wire;
        while (auto got = theirs->get(4096, 1, 5s)) wire += *got;
        EXPECT_EQ(wire, c.wire);
    }
}
