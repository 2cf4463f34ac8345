/*
 * Provides the request and response layer of the HTTP server. Headers keep an ordered list with
 * case-insensitive lookup. Request accessors turn missing or malformed input into 422 HttpErrors
 * whose detail is a JSON array of {type, loc, msg}, and Response builders set status, body and
 * headers. Free functions decode percent-encoding, query strings and cookies, check UTF-8, build
 * Content-Disposition values and random request ids. Route records, shared file descriptors and a
 * per-thread NoWait flag are also defined here.
 */
#include "core/http.hpp"

#include <openssl/rand.h>
#include <strings.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/urlcode.hpp"

namespace bw {

using nlohmann::json;

// ---- Headers ---------------------------------------------------------------

namespace {
// Lengths are compared first, so a prefix never matches; strncasecmp then folds ASCII case.
bool ieq(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
// Returns -1 for any non-hex character, which percent_decode treats as a decoding failure.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Returns the first match in insertion order; get_all is needed for repeated headers such as
// Cookie.
std::optional<std::string> Headers::get(std::string_view name) const {
    for (auto& [k, v] : items_)
        if (ieq(k, name)) return v;
    return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& [k, v] : items_)
        if (ieq(k, name)) out.push_back(v);
    return out;
}

bool Headers::has(std::string_view name) const {
    for (auto& [k, v] : items_)
        if (ieq(k, name)) return true;
    return false;
}

// Removes every case-insensitive match before appending, so the header ends up once and at the
// end; add keeps duplicates, as Set-Cookie needs.
void Headers::set(std::string name, std::string value) {
    remove(name);
    items_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
    std::erase_if(items_, [&](auto& p) { return ieq(p.first, name); });
}

// ---- HttpError -------------------------------------------------------------

HttpError::HttpError(int status, std::string message)
    : status_(status), detail_(std::make_unique<json>(message)), what_(std::move(message)) {}

// what() returns the compact JSON text. The string constructor instead keeps the plain message in
// what_ and stores it as a JSON string in the detail.
HttpError::HttpError(int status, const json& detail)
    : status_(status), detail_(std::make_unique<json>(detail)), what_(detail.dump()) {}

// The detail is deep-copied because the unique_ptr cannot be shared between copies.
HttpError::HttpError(const HttpError& o)
    : std::exception(o), headers(o.headers), status_(o.status_), detail_(std::make_unique<json>(*o.detail_)),
      what_(o.what_) {}

// The new detail is built from o before the old one is released, so self-assignment keeps its
// value.
HttpError& HttpError::operator=(const HttpError& o) {
    status_ = o.status_;
    detail_ = std::make_unique<json>(*o.detail_);
    what_ = o.what_;
    headers = o.headers;
    return *this;
}

HttpError::~HttpError() = default;

// Always throws a 422 whose detail is an array of one object, so callers may use a value right
// after the call that guards it.
void raise_validation(std::string type, std::vector<std::string> loc, std::string msg) {
    json l = json::array();
    for (auto& x : loc) l.push_back(x);
    throw HttpError(422, json::array({json{{"type", type}, {"loc", l}, {"msg", msg}}}));
}

// ---- Request ---------------------------------------------------------------

std::optional<std::string> Request::query_param(std::string_view name) const {
    // Keys match exactly and case-sensitively; for a repeated key the first occurrence wins.
    for (auto& [k, v] : query)
        if (k == name) return v;
    return std::nullopt;
}

// Every Cookie header is searched in order and the first name match wins; values are not
// percent-decoded.
std::optional<std::string> Request::cookie(std::string_view name) const {
    for (auto& h : headers.get_all("cookie"))
        for (auto& [k, v] : parse_cookies(h))
            if (k == name) return v;
    return std::nullopt;
}

// A missing parameter returns a reference to a static empty string, so callers cannot tell it from
// an empty value.
const std::string& Request::param(const std::string& name) const {
    static const std::string empty;
    auto it = path_params.find(name);
    return it == path_params.end() ? empty : it->second;
}

namespace {
// The empty check must come first, because reading *b on an empty view would go past its end. One
// leading '+' is skipped; "+" alone, trailing text or overflow gives nullopt.
std::optional<int64_t> to_int(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (*b == '+') ++b;
    auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
    return v;
}
}  // namespace

// A missing path parameter produces the same int_parsing error as a non-numeric one.
int64_t Request::int_param(const std::string& name) const {
    auto v = to_int(param(name));
    if (!v) raise_validation("int_parsing", {"path", name}, "Input should be a valid integer, unable to parse string as an integer");
    return *v;
}

std::string Request::query_required(std::string_view name) const {
    auto v = query_param(name);
    if (!v) raise_validation("missing", {"query", std::string(name)}, "Field required");
    return *v;
}

// Absent gives nullopt, but present and not an integer raises 422; a present empty value also
// raises it.
std::optional<int64_t> Request::query_int(std::string_view name) const {
    auto v = query_param(name);
    if (!v) return std::nullopt;
    auto n = to_int(*v);
    if (!n) raise_validation("int_parsing", {"query", std::string(name)}, "Input should be a valid integer, unable to parse string as an integer");
    return n;
}

// Checks run in a fixed order: an empty body is "missing", invalid UTF-8 and malformed JSON both
// report json_invalid, and the object check comes last. Parsing with exceptions disabled returns a
// discarded value instead of throwing.
json Request::json(bool object_required) const {
    if (body.empty()) raise_validation("missing", {"body"}, "Field required");
    if (!valid_utf8(body)) raise_validation("json_invalid", {"body", "0"}, "JSON decode error");
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) raise_validation("json_invalid", {"body", "0"}, "JSON decode error");
    if (object_required && !j.is_object()) raise_validation("model_attributes_type", {"body"}, "Input should be a valid dictionary or object to extract fields from");
    return j;
}

// Only a content type containing the urlencoded media type is parsed; any other type yields an
// empty list, so form_required reports the field as missing. The body is parsed again on every
// call.
std::vector<std::pair<std::string, std::string>> Request::form() const {
    auto ct = headers.get("content-type").value_or("");
    if (ct.find("application/x-www-form-urlencoded") != std::string::npos) return parse_query(body);
    return {};
}

std::optional<std::string> Request::form_field(std::string_view name) const {
    for (auto& [k, v] : form())
        if (k == name) return v;
    return std::nullopt;
}

std::string Request::form_required(std::string_view name) const {
    auto v = form_field(name);
    if (!v) raise_validation("missing", {"body", std::string(name)}, "Field required");
    return *v;
}

// ---- Response --------------------------------------------------------------

Response Response::json(const nlohmann::json& value, int status) {
    Response r;
    r.status = status;
    // The replace handler substitutes invalid UTF-8 in strings instead of throwing during the
    // dump.
    r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    r.headers.set("Content-Type", "application/json");
    return r;
}

Response Response::text(std::string body, std::string content_type, int status) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.set("Content-Type", std::move(content_type));
    return r;
}

