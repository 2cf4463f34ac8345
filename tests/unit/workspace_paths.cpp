// Path confinement, project slugs, text decoding and file response headers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http.hpp"
#include "workspace/files.hpp"
#include "workspace/workspaces.hpp"

namespace fs = std::filesystem;
using namespace bw::workspace;

namespace {

// Unique directory from mkdtemp, removed with all its contents when the object is destroyed;
// removal errors are ignored.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/bw-ws-test-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Status and detail of the HttpError thrown by fn, or {0, ""}.
template <class F>
std::pair<int, std::string> refusal(F&& fn) {
    // Runs fn and turns a thrown HttpError into its status and detail. A JSON string detail is
    // returned as text and any other detail is dumped. Other exceptions propagate, and {0, ""}
    // means fn returned normally.
    try {
        fn();
    } catch (const bw::HttpError& e) {
        return {e.status(), e.detail().is_string() ? e.detail().get<std::string>() : e.detail().dump()};
    }
    return {0, ""};
}

}  // namespace

TEST(SafePath, HostilePathsAreRefusedAndInnerPathsResolved) {
    TempDir t;
    // The workspace root itself is reached through a link: confinement
    // compares resolved paths on both sides.
    const std::string real = t.path() + "/real-home";
    const std::string root = t.path() + "/home";
    fs::create_directories(real + "/docs/sub");
    // root is itself a link to real. Accepted results are therefore compared against the canonical
    // path rr, not against root.
    fs::create_symlink(real, root);
    fs::create_directories(t.path() + "/other-user");
    std::ofstream(real + "/docs/a.txt") << "x";
    // Links that leave the home (a directory, a file, another user's folder), a relative link that
    // stays inside, and a pair of links pointing at each other.
    fs::create_symlink("/etc", real + "/etc-link");
    fs::create_symlink("/etc/passwd", real + "/passwd-link");
    fs::create_symlink(t.path() + "/other-user", real + "/neighbour");
    fs::create_symlink("docs/sub", real + "/inner-link");
    fs::create_symlink("loop-b", real + "/loop-a");
    fs::create_symlink("loop-a", real + "/loop-b");
    const std::string outside = "Ruta fuera del espacio del usuario.";

    struct Refused {
        std::string path;
        int status;
        std::string detail;
    };
    // Every way out must be refused with the same 400 and message: lexical climbing with ..,
    // absolute paths, links leading out even when reached after a missing name, embedded NUL
    // bytes, a link loop, and overlong names.
    const std::vector<Refused> refused = {
        {"..", 400, outside},
        {"../other-user", 400, outside},
        {"docs/../../other-user/x", 400, outside},
        {"missing/../../x", 400, outside},
        {"/etc/passwd", 400, outside},
        {"/", 400, outside},
        {t.path() + "/other-user", 400, outside},
        {"etc-link", 400, outside},
        {"etc-link/passwd", 400, outside},
        {"etc-link/../tmp", 400, outside},
        {"passwd-link", 400, outside},
        {"neighbour/file.txt", 400, outside},
        {"missing/../neighbour/file.txt", 400, outside},  // links after a missing name are followed too
        {"missing/../etc-link", 400, outside},
        {std::string("docs/a.txt\0/../../x", 19), 400, outside},
        {std::string("a\0", 2), 400, outside},
        {"loop-a", 400, outside},
        {std::string(300, 'n'), 400, "Ruta demasiado larga."},
        {"docs/" + std::string(256, 'n') + "/x", 400, "Ruta demasiado larga."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(refusal([&] { safe_path_in(root, c.path); }), std::make_pair(c.status, c.detail));
    }
    std::string deep;
    // 2100 repetitions make a 4200-character path of nested names; only the status is checked.
    for (int i = 0; i < 2100; ++i) deep += "d/";
    EXPECT_EQ(refusal([&] { safe_path_in(root, deep); }).first, 400);

    const std::string rr = fs::canonical(real).string();
    // Empty and "." give the root itself. Repeated slashes, trailing slashes and dot segments are
    // normalized, and names that do not exist yet are accepted. An absolute path through the root
    // link resolves inside.
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"", rr},
        {".", rr},
        {"docs", rr + "/docs"},
        {"docs/", rr + "/docs"},
        {"./docs//sub/.", rr + "/docs/sub"},
        {"docs/sub/../a.txt", rr + "/docs/a.txt"},
        {"missing/../docs", rr + "/docs"},
        {"missing/../inner-link/x.R", rr + "/docs/sub/x.R"},
        {"new/file.txt", rr + "/new/file.txt"},
        {"inner-link/x.R", rr + "/docs/sub/x.R"},
        {root + "/docs", rr + "/docs"},
        {"..\\..\\etc", rr + "/..\\..\\etc"},
        {"name with spaces ñ.txt", rr + "/name with spaces ñ.txt"},
    };
    for (const auto& [in, out] : accepted) {
        SCOPED_TRACE(in);
        EXPECT_EQ(safe_path_in(root, in), out);
    }
    // relative_to_home maps a resolved path back to one relative to the home. The home itself
    // gives "" and a path outside gives 400.
    EXPECT_EQ(relative_to_home(rr, root), "");
    EXPECT_EQ(relative_to_home(rr + "/docs/sub", root), "docs/sub");
    EXPECT_EQ(refusal([&] { relative_to_home("/etc", root); }).first, 400);
}

