// Incremental multipart/form-data parser. The body is fed in pieces of any
// size (a delimiter may be split across pieces at any byte); part data is
// handed out as views into the fed pieces, so nothing is held whole and the
// only bytes kept between pieces are a delimiter's length of look-behind.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bw::multipart {

// The body does not follow the multipart syntax (or ends too early).
struct MultipartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct PartInfo {
    std::string name;                     // form field name ("" when absent)
    std::optional<std::string> filename;  // set for file parts; filename* wins
    std::string content_type;             // of the part ("" when absent)
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
};

// The boundary parameter of a multipart/form-data Content-Type, if any.
std::optional<std::string> boundary_from_content_type(std::string_view content_type);

// Parses a Content-Disposition value of a part (form-data; name=...; filename=...;
// filename*=UTF-8''...) into the name and filename fields of `info`.
void parse_content_disposition(std::string_view value, PartInfo& info);

class Parser {
public:
    struct Callbacks {
        std::function<void(const PartInfo&)> on_part_begin;
        std::function<void(std::string_view)> on_part_data;
        std::function<void()> on_part_end;
    };

    static constexpr std::size_t MAX_HEADER_BYTES = 16 * 1024;
    static constexpr std::size_t MAX_BOUNDARY = 70;

    // Throws MultipartError for an empty or over-long boundary.
    Parser(std::string boundary, Callbacks callbacks);

    // Feeds the next piece of the body. Throws MultipartError on malformed
    // input; exceptions of the callbacks pass through. After a throw the
    // parser must not be fed again.
    void feed(std::string_view piece);

    // The body ended: throws MultipartError unless the closing delimiter was seen.
    void finish();

    bool done() const { return state_ == State::epilogue; }

private:
    enum class State { preamble, after_delimiter, headers, body, epilogue };

    // Scans data for the delimiter; hands out what precedes it (to the part
    // when in a body). Returns the bytes of `data` consumed; sets found.
    std::size_t scan(std::string_view data, bool& found);
    void emit(std::string_view data);
    std::size_t take_after_delimiter(std::string_view data);
    std::size_t take_headers(std::string_view data);
    void begin_part();

    std::string delimiter_;  // "\r\n--" + boundary
    Callbacks cb_;
    State state_ = State::preamble;
    std::string carry_;      // look-behind that may start a delimiter
    std::string small_;      // bytes of a boundary line or a header block
};

}  // namespace bw::multipart
