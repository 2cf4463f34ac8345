/*
 * Serves and edits files inside a user's workspace over HTTP: listing folders, reading and writing
 * text, creating folders, deleting, renaming, serving files with byte ranges, and receiving
 * streamed multipart uploads. Every client path first goes through safe_path_in, which resolves it
 * against the workspace root and refuses anything that lands outside. The operations then reach
 * the checked path again through descriptors opened one component at a time with O_NOFOLLOW (walk,
 * place, open_confined), so a link that appears later is refused instead of followed. Writes go
 * through TempFile, which creates a randomly named file beside the target and renames it into
 * place only once it is complete. Route handlers authenticate, resolve the workspace, call an
 * operation and schedule a file sync after changes; file_routes registers them all, with uploads
 * fed chunk by chunk into an UploadSink.
 */
#include "workspace/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_logging.hpp"
#include "core/config.hpp"
#include "core/multipart.hpp"
#include "provision/provision.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace bw::workspace {

namespace {

// Every way of escaping the root ends here with a 400, including the ELOOP that a descriptor walk
// reports when it meets a link.
[[noreturn]] void refuse_outside() { throw HttpError(400, "Ruta fuera del espacio del usuario."); }

// A full disk (ENOSPC) or an exhausted disk quota (EDQUOT) becomes a 507 the client can show. Any
// other errno becomes a std::system_error carrying `what`, left to the caller's generic error
// handling.
[[noreturn]] void throw_errno(int err, const std::string& what) {
    if (err == ENOSPC || err == EDQUOT) throw HttpError(507, "No queda espacio en el disco.");
    throw std::system_error(err, std::generic_category(), what);
}

// Only the bytes A–Z are changed, so the bytes of multi-byte UTF-8 characters pass through
// untouched and the result does not depend on the process locale.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Returns sixteen lowercase hex digits from a 64-bit Mersenne Twister that is seeded once per
// thread. thread_local gives each thread its own generator, so concurrent requests need no lock.
// buf holds the 16 digits plus the terminator.
std::string random_token() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    return buf;
}

