// The runtime and package catalogues: the built-in lists of supported
// versions, probing of interpreter binaries, detection of installed runtimes
// and the seeding of their tables.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace bw::runtimes {

inline constexpr std::array<std::string_view, 32> R_CATALOG = {
    "3.6.0", "3.6.1", "3.6.2", "3.6.3", "4.0.0", "4.0.1", "4.0.2", "4.0.3", "4.0.4", "4.0.5", "4.1.0",
    "4.1.1", "4.1.2", "4.1.3", "4.2.0", "4.2.1", "4.2.2", "4.2.3", "4.3.0", "4.3.1", "4.3.2", "4.3.3",
    "4.4.0", "4.4.1", "4.4.2", "4.4.3", "4.5.0", "4.5.1", "4.5.2", "4.5.3", "4.6.0", "4.6.1"};
inline constexpr std::array<std::string_view, 3> PYTHON_CATALOG = {"3.11", "3.12", "3.13"};
inline constexpr std::array<std::string_view, 7> BASE_R_PACKAGES = {
    "base", "stats", "utils", "graphics", "grDevices", "methods", "datasets"};

inline constexpr int R_PROBE_TIMEOUT_SECONDS = 8;
inline constexpr int PYTHON_PROBE_TIMEOUT_SECONDS = 8;
inline constexpr int VENV_CHECK_TIMEOUT_SECONDS = 15;

// A probed R: the reported version and the path as probed (links kept).
struct RProbe {
    std::string version;
    std::string path;
};
// A detected R with the place it was found: "bundled" or "system".
struct REntry {
    std::string version;
    std::string path;
    std::string source;
};
// A probed Python: full version (three numbers) and its real binary.
struct PythonProbe {
    std::string version;
    std::string binary;
};

// ---- probes (never raise; a failure gives nothing) --------------------------------
std::optional<RProbe> probe_r_binary(std::string_view path_or_name);
std::optional<PythonProbe> probe_python_command(const std::vector<std::string>& command);
std::optional<PythonProbe> probe_python_binary(std::string_view path_or_name);
bool python_venv_available(std::string_view binary);
std::string python_minor(std::string_view version);

// ---- detection (deterministic order) ------------------------------------------------
std::vector<REntry> detect_r_runtimes_with_source();
std::vector<PythonProbe> detect_python_runtimes();
std::optional<PythonProbe> detect_python_runtime();
// Binary and installed flag (0/1) for a catalogue minor version.
std::pair<std::string, int> python_binary_for_catalog(std::string_view minor);

// ---- seeding (on the caller's connection; return the rows written) ------------------
int seed_r_catalog(db::DatabaseConnection& conn);
int seed_desktop_system_r_runtimes(db::DatabaseConnection& conn, int64_t now);
int seed_python_catalog(db::DatabaseConnection& conn);
int seed_desktop_system_python_runtimes(db::DatabaseConnection& conn, int64_t now);
int normalize_desktop_python_environment_names(db::DatabaseConnection& conn, int64_t now);
int repair_detected_python_runtimes(db::DatabaseConnection& conn, int64_t now);
std::string slugify_environment_name(std::string_view name);
int seed_python_environments(db::DatabaseConnection& conn);
int seed_packages(db::DatabaseConnection& conn);

// Each opens its own connection.
void mark_installed_r(const std::string& version, const std::string& binary);
void mark_installed_python(const std::string& version, const std::string& binary);

// What `manage init` runs after creating the administrator: R on the search
// path, then python3.13, python3.12, python3.11 and python3, each recorded
// when it reports a catalogue version.
void detect_and_record_command_line_runtimes();

// Registers the four seeding steps with init_db, in the order it must run
// them: R catalogue, Python catalogue, Python environments, base packages.
void register_catalog_seed_hooks();

namespace detail {
// The places searched, separated out so tests can point them at temporary
// directories. Empty vectors stand for the built-in lists.
std::vector<REntry> detect_r_runtimes_in(const std::vector<std::string>& prefixes);
std::vector<PythonProbe> detect_python_runtimes_in(const std::vector<std::string>& prefixes);
// Candidate binaries under a bundled R root, in probing order.
std::vector<std::string> r_candidates_from_root(const std::string& root);
}  // namespace detail

}  // namespace bw::runtimes
