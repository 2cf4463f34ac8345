// Decoding helpers for request parts: percent-encoding, query strings and
// form bodies, cookies. Shared by the server and by handlers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bw {

// Percent-decodes; plus_as_space for form encoding. Returns nullopt on a
// malformed escape (a '%' not followed by two hex digits).
std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space = false);
std::string percent_encode(std::string_view s, std::string_view keep = "-._~");

// a=1&b=2 pairs (form rules: '+' is a blank); malformed escapes are kept raw.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view qs);

// Cookie header "a=1; b=2" into pairs (values unquoted).
std::vector<std::pair<std::string, std::string>> parse_cookies(std::string_view header);

// True when the bytes are valid UTF-8.
bool valid_utf8(std::string_view s);

// Content-Disposition value with an ASCII fallback name and filename* (RFC 5987).
std::string content_disposition(std::string_view type, std::string_view filename);

// A random UUID as 32 lower-case hex digits.
std::string random_hex_id();

}  // namespace bw
