/*
 * Supplies the shared web frame that route modules build on. It finds the templates and static
 * asset directories and renders mustache templates from a JSON context, caching each compiled
 * template by file mtime. Router matches requests against route patterns, and begin_request,
 * guarded/run_handler and finalize form the request pipeline: assign an id, turn handler
 * exceptions into JSON error responses, then add cache and security headers and gzip the body.
 * frame_routes adds two routes of its own: static file serving, with a cache of gzipped copies,
 * and the desktop shutdown endpoint.
 */
#include "core/http_frame.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

#include "core/app_logging.hpp"
#include "core/config.hpp"
#include "core/urlcode.hpp"

namespace bw::frame {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- asset directories -------------------------------------------------------

namespace {

std::string exe_dir() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    // If /proc/self/exe cannot be read, this falls back to ".", so the candidates below resolve
    // against the current directory.
    return ec ? std::string(".") : p.parent_path().string();
}

// templates/ and static/ live beside the program: the source tree for a
// build directory, <prefix>/share/brantle-workbench once installed.
std::string find_asset_dir(const char* name) {
    // The environment override is returned as is, without checking that the directory exists.
    if (auto env = getenv_opt("OVELT_ASSET_ROOT"); env && !env->empty()) return *env + "/" + name;
    // Candidates are tried in order and the first existing directory wins, canonicalized. If none
    // exists, the source-tree path is returned anyway, so callers then fail at use and not here.
    std::vector<fs::path> candidates = {
        fs::path(exe_dir()) / ".." / name,
        fs::path(exe_dir()) / ".." / "share" / "brantle-workbench" / name,
        fs::path(BW_INSTALL_DATADIR) / name,
        fs::path(BW_SOURCE_DIR) / name,
    };
    for (auto& c : candidates) {
        std::error_code ec;
        if (fs::is_directory(c, ec)) return fs::weakly_canonical(c, ec).string();
    }
    return (fs::path(BW_SOURCE_DIR) / name).string();
}

}  // namespace

const std::string& templates_dir() {
    // The function-local static is computed once, on the first call, with thread-safe
    // initialization. Later changes to the environment or the file system are ignored.
    static const std::string d = find_asset_dir("templates");
    return d;
}

const std::string& static_dir() {
    static const std::string d = find_asset_dir("static");
    return d;
}

// ---- templates -----------------------------------------------------------------

namespace {

// Null becomes false, so a {{#section}} on a null value renders nothing. Numbers become their JSON
// text, so 3.5 renders as "3.5".
kainjow::mustache::data to_mustache(const json& j) {
    using kainjow::mustache::data;
    switch (j.type()) {
        case json::value_t::object: {
            data d{data::type::object};
            for (auto it = j.begin(); it != j.end(); ++it) d.set(it.key(), to_mustache(it.value()));
            return d;
        }
        case json::value_t::array: {
            data d{data::type::list};
            for (auto& v : j) d.push_back(to_mustache(v));
            return d;
        }
        case json::value_t::boolean: return j.get<bool>() ? data(data::type::bool_true) : data(data::type::bool_false);
        case json::value_t::null: return data(data::type::bool_false);
        case json::value_t::string: return data(j.get<std::string>());
        default: return data(j.dump());
    }
}

struct TemplateCache {
    std::mutex mu;
    // Keyed by the full template path. Each entry holds the st_mtime seen when it was compiled and
    // the compiled template.
    std::unordered_map<std::string, std::pair<time_t, std::shared_ptr<kainjow::mustache::mustache>>> items;
};

}  // namespace

// The lock is held only for lookup and store, so two threads that miss together both compile and
// the last store wins. Throws std::runtime_error when the file is missing or fails to compile.
std::string render_template(std::string_view name, const json& context) {
    static TemplateCache cache;
    std::string path = templates_dir() + "/" + std::string(name);
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) throw std::runtime_error("template not found: " + path);
    std::shared_ptr<kainjow::mustache::mustache> tmpl;
    {
        std::lock_guard<std::mutex> lk(cache.mu);
        auto it = cache.items.find(path);
        // A changed mtime causes a reread, so edited templates show up without a restart. Equal
        // mtimes within one second are not told apart.
        if (it != cache.items.end() && it->second.first == sb.st_mtime) tmpl = it->second.second;
    }
    if (!tmpl) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        tmpl = std::make_shared<kainjow::mustache::mustache>(ss.str());
        if (!tmpl->is_valid()) throw std::runtime_error("template error in " + path + ": " + tmpl->error_message());
        std::lock_guard<std::mutex> lk(cache.mu);
        cache.items[path] = {sb.st_mtime, tmpl};
    }
    // The caller's context is copied so that adding context_json leaves it untouched.
    json ctx = context;
    // JSON safe inside <script type="application/json">: no "</", no U+2028/9.
    std::string cj = context.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string safe;
    safe.reserve(cj.size());
    for (char c : cj) {
        if (c == '<') safe += "\\u003c";
        else if (c == '>') safe += "\\u003e";
        else if (c == '&') safe += "\\u0026";
        else safe += c;
    }
    ctx["context_json"] = safe;
    return tmpl->render(to_mustache(ctx));
}

