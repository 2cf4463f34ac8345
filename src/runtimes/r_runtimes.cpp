/*
 * Manages the R runtimes stored in the r_versions table. A row counts as usable only when it is
 * installed, it is enabled and its binary is a regular executable file. A binary is validated by
 * running it with --version and matching the version it reports. Per-version shared library
 * directories and package repositories are keyed by major.minor. The admin routes create or patch
 * rows, re-validating the binary whenever a row is or stays installed, and they queue "install-r"
 * jobs. The job handler provisions R, then points the row at {r_root}/{version}/bin/R and marks it
 * installed and enabled. The public listing and require_usable_r_version, used by the R session
 * socket, apply the same usability test.
 */
#include "runtimes/r_runtimes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "auth/login_sessions.hpp"
#include "auth/security.hpp"
#include "core/app_logging.hpp"
#include "core/config.hpp"
#include "core/process.hpp"
#include "jobs/job_queue.hpp"
#include "provision/provision.hpp"
#include "runtimes/catalog.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace bw::runtimes {

// Keyed by the major.minor string that minor_of produces. r_repo_for_version appends the path to
// the package_manager_host setting. A minor version with no entry here, such as "3.5", falls back
// to r_repo.
const std::vector<std::pair<std::string, std::string>> R_SNAPSHOT_REPOSITORIES = {
    {"3.6", "/cran/2020-02-29"}, {"4.0", "/cran/2021-05-17"}, {"4.1", "/cran/2022-04-21"},
    {"4.2", "/cran/2023-04-20"}, {"4.3", "/cran/2024-04-23"}, {"4.4", "/cran/2025-04-10"},
    {"4.5", "/cran/2026-04-23"},
};

