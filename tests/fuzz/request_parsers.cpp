// libFuzzer target for the request parsing helpers: percent and query
// decoding, cookies, shell splitting and the streaming multipart parser (the
// same input split at an input-chosen point must parse the same way).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/multipart.hpp"
#include "core/urlcode.hpp"

namespace {

std::string parse_all(std::string_view body, size_t split) {
    std::string out;
    try {
        bw::multipart::Parser p("xyzBOUNDARY",
                                {[&](const bw::multipart::PartInfo& i) { out += "[" + i.name + "]"; },
                                 [&](std::string_view d) { out.append(d); },
                                 [&] { out += "|"; }});
        p.feed(body.substr(0, split));
        p.feed(body.substr(split));
        p.finish();
    } catch (const bw::multipart::MultipartError&) {
        out += "!error";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    (void)bw::percent_decode(in, true);
    (void)bw::parse_query(in);
    (void)bw::parse_cookies(in);
    (void)bw::valid_utf8(in);
    (void)bw::shell_split(in);
    (void)bw::parse_cluster_nodes(in);
    (void)bw::content_disposition("attachment", in);
    bw::multipart::PartInfo info;
    bw::multipart::parse_content_disposition(in, info);
    (void)bw::multipart::boundary_from_content_type(in);
    if (size > 0) {
        size_t split = data[0] % size;
        std::string_view body = in.substr(1);
        split = split > body.size() ? body.size() : split;
        if (parse_all(body, split) != parse_all(body, 0)) __builtin_trap();
    }
    return 0;
}