json base_page_context(const Request& req) {
    const Settings& s = settings();
    json q = json::object();
    // With repeated query keys, the last value wins.
    for (auto& [k, v] : req.query) q[k] = v;
    return json{
        {"request", {{"path", req.path}, {"query", q}}},
        {"app_name", s.app_name},
        {"edition", s.edition},
        {"demo_mode", s.demo_mode},
        {"desktop_mode", s.desktop_mode},
        {"cluster_mode", s.cluster_mode},
        {"desktop_windows", s.desktop_windows()},
        {"asset_version", s.version()},
    };
}

// ---- router ------------------------------------------------------------------

namespace {
// The leading slash is dropped, and a trailing slash yields a final empty segment. "/a/b/" gives
// ["a","b",""] and "/" gives [""], so "/x/" does not match a pattern "/x".
std::vector<std::string> split_path(std::string_view p) {
    std::vector<std::string> out;
    size_t i = 0;
    if (!p.empty() && p[0] == '/') i = 1;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        out.emplace_back(p.substr(i, j - i));
        i = j + 1;
    }
    return out;
}
}  // namespace

Router::Router(RouteTable routes) {
    // Pattern segments are split once here, not on every request.
    for (auto& r : routes) routes_.push_back({r, split_path(r.pattern)});
}

// Routes are tried in table order and the first one whose path and method both match wins. When
// none matches, status is set to 405 if some route matched the path, and to 404 otherwise.
const Route* Router::match(Request& req, int& status) const {
    // Params are matched against the raw path segments, decoded one by one,
    // so an encoded slash stays inside its segment.
    auto segs = split_path(req.raw_path.empty() ? req.path : req.raw_path);
    bool path_matched = false;
    // HEAD is matched as GET, so GET routes also answer HEAD.
    std::string method = req.method == "HEAD" ? "GET" : req.method;
    for (auto& c : routes_) {
        std::map<std::string, std::string> params;
        bool ok = true;
        size_t i = 0;
        for (; i < c.segs.size(); ++i) {
            const std::string& pat = c.segs[i];
            // A segment counts as a parameter only if it is longer than two characters, so a
            // literal "{}" must match exactly.
            bool is_param = pat.size() > 2 && pat.front() == '{' && pat.back() == '}';
            if (is_param) {
                std::string inner = pat.substr(1, pat.size() - 2);
                std::string name = inner, type;
                if (auto colon = inner.find(':'); colon != std::string::npos) {
                    name = inner.substr(0, colon);
                    type = inner.substr(colon + 1);
                }
                // {name:path} needs at least one remaining segment and joins the rest with '/'.
                // For "/static/css/a.css" this gives "css/a.css". A request path of "/static/"
                // gives "".
                if (type == "path") {
                    if (i >= segs.size()) {
                        ok = false;
                        break;
                    }
                    std::string rest;
                    for (size_t k = i; k < segs.size(); ++k) {
                        if (k > i) rest += '/';
                        rest += segs[k];
                    }
                    auto d = percent_decode(rest);
                    // If percent-decoding fails, the raw text is kept instead of rejecting the
                    // route.
                    params[name] = d ? *d : rest;
                    i = segs.size();
                    break;
                }
                // An ordinary parameter never matches an empty segment, so "/items//" does not
                // bind {id} to "".
                if (i >= segs.size() || segs[i].empty()) {
                    ok = false;
                    break;
                }
                auto d = percent_decode(segs[i]);
                params[name] = d ? *d : segs[i];
            } else {
                if (i >= segs.size() || segs[i] != pat) {
                    ok = false;
                    break;
                }
            }
        }
        // Any request segments still unmatched make this route fail.
        if (!ok || (i < segs.size() && !(c.segs.size() && c.segs.back().find(":path}") != std::string::npos))) continue;
        if (i != segs.size()) continue;
        // This is set before the method check, so a path that exists only under other methods
        // yields 405.
        path_matched = true;
        if (c.route.method != method) continue;
        // Parameters are written to the request only for the route that is returned.
        req.path_params = std::move(params);
        return &c.route;
    }
    status = path_matched ? 405 : 404;
    return nullptr;
}

