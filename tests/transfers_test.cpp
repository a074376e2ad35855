// The transfer ledger: which uploads were cut off, and whether the disk is busy.

#include <gtest/gtest.h>

#include "route/Transfers.h"

using namespace vantry;
using namespace std::chrono_literals;

namespace {

// Feeds a Transfers ledger hand-written HTTP heads and checks its two reports: takeCut, the paths
// whose upload was cut off or never filled, and busy, whether data is moving or moved within a
// given window. No socket is used; the tests call request, answered, requestBody, answeredBody and
// closed themselves, passing an address that stands for the connection. Time comes from the
// fixture's now, so ages and windows change only when a test moves it. takeCut also empties what
// it returns, which lets the loops below reuse one ledger from case to case.
const std::string kCreated = "HTTP/1.1 201 Created\r\n\r\n";

// Takes the whole length line, so a test can pass an odd, misspelled or unrelated header in its
// place.
std::string put(const std::string& path, const std::string& lengthLine) {
    return "PUT " + path + " HTTP/1.1\r\nHost: vantry\r\n" + lengthLine + "\r\n\r\n";
}
std::string put(const std::string& path, int64_t length) {
    return put(path, "Content-Length: " + std::to_string(length));
}

// A ledger on a clock the test moves.
struct Ledger : testing::Test {
    // A day past the clock's epoch, so a time point left at its default lies outside the 1h window
    // asked about below.
    Clock::time_point now = Clock::time_point{} + 24h;
    // The ledger asks this lambda for the time. It reads now, which must stay declared above t
    // because members are initialised in order.
    Transfers t{[this] { return now; }};
    // Only the addresses are passed on, and two members of one object have distinct addresses even
    // with equal values.
    const char a = 0, b = 0;  // two client connections
    using Cut = std::vector<std::string>;
};

}  // namespace

// An empty PUT announces a file and a second PUT fills it. done.jpg gets both, never.mov only the
// first, and half.bin loses its connection during the second, so just the last two are reported.
TEST_F(Ledger, CopySequenceLeavesTheCutAndTheUnfilled) {
    t.request(&a, put("/k/done.jpg", 0));
    t.answered(&a, kCreated);
    t.request(&a, put("/k/done.jpg", 5));
    t.answered(&a, kCreated);
    t.request(&a, put("/k/never.mov", 0));
    t.answered(&a, kCreated);
    t.request(&b, put("/k/half.bin", 0));
    t.answered(&b, kCreated);
    t.request(&b, put("/k/half.bin", 99));
    t.closed(&b);
    t.request(&a, put("/k/real.mov", 0));
    t.answered(&a, kCreated);
    t.request(&a, "DELETE /k/real.mov HTTP/1.1\r\n\r\n");
    t.answered(&a, kCreated);
    t.request(&a, put("/k/real.mov", 0));
    t.answered(&a, kCreated);
    // No length line and raw body bytes right behind the head: it must still count as the upload
    // that fills real.mov. The explicit size 4 is needed because the bytes contain a zero, where a
    // plain literal would end.
    t.request(&a, "PUT /k/real.mov HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n" +
                      std::string("\xFF\xFE\x00\xC3", 4));
    t.answered(&a, kCreated);
    t.request(&a, put("/k/._real.mov", 0));
    t.answered(&a, kCreated);

    EXPECT_EQ(t.takeCut(), (Cut{"/k/half.bin", "/k/never.mov"}));
    EXPECT_EQ(t.takeCut(), Cut{});
}

TEST_F(Ledger, CutInOrderOfEndingThenCreatedSorted) {
    t.request(&a, put("/z.txt", 0));
    t.request(&a, put("/a.txt", 0));
    // /second starts before /first, but connection a closes before b, so /first is listed first.
    // /z.txt was created before /a.txt and still comes after it, as the created entries are sorted
    // by path.
    t.request(&b, put("/second", 10));
    t.request(&a, put("/first", 10));
    t.closed(&a);
    t.closed(&b);
    t.closed(&b);  // nothing left for b
    EXPECT_EQ(t.takeCut(), (Cut{"/first", "/second", "/a.txt", "/z.txt"}));
}

TEST_F(Ledger, AnUploadStoredLaterIsNoLongerCut) {
    t.request(&a, put("/k/again.bin", 10));
    t.closed(&a);
    t.request(&b, put("/k/refused.bin", 10));
    t.closed(&b);
    t.request(&a, put("/k/again.bin", 10));
    t.answered(&a, kCreated);
    t.request(&b, put("/k/refused.bin", 10));
    // A refusal does not clear the earlier cut: again.bin got a 201 on its second try and is
    // dropped, refused.bin got a 507 and stays.
    t.answered(&b, "HTTP/1.1 507 Insufficient Storage\r\n\r\n");
    EXPECT_EQ(t.takeCut(), Cut{"/k/refused.bin"});
}

TEST_F(Ledger, OnlyAnAnswerHeadForTheSameConnectionCompletesAnUpload) {
    t.request(&a, put("/k/x", 10));
    t.answered(&b, kCreated);                 // another connection's answer
    t.answered(&a, "HTTP body, not a head");  // not "HTTP/"
    t.requestBody(&a, 100);                   // body bytes change nothing
    t.answeredBody(&a, 100);
    EXPECT_TRUE(t.busy(0s));
    t.closed(&a);
    EXPECT_EQ(t.takeCut(), Cut{"/k/x"});

    t.request(&a, put("/k/y", 10));
    // With no earlier cut on record, a refused upload is simply over, so the close that follows
    // reports nothing.
    t.answered(&a, "HTTP/1.1 507 Insufficient Storage\r\n\r\n");  // any status counts
    t.closed(&a);
    EXPECT_EQ(t.takeCut(), Cut{});
}