namespace {

// Cuts the trimmed version at its second dot, so "4.3.2" gives "4.3". Both "4.3" and "4" come back
// unchanged because they have no second dot.
std::string minor_of(std::string_view version) {
    std::string v = trim(version);
    size_t first = v.find('.');
    if (first == std::string::npos) return v;
    size_t second = v.find('.', first + 1);
    return second == std::string::npos ? v : v.substr(0, second);
}

// Loose truthiness of a JSON value, as a form checkbox or a 0/1 flag arrives.
bool truthy(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<int64_t>() != 0;
    if (v.is_number()) return v.get<double>() != 0;
    // Any non-empty string counts as true, including "0" and "false"; only "" is false.
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// A missing or null key gives "". Strings are trimmed, and any other value is serialized with
// dump, so the number 4 becomes "4" and true becomes "true".
std::string text_field(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return "";
    if (it->is_string()) return trim(it->get<std::string>());
    return trim(it->dump());
}

int64_t now() { return auth::now_ts(); }

const std::regex& version_pattern() {
    static const std::regex re("^[0-9]+\\.[0-9]+(\\.[0-9]+)?$");
    return re;
}

// Turns a failed validation into HttpError 400 carrying its message. The runtime_error thrown for
// a hang or an unstartable binary passes through unchanged.
void validate_or_400(const std::string& binary, const std::string& version) {
    auto [ok, message] = validate_r_runtime_binary(binary, version);
    if (!ok) throw HttpError(400, message);
}

}  // namespace

// Starts from every stored column and then sets the two computed flags, which replace any stored
// column of the same name.
json RRuntimeStatus::to_json() const {
    json j = row.to_json();
    j["binary_exists"] = binary_exists;
    j["usable"] = usable;
    return j;
}

// installed and enabled go out as 0/1 integers, matching the stored form, while the computed flags
// stay JSON booleans.
json RRuntimeStatus::to_public_json() const {
    return json{{"id", id},
                {"version", version},
                {"binary_path", binary_path},
                {"installed", installed ? 1 : 0},
                {"enabled", enabled ? 1 : 0},
                {"binary_exists", binary_exists},
                {"usable", usable}};
}

// stat follows symlinks, so a link to an executable regular file passes. Execute permission is
// checked for the calling process. An empty path is rejected without touching the filesystem.
bool runtime_binary_is_usable(const std::string& binary_path) {
    if (binary_path.empty()) return false;
    struct stat st {};
    if (stat(binary_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return access(binary_path.c_str(), X_OK) == 0;
}

// Existence, file type and execute permission are each checked before anything runs, so every one
// of them gets its own message. The error_code overloads keep filesystem errors from throwing.
std::pair<bool, std::string> validate_r_runtime_binary(const std::string& binary_path,
                                                       std::string_view expected_version) {
    std::error_code ec;
    if (!fs::exists(binary_path, ec)) return {false, "No existe el binario R: " + binary_path};
    if (!fs::is_regular_file(binary_path, ec))
        return {false, "La ruta R no apunta a un fichero ejecutable: " + binary_path};
    if (access(binary_path.c_str(), X_OK) != 0)
        return {false, "El binario R no tiene permisos de ejecucion: " + binary_path};

    proc::RunOptions o;
    o.timeout = std::chrono::seconds(30);
    auto r = proc::run({binary_path, "--version"}, o);
    if (r.timed_out) throw std::runtime_error("R --version did not finish within 30 seconds: " + binary_path);
    // An exit code of 127, no stdout, and stderr beginning with "<path>: " is the pattern this
    // code treats as a failed start. It throws instead of returning (false, message).
    if (r.exit_code == 127 && r.out.empty() && r.err.rfind(binary_path + ": ", 0) == 0)
        throw std::runtime_error("could not start " + r.err);
    if (r.exit_code != 0) {
        std::string err = trim(r.err), out = trim(r.out);
        // On a nonzero exit the message is trimmed stderr, else trimmed stdout, else a fixed text.
        return {false, !err.empty() ? err : !out.empty() ? out : "El binario R no se pudo ejecutar."};
    }
    // Searches stdout and stderr together, so "R version 4.3.2 (...)" yields "4.3.2". The
    // comparison is on exact text, so a configured "4.3" fails against a detected "4.3.2". An
    // empty expected version skips the check.
    static const std::regex re("R version\\s+([0-9]+\\.[0-9]+(?:\\.[0-9]+)?)");
    std::smatch m;
    std::string joined = r.out + "\n" + r.err;
    if (!std::regex_search(joined, m, re)) return {false, "No se pudo detectar la version del binario R."};
    std::string detected = m[1].str();
    std::string expected = trim(expected_version);
    if (!expected.empty() && detected != expected)
        return {false, "El binario indica R " + detected + ", pero la version configurada es " + expected + "."};
    return {true, ""};
}

// binary_exists holds the result of runtime_binary_is_usable (regular and executable), not mere
// existence. usable requires installed, enabled and binary_exists together.
RRuntimeStatus r_runtime_status(const db::Row& row) {
    RRuntimeStatus s;
    s.row = row;
    s.id = row.i("id");
    s.version = row.s("version");
    s.binary_path = row.s("binary_path");
    s.installed = row.i("installed") != 0;
    s.enabled = row.i("enabled") != 0;
    s.binary_exists = runtime_binary_is_usable(s.binary_path);
    s.usable = s.installed && s.enabled && s.binary_exists;
    return s;
}

// Keeps the input order. Rows whose binary has vanished or lost execute permission are left out.
std::vector<RRuntimeStatus> usable_r_runtime_rows(const std::vector<db::Row>& rows) {
    std::vector<RRuntimeStatus> out;
    for (const auto& r : rows) {
        auto s = r_runtime_status(r);
        if (s.usable) out.push_back(std::move(s));
    }
    return out;
}

// The query already requires installed and enabled, so an unknown id, a disabled row and an
// uninstalled row all give the same 404. The second 404 is for a row whose binary is missing or
// not executable.
RRuntimeStatus require_usable_r_version(int64_t version_id) {
    auto row = db::with_db([&](db::DatabaseConnection& c) {
        return c.execute("SELECT * FROM r_versions WHERE id = ? AND installed = 1 AND enabled = 1", {version_id})
            .first();
    });
    if (!row) throw HttpError(404, std::string("Version R instalada no encontrada."));
    auto s = r_runtime_status(*row);
    if (!s.binary_exists)
        throw HttpError(404, "El binario R configurado para R " + s.version +
                                 " no existe o no es ejecutable: " + s.binary_path);
    return s;
}

// Sorted by version text, not by number, then filtered through the binary check; for example
// "4.5.1" comes before "4.5.0", which comes before "3.6.3".
std::vector<RRuntimeStatus> list_usable_r_runtimes() {
    auto rows = db::with_db([](db::DatabaseConnection& c) {
        return c.execute("SELECT * FROM r_versions WHERE installed = 1 AND enabled = 1 ORDER BY version DESC").rows;
    });
    return usable_r_runtime_rows(rows);
}

// For version "4.3.2" this gives {shared_lib_root}/4.3, the same key the session profile builds
// from the running R.
std::string r_shared_lib(std::string_view version) {
    return (fs::path(settings().shared_lib_root) / minor_of(version)).string();
}

// Trailing slashes on the host are stripped so that joining it with a snapshot path does not
// double the slash. An empty host, or a minor version with no snapshot entry, returns r_repo.
std::string r_repo_for_version(std::string_view version) {
    const auto& s = settings();
    std::string host = s.package_manager_host;
    while (!host.empty() && host.back() == '/') host.pop_back();
    if (!host.empty()) {
        std::string minor = minor_of(version);
        for (const auto& [m, path] : R_SNAPSHOT_REPOSITORIES)
            if (m == minor) return host + path;
    }
    return s.r_repo;
}

// Marks the job running, provisions the version, then updates the row matched by version text to
// the fixed path under r_root and sets it installed and enabled. Any exception from the install,
// the database write or the sync-output step marks the job failed, with the exception text as
// output.
void run_r_install_job(const std::string& job_id, const std::string& version) {
    jobs::set_job(job_id, json{{"status", "running"},
                               {"message", "Instalando R " + version + ". Esto puede tardar varios minutos."},
                               {"started_at", now()}});
    try {
        std::string output = provision::install_r_version(version);
        const std::string binary = (fs::path(settings().r_root) / version / "bin" / "R").string();
        db::with_db([&](db::DatabaseConnection& c) {
            c.execute("UPDATE r_versions SET binary_path = ?, installed = 1, enabled = 1, updated_at = ? "
                      "WHERE version = ?",
                      {binary, now(), version});
        });
        output = jobs::append_cluster_sync_output(output);
        jobs::set_job(job_id, json{{"status", "succeeded"},
                                   {"message", "R " + version + " instalado correctamente."},
                                   {"output", output},
                                   {"finished_at", now()}});
        log::info(log::ev("r_install_succeeded").kv("job_id", job_id).kv("version", version));
    } catch (const std::exception& e) {
        log::exception(log::Level::warning, log::ev("r_install_failed").kv("job_id", job_id).kv("version", version));
        jobs::set_job(job_id, json{{"status", "failed"},
                                   {"message", "No se pudo instalar R " + version + "."},
                                   {"output", std::string(e.what())},
                                   {"finished_at", now()}});
    }
}

// The handler takes "version" only when it is a JSON string; otherwise run_r_install_job receives
// an empty version.
void register_r_runtime_job_handlers() {
    jobs::register_job_handler("install-r", [](const std::string& job_id, const json& payload, const db::Row*) {
        std::string version;
        if (auto it = payload.find("version"); it != payload.end() && it->is_string()) version = it->get<std::string>();
        run_r_install_job(job_id, version);
    });
}

// ---- routes ---------------------------------------------------------------

namespace {

// Open to any logged-in user; lists only usable runtimes, in the public shape.
Response list_public(Request& req) {
    auth::require_user(req);
    json out = json::array();
    for (const auto& s : list_usable_r_runtimes()) out.push_back(s.to_public_json());
    return Response::json(out);
}

// In desktop mode, system R runtimes are seeded first on the same connection, so newly found
// interpreters show up in this listing. Every row is returned, usable or not, in ascending version
// text.
Response list_admin(Request& req) {
    auth::require_admin(req);
    auto rows = db::with_db([](db::DatabaseConnection& c) {
        if (settings().desktop_mode) seed_desktop_system_r_runtimes(c, now());
        return c.execute("SELECT * FROM r_versions ORDER BY version ASC").rows;
    });
    json out = json::array();
    for (const auto& r : rows) out.push_back(r_runtime_status(r).to_json());
    return Response::json(out);
}

// installed and enabled default to false when absent. The binary is run for validation only when
// the row will be installed or enabled. On a version conflict the path, flags and updated_at are
// overwritten, but source and created_at are kept.
Response create_runtime(Request& req) {
    auth::require_admin(req);
    json body = req.json();
    const std::string version = text_field(body, "version");
    const std::string binary = text_field(body, "binary_path");
    const bool installed = body.contains("installed") && truthy(body["installed"]);
    const bool enabled = body.contains("enabled") && truthy(body["enabled"]);
    if (!std::regex_match(version, version_pattern())) throw HttpError(400, std::string("Version R no valida."));
    if (binary.empty()) throw HttpError(400, std::string("Binario R requerido."));
    if (enabled && !installed) throw HttpError(400, std::string("Instala R antes de activarla."));
    if (installed || enabled) validate_or_400(binary, version);
    const int64_t t = now();
    db::with_db([&](db::DatabaseConnection& c) {
        c.execute("INSERT INTO r_versions (version, binary_path, installed, enabled, source, created_at, updated_at) "
                  "VALUES (?, ?, ?, ?, 'manual', ?, ?) "
                  "ON CONFLICT (version) DO UPDATE SET binary_path = excluded.binary_path, "
                  "installed = excluded.installed, enabled = excluded.enabled, updated_at = excluded.updated_at",
                  {version, binary, installed ? 1 : 0, enabled ? 1 : 0, t, t});
    });
    log::info(log::ev("r_runtime_saved").q("version", version).kv("installed", installed).kv("enabled", enabled));
    return Response::json(json{{"saved", true}});
}

// Only fields present in the body are written. The row's current values fill in the rest, so the
// checks see the combined state. For example, {"installed": false} on an enabled row writes
// installed = 0 and, through the forced branch below, enabled = 0.
Response update_runtime(Request& req) {
    auth::require_admin(req);
    const int64_t id = req.int_param("version_id");
    json body = req.json();
    auto row = db::with_db([&](db::DatabaseConnection& c) {
        return c.execute("SELECT * FROM r_versions WHERE id = ?", {id}).first();
    });
    if (!row) throw HttpError(404, std::string("Version R no encontrada."));

    bool installed = row->i("installed") != 0;
    bool enabled = row->i("enabled") != 0;
    std::string binary = row->s("binary_path");
    std::vector<std::pair<std::string, db::Param>> writes;
    // Records whether any of the three fields was sent at all; validation below runs only in that
    // case.
    bool named = false;
    if (body.contains("binary_path")) {
        binary = text_field(body, "binary_path");
        writes.emplace_back("binary_path", binary);
        named = true;
    }
    if (body.contains("installed")) {
        installed = truthy(body["installed"]);
        writes.emplace_back("installed", installed ? 1 : 0);
        named = true;
    }
    bool enabled_named = body.contains("enabled");
    if (enabled_named) {
        enabled = truthy(body["enabled"]);
        named = true;
    }
    if (enabled_named && enabled && !installed) throw HttpError(400, std::string("Instala R antes de activarla."));
    if (!installed) {
        enabled = false;
        enabled_named = true;  // a runtime that is not installed is never left enabled
    }
    if (enabled_named) writes.emplace_back("enabled", enabled ? 1 : 0);
    // Re-runs the binary against the row's stored version whenever the result is installed and any
    // field was sent, even if only enabled changed. On an installed row, a body with none of the
    // fields writes nothing.
    if (installed && named) validate_or_400(binary, row->s("version"));
    if (writes.empty()) return Response::json(json{{"updated", false}});

    // Column names come only from the fixed literals above and every value is bound as a
    // parameter. updated_at is always refreshed.
    std::string sql = "UPDATE r_versions SET ";
    db::Params params;
    for (const auto& [col, value] : writes) {
        sql += col + " = ?, ";
        params.push_back(value);
    }
    sql += "updated_at = ? WHERE id = ?";
    params.push_back(now());
    params.push_back(id);
    db::with_db([&](db::DatabaseConnection& c) { c.execute(sql, params); });
    return Response::json(json{{"updated", true}});
}

// An installed version returns at once without a job. An active install-r job whose payload names
// the same version is returned instead of creating a second one, so repeated requests share one
// job.
Response queue_install(Request& req) {
    auto admin = auth::require_admin(req);
    json body = req.json();
    const std::string version = text_field(body, "version");
    if (version.empty()) throw HttpError(400, std::string("Versión requerida."));
    auto row = db::with_db([&](db::DatabaseConnection& c) {
        return c.execute("SELECT * FROM r_versions WHERE version = ?", {version}).first();
    });
    if (!row) throw HttpError(404, std::string("Versión R no encontrada."));
    if (row->i("installed") != 0)
        return Response::json(json{{"installed", true}, {"message", "R " + version + " ya estaba instalado."}});
    auto active = jobs::find_active_job("install-r", [&](const jobs::Job&, const json& payload) {
        auto it = payload.find("version");
        return it != payload.end() && it->is_string() && it->get<std::string>() == version;
    });
    if (active) return Response::json(json{{"job_id", active->id}, {"status", active->status}});
    nlohmann::ordered_json payload;
    payload["version"] = version;
    std::string job_id = jobs::create_job("install-r", version, payload, admin.id, "R " + version + " en cola.");
    return Response::json(json{{"job_id", job_id}, {"status", "queued"}});
}

}  // namespace

// The version_id path segment is declared int and read by update_runtime through int_param.
RouteTable r_runtime_routes() {
    return {
        route("GET", "/api/r-versions", list_public),
        route("GET", "/admin/api/r-versions", list_admin),
        route("POST", "/admin/api/r-versions", create_runtime),
        route("POST", "/admin/api/r-versions/install", queue_install),
        route("PATCH", "/admin/api/r-versions/{version_id:int}", update_runtime),
    };
}

}  // namespace bw::runtimes