Response Response::html(std::string body, int status) {
    return text(std::move(body), "text/html; charset=utf-8", status);
}

Response Response::redirect(std::string location, int status) {
    Response r;
    r.status = status;
    r.headers.set("Location", std::move(location));
    return r;
}

// Only the content type is set; the body string stays empty.
Response Response::send_file(std::string path, std::string content_type) {
    Response r;
    r.file = FileBody{std::move(path), 0, std::nullopt};
    r.headers.set("Content-Type", std::move(content_type));
    return r;
}

// A negative max_age omits Max-Age, which gives a session cookie. Path is always written, and the
// value is written as given.
void Response::set_cookie(std::string_view name, std::string_view value, const CookieOptions& o) {
    std::string c(name);
    c += '=';
    c += value;
    if (o.max_age >= 0) {
        c += "; Max-Age=" + std::to_string(o.max_age);
    }
    c += "; Path=" + o.path;
    if (o.http_only) c += "; HttpOnly";
    if (o.secure) c += "; Secure";
    if (!o.same_site.empty()) c += "; SameSite=" + o.same_site;
    headers.add("Set-Cookie", std::move(c));
}

// Sends both an expiry in the past and Max-Age=0; browsers drop the cookie only when the path
// matches the one it was set with.
void Response::delete_cookie(std::string_view name, std::string_view path) {
    std::string c(name);
    c += "=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=";
    c += path;
    c += "; SameSite=lax";
    headers.add("Set-Cookie", std::move(c));
}

// ---- decoding helpers --------------------------------------------------------

std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both following characters must exist: "%4" at the end or "%zz" returns nullopt. As
            // an example, "a%2Fb+c" with plus_as_space gives "a/b c".
            if (i + 2 >= s.size()) return std::nullopt;
            int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            // Any byte can result, including NUL or bytes that are not valid UTF-8.
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Letters, digits and the keep characters pass through; every other byte becomes %XX in uppercase
// hex. For example "a b/é" with an empty keep list gives a%20b%2F%C3%A9.
std::string percent_encode(std::string_view s, std::string_view keep) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Empty parts are skipped, so "a=1&&b" gives (a,1) and (b,""). A part without '=' gets an empty
// value, and duplicates stay in order. If decoding fails, the raw key or value text is kept.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view qs) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    while (pos <= qs.size()) {
        size_t amp = qs.find('&', pos);
        if (amp == std::string_view::npos) amp = qs.size();
        std::string_view part = qs.substr(pos, amp - pos);
        if (!part.empty()) {
            size_t eq = part.find('=');
            std::string_view k = part.substr(0, eq);
            std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
            auto dk = percent_decode(k, true);
            auto dv = percent_decode(v, true);
            out.emplace_back(dk ? *dk : std::string(k), dv ? *dv : std::string(v));
        }
        pos = amp + 1;
    }
    return out;
}

