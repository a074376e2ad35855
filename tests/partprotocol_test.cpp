// The part protocol's lines as both sides read and write them.

#include <gtest/gtest.h>

#include "http/PartProtocol.h"

using namespace vantry;
using namespace vantry::parts;

namespace {
// 32 hex digits in both letter cases. The bad ids below are made from it: one digit cut off gives
// 31, a "g" in its place gives 32 with a wrong character, and an added "0" gives 33.
const std::string kId = "0123456789abcdefABCDEF0123456789";
}

// What the clients send is what the server reads back.
TEST(PartProtocol, LinesTheClientsSendReadBackOnTheServer) {
    struct Case {
        std::string line;
        Field field;
    };
    const Case cases[] = {
        {askLine(kId), {kId, kAsk, false}},
        {dataLine(kId, 0, false), {kId, 0, false}},
        {dataLine(kId, 1048576, true), {kId, 1048576, true}},
    };
    // The literal lines pin the wire format. The round trip below would still pass if writer and
    // reader changed together.
    EXPECT_EQ(askLine(kId), "X-Vantry-Part: " + kId + " ?");
    EXPECT_EQ(dataLine(kId, 1048576, true), "X-Vantry-Part: " + kId + " 1048576 last");
    EXPECT_EQ(dataLine(kId, 7, false), "X-Vantry-Part: " + kId + " 7");
    EXPECT_EQ(haveLine(2500), "X-Vantry-Have: 2500");
    const std::string prefix = std::string(kPartHeader) + ": ";
    for (const auto& c : cases) {
        ASSERT_TRUE(c.line.starts_with(prefix)) << c.line;
        // parseField() takes the value alone, so the header name, colon and space are cut off
        // first; the assertion above makes sure that they are what is cut.
        EXPECT_EQ(parseField(c.line.substr(prefix.size())), c.field) << c.line;
    }
}

TEST(PartProtocol, FieldsTheServerReads) {
    struct Case {
        std::string value;
        std::optional<Field> field;
    };
    // Spaces separate the words, however many, but a tab doesn't. Only a lower-case "last" in
    // third place sets the flag, and other or further words are ignored. -1 is the one negative
    // number accepted, and twenty nines don't fit 64 bits.
    const Case cases[] = {
        {kId + " ?", Field{kId, kAsk, false}},
        {kId + " -1", Field{kId, kAsk, false}},  // read as the question, as always
        {"  " + kId + "   12   last  ", Field{kId, 12, true}},
        {kId + " 12 last more", Field{kId, 12, true}},
        {kId + " 12 other", Field{kId, 12, false}},
        {kId + " 12 LAST", Field{kId, 12, false}},
        {kId + " +12", Field{kId, 12, false}},
        {kId.substr(1) + " 0", std::nullopt},
        {kId.substr(1) + "g 0", std::nullopt},
        {kId + "0 0", std::nullopt},
        {kId, std::nullopt},
        {kId + " -2", std::nullopt},
        {kId + " x", std::nullopt},
        {kId + " 1.5", std::nullopt},
        {kId + " 99999999999999999999", std::nullopt},
        {kId + "\t0", std::nullopt},
        {"", std::nullopt},
        {" ? " + kId, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseField(c.value), c.field) << "[" << c.value << "]";
}

// Both clients read the held count alike: digits only, so a sign, a word or a count past 64
// bits never moves an upload's position.
TEST(PartProtocol, HeldCountInAnAnswer) {
    struct Case {
        std::string headers;
        std::optional<int64_t> held;
    };
    // 9223372036854775807 is the largest signed 64-bit value; one more is refused, not wrapped or
    // clamped.
    const Case cases[] = {
        {"X-Vantry-Have: 1700\r\n", 1700},
        {"x-vantry-have:0\r\n", 0},
        {"X-Vantry-Have:   42  \r\n", 42},
        {"X-Vantry-Have: 9223372036854775807\r\n", INT64_MAX},
        {"X-Vantry-Have: 9223372036854775808\r\n", std::nullopt},
        {"X-Vantry-Have: 18446744073709551615\r\n", std::nullopt},
        {"X-Vantry-Have: -5\r\n", std::nullopt},
        {"X-Vantry-Have: +5\r\n", std::nullopt},
        {"X-Vantry-Have: lots\r\n", std::nullopt},
        {"X-Vantry-Have: 1 2\r\n", std::nullopt},
        {"X-Vantry-Have: 0x10\r\n", std::nullopt},
        {"X-Vantry-Have:\r\n", std::nullopt},
        {"X-Vantry-Part: 5\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The header sits between a status line and another header. In the case with an empty
        // value, the 0 of Content-Length after it must not be taken for the count.
        std::string head = "HTTP/1.1 409 Conflict\r\n" + c.headers + "Content-Length: 0\r\n\r\n";
        EXPECT_EQ(held(head), c.held) << c.headers;
    }
}