TEST_F(Ledger, LengthLineDecidesBetweenCreatedAndUpload) {
    struct Case {
        std::string lengthLine;
        bool created;
    };
    // Values that read as the number zero, such as "00" with spaces around it or "+0", mean a new
    // empty file. A missing, empty or non-decimal value means an upload.
    const Case cases[] = {
        {"Content-Length: 0", true},      {"content-length:0", true},
        {"CONTENT-LENGTH:   00  ", true}, {"Content-Length: +0", true},
        {"Content-Length: 1", false},     {"Content-Length: abc", false},
        {"Content-Length:", false},       {"X-Other: 0", false},
        {"Content-Length: 0x0", false},
    };
    for (const auto& c : cases) {
        t.request(&a, put("/f", c.lengthLine));
        // The answer ends the upload cases without a trace, while a created file stays listed
        // until takeCut. Either way /f is forgotten before the next case.
        t.answered(&a, kCreated);
        EXPECT_EQ(t.takeCut(), c.created ? Cut{"/f"} : Cut{}) << c.lengthLine;
    }
}

TEST_F(Ledger, WhichHeadsAreTracked) {
    struct Case {
        std::string head;
        bool tracked;
    };
    const Case cases[] = {
        {put("/k/._x", 0), false},
        {put("/k/.DS_Store", 0), false},
        {put("/._dir/x", 0), true},  // only the file's own name counts
        {put("/k/dir/", 0), true},
        {put("/", 0), false},
        {"PUT\r\nContent-Length: 0\r\n\r\n", false},
        {"put /k/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
        {put("/k/\xFF", 0), false},
        {"PUT  /k/x  HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        // No answer is given: the request alone is enough for a created file to be listed.
        t.request(&a, c.head);
        EXPECT_EQ(t.takeCut().size(), c.tracked ? 1u : 0u) << c.head;
    }
}

TEST_F(Ledger, OnlyTheFirst8192BytesOfAHeadAreRead) {
    struct Case {
        std::string name;
        std::string padding;  // fills the head so that the length line lies beyond the peek
    };
    const std::string start = "PUT /k/x HTTP/1.1\r\nX-Pad: ";
    // Makes start plus padding exactly as long as the peek, so the length line begins just behind
    // it. In the second case the peek ends between the two bytes of the last character.
    size_t fill = kLedgerHeadPeek - start.size();
    const Case cases[] = {
        {"ascii", std::string(fill, 'p')},
        // A two-byte character split by the cut: the head is still read.
        {"split character", std::string(fill - 1, 'p') + "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.request(&a, start + c.padding + "\r\nContent-Length: 0\r\n\r\n");
        t.closed(&a);
        EXPECT_EQ(t.takeCut(), Cut{"/k/x"});  // an upload, not an empty new file
    }
}

TEST_F(Ledger, CreatedEntriesAgeFromTheirFirstCreation) {
    t.request(&a, put("/old", 0));
    now += 5min;
    t.request(&a, put("/old", 0));  // keeps the first time
    t.request(&a, put("/fresh", 0));
    now += 6min;
    t.request(&a, put("/new", 0));
    // At this point /old is 11 minutes old, /fresh 6 and /new 0, and /old has expired. Had its
    // second PUT renewed the time, it would be 6 minutes old like /fresh and be listed.
    EXPECT_EQ(t.takeCut(), (Cut{"/fresh", "/new"}));
    EXPECT_EQ(t.takeCut(), Cut{});
    EXPECT_FALSE(t.busy(1h));
}

TEST_F(Ledger, BulkPiecesMakeTheDiskBusy) {
    struct Case {
        size_t size;
        bool answer;
        bool bulk;
    };
    const Case cases[] = {
        {kBulkPiece - 1, false, false},
        {kBulkPiece, false, true},
        {kBulkPiece - 1, true, false},
        {kBulkPiece, true, true},
    };
    for (const auto& c : cases) {
        // A new ledger for each case, so the bulk time of one cannot make the next look busy.
        Transfers fresh([this] { return now; });
        c.answer ? fresh.answeredBody(&a, c.size) : fresh.requestBody(&a, c.size);
        // Three seconds lie inside the 5s window and outside the 2s one, so both sides are checked
        // without waiting.
        now += 3s;
        EXPECT_EQ(fresh.busy(5s), c.bulk) << c.size << (c.answer ? " answered" : " sent");
        EXPECT_FALSE(fresh.busy(2s));
        fresh.takeCut();  // leaves the bulk time
        EXPECT_EQ(fresh.busy(5s), c.bulk);
    }
}

TEST_F(Ledger, OpenTransfersMakeTheDiskBusy) {
    EXPECT_FALSE(t.busy(1h));
    t.request(&a, put("/empty", 0));
    EXPECT_TRUE(t.busy(0s));
    t.takeCut();
    t.request(&a, put("/full", 10));
    EXPECT_TRUE(t.busy(0s));
    // The answer ends the transfer, and a small upload leaves no bulk time behind, so even a
    // window of an hour finds nothing.
    t.answered(&a, kCreated);
    EXPECT_FALSE(t.busy(1h));
}