// ---- pipeline ------------------------------------------------------------------

namespace {

// A client-supplied X-Request-ID is kept only if it is 1 to 64 characters of letters, digits, '.',
// '_' or '-'. Anything else is replaced by a random id, so log fields and the response header
// never carry other characters.
bool valid_request_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

// finalize adds these only when the handler has not set the header itself.
const std::pair<const char*, const char*> SECURITY_HEADERS[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "SAMEORIGIN"},
    {"Referrer-Policy", "same-origin"},
    {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// One deflate stream per thread, reset per response instead of set up anew.
bool gzip_into(std::string_view in, std::string& out) {
    struct Z {
        z_stream zs{};
        bool ok = false;
        // Window bits 15+16 select the gzip wrapper instead of raw zlib, at level 5. If init
        // fails, every call on that thread returns false and bodies stay uncompressed.
        Z() { ok = deflateInit2(&zs, 5, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
        ~Z() {
            if (ok) deflateEnd(&zs);
        }
    };
    thread_local Z z;
    if (!z.ok) return false;
    deflateReset(&z.zs);
    // The buffer is sized from deflateBound plus slack, so one Z_FINISH call can emit the whole
    // stream. Anything other than Z_STREAM_END is reported as failure.
    out.resize(deflateBound(&z.zs, in.size()) + 32);
    z.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.zs.avail_in = static_cast<uInt>(in.size());
    z.zs.next_out = reinterpret_cast<Bytef*>(out.data());
    z.zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z.zs, Z_FINISH);
    if (rc != Z_STREAM_END) return false;
    out.resize(z.zs.total_out);
    return true;
}

// Only the first "gzip" in the header and its text up to the next comma are examined. "br,
// gzip;q=0" gives false, "gzip;q=0.5" gives true, and an unparsable q value counts as accepted.
bool accepts_gzip(const Request& req) {
    auto ae = req.headers.get("accept-encoding");
    if (!ae) return false;
    std::string v = lower(*ae);
    size_t pos = v.find("gzip");
    if (pos == std::string::npos) return false;
    // "gzip;q=0" refuses it.
    size_t end = v.find(',', pos);
    std::string part = v.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    auto q = part.find("q=");
    if (q != std::string::npos) {
        try {
            return std::stod(part.substr(q + 2)) > 0;
        } catch (...) {
            return true;
        }
    }
    return true;
}

}  // namespace

// Must run before handlers: unexpected_error and finalize read started and request_id.
void begin_request(Request& req) {
    req.started = std::chrono::steady_clock::now();
    auto id = req.headers.get("x-request-id");
    req.request_id = (id && valid_request_id(*id)) ? *id : random_hex_id();
}

Response error_response(int status, const json& detail) {
    return Response::json(json{{"detail", detail}}, status);
}

// Runs inside guarded's catch(...), where the exception is still current for log::exception. The
// request id goes back to the client so a failure can be matched to its log line.
Response unexpected_error(Request& req) {
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - req.started).count();
    log::exception(log::Level::error, log::ev("http_request_failed")
                                          .kv("request_id", req.request_id)
                                          .kv("method", req.method)
                                          .kv("path", req.path)
                                          .kv("client", req.client.empty() ? std::string("unknown") : req.client)
                                          .kv("elapsed_ms", ms));
    return error_response(500, json{{"code", "UNEXPECTED_SERVER_ERROR"},
                                    {"message",
                                     "No se pudo completar la operacion. Revisa los logs de soporte con el "
                                     "identificador de peticion."},
                                    {"request_id", req.request_id}});
}

// WouldBlock must be caught before catch(...), which would otherwise turn it into a 500. HttpError
// keeps its status and detail, and its extra headers (for example Set-Cookie) are copied onto the
// error response.
Response guarded(Request& req, const std::function<Response()>& fn) {
    try {
        return fn();
    } catch (const WouldBlock&) {
        throw;  // the caller reruns the handler where it may wait
    } catch (const HttpError& e) {
        Response r = error_response(e.status(), e.detail());
        for (auto& [k, v] : e.headers.items()) r.headers.add(k, v);
        return r;
    } catch (...) {
        return unexpected_error(req);
    }
}

Response run_handler(Request& req, const Route& route) {
    return guarded(req, [&] { return route.handler(req); });
}

void finalize(Request& req, Response& res) {
    // Cache headers.
    const std::string& p = req.path;
    // API responses are never cached. Under /static/, a non-empty ?v= marks a versioned URL that
    // may be cached for a year as immutable, while unversioned assets get one hour. set() replaces
    // any Cache-Control the handler chose.
    if (starts_with(p, "/api/") || starts_with(p, "/admin/api/")) {
        res.headers.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
        res.headers.set("Pragma", "no-cache");
    } else if (starts_with(p, "/static/")) {
        auto v = req.query_param("v");
        res.headers.set("Cache-Control",
                        (v && !v->empty()) ? "public, max-age=31536000, immutable" : "public, max-age=3600");
    }
    res.headers.set("X-Request-ID", req.request_id);
    for (auto& [k, v] : SECURITY_HEADERS)
        if (!res.headers.has(k)) res.headers.set(k, v);
    // Compression of in-memory bodies.
    if (!res.file && !res.no_compress && res.body.size() >= 1024 && !res.headers.has("Content-Encoding") &&
        accepts_gzip(req)) {
        std::string out;
        if (gzip_into(res.body, out)) {
            res.body = std::move(out);
            res.headers.set("Content-Encoding", "gzip");
            // add rather than set, so any Vary values the handler set are kept.
            res.headers.add("Vary", "Accept-Encoding");
        }
    }
    // The elapsed time is computed and the event built only when debug logging is on.
    if (log::enabled(log::Level::debug)) {
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - req.started).count();
        log::debug(log::ev("http_request")
                       .kv("request_id", req.request_id)
                       .kv("method", req.method)
                       .kv("path", req.path)
                       .kv("status", res.status)
                       .kv("client", req.client.empty() ? std::string("unknown") : req.client)
                       .kv("elapsed_ms", ms));
    }
}

