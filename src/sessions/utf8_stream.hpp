// Incremental UTF-8 decoding of interpreter output read in arbitrary chunks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bw {

// Turns a byte stream into valid UTF-8 text piece by piece. A multi-byte
// character split across two reads is carried over to the next call instead
// of being replaced; invalid sequences become U+FFFD (one per maximal
// invalid subpart, as Python's "replace" handler does).
class Utf8StreamDecoder {
public:
    std::string decode(std::string_view bytes);
    // End of stream: an incomplete trailing sequence becomes U+FFFD.
    std::string flush();
    size_t pending() const { return pending_len_; }

private:
    char pending_[4] = {};
    size_t pending_len_ = 0;
};

// Number of code points in valid UTF-8 text.
size_t utf8_length(std::string_view text);
// The last `count` code points of valid UTF-8 text.
std::string_view utf8_tail(std::string_view text, size_t count);

}  // namespace bw