// Parts without '=' and parts with an empty name are skipped, and one pair of surrounding double
// quotes is removed. For example, a=1; b="x y"; c gives (a,1) and (b,x y).
std::vector<std::pair<std::string, std::string>> parse_cookies(std::string_view h) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    while (pos < h.size()) {
        size_t semi = h.find(';', pos);
        if (semi == std::string_view::npos) semi = h.size();
        std::string_view part = h.substr(pos, semi - pos);
        size_t eq = part.find('=');
        if (eq != std::string_view::npos) {
            auto trim_sv = [](std::string_view x) {
                while (!x.empty() && (x.front() == ' ' || x.front() == '\t')) x.remove_prefix(1);
                while (!x.empty() && (x.back() == ' ' || x.back() == '\t')) x.remove_suffix(1);
                return x;
            };
            std::string_view k = trim_sv(part.substr(0, eq));
            std::string_view v = trim_sv(part.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            if (!k.empty()) out.emplace_back(std::string(k), std::string(v));
        }
        pos = semi + 1;
    }
    return out;
}

// Rejects stray continuation bytes and 5- or 6-byte lead bytes, truncated sequences, overlong
// forms, surrogates and code points above U+10FFFF. For example C0 80 decodes to 0, which is below
// 0x80, so it fails; ED A0 80 decodes to D800, a surrogate.
bool valid_utf8(std::string_view s) {
    size_t i = 0, n = s.size();
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// The ASCII name keeps printable characters except quote and backslash. Each other ASCII byte or
// UTF-8 lead byte becomes one '_' and continuation bytes are dropped, so one character gives one
// underscore. For example, résumé.pdf gives filename="r_sum_.pdf" plus
// filename*=UTF-8''r%C3%A9sum%C3%A9.pdf.
std::string content_disposition(std::string_view type, std::string_view filename) {
    std::string ascii;
    bool plain = true;
    for (unsigned char c : filename) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            ascii += static_cast<char>(c);
        } else {
            plain = false;
            ascii += (c < 0x80 || (c & 0xC0) == 0xC0) ? "_" : "";
        }
    }
    std::string out(type);
    out += "; filename=\"" + ascii + "\"";
    if (!plain) out += "; filename*=UTF-8''" + percent_encode(filename, "-._~!#$&+^`|");
    return out;
}

std::string random_hex_id() {
    // Request ids only need to be unique, not unguessable: a per-thread
    // generator seeded once from the system's random source, instead of a
    // locked call into the crypto library on every request.
    struct Gen {
        uint64_t s[4];
        Gen() {
            // An all-zero state would make xoshiro produce only zeros, so a failed or all-zero
            // seed is replaced by a fixed constant mixed with the steady clock.
            if (RAND_bytes(reinterpret_cast<unsigned char*>(s), sizeof s) != 1 || (s[0] | s[1] | s[2] | s[3]) == 0)
                s[0] = 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        }
        static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
        uint64_t next() {  // xoshiro256**
            uint64_t r = rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
            s[2] ^= s[0], s[3] ^= s[1], s[1] ^= s[2], s[0] ^= s[3], s[2] ^= t, s[3] = rotl(s[3], 45);
            return r;
        }
    };
    // Each thread has its own generator, so no locking is needed.
    thread_local Gen gen;
    unsigned char b[16];
    uint64_t a = gen.next(), c = gen.next();
    std::memcpy(b, &a, 8);
    std::memcpy(b + 8, &c, 8);
    // Sets the version nibble to 4 and the variant bits, the layout of a random UUID, written as
    // 32 lowercase hex digits without dashes.
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    static const char* hex = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[b[i] >> 4];
        out[2 * i + 1] = hex[b[i] & 15];
    }
    return out;
}

}  // namespace bw

namespace bw {

Route route(std::string method, std::string pattern, Handler handler, uint64_t max_body) {
    Route r;
    r.method = std::move(method);
    r.pattern = std::move(pattern);
    r.handler = std::move(handler);
    r.max_body = max_body;
    return r;
}

// The descriptor is closed once, when the last shared copy goes away; a negative value is carried
// but never closed.
std::shared_ptr<const int> share_fd(int fd) {
    return std::shared_ptr<const int>(new int(fd), [](const int* p) {
        if (*p >= 0) ::close(*p);
        delete p;
    });
}

}  // namespace bw

namespace bw::loop {

namespace {
// Per thread, so a NoWait in one thread does not affect others.
thread_local bool t_no_wait = false;
}

// Saves the previous value and restores it on destruction, so nested NoWait scopes unwind
// correctly.
NoWait::NoWait() : prev_(t_no_wait) { t_no_wait = true; }
NoWait::~NoWait() { t_no_wait = prev_; }
bool must_not_wait() { return t_no_wait; }

}  // namespace bw::loop
