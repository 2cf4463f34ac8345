// Chunked UTF-8 decoding of console output.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sessions/utf8_stream.hpp"

using bw::Utf8StreamDecoder;

namespace {
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

std::string decode_in_pieces(const std::string& bytes, size_t piece) {
    Utf8StreamDecoder d;
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += piece) out += d.decode(std::string_view(bytes).substr(i, piece));
    return out + d.flush();
}
}  // namespace

TEST(Utf8Stream, SplitCharactersSurviveEveryCut) {
    // 2-, 3- and 4-byte characters next to ASCII and escape sequences.
    const std::string text = "a\xC3\xB1" "b\xE2\x82\xAC\x1b[0m\xF0\x9F\x98\x80z\xC3\xA1";
    for (size_t piece = 1; piece <= text.size(); ++piece) EXPECT_EQ(decode_in_pieces(text, piece), text) << piece;
}

TEST(Utf8Stream, InvalidBytesBecomeReplacementCharacters) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"a\xFF" "b", "a" + R + "b"},
        {"\xC3(", R + "("},                          // truncated by an ASCII byte
        {"\xE2\x82(", R + "("},                      // one replacement for the maximal subpart
        {"\xED\xA0\x80", R + R + R},                 // surrogate
        {"\xC0\xAF", R + R},                         // overlong
        {"\xF4\x90\x80\x80", R + R + R + R},         // above U+10FFFF
        {"\x80\x80", R + R},                         // lone continuation bytes
        {"ok\xE2\x82", "ok" + R},                    // cut at the end of the stream
    };
    for (const auto& c : cases) {
        for (size_t piece : {1u, 2u, 64u}) EXPECT_EQ(decode_in_pieces(c.in, piece), c.out) << c.in << " / " << piece;
    }
}

TEST(Utf8Stream, CarriesOnlyTheIncompleteTail) {
    Utf8StreamDecoder d;
    EXPECT_EQ(d.decode("x\xF0\x9F"), "x");
    EXPECT_EQ(d.pending(), 2u);
    EXPECT_EQ(d.decode("\x98"), "");
    EXPECT_EQ(d.decode("\x80y"), "\xF0\x9F\x98\x80y");
    EXPECT_EQ(d.pending(), 0u);
    EXPECT_EQ(bw::utf8_length("a\xC3\xB1\xE2\x82\xAC"), 3u);
    EXPECT_EQ(bw::utf8_tail("a\xC3\xB1\xE2\x82\xAC", 2), "\xC3\xB1\xE2\x82\xAC");
    EXPECT_EQ(bw::utf8_tail("ab", 5), "ab");
}
