/*
 * Parses a multipart/form-data body incrementally as a state machine that moves from preamble to
 * after_delimiter, headers and body, and finally epilogue. feed hands each piece to scan,
 * take_after_delimiter or take_headers; each returns how many bytes it consumed, and feed loops
 * until the piece is used up. carry_ holds a possible delimiter prefix between pieces, and small_
 * holds a partial boundary line or header block, so results do not depend on where the body is
 * split. Part data reaches on_part_data as views that are valid only during the callback.
 */
#include "core/multipart.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace bw::multipart {

namespace {

// Casting through unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Strips only spaces and tabs at both ends, never CR or LF.
std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits `name=value; name="quoted; value"` parameter lists; the first item
// (the media or disposition type) is returned with an empty key.
std::vector<std::pair<std::string, std::string>> split_params(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    bool first = true;
    // The loop runs while i <= size, so an empty text still yields one item, ("", ""); a trailing
    // ';' produces an empty key, which is dropped. For "Multipart/Form-Data; boundary=ab" the
    // result is ("", "multipart/form-data") then ("boundary", "ab"); the type comes out
    // lower-cased because it is read as a key.
    while (i <= text.size()) {
        // key (or the leading type)
        std::size_t start = i;
        while (i < text.size() && text[i] != ';' && text[i] != '=') ++i;
        std::string key = ascii_lower(trim_ws(text.substr(start, i - start)));
        std::string value;
        if (i < text.size() && text[i] == '=') {
            ++i;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            if (i < text.size() && text[i] == '"') {
                ++i;
                while (i < text.size() && text[i] != '"') {
                    // Browsers send Windows paths with bare backslashes, so a
                    // backslash only escapes a quote or another backslash pair.
                    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
                        value.push_back('"');
                        i += 2;
                        continue;
                    }
                    value.push_back(text[i++]);
                }
                // Anything between the closing quote and the next ';' is skipped, so name="a"x
                // keeps just a.
                if (i < text.size()) ++i;  // closing quote
                while (i < text.size() && text[i] != ';') ++i;
            } else {
                std::size_t vs = i;
                while (i < text.size() && text[i] != ';') ++i;
                // Unquoted values are trimmed but keep their case, so a boundary is taken exactly
                // as sent.
                value = std::string(trim_ws(text.substr(vs, i - vs)));
            }
            out.emplace_back(std::move(key), std::move(value));
        } else if (first) {
            out.emplace_back(std::string(), std::move(key));
        } else if (!key.empty()) {
            out.emplace_back(std::move(key), std::string());
        }
        first = false;
        // Steps past the ';' that stopped the scan, or one past the end, which ends the loop.
        ++i;  // skip ';'
    }
    return out;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 5987 ext-value: charset'language'percent-encoded. Only UTF-8 and
// ISO-8859-1 are understood; anything else yields nothing.
std::optional<std::string> decode_ext_value(std::string_view v) {
    auto q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    auto q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    // Only the charset before the first quote is kept, lower-cased; the language between the
    // quotes is ignored, so "UTF-8''a%20b" decodes to "a b".
    std::string charset = ascii_lower(v.substr(0, q1));
    std::string_view enc = v.substr(q2 + 1);
    std::string raw;
    for (std::size_t i = 0; i < enc.size(); ++i) {
        if (enc[i] == '%') {
            // A '%' needs two more characters: "%4" at the end or a non-hex digit rejects the
            // whole value instead of keeping it literally.
            if (i + 2 >= enc.size()) return std::nullopt;
            int h = hexval(enc[i + 1]), l = hexval(enc[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            raw.push_back(static_cast<char>(h * 16 + l));
            i += 2;
        } else {
            raw.push_back(enc[i]);
        }
    }
    if (charset == "utf-8") return raw;
    if (charset == "iso-8859-1" || charset == "latin1") {
        std::string out;
        for (unsigned char c : raw) {
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
            } else {
                // Latin-1 bytes equal their code points, so each byte of 0x80 or more becomes a
                // two-byte UTF-8 sequence: 0xE9 gives 0xC3 0xA9.
                out.push_back(static_cast<char>(0xC0 | (c >> 6)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> boundary_from_content_type(std::string_view content_type) {
    auto params = split_params(content_type);
    // The media type is the first item's value. Any other type, or a boundary that is missing,
    // empty or longer than MAX_BOUNDARY, yields nothing; this is the same range the Parser
    // constructor enforces by throwing.
    if (params.empty() || params.front().second != "multipart/form-data") return std::nullopt;
    for (std::size_t i = 1; i < params.size(); ++i) {
        if (params[i].first == "boundary") {
            const std::string& b = params[i].second;
            if (b.empty() || b.size() > Parser::MAX_BOUNDARY) return std::nullopt;
            return b;
        }
    }
    return std::nullopt;
}

void parse_content_disposition(std::string_view value, PartInfo& info) {
    std::optional<std::string> plain, extended;
    auto params = split_params(value);
    for (std::size_t i = 1; i < params.size(); ++i) {
        const auto& [k, v] = params[i];
        // Absent parameters leave info unchanged, and a repeated parameter keeps its last
        // occurrence.
        if (k == "name") info.name = v;
        else if (k == "filename") plain = v;
        else if (k == "filename*") extended = decode_ext_value(v);
    }
    // A filename* that failed to decode is an empty optional here, so the plain filename is used
    // instead.
    if (extended) info.filename = extended;
    else if (plain) info.filename = plain;
}

Parser::Parser(std::string boundary, Callbacks callbacks) : cb_(std::move(callbacks)) {
    if (boundary.empty() || boundary.size() > MAX_BOUNDARY)
        throw MultipartError("multipart boundary missing or too long");
    // The delimiter includes the CRLF before the boundary, so that line break belongs to the
    // delimiter and not to the part's data.
    delimiter_ = "\r\n--" + boundary;
    // The first delimiter may open the body without a preceding line break.
    carry_ = "\r\n";
}

void Parser::emit(std::string_view data) {
    // Bytes scanned in the preamble are dropped here. In the carry case the view points into a
    // local string, so callbacks must copy what they keep.
    if (state_ == State::body && !data.empty() && cb_.on_part_data) cb_.on_part_data(data);
}

std::size_t Parser::scan(std::string_view data, bool& found) {
    found = false;
    const std::size_t dl = delimiter_.size();
    if (!carry_.empty()) {
        // A delimiter starting inside the carried tail ends within the next
        // dl bytes, so joining that much is enough to find it.
        std::string joined = carry_;
        joined.append(data.substr(0, std::min(data.size(), dl)));
        auto p = joined.find(delimiter_);
        if (p != std::string::npos) {
            // The carry holds at most dl-1 bytes, so the delimiter ends inside data, and consumed
            // counts only data's bytes: with a 3-byte carry, p=1 and dl=10, consumed is 1+10-3 =
            // 8.
            std::size_t consumed = p + dl - carry_.size();
            carry_.clear();
            emit(std::string_view(joined).substr(0, p));
            found = true;
            return consumed;
        }
        // Data shorter than the delimiter: joined holds all of it, so its last dl-1 bytes become
        // the new carry and only what precedes them is handed out.
        if (data.size() < dl) {
            std::size_t keep = std::min(joined.size(), dl - 1);
            carry_ = joined.substr(joined.size() - keep);
            emit(std::string_view(joined).substr(0, joined.size() - keep));
            return data.size();
        }
        // With dl bytes of data joined and no match, no delimiter starts inside the carry, so all
        // of it is part data and is emitted before data is searched alone.
        std::string held;
        held.swap(carry_);
        emit(held);
    }
    // memmem compares raw bytes, so NUL bytes in file data do not stop the search.
    const void* m = ::memmem(data.data(), data.size(), delimiter_.data(), dl);
    if (m) {
        std::size_t p = static_cast<const char*>(m) - data.data();
        emit(data.substr(0, p));
        found = true;
        // Consumes through the delimiter; the "--" or line end after it is left for
        // take_after_delimiter.
        return p + dl;
    }
    std::size_t keep = std::min(data.size(), dl - 1);
    // Only a tail that could still begin a delimiter needs holding back.
    auto cr = data.substr(data.size() - keep).find('\r');
    // Keeps from the first CR in the last dl-1 bytes: with dl=10 and data ending "abcxyz\r\n-",
    // keep becomes 3 and the carry is "\r\n-".
    keep = cr == std::string_view::npos ? 0 : keep - cr;
    carry_.assign(data.substr(data.size() - keep));
    emit(data.substr(0, data.size() - keep));
    return data.size();
}

// Reads the rest of the boundary line one byte at a time into small_, so it may be split across
// pieces. "--" closes the body and consumes the rest of data. Spaces or tabs (up to 64 bytes)
// followed by CRLF start a header block. Anything else throws, including '-' followed by another
// byte and an LF without a CR.
std::size_t Parser::take_after_delimiter(std::string_view data) {
    std::size_t i = 0;
    while (i < data.size()) {
        char c = data[i++];
        small_.push_back(c);
        if (small_ == "-") continue;
        if (small_ == "--") {
            small_.clear();
            state_ = State::epilogue;
            return data.size();
        }
        if (small_[0] == '-') throw MultipartError("malformed multipart delimiter");
        if (c == ' ' || c == '\t') {
            if (small_.size() > 64) throw MultipartError("malformed multipart delimiter");
            continue;
        }
        std::size_t n = small_.size();
        // A CR waits for its LF; a second CR in a row falls through to the throw.
        if (c == '\r' && (n < 2 || small_[n - 2] != '\r')) continue;
        if (c == '\n' && n >= 2 && small_[n - 2] == '\r') {
            small_.clear();
            state_ = State::headers;
            return i;
        }
        throw MultipartError("malformed multipart delimiter");
    }
    return i;
}

std::size_t Parser::take_headers(std::string_view data) {
    const std::size_t old = small_.size();
    const std::size_t room = MAX_HEADER_BYTES - old;
    // Never copies more than MAX_HEADER_BYTES into small_ in total, however large the piece.
    const std::size_t n = std::min(data.size(), room);
    small_.append(data.substr(0, n));
    std::size_t end = std::string::npos, sep = 0;
    // A CRLF right after the boundary line means the part has no headers; only those two bytes are
    // consumed.
    if (small_.size() >= 2 && small_[0] == '\r' && small_[1] == '\n') {
        end = 0;
        sep = 2;
    } else {
        // The terminator may straddle the previous piece by up to three bytes, so the search
        // restarts three bytes before the old end.
        end = small_.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
        sep = 4;
    }
    if (end == std::string::npos) {
        if (small_.size() >= MAX_HEADER_BYTES) throw MultipartError("multipart part headers too long");
        return n;
    }
    // Counts only this piece's bytes through the terminator; the rest is body. With old=5 ("X:
    // ab") and the piece "c\r\n\r\nhello", end=6 and consumed = 6+4-5 = 5, leaving "hello".
    std::size_t consumed = end + sep - old;
    // Cuts off the terminator and any body bytes copied past it, so begin_part sees only header
    // lines.
    small_.resize(end);
    begin_part();
    return consumed;
}

void Parser::begin_part() {
    PartInfo info;
    std::string_view block = small_;
    while (!block.empty()) {
        auto eol = block.find("\r\n");
        std::string_view line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
        if (line.empty()) continue;
        auto colon = line.find(':');
        // A line without a colon, or with an empty header name, throws.
        if (colon == std::string_view::npos || colon == 0)
            throw MultipartError("malformed multipart part header");
        std::string name = ascii_lower(trim_ws(line.substr(0, colon)));
        std::string value(trim_ws(line.substr(colon + 1)));
        if (name == "content-disposition") parse_content_disposition(value, info);
        else if (name == "content-type") info.content_type = value;
        // Every header, including the two parsed above, is also kept in arrival order with its
        // name lower-cased.
        info.headers.emplace_back(std::move(name), std::move(value));
    }
    small_.clear();
    state_ = State::body;
    if (cb_.on_part_begin) cb_.on_part_begin(info);
}

void Parser::feed(std::string_view piece) {
    while (!piece.empty()) {
        std::size_t n = 0;
        switch (state_) {
        case State::preamble:
        case State::body: {
            bool found = false;
            n = scan(piece, found);
            if (found) {
                bool was_body = state_ == State::body;
                state_ = State::after_delimiter;
                // The delimiter that ends the preamble opens the first part but closes none, so
                // on_part_end fires only when a body was active.
                if (was_body && cb_.on_part_end) cb_.on_part_end();
            }
            break;
        }
        case State::after_delimiter:
            n = take_after_delimiter(piece);
            break;
        case State::headers:
            n = take_headers(piece);
            break;
        case State::epilogue:
            // Bytes after the closing delimiter are ignored.
            return;
        }
        piece.remove_prefix(n);
    }
}

void Parser::finish() {
    // A body that never reached its closing "--" delimiter is an error, even if every part seen so
    // far had ended.
    if (state_ != State::epilogue) throw MultipartError("multipart body ended before its closing delimiter");
}

}  // namespace bw::multipart
