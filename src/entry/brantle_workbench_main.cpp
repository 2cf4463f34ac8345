// Process entry: version line, management commands, or the server.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/app_logging.hpp"
#include "core/config.hpp"
#include "core/server.hpp"
#include "entry/app.hpp"
#include "entry/manage.hpp"

namespace {

// Reads its three variables directly: creates nothing, builds no settings.
int print_version() {
    // Only environment variables are read, so the version line works without settings. A blank app
    // name falls back to one of two product names, chosen by whether the desktop-mode variable is
    // exactly "1". A blank version falls back to the built-in one.
    std::string name = bw::trim(bw::getenv_opt("OVELT_APP_NAME").value_or(""));
    if (name.empty()) name = bw::getenv_opt("BRANTLE_DESKTOP_MODE").value_or("") == "1" ? "Brantle Desktop" : "Brantle Workbench";
    std::string version = bw::trim(bw::getenv_opt("OVELT_PRODUCT_VERSION").value_or(""));
    if (version.empty()) version = bw::BUILTIN_VERSION;
    std::printf("%s backend %s\n", name.c_str(), version.c_str());
    return 0;
}

// Lowercases and checks against the accepted levels. For example "WARNING" becomes "warning",
// while "warn" or any other value becomes "info".
std::string server_log_level(const std::string& level) {
    std::string l = bw::lower(level);
    for (const char* ok : {"info", "debug", "error", "trace", "warning", "critical"})
        if (l == ok) return l;
    return "info";
}

}  // namespace

int main(int argc, char** argv) {
    // Ignoring SIGPIPE makes a write to a closed socket return an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    std::string first = argc > 1 ? argv[1] : "";
    if (first == "--version" || first == "version") return print_version();
    // manage needs the hooks but not the settings and logging set up below; argv is shifted so its
    // argv[0] is the word manage.
    if (first == "manage") {
        bw::app::wire_hooks();
        return bw::run_manage(argc - 1, argv + 1);
    }

    try {
        bw::init_settings();
    } catch (const bw::SettingsError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const bw::Settings& s = bw::settings();
    bw::log::configure();

    bw::server::Options opts;
    opts.host = s.bind_host;
    // Only ports 1 to 65535 pass, checked before narrowing to uint16_t; 0 or 70000 exit with
    // status 1.
    if (s.bind_port <= 0 || s.bind_port > 65535) {
        std::fprintf(stderr, "Puerto de escucha no valido: %lld\n", static_cast<long long>(s.bind_port));
        return 1;
    }
    opts.port = static_cast<uint16_t>(s.bind_port);
    opts.access_log = s.access_log;
    opts.server_log_level = server_log_level(s.log_level);
    opts.trusted_proxies = s.trusted_proxies;
    if (auto w = bw::getenv_opt("OVELT_WORKER_THREADS")) {
        try {
            // Counts below 2 become 2. A value stoi cannot parse leaves the default, while a
            // leading number such as "8x" is taken as 8.
            opts.worker_threads = static_cast<unsigned>(std::max(2, std::stoi(*w)));
        } catch (...) {
        }
    }
    if (bw::parse_flag(bw::getenv_opt("OVELT_SSL_ENABLED").value_or(""))) {
        opts.tls.enabled = true;
        opts.tls.certfile = bw::trim(bw::getenv_opt("OVELT_SSL_CERTFILE").value_or(""));
        opts.tls.keyfile = bw::trim(bw::getenv_opt("OVELT_SSL_KEYFILE").value_or(""));
        opts.tls.ca_certs = bw::trim(bw::getenv_opt("OVELT_SSL_CA_CERTS").value_or(""));
        opts.tls.key_password = bw::trim(bw::getenv_opt("OVELT_SSL_KEYFILE_PASSWORD").value_or(""));
        // With TLS on, the certificate and key files are required; the CA bundle and key password
        // may stay empty.
        if (opts.tls.certfile.empty() || opts.tls.keyfile.empty()) {
            std::fprintf(stderr, "OVELT_SSL_CERTFILE y OVELT_SSL_KEYFILE son obligatorios con SSL activo.\n");
            return 1;
        }
    }
    // An exception escaping hook wiring, route building or server::run is logged as critical with
    // a trace, printed to stderr, and the log is flushed before exiting with status 1.
    try {
        bw::app::wire_hooks();
        opts.before_serving = [] { bw::app::run_startup(); };
        bw::server::run(opts, bw::app::all_routes(), bw::app::all_ws_routes());
    } catch (const std::exception& e) {
        bw::log::write(bw::log::Level::critical, bw::log::MAIN,
                       bw::log::ev("startup_failed").q("error", e.what()).str(), bw::log::current_exception_trace());
        std::fprintf(stderr, "%s\n", e.what());
        bw::log::flush_and_close();
        return 1;
    }
    return 0;
}
