// R runtime facts other modules rely on: shared library, repository, usability.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "runtimes/r_runtimes.hpp"

namespace fs = std::filesystem;
using namespace bw;

namespace {
// Snapshots the global settings on construction and restores them in the destructor, so edits
// never leak into later tests. Each apply starts again from the snapshot, so a later apply drops
// the edits of an earlier one rather than adding to them.
struct SettingsScope {
    Settings saved = settings();
    ~SettingsScope() { set_settings_for_test(saved); }
    void apply(const std::function<void(Settings&)>& edit) {
        Settings s = saved;
        edit(s);
        set_settings_for_test(s);
    }
};
}  // namespace

// With a package manager host set, the test expects each minor version to get its own dated
// snapshot under the host's cran path, with the host's trailing slash not doubled. Patch levels of
// one minor version share a snapshot, as 4.3.3 and 4.3.1 do. 4.6.1 falls back to the configured
// repository. A two-part version such as 4.2 is accepted as its own minor version.
TEST(RRuntimes, SharedLibraryAndRepositoryByMinorVersion) {
    SettingsScope ss;
    ss.apply([](Settings& s) {
        s.shared_lib_root = "/srv/r-libs";
        s.r_repo = "https://cran.example.org";
        s.package_manager_host = "https://pm.example.org/";
    });
    struct Case {
        std::string version, lib, repo;
    };
    for (const auto& c : std::vector<Case>{
             {"4.3.3", "/srv/r-libs/4.3", "https://pm.example.org/cran/2024-04-23"},
             {"4.3.1", "/srv/r-libs/4.3", "https://pm.example.org/cran/2024-04-23"},
             {"3.6.0", "/srv/r-libs/3.6", "https://pm.example.org/cran/2020-02-29"},
             {"4.5.2", "/srv/r-libs/4.5", "https://pm.example.org/cran/2026-04-23"},
             {"4.6.1", "/srv/r-libs/4.6", "https://cran.example.org"},
             {"4.2", "/srv/r-libs/4.2", "https://pm.example.org/cran/2023-04-20"},
         }) {
        // Streaming the version into the failure message shows which table row failed.
        EXPECT_EQ(runtimes::r_shared_lib(c.version), c.lib) << c.version;
        EXPECT_EQ(runtimes::r_repo_for_version(c.version), c.repo) << c.version;
    }
    // Without a package manager host every version uses the configured repository.
    ss.apply([](Settings& s) {
        // Because apply copies the snapshot, shared_lib_root reverts here; only the repository and
        // the emptied host matter for the check below.
        s.r_repo = "https://cran.example.org";
        s.package_manager_host = "";
    });
    EXPECT_EQ(runtimes::r_repo_for_version("4.3.3"), "https://cran.example.org");
}

TEST(RRuntimes, UsabilityAndBinaryValidation) {
    char tmpl[] = "/tmp/bw-rrt-XXXXXX";
    // mkdtemp rewrites the Xs in tmpl in place and returns that buffer, so tmpl must stay a
    // writable array.
    fs::path dir = mkdtemp(tmpl);
    auto script = [&](const std::string& name, const std::string& body, mode_t mode = 0755) {
        fs::path p = dir / name;
        // The unnamed ofstream is destroyed at the end of this statement, which flushes and closes
        // the script before chmod runs.
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        chmod(p.c_str(), mode);
        return p.string();
    };
    // The banner carries the version 4.3.2, which the validation cases below expect to be parsed
    // from the output.
    const std::string good = script("R", "echo 'R version 4.3.2 Patched (2023-11-01) -- \"Eye Holes\"'");
    // Mode 0644 leaves a regular file that exists but cannot be executed.
    const std::string plain = script("R-noexec", "exit 0", 0644);
    const std::string failing = script("R-fail", "echo out; echo boom >&2; exit 3");
    const std::string silent = script("R-silent", "exit 4");
    const std::string unknown = script("R-odd", "echo hello");

    EXPECT_TRUE(runtimes::runtime_binary_is_usable(good));
    // Being usable needs an executable regular file: a non-executable file, a directory (despite
    // its x bit) and an empty path all fail.
    EXPECT_FALSE(runtimes::runtime_binary_is_usable(plain));
    EXPECT_FALSE(runtimes::runtime_binary_is_usable(dir.string()));
    EXPECT_FALSE(runtimes::runtime_binary_is_usable(""));

    struct Case {
        std::string path, expected, message;
    };
    // An empty or space-padded expected version passes. When the process fails, the test expects
    // stderr ("boom") to become the message rather than stdout. A non-zero exit with no output
    // gets the generic message, and output without a version gets the detection message.
    for (const auto& c : std::vector<Case>{
             {good, "4.3.2", ""},
             {good, "", ""},
             {good, " 4.3.2 ", ""},
             {good, "4.3", "El binario indica R 4.3.2, pero la version configurada es 4.3."},
             {(dir / "none").string(), "", "No existe el binario R: " + (dir / "none").string()},
             {dir.string(), "", "La ruta R no apunta a un fichero ejecutable: " + dir.string()},
             {plain, "", "El binario R no tiene permisos de ejecucion: " + plain},
             {failing, "", "boom"},
             {silent, "", "El binario R no se pudo ejecutar."},
             {unknown, "", "No se pudo detectar la version del binario R."},
         }) {
        auto [ok, message] = runtimes::validate_r_runtime_binary(c.path, c.expected);
        // Success is tied to an empty message, so every failing case must carry text.
        EXPECT_EQ(ok, c.message.empty()) << c.path;
        EXPECT_EQ(message, c.message) << c.path;
    }
    db::Row row;
    row.cols = {{"id", int64_t(3)}, {"version", std::string("4.3.2")}, {"binary_path", good},
                {"installed", int64_t(1)}, {"enabled", int64_t(1)}};
    auto st = runtimes::r_runtime_status(row);
    EXPECT_TRUE(st.binary_exists && st.usable);
    // Index 4 is "enabled" only because of the column order in the initializer above; reordering
    // it would flip a different column. With the runtime disabled, the status is not usable and
    // the row is filtered out of the usable list.
    row.cols[4].second = int64_t(0);
    EXPECT_FALSE(runtimes::r_runtime_status(row).usable);
    EXPECT_TRUE(runtimes::usable_r_runtime_rows({row}).empty());
    // Only EXPECT checks come before this, so the directory is removed even when checks fail.
    fs::remove_all(dir);
}
