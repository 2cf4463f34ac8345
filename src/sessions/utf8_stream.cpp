#include "sessions/utf8_stream.hpp"

namespace bw {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Expected length of a sequence starting with lead byte b (0 when b cannot
// start one), and the allowed range of the second byte.
int sequence_length(unsigned char b, unsigned char& lo, unsigned char& hi) {
    lo = 0x80;
    hi = 0xBF;
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
        return 4;
    }
    return 0;
}

// Decodes data into out. Returns the number of bytes at the end that form a
// valid but incomplete sequence (left for the next chunk), unless final.
size_t decode_into(std::string_view data, std::string& out, bool final) {
    size_t i = 0;
    const size_t n = data.size();
    while (i < n) {
        // Fast path for ASCII runs.
        size_t j = i;
        while (j < n && static_cast<unsigned char>(data[j]) < 0x80) ++j;
        if (j > i) {
            out.append(data.data() + i, j - i);
            i = j;
            if (i >= n) break;
        }
        unsigned char lo, hi;
        int len = sequence_length(static_cast<unsigned char>(data[i]), lo, hi);
        if (len == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        size_t k = 1;
        bool bad = false;
        while (k < static_cast<size_t>(len)) {
            if (i + k >= n) break;
            unsigned char c = static_cast<unsigned char>(data[i + k]);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) {
                bad = true;
                break;
            }
            ++k;
        }
        if (bad) {
            out += REPLACEMENT;
            i += k;
            continue;
        }
        if (k < static_cast<size_t>(len)) {  // ran out of input
            if (final) {
                out += REPLACEMENT;
                return 0;
            }
            return n - i;
        }
        out.append(data.data() + i, len);
        i += len;
    }
    return 0;
}

}  // namespace

std::string Utf8StreamDecoder::decode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 3);
    std::string joined;
    if (pending_len_ > 0) {
        // Rare: a character was split by the previous read.
        joined.assign(pending_, pending_len_);
        joined.append(bytes);
        bytes = joined;
    }
    size_t left = decode_into(bytes, out, false);
    pending_len_ = left;
    bytes.copy(pending_, left, bytes.size() - left);
    return out;
}

std::string Utf8StreamDecoder::flush() {
    std::string out;
    if (pending_len_ > 0) decode_into(std::string_view(pending_, pending_len_), out, true);
    pending_len_ = 0;
    return out;
}

size_t utf8_length(std::string_view text) {
    size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

std::string_view utf8_tail(std::string_view text, size_t count) {
    if (count == 0) return {};
    size_t seen = 0;
    size_t i = text.size();
    while (i > 0) {
        --i;
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (++seen == count) return text.substr(i);
        }
    }
    return text;
}

}  // namespace bw
