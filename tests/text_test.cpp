// The shared text helpers whose exact output other programs read: percent-encoding with each
// caller's set of characters kept, and path joining.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Text.h"

using namespace vantry;

// Both tests walk a table whose rows pair an input with the exact string expected. Encoding is
// also run backwards through percentDecodeBytes, while joining is checked in one direction only,
// since different pieces can give the same path.
TEST(Text, PercentEncodingKeepsExactlyEachCallersCharacters) {
    struct Case {
        const char* what;
        std::string_view kept;
        // A std::string carries its length, so the NUL inside marks and the bytes after it reach
        // the encoder; a C string would end there.
        std::string text;
        std::string encoded;
    };
    // Every printable ASCII mark, a space, a NUL and two bytes of "é".
    const std::string marks = std::string(" !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~") + '\0' + "\xC3\xA9";
    // Letters and digits stay in every row, and an empty kept set escapes all else as % and two
    // capital hex digits: a space, 0x20, becomes %20.
    const Case cases[] = {
        {"letters and digits only", {}, "Az09" + marks,
         "Az09%20%21%22%23%24%25%26%27%28%29%2A%2B%2C%2D%2E%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%5F"
         "%60%7B%7C%7D%7E%00%C3%A9"},
        {"unreserved", kUnreservedMarks, "Az09" + marks,
         "Az09%20%21%22%23%24%25%26%27%28%29%2A%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_"
         "%60%7B%7C%7D~%00%C3%A9"},
        {"a path segment", kSegmentMarks, "Az09" + marks,
         "Az09%20!%22%23$%25&'()*+,-.%2F:%3B%3C=%3E%3F@%5B%5C%5D%5E_%60%7B%7C%7D~%00%C3%A9"},
        {"an href", kHrefMarks, "Az09" + marks,
         "Az09%20!%22%23$%25%26'()*%2B,-./:%3B%3C=%3E%3F@%5B%5C%5D%5E_%60%7B%7C%7D~%00%C3%A9"},
        {"nothing", kHrefMarks, "", ""},
        {"every byte above ASCII", {}, "\x80\xFF", "%80%FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(percentEncode(c.text, c.kept), c.encoded);
        // Whatever is kept, decoding gives the text back.
        EXPECT_EQ(percentDecodeBytes(c.encoded), c.text);
    }
    // Takes no set and escapes even the hyphen, which the three named sets above keep.
    EXPECT_EQ(percentEncodeStrict("a-b"), "a%2Db");
}

TEST(Text, JoinPathPutsOneSlashAtEachSeam) {
    struct Case {
        std::vector<std::string> pieces;
        std::string path;
    };
    // Slashes meeting at a seam collapse to one, so "a//" and "//b" give "a/b", while those at the
    // outer ends stay. An empty first piece makes the path absolute; trailing empty ones add a
    // single slash between them.
    const Case cases[] = {
        {{}, ""},
        {{"a"}, "a"},
        {{"a", "b", "c"}, "a/b/c"},
        {{"", "a", "b"}, "/a/b"},
        {{"/top", "/a/b"}, "/top/a/b"},
        {{"/", "/a"}, "/a"},
        {{"", "/a"}, "/a"},
        {{"/", "/"}, "/"},
        {{"/top", "/"}, "/top/"},
        {{"/p", "a", ""}, "/p/a/"},
        {{"/p", "", ""}, "/p/"},
        {{"", ""}, "/"},
        {{"a//", "//b"}, "a/b"},
        {{"/a/", "b/"}, "/a/b/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.pieces));
        EXPECT_EQ(joinPath(c.pieces), c.path);
        // Two-piece rows are joined again from a list braced at the call, which must agree with
        // the vector.
        if (c.pieces.size() == 2) {
            EXPECT_EQ(joinPath({c.pieces[0], c.pieces[1]}), c.path);
        }
    }
}