// Looks the path up by name and follows links, unlike the descriptor walk. A missing entry or any
// other stat failure gives false.
bool stat_path(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

// Last component only: "a/b/report.csv" gives "report.csv".
std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

// ---- descriptors confined to the workspace ------------------------------------
// safe_path checks a name once; the operations then reach it through
// descriptors, one component at a time with O_NOFOLLOW from the workspace
// root. A checked path is canonical (no links left in it), so a link met on
// the way was put there after the check, by a process of the user racing the
// server: the operation is refused instead of following it elsewhere.

class UniqueFd {
public:
    // Owns at most one descriptor, with -1 meaning none. The user-declared move operations
    // suppress copying, so exactly one object ever closes a given descriptor.
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    // The current descriptor is closed before the other one is taken over. The self-check keeps `x
    // = std::move(x)` from closing the descriptor it is about to keep.
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    // The caller becomes responsible for closing the returned descriptor. This object is left
    // empty, so its destructor closes nothing.
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// What a walk found missing (the callers decide between 404 and false).
struct MissingPath {};

// Path components of a resolved path below the workspace root.
std::vector<std::string> components(const std::string& root, const std::string& resolved) {
    std::vector<std::string> parts;
    // relative_to_home refuses a path outside the root. Empty pieces are skipped, so "a//b" yields
    // {"a","b"} and the root itself yields an empty vector.
    std::string rel = relative_to_home(resolved, root);
    for (std::size_t start = 0; start < rel.size();) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        if (end > start) parts.emplace_back(rel.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

constexpr const char* NOT_A_FOLDER = "La ruta no es una carpeta.";

// ELOOP means a link sits where the checked path had none, and is refused. ENOENT becomes
// MissingPath, so each caller chooses between 404 and false. ENOTDIR becomes a 400 with the
// caller's message, and anything else goes through throw_errno.
[[noreturn]] void walk_failed(int err, const std::string& name, const char* not_a_folder = NOT_A_FOLDER) {
    if (err == ELOOP) refuse_outside();  // a link where the checked path had none
    if (err == ENOENT) throw MissingPath{};
    if (err == ENOTDIR) throw HttpError(400, not_a_folder);
    throw_errno(err, name);
}

// The workspace root, then its folders parts[0..count), created when asked.
UniqueFd walk(const std::string& root, const std::vector<std::string>& parts, std::size_t count, bool create,
              const char* not_a_folder = NOT_A_FOLDER) {
    // The root is opened by its resolved name without O_NOFOLLOW, so only the components below it
    // are guarded against links.
    UniqueFd dir(::open(resolve_path(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) walk_failed(errno, root);
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = parts[i].c_str();
        // When creating, mkdirat runs first and EEXIST is accepted, so existing folders are simply
        // entered. The openat that follows still fails with ELOOP on a link and with ENOTDIR on a
        // file, whoever created them. The 0777 mode is narrowed by the process umask.
        if (create && ::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST)
            walk_failed(errno, parts[i], not_a_folder);
        UniqueFd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) walk_failed(errno, parts[i], not_a_folder);
        // Assigning closes the parent's descriptor, so at most two descriptors are open at any
        // step of the walk.
        dir = std::move(next);
    }
    return dir;
}

// Creates the folder `resolved` with its missing parents.
void make_dirs(const std::string& root, const std::string& resolved, const char* not_a_folder = NOT_A_FOLDER) {
    // Walks every component with creation on; the returned descriptor of the deepest folder is
    // closed at once.
    auto parts = components(root, resolved);
    walk(root, parts, parts.size(), true, not_a_folder);
}

// The folder holding `resolved` and the last component ("" for the root).
struct Placed {
    UniqueFd dir;
    std::string name;
};

// For the parts {"a","b","c"} this walks a and b (creating them when create_parents is set) and
// returns b's descriptor with the name "c". For the root it returns the root's descriptor and an
// empty name.
Placed place(const std::string& root, const std::string& resolved, bool create_parents) {
    auto parts = components(root, resolved);
    if (parts.empty()) return {walk(root, parts, 0, false), ""};
    UniqueFd dir = walk(root, parts, parts.size() - 1, create_parents);
    return {std::move(dir), parts.back()};
}

// Opens `resolved` itself (O_NOFOLLOW added).
UniqueFd open_confined(const std::string& root, const std::string& resolved, int flags) {
    Placed p = place(root, resolved, false);
    // The root has no last name that O_NOFOLLOW could guard, so "." of the root descriptor is
    // opened instead.
    if (p.name.empty()) {
        UniqueFd fd(::openat(p.dir.get(), ".", flags | O_CLOEXEC));
        if (fd.get() < 0) walk_failed(errno, root);
        return fd;
    }
    UniqueFd fd(::openat(p.dir.get(), p.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) walk_failed(errno, p.name);
    return fd;
}

// Removes a folder and its content below dir, never leaving the folder.
void remove_tree_at(int dir, const std::string& name) {
    // O_NOFOLLOW together with O_DIRECTORY means a link standing in for the folder is never
    // entered.
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return;
        // Replaced by a link or a file meanwhile: remove that entry itself.
        if ((errno == ELOOP || errno == ENOTDIR) && ::unlinkat(dir, name.c_str(), 0) == 0) return;
        throw_errno(errno, "open " + name);
    }
    // On success fdopendir takes ownership of the descriptor, so the release comes only after the
    // check, and closedir through the unique_ptr closes it. On failure fd still owns it and closes
    // it.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd.get()), ::closedir);
    if (!d) throw_errno(errno, "opendir " + name);
    int dfd = fd.release();
    // Entries are collected first and removed afterwards, so the folder is not changed while
    // readdir walks it. Types come from AT_SYMLINK_NOFOLLOW, so a link to a folder is unlinked
    // like a file and never descended into. Entries that vanish before the fstatat are skipped.
    std::vector<std::pair<std::string, bool>> entries;
    while (struct dirent* e = ::readdir(d.get())) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entries.emplace_back(std::string(n), S_ISDIR(st.st_mode));
    }
    for (auto& [n, is_dir] : entries) {
        if (is_dir) remove_tree_at(dfd, n);
        else if (::unlinkat(dfd, n.c_str(), 0) != 0 && errno != ENOENT) throw_errno(errno, "unlink " + n);
    }
    // The folder's own stream is closed before the folder is removed from its parent.
    d.reset();
    // ENOENT is accepted: a folder that is already gone counts as removed.
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throw_errno(errno, "rmdir " + name);
}

// A file being received next to its final place. It only ever becomes
// visible under its final name through rename(), so readers see either the
// old or the new content, and a failure leaves nothing behind.
class TempFile {
public:
    // fd_, dir_ and name_ belong together. A non-empty name_ means a file exists on disk that
    // discard() will unlink from dir_.
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }

    // Creates the file in the folder `dir` (a descriptor this object takes).
    void open_in(UniqueFd dir, std::string_view prefix) {
        // Dropping any earlier unfinished file first lets one object be reused for several files.
        // O_EXCL with O_NOFOLLOW never opens an existing entry, not even a link. EEXIST only moves
        // on to the next of up to 16 random names; any other error is thrown.
        discard();
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string candidate = std::string(prefix) + random_token();
            int fd = ::openat(dir.get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0666);
            if (fd >= 0) {
                fd_ = fd;
                name_ = candidate;
                dir_ = std::move(dir);
                return;
            }
            if (errno != EEXIST) throw_errno(errno, "open " + candidate);
        }
        // Reached only when all 16 random names already existed.
        throw std::runtime_error("no se pudo crear un archivo temporal");
    }

    // write() may accept fewer bytes than asked, so the loop continues from where it stopped and
    // retries on EINTR. On any other error the partial file stays until discard() or the
    // destructor removes it.
    void write(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno(errno, "write " + name_);
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Moves the file over `target` in the same folder, keeping an existing
    // file's mode and owner.
    void commit(const std::string& target) {
        // Only a regular file already at the target passes on its permission bits and owner.
        // Failures of fchmod and fchown are ignored, and the file keeps the mode and owner it was
        // created with.
        struct stat old {};
        if (::fstatat(dir_.get(), target.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
            // Permission bits only: a set-user-id bit would otherwise land on a
            // file now owned by the server's account.
            (void)::fchmod(fd_, old.st_mode & 0777);
            (void)::fchown(fd_, old.st_uid, old.st_gid);
        }
        // fd_ is cleared before close, so a throwing close is not followed by a second close from
        // discard(). name_ is still set, so discard() then unlinks the temporary file.
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw_errno(errno, "close " + name_);
        // Both names lie in the same folder descriptor, so renameat replaces the target in a
        // single step. If it fails, name_ is still set and discard() removes the temporary file.
        if (::renameat(dir_.get(), name_.c_str(), dir_.get(), target.c_str()) != 0)
            throw_errno(errno, "rename " + target);
        // Clearing the name stops the destructor's discard() from unlinking it, since that name no
        // longer exists after the rename.
        name_.clear();
        dir_.reset();
    }

    // Runs from the destructor and from UploadSink::fail, so it must not throw: errors from close
    // and unlinkat are ignored.
    void discard() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (!name_.empty()) {
            ::unlinkat(dir_.get(), name_.c_str(), 0);
            name_.clear();
        }
        dir_.reset();
    }

    bool active() const { return !name_.empty(); }

private:
    int fd_ = -1;
    UniqueFd dir_;
    std::string name_;
};

// Replaces `resolved` (below the workspace root `root`) with `content`,
// creating its missing folders.
void atomic_write(const std::string& root, const std::string& resolved, std::string_view content) {
    // The target's missing folders are created on the way; an empty name means the path is the
    // root, which cannot be written as a file.
    Placed p = place(root, resolved, true);
    if (p.name.empty()) throw HttpError(400, "La ruta no es un archivo.");
    TempFile tmp;
    tmp.open_in(std::move(p.dir), ".ovelt-tmp-");
    tmp.write(content);
    tmp.commit(p.name);
}

// A missing or null field reads as "", and any other non-string is a validation error for that
// body field.
std::string text_field(const json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return "";
    if (!it->is_string()) raise_validation("string_type", {"body", name}, "Input should be a valid string");
    return it->get<std::string>();
}

std::string query_text(const Request& req, std::string_view name) { return req.query_param(name).value_or(""); }

// The table is built once, on first use, from the host's mime.types, where each line is a type
// followed by its extensions, stored as lowercase ".ext" keys. emplace keeps the first type seen
// for an extension, and an unreadable file leaves only the fixed entries.
const std::unordered_map<std::string, std::string>& media_types() {
    static const std::unordered_map<std::string, std::string> table = [] {
        std::unordered_map<std::string, std::string> t;
        std::ifstream in("/etc/mime.types");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream words(line);
            std::string type, ext;
            if (!(words >> type)) continue;
            while (words >> ext) t.emplace("." + ascii_lower(ext), type);
        }
        // Entries a browser relies on, whatever the host's table says.
        const std::pair<const char*, const char*> fixed[] = {
            {".gif", "image/gif"},        {".htm", "text/html"},        {".html", "text/html"},
            {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},      {".pdf", "application/pdf"},
            {".png", "image/png"},        {".svg", "image/svg+xml"},    {".csv", "text/csv"},
            {".tsv", "text/tab-separated-values"}, {".txt", "text/plain"}, {".json", "application/json"},
            {".js", "text/javascript"},   {".css", "text/css"},         {".md", "text/markdown"},
            {".webp", "image/webp"},      {".mp4", "video/mp4"},        {".mp3", "audio/mpeg"},
            {".zip", "application/zip"},  {".xml", "text/xml"},
        };
        // The fixed entries are assigned with [], so they replace whatever the host table said for
        // the same suffix.
        for (const auto& [e, m] : fixed) t[e] = m;
        return t;
    }();
    return table;
}

// Only text/ types get a charset: "text/csv" becomes "text/csv; charset=utf-8", while "image/png"
// stays as it is.
std::string with_charset(std::string type) {
    if (type.rfind("text/", 0) == 0) type += "; charset=utf-8";
    return type;
}

std::string http_date(time_t t) {
    char buf[64];
    struct tm tm {};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Accepts only decimal digits, with no sign or spaces. At most 19 digits keeps the value below
// 10^19, under the 64-bit limit of about 1.8·10^19, so the multiply cannot overflow.
bool parse_u64(std::string_view s, uint64_t& out) {
    if (s.empty() || s.size() > 19) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    out = v;
    return true;
}

// Regular file at a confined path, or 404 "Archivo no encontrado.".
struct stat require_file(const std::string& path) {
    // Looks the path up by name, following links. A missing path, a folder or any other
    // non-regular entry all give the same 404.
    struct stat st {};
    if (!stat_path(path, st) || !S_ISREG(st.st_mode)) throw HttpError(404, "Archivo no encontrado.");
    return st;
}

// The suffix is lowercased before the lookup, so the case of a file's extension does not matter
// here.
void require_previewable(const std::string& path) {
    std::string suffix = ascii_lower(file_suffix(base_name(path)));
    if (std::find(PREVIEW_SUFFIXES.begin(), PREVIEW_SUFFIXES.end(), suffix) == PREVIEW_SUFFIXES.end())
        throw HttpError(400, "Tipo de archivo no previsualizable.");
}

// Workspace files are user content served from the application's origin:
// anything but passive media (PDF, raster images, audio, video) is shown in a
// sandbox without access to it. HTML and SVG are not the only active types:
// every XML type can carry XHTML with scripts.
void add_inline_safety(Response& r, const std::string& media_type) {
    r.headers.set("X-Content-Type-Options", "nosniff");
    // Parameters after ';' are dropped, so "text/html; charset=utf-8" is judged as "text/html".
    const std::string type = media_type.substr(0, media_type.find(';'));
    // For example, image/png counts as passive and gets no sandbox, while image/svg+xml,
    // text/plain and application/json all get the sandbox policy.
    const bool passive = type == "application/pdf" || type.rfind("audio/", 0) == 0 || type.rfind("video/", 0) == 0 ||
                         (type.rfind("image/", 0) == 0 && type.find("svg") == std::string::npos &&
                          type.find("xml") == std::string::npos);
    if (!passive)
        r.headers.set("Content-Security-Policy", "sandbox allow-scripts allow-popups allow-forms allow-modals");
}

}  // namespace

// ---- paths ----------------------------------------------------------------

std::string safe_path_in(const std::string& root, std::string_view client_path) {
    // A NUL byte would cut the path short at the system-call boundary, so it is refused outright.
    if (client_path.find('\0') != std::string_view::npos) refuse_outside();
    if (client_path.size() >= PATH_MAX) throw HttpError(400, "Ruta demasiado larga.");
    // The loop also visits the last component, and an empty one after a trailing slash. Any single
    // component longer than NAME_MAX gets a 400 before the filesystem is touched.
    for (std::size_t start = 0; start <= client_path.size();) {
        auto slash = client_path.find('/', start);
        std::size_t end = slash == std::string_view::npos ? client_path.size() : slash;
        if (end - start > NAME_MAX) throw HttpError(400, "Ruta demasiado larga.");
        start = end + 1;
    }
    std::error_code ec;
    // The root itself is resolved, so links in its own location are followed and both sides of the
    // final comparison are real paths.
    fs::path root_resolved = fs::weakly_canonical(fs::absolute(fs::path(root)), ec);
    if (ec) throw fs::filesystem_error("resolve workspace root", fs::path(root), ec);
    // std::filesystem's operator/ with an absolute right-hand side replaces the left side, so
    // "/etc" joins to "/etc" and is then refused by the containment check.
    fs::path joined = client_path.empty() ? root_resolved : root_resolved / fs::path(std::string(client_path));
    fs::path resolved = fs::weakly_canonical(joined, ec);
    if (ec) {
        if (ec.value() == ENAMETOOLONG) throw HttpError(400, "Ruta demasiado larga.");
        if (ec.value() == ELOOP) refuse_outside();
        throw fs::filesystem_error("resolve path", joined, ec);
    }
    // A missing component stops the resolution: what follows it is only
    // tidied as text, so "missing/../link/x" would come out with `link`
    // unresolved. Once no ".." is left, another pass resolves every link.
    for (int pass = 0; pass < 4; ++pass) {
        // Up to four extra passes, stopping as soon as a pass changes nothing.
        fs::path again = fs::weakly_canonical(resolved, ec);
        if (ec) {
            if (ec.value() == ENAMETOOLONG) throw HttpError(400, "Ruta demasiado larga.");
            if (ec.value() == ELOOP) refuse_outside();
            throw fs::filesystem_error("resolve path", resolved, ec);
        }
        if (again == resolved) break;
        resolved = again;
    }
    std::string out = resolved.string();
    // weakly_canonical keeps a trailing separator of missing paths.
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (!is_within(out, root_resolved.string())) refuse_outside();
    return out;
}

std::string safe_path(const Workspace& ws, std::string_view client_path) {
    return safe_path_in(ws.root, client_path);
}

std::string relative_to_home(const std::string& resolved, const std::string& root) {
    // The root is resolved again so it compares equal to what safe_path produced. With root
    // "/w/u", the path "/w/u/a/b" gives "a/b", and the root itself gives "".
    std::string base = resolve_path(root);
    if (resolved == base) return "";
    if (base == "/") return resolved.substr(1);
    if (!is_within(resolved, base)) refuse_outside();
    return resolved.substr(base.size() + 1);
}

std::string relative_to_home(const Workspace& ws, const std::string& resolved) {
    return relative_to_home(resolved, ws.root);
}

std::string file_suffix(std::string_view name) {
    auto dot = name.rfind('.');
    // Takes the text from the last dot, dot included: "a.tar.gz" gives ".gz". A leading dot
    // (".bashrc") or a trailing dot gives "", so hidden names have no suffix.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
    return std::string(name.substr(dot));
}

// Returns valid UTF-8 with every line ending turned into "\n". Ill-formed bytes are replaced by
// U+FFFD, and well-formed sequences are copied as they are.
std::string decode_text(std::string_view s) {
    static const char REPLACEMENT[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char b = byte(i);
        if (b < 0x80) {
            if (b == '\r') {
                out.push_back('\n');
                // "\r\n" collapses into one "\n", and a lone "\r" also becomes "\n".
                i += (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
            } else {
                out.push_back(static_cast<char>(b));
                ++i;
            }
            continue;
        }
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        // lo and hi narrow only the range of the second byte. E0 needs A0..BF (no overlong forms),
        // ED needs 80..9F (no surrogates), F0 needs 90..BF, and F4 needs 80..8F (nothing above
        // U+10FFFF). C0, C1, F5..FF and stray continuation bytes keep need at 0.
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        if (need == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        // The maximal valid prefix of a broken sequence becomes one U+FFFD.
        std::size_t k = 1;
        for (; k <= static_cast<std::size_t>(need); ++k) {
            if (i + k >= s.size()) break;
            unsigned char c = byte(i + k);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) break;
        }
        if (k == static_cast<std::size_t>(need) + 1) {
            out.append(s.substr(i, k));
            i += k;
        } else {
            out += REPLACEMENT;
            i += k;
        }
    }
    return out;
}

std::string guess_media_type(std::string_view filename) {
    std::string suffix = ascii_lower(file_suffix(filename));
    // No suffix, or one the table does not know, falls back to application/octet-stream.
    if (suffix.empty()) return "application/octet-stream";
    const auto& t = media_types();
    auto it = t.find(suffix);
    return it == t.end() ? "application/octet-stream" : it->second;
}

// Always gives a quoted ASCII filename. If any byte is not printable ASCII, or is a quote or a
// backslash, it also adds a percent-encoded filename* parameter.
std::string content_disposition(std::string_view type, std::string_view filename) {
    bool plain = true;
    std::string fallback;
    for (unsigned char c : filename) {
        bool ok = c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
        plain = plain && ok;
        // Continuation bytes are skipped, so each multi-byte character leaves one '_' from its
        // lead byte: "año.txt" falls back to "a_o.txt".
        if (c >= 0x80 && (c & 0xC0) == 0x80) continue;  // one '_' per non-ASCII character
        fallback.push_back(ok ? static_cast<char>(c) : '_');
    }
    std::string out(type);
    out += "; filename=\"" + fallback + "\"";
    if (plain) return out;
    static const char HEX[] = "0123456789ABCDEF";
    std::string enc;
    // Bytes in the attr-char set stay as they are; all others become uppercase %XX, so "año"
    // encodes as "a%C3%B1o".
    for (unsigned char c : filename) {
        bool attr = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("!#$&+-.^_`|~", c) != nullptr;
        // strchr finds the string's terminator when searching for 0, so NUL is excluded here
        // explicitly and gets encoded.
        if (attr && c != 0) {
            enc.push_back(static_cast<char>(c));
        } else {
            enc.push_back('%');
            enc.push_back(HEX[c >> 4]);
            enc.push_back(HEX[c & 15]);
        }
    }
    out += "; filename*=UTF-8''" + enc;
    return out;
}

// ---- operations ---------------------------------------------------------------

json list_dir(const Workspace& ws, std::string_view path) {
    // The lookup by name chooses between 404 and 400; the folder is then reopened through the
    // confined walk for the actual listing.
    std::string dir = safe_path(ws, path);
    struct stat st {};
    if (!stat_path(dir, st)) throw HttpError(404, "Ruta no encontrada.");
    if (!S_ISDIR(st.st_mode)) throw HttpError(400, "La ruta no es una carpeta.");
    std::string rel = relative_to_home(ws, dir);

    struct Entry {
        std::string name, lower;
        bool is_dir;
        int64_t size, modified;
    };
    std::vector<Entry> entries;
    UniqueFd opened;
    try {
        // MissingPath here means the folder or one of its parents vanished between the check and
        // the open.
        opened = open_confined(ws.root, dir, O_RDONLY | O_DIRECTORY);
    } catch (const MissingPath&) {
        throw HttpError(404, "Ruta no encontrada.");
    }
    DIR* d = ::fdopendir(opened.get());
    if (!d) throw_errno(errno, "opendir " + dir);
    // The descriptor now belongs to the DIR stream and is closed by closedir.
    opened.release();
    int dfd = ::dirfd(d);
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        // Names that start with the temporary-file prefix are hidden, so files that TempFile is
        // still writing never appear in a listing.
        if (name == "." || name == ".." || name.rfind(".ovelt", 0) == 0) continue;
        struct stat es {};
        // This first fstatat follows links, so a link to a folder is listed as a folder with its
        // target's size.
        if (::fstatat(dfd, e->d_name, &es, 0) != 0) {
            // A dangling link is listed as itself; an entry that vanished is skipped.
            if (::fstatat(dfd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
        }
        entries.push_back({std::string(name), ascii_lower(name), S_ISDIR(es.st_mode),
                           static_cast<int64_t>(es.st_size), static_cast<int64_t>(es.st_mtime)});
    }
    ::closedir(d);
    // Folders come first, then names compared case-insensitively, with exact bytes breaking ties,
    // so "Readme" sorts before "readme" and the order is always the same.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        if (a.lower != b.lower) return a.lower < b.lower;
        return a.name < b.name;
    });
    json list = json::array();
    for (auto& e : entries) {
        list.push_back({{"name", e.name},
                        {"path", rel.empty() ? e.name : rel + "/" + e.name},
                        {"is_dir", e.is_dir},
                        {"size", e.size},
                        {"modified", e.modified}});
    }
    return {{"path", rel}, {"entries", std::move(list)}, {"workspace", ws.id}};
}

json read_text(const Workspace& ws, std::string_view path) {
    std::string file = safe_path(ws, path);
    struct stat st = require_file(file);
    // Here the suffix is compared as written, without lowercasing, against TEXT_SUFFIXES.
    std::string suffix = file_suffix(base_name(file));
    if (std::find(TEXT_SUFFIXES.begin(), TEXT_SUFFIXES.end(), suffix) == TEXT_SUFFIXES.end())
        throw HttpError(400, "Archivo no textual. Use la vista previa o la descarga.");
    // This first size check rejects large files before anything is read.
    if (st.st_size > MAX_TEXT_BYTES) throw HttpError(400, "Archivo demasiado grande.");
    int fd = -1;
    try {
        // O_NONBLOCK keeps the open from waiting if a FIFO now stands at the name; the fstat below
        // then rejects anything that is not a regular file.
        fd = open_confined(ws.root, file, O_RDONLY | O_NONBLOCK).release();
    } catch (const MissingPath&) {
        throw HttpError(404, "Archivo no encontrado.");
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        throw HttpError(404, "Archivo no encontrado.");
    }
    std::string bytes;
    // Reading one byte past the limit shows whether the file grew beyond it, without reading the
    // whole file.
    bytes.resize(static_cast<std::size_t>(MAX_TEXT_BYTES) + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw_errno(err, "read " + file);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // The file may have grown since the size check.
    if (got > static_cast<std::size_t>(MAX_TEXT_BYTES)) throw HttpError(400, "Archivo demasiado grande.");
    bytes.resize(got);
    return {{"path", relative_to_home(ws, file)}, {"content", decode_text(bytes)}};
}

json write_text(const Workspace& ws, std::string_view path, std::string_view content) {
    std::string file = safe_path(ws, path);
    // Projected usage is current usage, minus the file being replaced, plus the new content. With
    // a quota of 100, usage of 90, an old file of 20 and new content of 25, the total is 95 and
    // the write goes ahead.
    if (ws.quota_bytes > 0) {
        int64_t usage = provision::disk_usage(ws.root);
        struct stat st {};
        if (stat_path(file, st) && S_ISREG(st.st_mode)) usage -= static_cast<int64_t>(st.st_size);
        if (usage + static_cast<int64_t>(content.size()) > ws.quota_bytes)
            throw HttpError(413, "La operación supera la cuota del usuario.");
    }
    try {
        atomic_write(ws.root, file, content);
    } catch (const MissingPath&) {
        throw HttpError(404, "Ruta no encontrada.");  // a folder removed while it was being created
    }
    struct stat after {};
    // Reports the size on disk after the write, falling back to the content length if that stat
    // fails.
    int64_t size = stat_path(file, after) ? static_cast<int64_t>(after.st_size) : static_cast<int64_t>(content.size());
    return {{"path", relative_to_home(ws, file)}, {"size", size}};
}

json make_folder(const Workspace& ws, std::string_view path) {
    // Only usage already above the quota is refused; a new folder adds nothing to the check.
    if (ws.quota_bytes > 0 && provision::disk_usage(ws.root) > ws.quota_bytes)
        throw HttpError(413, "La cuota del usuario está completa.");
    std::string dir = safe_path(ws, path);
    try {
        make_dirs(ws.root, dir);
    } catch (const MissingPath&) {
        throw HttpError(404, "Ruta no encontrada.");
    }
    return {{"path", relative_to_home(ws, dir)}};
}

bool delete_path(const Workspace& ws, std::string_view path) {
    std::string target = safe_path(ws, path);
    if (target == resolve_path(ws.root)) throw HttpError(400, "No se puede borrar la raíz del usuario.");
    Placed p;
    try {
        // A missing parent folder means there is nothing to delete, which is answered with false
        // rather than an error.
        p = place(ws.root, target, false);
    } catch (const MissingPath&) {
        return false;
    }
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link count as itself, so it is unlinked and its target is left
    // alone.
    if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        throw_errno(errno, "stat " + target);
    }
    if (S_ISDIR(st.st_mode)) remove_tree_at(p.dir.get(), p.name);
    else if (::unlinkat(p.dir.get(), p.name.c_str(), 0) != 0 && errno != ENOENT) throw_errno(errno, "unlink " + target);
    return true;
}

json rename_path(const Workspace& ws, std::string_view source, std::string_view target) {
    std::string src = safe_path(ws, source);
    std::string dst = safe_path(ws, target);
    // The root, which has an empty name, always counts as existing.
    auto exists_at = [](const Placed& p) {
        struct stat st {};
        return !p.name.empty() ? ::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 : true;
    };
    Placed from;
    try {
        from = place(ws.root, src, false);
    } catch (const MissingPath&) {
        throw HttpError(404, "Origen no encontrado.");
    }
    if (!exists_at(from)) throw HttpError(404, "Origen no encontrado.");
    try {
        // Only MissingPath is caught here, so the 409 thrown inside the try still reaches the
        // client.
        if (exists_at(place(ws.root, dst, false))) throw HttpError(409, "El destino ya existe.");
    } catch (const MissingPath&) {
        // The target's folder does not exist yet: neither does the target.
    }
    // This runs after the existence checks, so a missing source answers 404 before this test.
    if (is_within(dst, src)) throw HttpError(400, "No se puede mover una carpeta dentro de sí misma.");
    if (from.name.empty()) throw HttpError(400, "No se puede mover la raíz del usuario.");
    Placed to;
    try {
        // The destination's missing parent folders are created before the move.
        to = place(ws.root, dst, true);
    } catch (const MissingPath&) {
        throw HttpError(404, "Ruta no encontrada.");
    }
    // RENAME_NOREPLACE closes the gap between the check above and the move.
    if (::renameat2(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        if (err == EEXIST) throw HttpError(409, "El destino ya existe.");
        if (err == ENOENT) throw HttpError(404, "Origen no encontrado.");
        // EINVAL or ENOSYS means the kernel or filesystem lacks renameat2 or its flag. The plain
        // renameat used instead replaces an existing target, and only the earlier check guarded
        // against that.
        if (err == EINVAL || err == ENOSYS) {
            if (::renameat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str()) != 0)
                throw_errno(errno, "rename " + src);
        } else {
            throw_errno(err, "rename " + src);
        }
    }
    return {{"path", relative_to_home(ws, dst)}};
}

namespace {

// The answer for an opened regular file: descriptor and status in hand, so
// what is sent is what was checked.
Response opened_file_response(const Request& req, const std::string& path, int raw_fd, std::string content_type,
                              std::string_view disposition, std::string_view filename) {
    auto fd = share_fd(raw_fd);
    struct stat st {};
    // Status comes from the open descriptor, so the headers describe exactly the file whose bytes
    // are sent.
    if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) throw HttpError(404, "Archivo no encontrado.");
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    char etag[96];
    // The tag joins inode, size and mtime in nanoseconds, in hex, so it changes both when the file
    // is edited and when it is replaced by a rename, which brings a new inode.
    std::snprintf(etag, sizeof etag, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                      static_cast<unsigned long long>(st.st_mtim.tv_nsec));
    const std::string last_modified = http_date(st.st_mtime);

    Response r = Response::send_file(path, content_type);
    r.no_compress = true;
    r.headers.set("Content-Type", content_type);
    r.headers.set("Content-Disposition", content_disposition(disposition, filename));
    r.headers.set("Accept-Ranges", "bytes");
    r.headers.set("ETag", etag);
    r.headers.set("Last-Modified", last_modified);
    // Without a usable Range header the whole file is sent, from offset 0 for `size` bytes, read
    // through the same descriptor.
    r.file = FileBody{path, 0, size, fd};

    auto range = req.header("Range");
    if (!range) return r;
    // An If-Range that matches neither the ETag nor Last-Modified means the client's copy is
    // stale, so the whole file is sent instead of a part.
    if (auto if_range = req.header("If-Range"); if_range && *if_range != etag && *if_range != last_modified)
        return r;
    std::string spec = trim(*range);
    // The unit is compared case-insensitively; any other unit is ignored and the whole file is
    // sent.
    if (ascii_lower(spec.substr(0, 6)) != "bytes=") return r;
    std::string set = trim(std::string_view(spec).substr(6));
    if (set.find(',') != std::string::npos) return r;  // several ranges: the whole file is a valid answer
    auto dash = set.find('-');
    if (dash == std::string::npos) return r;
    std::string a = trim(std::string_view(set).substr(0, dash)), b = trim(std::string_view(set).substr(dash + 1));
    uint64_t first = 0, last = 0;
    bool satisfiable = true;
    // A suffix range "bytes=-500" on a 1000-byte file gives 500..999. A count larger than the file
    // gives the whole file, and a count of 0 or an empty file gives 416.
    if (a.empty()) {
        uint64_t n = 0;
        if (!parse_u64(b, n)) return r;
        if (n == 0 || size == 0) satisfiable = false;
        else {
            first = n >= size ? 0 : size - n;
            last = size - 1;
        }
    } else {
        // "bytes=200-" gives 200 to the last byte, and "bytes=0-9999" on 1000 bytes is clamped to
        // 0..999. A start at or past the end gives 416, while a reversed or malformed range is
        // ignored and the whole file is sent.
        if (!parse_u64(a, first)) return r;
        if (b.empty()) last = size ? size - 1 : 0;
        else if (!parse_u64(b, last) || last < first) return r;
        if (first >= size) satisfiable = false;
        else last = std::min(last, size - 1);
    }
    if (!satisfiable) {
        Response bad;
        bad.status = 416;
        bad.headers.set("Content-Range", "bytes */" + std::to_string(size));
        bad.headers.set("Accept-Ranges", "bytes");
        return bad;
    }
    r.status = 206;
    r.headers.set("Content-Range",
                  "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    // The body covers first..last inclusive, so the range 0..999 sends 1000 bytes.
    r.file = FileBody{path, first, last - first + 1, fd};
    return r;
}

// A workspace file reached through the confined walk.
Response workspace_file_response(const Request& req, const Workspace& ws, const std::string& path,
                                 std::string content_type, std::string_view disposition,
                                 std::string_view filename) {
    int fd = -1;
    try {
        // As in read_text, O_NONBLOCK keeps a FIFO at the name from stalling the open.
        fd = open_confined(ws.root, path, O_RDONLY | O_NONBLOCK).release();
    } catch (const MissingPath&) {
        throw HttpError(404, "Archivo no encontrado.");
    }
    return opened_file_response(req, path, fd, std::move(content_type), disposition, filename);
}

}  // namespace

Response file_response(const Request& req, const std::string& path, std::string content_type,
                       std::string_view disposition, std::string_view filename) {
    // Opens the path by name and follows links, without the confined walk, for files that are not
    // reached from a workspace root.
    require_file(path);
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw HttpError(404, "Archivo no encontrado.");
    return opened_file_response(req, path, fd, std::move(content_type), disposition, filename);
}

// ---- routes -----------------------------------------------------------------

namespace {

Response route_list(Request& req) {
    auto user = auth::require_user(req);
    // An absent workspace query parameter is passed on as "".
    auto ws = resolve_workspace(user, query_text(req, "workspace"));
    return Response::json(list_dir(ws, query_text(req, "path")));
}

Response route_read(Request& req) {
    auto user = auth::require_user(req);
    std::string path = req.query_required("path");
    auto ws = resolve_workspace(user, query_text(req, "workspace"));
    return Response::json(read_text(ws, path));
}

Response route_write(Request& req) {
    auto user = auth::require_user(req);
    json body = req.json();
    std::string content = text_field(body, "content");
    auto ws = resolve_workspace(user, text_field(body, "workspace"), true);
    json out = write_text(ws, text_field(body, "path"), content);
    // The sync is scheduled only after the write succeeded; any exception above skips it.
    schedule_workspace_file_sync(ws, user);
    return Response::json(out);
}

Response route_folder(Request& req) {
    auto user = auth::require_user(req);
    json body = req.json();
    auto ws = resolve_workspace(user, text_field(body, "workspace"), true);
    json out = make_folder(ws, text_field(body, "path"));
    schedule_workspace_file_sync(ws, user);
    return Response::json(out);
}

Response route_delete(Request& req) {
    auto user = auth::require_user(req);
    json body = req.json();
    auto ws = resolve_workspace(user, text_field(body, "workspace"), true);
    std::string path = text_field(body, "path");
    // The target is resolved before deleting, so the sync is told which relative path went away;
    // nothing is scheduled when nothing was deleted.
    std::string target = safe_path(ws, path);
    bool deleted = delete_path(ws, path);
    if (deleted) schedule_workspace_file_sync(ws, user, {relative_to_home(ws, target)}, false);
    return Response::json({{"deleted", deleted}});
}

Response route_rename(Request& req) {
    auto user = auth::require_user(req);
    json body = req.json();
    auto ws = resolve_workspace(user, text_field(body, "workspace"), true);
    std::string source = text_field(body, "source");
    // The source's relative path is captured before the move, so the sync also hears of the
    // location that has now been vacated.
    std::string src_rel = relative_to_home(ws, safe_path(ws, source));
    json out = rename_path(ws, source, text_field(body, "target"));
    schedule_workspace_file_sync(ws, user, {src_rel});
    return Response::json(out);
}

Response route_raw(Request& req) {
    auto user = auth::require_user(req);
    auto ws = resolve_workspace(user, query_text(req, "workspace"));
    // The existence and type checks here go by name; the bytes themselves are then read through
    // the confined descriptor.
    std::string file = safe_path(ws, query_text(req, "path"));
    require_file(file);
    require_previewable(file);
    std::string type = with_charset(guess_media_type(base_name(file)));
    Response r = workspace_file_response(req, ws, file, type, "inline", base_name(file));
    add_inline_safety(r, type);
    return r;
}

Response route_view(Request& req) {
    auto user = auth::require_user(req);
    auto ws = resolve_workspace(user, req.param("workspace"));
    // Both values come from the route pattern, and unlike route_raw there is no existence or
    // preview-suffix check before the confined open.
    std::string file = safe_path(ws, req.param("path"));
    std::string type = with_charset(guess_media_type(base_name(file)));
    Response r = workspace_file_response(req, ws, file, type, "inline", base_name(file));
    add_inline_safety(r, type);
    return r;
}

Response route_preview(Request& req) {
    auto user = auth::require_user(req);
    auto ws = resolve_workspace(user, query_text(req, "workspace"));
    std::string file = safe_path(ws, query_text(req, "path"));
    require_file(file);
    require_previewable(file);
    // Only metadata is returned: the relative path, the name and the guessed type, without the
    // charset.
    return Response::json({{"path", relative_to_home(ws, file)},
                           {"name", base_name(file)},
                           {"media_type", guess_media_type(base_name(file))}});
}

Response route_download(Request& req) {
    auto user = auth::require_user(req);
    auto ws = resolve_workspace(user, query_text(req, "workspace"));
    std::string file = safe_path(ws, query_text(req, "path"));
    // Always sent as an attachment with a generic type, so the browser saves the file instead of
    // showing it.
    Response r = workspace_file_response(req, ws, file, "application/octet-stream", "attachment", base_name(file));
    r.headers.set("X-Content-Type-Options", "nosniff");
    return r;
}

// Receives POST /api/files/upload as it arrives: each file goes to a
// temporary file beside its target and replaces the target only once
// complete, so neither a refusal nor a broken connection damages anything.
class UploadSink final : public BodySink {
public:
    // The parser's callbacks capture this object, so begin, data and end run inside parser_.feed
    // and parser_.finish, under the mutex held by write and finish.
    UploadSink(auth::User user, std::string boundary)
        : user_(std::move(user)),
          parser_(std::move(boundary), multipart::Parser::Callbacks{
                                           [this](const multipart::PartInfo& p) { begin(p); },
                                           [this](std::string_view d) { data(d); },
                                           [this]() { end(); }}) {}

    // A file that was never committed is removed when the sink goes away, for instance after a
    // dropped connection.
    ~UploadSink() override { tmp_.discard(); }

    // The mutex keeps write, finish and abort from running at the same time; after a failure,
    // later pieces are dropped unread.
    void write(std::string_view piece) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed_) return;
        guarded([&] { parser_.feed(piece); });
    }

    Response finish() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failed_) throw HttpError(400, "Cuerpo multipart no valido.");
        guarded([&] { parser_.finish(); });
        // At least one "files" part is required, even though zero-length files are accepted.
        if (files_seen_ == 0) raise_validation("missing", {"body", "files"}, "Field required");
        schedule_workspace_file_sync(*ws_, user_);
        return Response::json({{"saved", saved_}});
    }

    void abort() noexcept override {
        std::lock_guard<std::mutex> lock(mutex_);
        fail();
    }

