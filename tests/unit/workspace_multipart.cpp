// Streaming multipart parser: split pieces, header forms, malformed bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/multipart.hpp"

using namespace bw::multipart;

namespace {

// One part as the recorder saw it: header fields copied at the start callback, every data slice
// appended in order, and whether the end callback fired.
struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;
    std::string data;
    bool ended = false;
};

// Hands the parser three callbacks in the order start, data, end. Each start appends a fresh Part,
// and later data and end go to the last one. The lambdas capture this, so the Recorder must
// outlive any parser built from its callbacks.
struct Recorder {
    std::vector<Part> parts;
    Parser::Callbacks callbacks() {
        return {[this](const PartInfo& p) { parts.push_back({p.name, p.filename, p.content_type, "", false}); },
                [this](std::string_view d) {
                    // The parser must never hand out data before a part has started, nor an empty
                    // slice. This holds even for the empty file in the sample, whose part gets
                    // start and end but no data.
                    ASSERT_FALSE(parts.empty());
                    ASSERT_FALSE(d.empty());
                    parts.back().data.append(d);
                },
                [this]() { parts.back().ended = true; }};
    }
};

// Sample boundary. Delimiter lines in the bodies below are CRLF, two dashes and this value.
const std::string B = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

// Data chosen to look like the delimiter without being it.
std::string tricky_data() {
    // Looks like a delimiter in several ways. It has CRLF and dashes followed by only a prefix of
    // B, a lone CR before CRLF, and finally CRLF, dashes and B missing its last byte plus X. A
    // parser that accepts a partial match would cut the part early.
    std::string d = "line1\r\nline2\r\n--" + B.substr(0, 10) + "\r\n-\r\r\n--";
    // The explicit length 12 keeps the embedded NUL; building from a plain char pointer would stop
    // there.
    d += std::string("\0\xff\xfe binary\r", 12);
    d += "\r\n--" + B.substr(0, B.size() - 1) + "X";
    return d;
}

// Three parts: a plain field; a file whose filename has backslashes and which carries a
// Content-Type; and a part with a lowercase header name, an unquoted name and a filename*
// parameter but no data. Text after the closing delimiter must not become a part.
std::string sample_body() {
    std::string body;
    body += "--" + B + "\r\n";
    body += "Content-Disposition: form-data; name=\"path\"\r\n\r\n";
    body += "sub/dir";
    body += "\r\n--" + B + "\r\n";
    body += "Content-Disposition: form-data; name=\"files\"; filename=\"C:\\Users\\ana\\datos.csv\"\r\n";
    body += "Content-Type: text/csv\r\n\r\n";
    body += tricky_data();
    body += "\r\n--" + B + "\r\n";
    body += "content-disposition: form-data; name=files; filename=\"x.txt\"; filename*=UTF-8''an%C3%A1lisis%20%E2%82%AC.txt\r\n\r\n";
    body += "";  // empty file
    body += "\r\n--" + B + "--\r\nepilogue ignored";
    return body;
}

// Expectations shared by every split of sample_body. Part 2's filename comes from filename*, not
// the plain filename, and part 1's data must equal tricky_data exactly.
void check_sample(const Recorder& r) {
    ASSERT_EQ(r.parts.size(), 3u);
    EXPECT_EQ(r.parts[0].name, "path");
    EXPECT_FALSE(r.parts[0].filename);
    EXPECT_EQ(r.parts[0].data, "sub/dir");
    EXPECT_EQ(r.parts[1].name, "files");
    EXPECT_EQ(r.parts[1].filename.value_or("?"), "C:\\Users\\ana\\datos.csv");
    EXPECT_EQ(r.parts[1].content_type, "text/csv");
    EXPECT_EQ(r.parts[1].data, tricky_data());
    EXPECT_EQ(r.parts[2].filename.value_or("?"), "an\xC3\xA1lisis \xE2\x82\xAC.txt");
    EXPECT_EQ(r.parts[2].data, "");
    for (const auto& p : r.parts) EXPECT_TRUE(p.ended);
}

}  // namespace

// Two feeds cut at each of the body.size()+1 positions, including an empty first or last feed.
// Results must not depend on where a delimiter or header is split.
TEST(Multipart, SplitAtEveryPositionGivesTheSameParts) {
    const std::string body = sample_body();
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        Recorder r;
        Parser p(B, r.callbacks());
        p.feed(std::string_view(body).substr(0, cut));
        p.feed(std::string_view(body).substr(cut));
        p.finish();
        SCOPED_TRACE("cut at " + std::to_string(cut));
        check_sample(r);
    }
    // Three-piece splits sampled with strides 7 and 13 to bound run time. When b equals a, the
    // middle feed is empty.
    for (std::size_t a = 1; a < body.size(); a += 7) {
        for (std::size_t b = a; b < body.size(); b += 13) {
            Recorder r;
            Parser p(B, r.callbacks());
            std::string_view v(body);
            p.feed(v.substr(0, a));
            p.feed(v.substr(a, b - a));
            p.feed(v.substr(b));
            p.finish();
            check_sample(r);
        }
    }
}