// A plain string check on the client address. An empty (unknown) client is never local.
bool is_local_client(std::string_view c) { return c == "::1" || c == "localhost" || starts_with(c, "127."); }

// ---- static files ----------------------------------------------------------------

namespace {

const std::unordered_map<std::string, std::string>& mime_types() {
    // Built once on first use. When an extension appears twice in /etc/mime.types the first type
    // is kept, and a missing file leaves only the entries below. "mjs" is always overwritten,
    // while the others are filled only if absent.
    static const auto table = [] {
        std::unordered_map<std::string, std::string> m;
        std::ifstream in("/etc/mime.types");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream ss(line);
            std::string type, ext;
            ss >> type;
            while (ss >> ext) m.emplace(lower(ext), type);
        }
        // Sensible values where the system table is missing or differs.
        m.try_emplace("js", "text/javascript");
        m["mjs"] = "text/javascript";
        m.try_emplace("css", "text/css");
        m.try_emplace("svg", "image/svg+xml");
        m.try_emplace("woff2", "font/woff2");
        m.try_emplace("map", "application/json");
        m.try_emplace("wasm", "application/wasm");
        return m;
    }();
    return table;
}

// Expects the media type without parameters, as serve_static passes it.
bool compressible(std::string_view type) {
    return starts_with(type, "text/") || type == "application/javascript" || type == "application/json" ||
           type == "image/svg+xml" || type == "application/xml";
}

// Compressed copies of small compressible assets, keyed by path and mtime.
struct GzCache {
    // Readers take the shared lock, so cache hits proceed concurrently. Only inserting a new
    // compressed copy takes the exclusive lock.
    std::shared_mutex mu;
    std::unordered_map<std::string, std::pair<int64_t, std::shared_ptr<const std::string>>> items;
};

}  // namespace

std::string mime_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    // The dot must come after the last slash: "a.b/c" has no extension and yields
    // application/octet-stream.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext = lower(path.substr(dot + 1));
    auto& m = mime_types();
    auto it = m.find(ext);
    std::string t = it == m.end() ? "application/octet-stream" : it->second;
    // Text types get "; charset=utf-8" unless a charset is already present. For example, "x.css"
    // yields "text/css; charset=utf-8".
    if (starts_with(t, "text/") || t == "application/javascript" || t == "application/json")
        if (t.find("charset") == std::string::npos) t += "; charset=utf-8";
    return t;
}