private:
    enum class Kind { skip, field, file };

    // Any exception from a parser callback marks the upload as failed and discards the current
    // temporary file. Multipart syntax errors become a 400, and every other exception is passed on
    // unchanged.
    template <class F>
    void guarded(F&& fn) {
        try {
            fn();
        } catch (const multipart::MultipartError&) {
            fail();
            throw HttpError(400, "Cuerpo multipart no valido.");
        } catch (...) {
            fail();
            throw;
        }
    }

    // Runs at most once: later calls return at once.
    void fail() noexcept {
        if (failed_) return;
        failed_ = true;
        tmp_.discard();
        // Files stored before the failure stay; other nodes hear of them.
        if (ws_ && !saved_.empty()) {
            try {
                schedule_workspace_file_sync(*ws_, user_);
            } catch (...) {
            }
        }
    }

    // Parts with other names get Kind::skip, so their data is ignored. The path and workspace
    // fields only take effect for files whose parts come after them.
    void begin(const multipart::PartInfo& part) {
        kind_ = Kind::skip;
        if (part.name == "files") {
            ++files_seen_;
            if (!part.filename) throw HttpError(400, "Nombre de archivo no valido.");
            begin_file(*part.filename);
            kind_ = Kind::file;
        } else if (part.name == "path" || part.name == "workspace") {
            kind_ = Kind::field;
            field_name_ = part.name;
            field_value_.clear();
        }
    }

    void begin_file(const std::string& client_name) {
        std::string name = client_name;
        // Only the text after the last '/' or '\' is kept, so "dir/a.txt" and "C:\docs\a.txt" both
        // become "a.txt".
        auto cut = name.find_last_of("/\\");
        if (cut != std::string::npos) name = name.substr(cut + 1);
        if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
            throw HttpError(400, "Nombre de archivo no valido.");
        // The workspace is fixed at the first file, from whatever workspace field has been seen so
        // far; end() rejects a different one that arrives later.
        if (!ws_) ws_ = resolve_workspace(user_, workspace_field_, true);

        std::string dir = safe_path(*ws_, target_field_);
        struct stat st {};
        // An existing destination that is not a folder is refused; a missing one is created below.
        if (stat_path(dir, st) && !S_ISDIR(st.st_mode)) throw HttpError(400, "La ruta de destino no es una carpeta.");
        try {
            make_dirs(ws_->root, dir, "La ruta de destino no es una carpeta.");
        } catch (const MissingPath&) {
            throw HttpError(400, "La ruta de destino no es una carpeta.");
        }
        std::string rel_dir = relative_to_home(*ws_, dir);
        // The joined name is checked again through safe_path, so the stored file stays inside the
        // workspace.
        target_ = safe_path(*ws_, rel_dir.empty() ? name : rel_dir + "/" + name);
        if (stat_path(target_, st) && S_ISDIR(st.st_mode)) throw HttpError(409, "El destino ya existe.");

        // The baseline is current usage minus the file about to be replaced; data() then adds
        // every byte received to it.
        usage_before_ = 0;
        if (ws_->quota_bytes > 0) {
            usage_before_ = provision::disk_usage(ws_->root);
            if (stat_path(target_, st) && S_ISREG(st.st_mode)) usage_before_ -= static_cast<int64_t>(st.st_size);
        }
        received_ = 0;
        Placed p;
        try {
            p = place(ws_->root, target_, false);
        } catch (const MissingPath&) {
            throw HttpError(400, "La ruta de destino no es una carpeta.");
        }
        target_name_ = p.name;
        tmp_.open_in(std::move(p.dir), ".ovelt-upload-");
    }

    void data(std::string_view d) {
        if (kind_ == Kind::field) {
            // Field values are capped at 65536 bytes, so a huge field cannot grow memory without
            // bound.
            if (field_value_.size() + d.size() > 65536) throw HttpError(400, "Cuerpo multipart no valido.");
            field_value_.append(d);
        } else if (kind_ == Kind::file) {
            tmp_.write(d);
            received_ += static_cast<int64_t>(d.size());
            // The quota is checked after each chunk. The 413 passes through guarded, which
            // discards the partial file.
            if (ws_->quota_bytes > 0 && usage_before_ + received_ > ws_->quota_bytes)
                throw HttpError(413, "La subida supera la cuota del usuario.");
        }
    }

    void end() {
        if (kind_ == Kind::field) {
            if (field_name_ == "path") {
                target_field_ = field_value_;
            } else {
                // A workspace named after files were stored would silently
                // have sent them elsewhere.
                if (ws_ && trim(field_value_) != trim(workspace_field_))
                    throw HttpError(400, "Cuerpo multipart no valido.");
                workspace_field_ = field_value_;
            }
        } else if (kind_ == Kind::file) {
            // The target is replaced only here, once the part has ended; saved_ records its
            // relative path and byte count.
            tmp_.commit(target_name_);
            saved_.push_back({{"path", relative_to_home(*ws_, target_)}, {"size", received_}});
        }
        kind_ = Kind::skip;
    }

    auth::User user_;
    multipart::Parser parser_;
    std::mutex mutex_;
    bool failed_ = false;
    Kind kind_ = Kind::skip;
    std::string field_name_, field_value_;
    std::string target_field_, workspace_field_;
    std::optional<Workspace> ws_;
    std::string target_, target_name_;
    int64_t usage_before_ = 0, received_ = 0;
    int files_seen_ = 0;
    TempFile tmp_;
    json saved_ = json::array();
};

