/*
 * Tests for route matching and request decoding, and for the frame that wraps every request.
 * begin_request assigns the request id, finalize sets caching and security headers and gzip, and
 * run_handler turns thrown errors into error responses. make builds a Request as the server would,
 * keeping raw_path and a decoded path. Each frame test calls begin_request first, because finalize
 * and run_handler use the request_id it sets.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "core/http.hpp"
#include "core/http_frame.hpp"
#include "core/urlcode.hpp"

using namespace bw;

namespace {

// path is the percent-decoded raw_path, or raw_path itself when decoding fails, as with "%4".
Request make(std::string method, std::string raw_path) {
    Request r;
    r.method = std::move(method);
    r.raw_path = raw_path;
    r.path = percent_decode(raw_path).value_or(raw_path);
    return r;
}

// All routes share this handler; the tests only look at which route matched and which parameters
// it filled.
Response ok(Request&) { return Response::text("ok"); }

}  // namespace

// {name:int} matches by shape, and {name:path} may span slashes.
TEST(Router, MatchesTypedParamsAndMethods) {
    frame::Router router({
        Route{"GET", "/api/jobs/{job_id:int}", ok},
        Route{"GET", "/api/jobs/status", ok},
        Route{"POST", "/api/jobs", ok},
        Route{"GET", "/files/view/{workspace}/{path:path}", ok},
    });
    int status = 0;
    auto r1 = make("GET", "/api/jobs/42");
    ASSERT_NE(router.match(r1, status), nullptr);
    EXPECT_EQ(r1.int_param("job_id"), 42);

    auto r2 = make("GET", "/api/jobs/abc");
    ASSERT_NE(router.match(r2, status), nullptr);  // matched by shape, refused as 422 by the handler
    EXPECT_THROW(r2.int_param("job_id"), HttpError);
    // Repeats the failing call to inspect the status and the detail's location.
    try {
        r2.int_param("job_id");
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), 422);
        EXPECT_EQ(e.detail()[0]["loc"], nlohmann::json::array({"path", "job_id"}));
    }

    // A known path with the wrong method gives 405; an unknown path gives 404.
    auto r3 = make("DELETE", "/api/jobs");
    EXPECT_EQ(router.match(r3, status), nullptr);
    EXPECT_EQ(status, 405);

    auto r4 = make("GET", "/nothing/here");
    EXPECT_EQ(router.match(r4, status), nullptr);
    EXPECT_EQ(status, 404);

    // Parameters are taken from the decoded path, so "%3A" and "%20" arrive as ':' and ' '.
    auto r5 = make("GET", "/files/view/project%3A3/dir/a%20b.png");
    ASSERT_NE(router.match(r5, status), nullptr);
    EXPECT_EQ(r5.param("workspace"), "project:3");
    EXPECT_EQ(r5.param("path"), "dir/a b.png");

    // HEAD is served by a GET route.
    auto r6 = make("HEAD", "/api/jobs/status");
    EXPECT_NE(router.match(r6, status), nullptr);
}

// '+' becomes a space, a key without '=' is kept, and an invalid escape such as "%zz" stays as
// written.
TEST(Decoding, QueryCookiesUtf8) {
    auto q = parse_query("a=1&b=x+y&c=%C3%B1&d&e=%zz");
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q[1].second, "x y");
    EXPECT_EQ(q[2].second, "\xC3\xB1");
    EXPECT_EQ(q[3].first, "d");
    EXPECT_EQ(q[4].second, "%zz");

    // Quotes around a value are removed, an entry without '=' is dropped, and blanks around name
    // and value are trimmed.
    auto c = parse_cookies("ovelt_session=abc; other=\"q\";broken; x = y ");
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], (std::pair<std::string, std::string>{"ovelt_session", "abc"}));
    EXPECT_EQ(c[1].second, "q");
    EXPECT_EQ(c[2], (std::pair<std::string, std::string>{"x", "y"}));

    EXPECT_FALSE(percent_decode("%4").has_value());
    EXPECT_TRUE(valid_utf8("ma\xC3\xB1" "ana"));
    EXPECT_FALSE(valid_utf8("\xC3"));
    EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(valid_utf8("\xC0\xAF"));      // overlong
}

// In the plain filename each non-ASCII character and each double quote becomes '_', while
// filename* carries the exact name as percent-encoded UTF-8.
TEST(Decoding, ContentDispositionForNonAsciiNames) {
    EXPECT_EQ(content_disposition("attachment", "a.txt"), "attachment; filename=\"a.txt\"");
    EXPECT_EQ(content_disposition("attachment", "año \"x\".csv"),
              "attachment; filename=\"a_o _x_.csv\"; filename*=UTF-8''a%C3%B1o%20%22x%22.csv");
}

// An incoming X-Request-ID is kept when it is at most 64 characters and has no blank. An empty,
// missing or rejected one is replaced by 32 lowercase hex digits.
TEST(Frame, RequestIdsAndHeaders) {
    struct Case {
        std::optional<std::string> incoming;
        bool kept;
    };
    std::vector<Case> cases = {{"abc.DEF_1-2", true},      {std::string(64, 'a'), true},
                               {std::string(65, 'a'), false}, {"has blank", false},
                               {"", false},                   {std::nullopt, false}};
    for (auto& c : cases) {
        Request r = make("GET", "/api/me");
        if (c.incoming) r.headers.set("X-Request-ID", *c.incoming);
        frame::begin_request(r);
        if (c.kept) {
            EXPECT_EQ(r.request_id, *c.incoming);
        } else {
            EXPECT_EQ(r.request_id.size(), 32u);
            EXPECT_EQ(r.request_id.find_first_not_of("0123456789abcdef"), std::string::npos);
        }
    }
    Request r = make("GET", "/api/me");
    frame::begin_request(r);
    Response res = frame::error_response(401, "x");
    res.headers.set("Cache-Control", "max-age=60");
    frame::finalize(r, res);
    EXPECT_EQ(res.headers.get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(res.headers.get("Pragma"), "no-cache");
    EXPECT_EQ(res.headers.get("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(res.headers.get("X-Request-ID"), r.request_id);

    // Static files with a non-empty v query are cached for a year as immutable; an empty or
    // missing v gives one hour.
    for (auto [v, expect] : std::vector<std::pair<std::string, std::string>>{
             {"?v=1", "public, max-age=31536000, immutable"}, {"?v=", "public, max-age=3600"}, {"", "public, max-age=3600"}}) {
        Request s = make("GET", "/static/app.js");
        s.query = parse_query(v.empty() ? "" : v.substr(1));
        frame::begin_request(s);
        Response sr = Response::text("x");
        frame::finalize(s, sr);
        EXPECT_EQ(sr.headers.get("Cache-Control"), expect) << v;
    }
}

// 1024 bytes is the first size that is gzipped when the client accepts gzip; 1023 goes out
// unchanged.
TEST(Frame, GzipThreshold) {
    for (size_t n : {1023u, 1024u}) {
        Request r = make("GET", "/api/x");
        r.headers.set("Accept-Encoding", "gzip, deflate");
        frame::begin_request(r);
        Response res = Response::text(std::string(n, 'a'));
        frame::finalize(r, res);
        if (n < 1024) {
            EXPECT_FALSE(res.headers.has("Content-Encoding"));
            EXPECT_EQ(res.body.size(), n);
        } else {
            EXPECT_EQ(res.headers.get("Content-Encoding"), "gzip");
            // Round trip through zlib.
            z_stream zs{};
            // Window bits 15 + 16 make zlib expect a gzip wrapper; 4096 bytes of output room is
            // enough for the 1024-byte body.
            inflateInit2(&zs, 15 + 16);
            std::string out(4096, '\0');
            zs.next_in = reinterpret_cast<Bytef*>(res.body.data());
            zs.avail_in = static_cast<uInt>(res.body.size());
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = static_cast<uInt>(out.size());
            EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
            out.resize(zs.total_out);
            inflateEnd(&zs);
            EXPECT_EQ(out, std::string(n, 'a'));
        }
    }
    // Without Accept-Encoding, even 5000 bytes go out uncompressed.
    Request r = make("GET", "/api/x");  // no Accept-Encoding
    frame::begin_request(r);
    Response res = Response::text(std::string(5000, 'a'));
    frame::finalize(r, res);
    EXPECT_FALSE(res.headers.has("Content-Encoding"));
}

// Any other exception becomes a 500 with a fixed code and the request id, and the exception text
// never reaches the body. An HttpError keeps its own status and detail.
TEST(Frame, UnexpectedErrorsBecomeUniform500) {
    Request r = make("GET", "/api/boom");
    frame::begin_request(r);
    Route route{"GET", "/api/boom", [](Request&) -> Response { throw std::runtime_error("secret detail"); }};
    Response res = frame::run_handler(r, route);
    EXPECT_EQ(res.status, 500);
    auto j = nlohmann::json::parse(res.body);
    EXPECT_EQ(j["detail"]["code"], "UNEXPECTED_SERVER_ERROR");
    EXPECT_EQ(j["detail"]["request_id"], r.request_id);
    EXPECT_EQ(res.body.find("secret"), std::string::npos);

    Route bad{"GET", "/api/bad", [](Request&) -> Response { throw HttpError(409, nlohmann::json{{"code", "X"}}); }};
    Response res2 = frame::run_handler(r, bad);
    EXPECT_EQ(res2.status, 409);
    EXPECT_EQ(nlohmann::json::parse(res2.body)["detail"]["code"], "X");
}