namespace {

Response serve_static(Request& req) {
    static GzCache gz;
    const std::string rel = req.param("path");
    // An empty path (a request for "/static/") or an embedded NUL is answered with 404.
    if (rel.empty() || rel.find('\0') != std::string::npos) throw HttpError(404, "Not Found");
    // Refuse any dot-dot segment outright, then confirm with the resolved path.
    for (auto& seg : split_path(rel))
        if (seg == "..") throw HttpError(404, "Not Found");
    // Resolved once: the asset directory does not move while the server runs.
    static const fs::path base = [] {
        std::error_code e;
        fs::path b = fs::canonical(static_dir(), e);
        return e ? fs::path(static_dir()) : b;
    }();
    std::error_code ec;
    // weakly_canonical resolves symlinks, so a link that points outside the base is caught by the
    // prefix check below.
    fs::path full = fs::weakly_canonical(base / rel, ec);
    if (ec) throw HttpError(404, "Not Found");
    auto bs = base.string(), fsv = full.string();
    // The base must be followed by '/'. With base "/srv/static", "/srv/static2/x" and the base
    // itself are both refused.
    if (fsv.size() <= bs.size() || fsv.compare(0, bs.size(), bs) != 0 || fsv[bs.size()] != '/')
        throw HttpError(404, "Not Found");
    struct stat sb;
    // Only regular files are served. Directories and special files give 404.
    if (stat(fsv.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) throw HttpError(404, "Not Found");
    std::string type = mime_type_for(fsv);
    std::string ctype_plain = type.substr(0, type.find(';'));
    // Compressible files from 1 KiB to 16 MiB are gzipped for clients that accept it. Other files
    // go out through send_file.
    if (compressible(ctype_plain) && sb.st_size >= 1024 && sb.st_size <= 16 * 1024 * 1024 && accepts_gzip(req)) {
        // The mtime is in nanoseconds, so an edit within the same second still invalidates the
        // cached copy.
        int64_t mt = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
        std::shared_ptr<const std::string> body;
        {
            std::shared_lock lk(gz.mu);
            auto it = gz.items.find(fsv);
            if (it != gz.items.end() && it->second.first == mt) body = it->second.second;
        }
        if (!body) {
            std::ifstream in(fsv, std::ios::binary);
            std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            auto out = std::make_shared<std::string>();
            if (gzip_into(raw, *out)) {
                body = out;
                std::unique_lock lk(gz.mu);
                gz.items[fsv] = {mt, body};
            }
        }
        // If compression failed, nothing is cached and the file is sent uncompressed below.
        if (body) {
            Response r = Response::text(*body, type);
            r.headers.set("Content-Encoding", "gzip");
            r.headers.add("Vary", "Accept-Encoding");
            // no_compress stops finalize from compressing the already gzipped body again.
            r.no_compress = true;
            return r;
        }
    }
    Response r = Response::send_file(fsv, type);
    r.headers.add("Vary", "Accept-Encoding");
    return r;
}

Response desktop_shutdown(Request& req) {
    const Settings& s = settings();
    // Outside desktop mode this answers 404, as if the route did not exist.
    if (!s.desktop_mode) throw HttpError(404, "Recurso no disponible.");
    if (!is_local_client(req.client))
        throw HttpError(403, "Solo se permite cerrar Brantle Desktop desde este equipo.");
    log::info(log::ev("desktop_shutdown_requested").kv("client", req.client));
    // The detached thread waits 350 ms so the JSON reply can be written, then flushes the log.
    // _exit ends the process without running destructors or atexit handlers.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        log::info(log::ev("desktop_shutdown_exit"));
        log::flush_and_close();
        _exit(0);
    }).detach();
    return Response::json(json{{"shutting_down", true}});
}

}  // namespace

RouteTable frame_routes() {
    RouteTable t;
    // The fifth field is Route::blocking: static files are read on the worker pool, while shutdown
    // runs on the event loop, since it only starts a thread.
    t.push_back(Route{"GET", "/static/{path:path}", serve_static, nullptr, true});
    t.push_back(Route{"POST", "/api/desktop/shutdown", desktop_shutdown, nullptr, false});
    return t;
}

}  // namespace bw::frame