std::unique_ptr<BodySink> open_upload(Request& req) {
    auto user = auth::require_user(req);
    // The user is authenticated, and the boundary is read from Content-Type, before any body bytes
    // reach the sink.
    auto boundary = multipart::boundary_from_content_type(req.header("Content-Type").value_or(""));
    if (!boundary) throw HttpError(400, "Cuerpo multipart no valido.");
    return std::make_unique<UploadSink>(std::move(user), *boundary);
}


}  // namespace

RouteTable file_routes() {
    RouteTable t;
    t.push_back(route("GET", "/api/files", route_list));
    t.push_back(route("GET", "/api/files/content", route_read));
    // The write route gets an extra argument of 64 * 1024 * 1024, which is 67,108,864 bytes.
    t.push_back(route("PUT", "/api/files/content", route_write, 64 * 1024 * 1024));
    t.push_back(route("POST", "/api/files/folder", route_folder));
    Route upload;
    upload.method = "POST";
    upload.pattern = "/api/files/upload";
    // The upload route gets stream set to open_upload rather than a handler function, so its body
    // goes to an UploadSink piece by piece.
    upload.stream = open_upload;
    t.push_back(std::move(upload));
    t.push_back(route("POST", "/api/files/delete", route_delete));
    t.push_back(route("POST", "/api/files/rename", route_rename));
    t.push_back(route("GET", "/files/raw", route_raw));
    t.push_back(route("GET", "/files/view/{workspace}/{path:path}", route_view));
    t.push_back(route("GET", "/api/files/preview", route_preview));
    t.push_back(route("GET", "/files/download", route_download));
    return t;
}

}  // namespace bw::workspace