TEST(Workspaces, ProjectSlugs) {
    // Text is lowercased with accents stripped, and runs of other characters become one dash,
    // trimmed at both ends. An empty result becomes "proyecto", and the result is at most 48
    // characters.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Análisis de Ventas 2024", "analisis-de-ventas-2024"},
        {"  --Hola__Mundo--  ", "hola-mundo"},
        {"Ñandú ﬁnal ²", "nandu-final-2"},  // compatibility forms decompose
        {"!!!", "proyecto"},
        {"", "proyecto"},
        {"日本語", "proyecto"},
        {"Ελληνικά data", "data"},
        {std::string(60, 'a'), std::string(48, 'a')},
        {std::string(47, 'a') + " b", std::string(47, 'a')},  // cut at a dash, then trimmed
        {std::string("bad \xff utf8"), "bad-utf8"},
    };
    for (const auto& [name, slug] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(slugify_project_name(name), slug);
    }
}

TEST(Files, TextDecodingAndSuffixes) {
    // CRLF and lone CR both become LF, so CR then CRLF yields two line breaks.
    EXPECT_EQ(decode_text("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
    EXPECT_EQ(decode_text("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(decode_text("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
    const std::string R = "\xEF\xBF\xBD";
    EXPECT_EQ(decode_text("a\xFF" "b"), "a" + R + "b");
    // A truncated sequence gives one replacement for the whole prefix. Overlong, surrogate and
    // out-of-range forms give one replacement per byte.
    EXPECT_EQ(decode_text("\xE2\x82"), R);             // truncated sequence: one replacement
    EXPECT_EQ(decode_text("\xE2\x82" "x"), R + "x");
    EXPECT_EQ(decode_text("\xC0\xAF"), R + R);         // overlong form
    EXPECT_EQ(decode_text("\xED\xA0\x80"), R + R + R);  // surrogate
    EXPECT_EQ(decode_text("\xF4\x90\x80\x80"), R + R + R + R);

    // Only the text from the last dot counts. A leading dot alone, no dot, or a trailing dot gives
    // no suffix.
    EXPECT_EQ(file_suffix("script.R"), ".R");
    EXPECT_EQ(file_suffix("a.tar.gz"), ".gz");
    EXPECT_EQ(file_suffix(".bashrc"), "");
    EXPECT_EQ(file_suffix("noext"), "");
    EXPECT_EQ(file_suffix("trailing."), "");

    // Suffixes match case-insensitively, and an unknown or missing suffix falls back to
    // application/octet-stream.
    EXPECT_EQ(guess_media_type("x.PDF"), "application/pdf");
    EXPECT_EQ(guess_media_type("x.png"), "image/png");
    EXPECT_EQ(guess_media_type("x.unknownext"), "application/octet-stream");
    EXPECT_EQ(guess_media_type("noext"), "application/octet-stream");
}

TEST(Files, ContentDispositionEncodesNames) {
    EXPECT_EQ(content_disposition("attachment", "report.pdf"), "attachment; filename=\"report.pdf\"");
    // A non-ASCII name gets an ASCII fallback, with one underscore for the accented letter, plus a
    // percent-encoded UTF-8 filename* parameter.
    EXPECT_EQ(content_disposition("inline", "análisis 1.csv"),
              "inline; filename=\"an_lisis 1.csv\"; filename*=UTF-8''an%C3%A1lisis%201.csv");
    // Quotes, backslashes and line breaks never reach the header raw.
    std::string v = content_disposition("attachment", "a\"b\\c\r\nSet-Cookie: x.txt");
    EXPECT_EQ(v.find('\r'), std::string::npos);
    EXPECT_EQ(v.find('\n'), std::string::npos);
    // Quote, backslash, CR and LF each become an underscore in the fallback and are
    // percent-encoded in filename*. Space and colon stay in the fallback but are encoded in
    // filename*.
    EXPECT_EQ(v, "attachment; filename=\"a_b_c__Set-Cookie: x.txt\"; "
                 "filename*=UTF-8''a%22b%5Cc%0D%0ASet-Cookie%3A%20x.txt");
}

TEST(Files, RangeRequests) {
    TempDir t;
    const std::string f = t.path() + "/data.bin";
    std::ofstream(f) << std::string(1000, 'z');
    // Builds a request with a Range header only when range is non-empty and asks for the 1000-byte
    // file.
    auto with_range = [&](std::string range) {
        bw::Request req;
        if (!range.empty()) req.headers.set("Range", range);
        return file_response(req, f, "application/octet-stream", "attachment", "data.bin");
    };
    struct Case {
        std::string range;
        int status;
        uint64_t offset, length;
        std::string content_range;
    };
    const std::vector<Case> cases = {
        {"", 200, 0, 1000, ""},
        {"bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
        {"bytes=900-", 206, 900, 100, "bytes 900-999/1000"},
        {"bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
        {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
        {"bytes=500-5000", 206, 500, 500, "bytes 500-999/1000"},
        {"bytes=1000-", 416, 0, 0, "bytes */1000"},
        {"bytes=-0", 416, 0, 0, "bytes */1000"},
        {"bytes=0-1,5-6", 200, 0, 1000, ""},  // several ranges: whole file
        {"bytes=9-3", 200, 0, 1000, ""},      // invalid: ignored
        {"items=0-1", 200, 0, 1000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto r = with_range(c.range);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers.get("Content-Range").value_or(""), c.content_range);
        // A 416 carries no file body; every other answer streams the file with the given offset
        // and length.
        if (c.status != 416) {
            ASSERT_TRUE(r.file);
            EXPECT_EQ(r.file->offset, c.offset);
            EXPECT_EQ(r.file->length.value_or(0), c.length);
        } else {
            EXPECT_FALSE(r.file);
        }
    }
    // A missing file is refused with 404 rather than producing a response.
    EXPECT_EQ(refusal([&] { file_response(bw::Request{}, t.path() + "/missing", "x", "inline", "m"); }),
              std::make_pair(404, std::string("Archivo no encontrado.")));
}

// A process of the user swaps a folder of the home for a link to another
// user's folder while the server works on paths inside it: whatever each
// operation answers, nothing outside the home is read, written or removed.
TEST(Files, FolderSwappedForALinkNeverLeadsOutside) {
    // The home gets a real sub folder and a victim folder outside it holding the two files that
    // must survive unchanged.
    TempDir t;
    const std::string root = t.path() + "/home", outside = t.path() + "/victim";
    fs::create_directories(root + "/sub");
    fs::create_directories(outside);
    std::ofstream(outside + "/secret.txt") << "secret";
    std::ofstream(outside + "/f.txt") << "victim";
    Workspace ws;
    ws.id = ws.type = "home";
    ws.root = root;

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // Each round parks the real sub as tmp-dir, moves the link to the victim into sub's place,
        // then moves both back. Server operations on sub/... therefore race against sub being
        // either.
        const std::string sub = root + "/sub", parked = root + "/parked", link = root + "/link";
        fs::create_directories(parked);
        fs::create_directory_symlink(outside, link);
        while (!stop) {
            // sub is a real folder, then (atomically) the link to the victim.
            ::rename(sub.c_str(), (root + "/tmp-dir").c_str());
            ::rename(link.c_str(), sub.c_str());
            ::rename(sub.c_str(), link.c_str());
            ::rename((root + "/tmp-dir").c_str(), sub.c_str());
        }
    });
    int leaked_reads = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        // Any exception counts as an acceptable answer; only reads that return the victim's
        // content and changes in the victim folder count as failures.
        auto attempt = [&](auto&& fn) {
            try {
                fn();
            } catch (const std::exception&) {
            }
        };
        attempt([&] { write_text(ws, "sub/f.txt", "from the server"); });
        attempt([&] { write_text(ws, "sub/new-" + std::to_string(i) + ".txt", "x"); });
        attempt([&] {
            auto r = read_text(ws, "sub/secret.txt");
            if (r["content"] == "secret") ++leaked_reads;
        });
        attempt([&] { make_folder(ws, "sub/made-" + std::to_string(i)); });
        attempt([&] { delete_path(ws, "sub/secret.txt"); });
        attempt([&] { rename_path(ws, "sub/f.txt", "moved-" + std::to_string(i) + ".txt"); });
    }
    stop = true;
    swapper.join();

    // The victim folder must still hold exactly its two original files, with f.txt unchanged. No
    // write, creation, deletion or rename may have landed there.
    EXPECT_EQ(leaked_reads, 0);
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f.txt", "secret.txt"}));
    std::ifstream in(outside + "/f.txt");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "victim");
}

// A full disk answers 507 and loses nothing: the old content stays, no
// temporary file is left behind. Needs a small file system (root only).
TEST(Files, FullDiskKeepsTheOldContent) {
    TempDir t;
    const std::string root = t.path() + "/small";
    fs::create_directories(root);
    // The test runs only as root and only if a 256 KiB tmpfs can be mounted on the folder;
    // otherwise it is skipped.
    if (::geteuid() != 0 || std::system(("mount -t tmpfs -o size=256k tmpfs " + root + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "needs root to mount a small file system";
    // Declared after t, so it is destroyed first. The file system is unmounted before TempDir
    // removes the folder.
    struct Unmount {
        std::string p;
        ~Unmount() { (void)std::system(("umount " + p).c_str()); }
    } unmount{root};
    Workspace ws;
    ws.id = ws.type = "home";
    ws.root = root;
    write_text(ws, "notes.txt", "old content");
    // 1 MiB cannot fit in the 256 KiB file system, so the write must fail after the old content
    // was written.
    const std::string big(1 << 20, 'x');
    EXPECT_EQ(refusal([&] { write_text(ws, "notes.txt", big); }),
              (std::pair<int, std::string>{507, "No queda espacio en el disco."}));
    EXPECT_EQ(read_text(ws, "notes.txt")["content"], "old content");
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
    // Only notes.txt remains, so the failed write left no temporary file beside it.
    EXPECT_EQ(names, std::vector<std::string>{"notes.txt"});
}