TEST(Multipart, ByteAtATimeAndLargePayload) {
    Recorder r;
    Parser p(B, r.callbacks());
    for (char c : sample_body()) p.feed(std::string_view(&c, 1));
    p.finish();
    check_sample(r);

    // 3 MiB of data fed in 1 MiB pieces: handed out without being gathered.
    std::string big(3 * 1048576, 'x');
    // A CR every 4099 bytes gives many false delimiter starts. Since 4099 does not divide 1048576,
    // they fall at shifting offsets relative to the feed boundaries.
    for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = '\r';
    std::string body = "--" + B + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"b\"\r\n\r\n" + big +
                       "\r\n--" + B + "--";
    Recorder r2;
    std::size_t largest = 0;
    auto cb = r2.callbacks();
    auto data_cb = cb.on_part_data;
    // data_cb was copied before this assignment, so the wrapper calls the recorder's original
    // callback instead of itself.
    cb.on_part_data = [&](std::string_view d) {
        largest = std::max(largest, d.size());
        data_cb(d);
    };
    Parser p2(B, cb);
    for (std::size_t i = 0; i < body.size(); i += 1048576) p2.feed(std::string_view(body).substr(i, 1048576));
    p2.finish();
    ASSERT_EQ(r2.parts.size(), 1u);
    EXPECT_EQ(r2.parts[0].data, big);
    // Each data slice is at most one feed long, so the parser passes data through instead of
    // gathering the whole part.
    EXPECT_LE(largest, 1048576u);
}

// Text before the first delimiter is skipped, and spaces after the boundary on a delimiter line
// are tolerated. A part with no headers gets an empty name.
TEST(Multipart, PreambleAndTransportPaddingAreAccepted) {
    std::string body = "this is a preamble\r\n--" + B + "  \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" +
                       B + "\r\n\r\nno headers\r\n--" + B + "--";
    Recorder r;
    Parser p(B, r.callbacks());
    p.feed(body);
    p.finish();
    ASSERT_EQ(r.parts.size(), 2u);
    EXPECT_EQ(r.parts[0].data, "1");
    EXPECT_EQ(r.parts[1].name, "");
    EXPECT_EQ(r.parts[1].data, "no headers");
}

// Each body must make either feed or finish throw MultipartError.
TEST(Multipart, MalformedBodiesAreRefused) {
    const std::string open = "--" + B + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a\"\r\n\r\n";
    struct Case {
        const char* what;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"no closing delimiter", open + "data without end"},
        {"closing delimiter missing its dashes", open + "x\r\n--" + B},
        {"no delimiter at all", "just some bytes"},
        {"empty body", ""},
        {"text glued to a delimiter", open + "x\r\n--" + B + "junk\r\n"},
        {"header line without colon", "--" + B + "\r\nnot a header\r\n\r\nx\r\n--" + B + "--"},
        {"headers never end", "--" + B + "\r\nX-A: " + std::string(20000, 'a')},
        {"other boundary", "--other\r\n\r\nx\r\n--other--"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder r;
        Parser p(B, r.callbacks());
        EXPECT_THROW(
            {
                p.feed(c.body);
                p.finish();
            },
            MultipartError);
    }
    // Invalid boundaries are refused by the constructor itself, before any feed. Both the empty
    // one and the 71-character one fail.
    EXPECT_THROW(Parser("", Recorder().callbacks()), MultipartError);
    EXPECT_THROW(Parser(std::string(71, 'b'), Recorder().callbacks()), MultipartError);
}

TEST(Multipart, BoundaryAndDispositionParsing) {
    // The media type is matched case-insensitively, and whitespace after the semicolon is
    // optional. A quoted value keeps its space and semicolon, and the boundary is found after
    // other parameters. A missing or empty boundary, a non-multipart type or an empty header gives
    // no value.
    EXPECT_EQ(boundary_from_content_type("multipart/form-data; boundary=abc"), "abc");
    EXPECT_EQ(boundary_from_content_type("Multipart/Form-Data;boundary=\"a b;c\""), "a b;c");
    EXPECT_EQ(boundary_from_content_type("multipart/form-data; charset=utf-8; boundary=x1"), "x1");
    EXPECT_FALSE(boundary_from_content_type("multipart/form-data"));
    EXPECT_FALSE(boundary_from_content_type("multipart/form-data; boundary="));
    EXPECT_FALSE(boundary_from_content_type("application/json; boundary=abc"));
    EXPECT_FALSE(boundary_from_content_type(""));

    PartInfo a;
    // Backslash escapes inside a quoted filename are undone.
    parse_content_disposition("form-data; name=\"files\"; filename=\"say \\\"hi\\\".txt\"", a);
    EXPECT_EQ(a.name, "files");
    EXPECT_EQ(a.filename.value_or("?"), "say \"hi\".txt");
    PartInfo b;
    // A filename* value in a declared charset other than UTF-8 comes out as UTF-8.
    parse_content_disposition("form-data; name=files; filename*=iso-8859-1''caf%E9.txt", b);
    EXPECT_EQ(b.filename.value_or("?"), "caf\xC3\xA9.txt");
    PartInfo c;  // an unusable filename* falls back to filename
    parse_content_disposition("form-data; name=files; filename=\"plain.txt\"; filename*=UTF-8''bad%zz", c);
    EXPECT_EQ(c.filename.value_or("?"), "plain.txt");
    PartInfo d;
    // An empty quoted filename gives a present but empty optional, unlike a part with no filename
    // at all.
    parse_content_disposition("form-data; name=\"files\"; filename=\"\"", d);
    EXPECT_EQ(d.filename.value_or("?"), "");
}
