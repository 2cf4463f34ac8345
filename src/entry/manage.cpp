/*
 * Runs the manage command line. CLI11 parses exactly one subcommand, and only then are settings
 * initialised, so help works without configuration. init registers seeding hooks, initialises the
 * database, creates the first administrator, records runtimes on the path and prints the
 * credentials. set-password reads a new password from the terminal or a pipe and stores it for an
 * existing user.
 */
#include "entry/manage.hpp"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "auth/security.hpp"
#include "core/config.hpp"
#include "db/db.hpp"
#include "runtimes/catalog.hpp"

namespace bw {

namespace {

// Records the R and Python installations found on the search path.
void detect_runtimes_on_path() { runtimes::detect_and_record_command_line_runtimes(); }

// Reads one line without echo when stdin is a terminal; from a pipe it reads
// the line as is, so scripts and tests can feed the password.
std::optional<std::string> read_secret(const char* prompt) {
    // The prompt goes to stderr so stdout carries only command output.
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    const bool tty = isatty(STDIN_FILENO);
    termios old{};
    // restored stays true unless echo was actually switched off, so the terminal is reset only
    // when it was changed, even if getline fails. ECHONL still echoes the newline so the prompt
    // line ends.
    bool restored = true;
    if (tty && tcgetattr(STDIN_FILENO, &old) == 0) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) restored = false;
    }
    std::string line;
    bool ok = static_cast<bool>(std::getline(std::cin, line));
    if (!restored) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    if (!ok) return std::nullopt;
    // A trailing carriage return from CRLF input is dropped so it does not become part of the
    // password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

int run_init(const std::string& admin_user, const std::string& admin_password) {
    // The server registers its seeding steps in wire_hooks; init runs without it.
    runtimes::register_catalog_seed_hooks();
    db::init_db();
    // Without --admin-password, a password is generated from 14 random bytes, base64url encoded.
    // It is printed with the user name as KEY=VALUE lines that scripts can read.
    std::string password =
        admin_password.empty() ? auth::b64url_encode(auth::random_bytes(14), false) : admin_password;
    auth::create_admin(admin_user, password);
    detect_runtimes_on_path();
    std::cout << "ADMIN_USER=" << admin_user << "\n"
              << "ADMIN_PASSWORD=" << password << std::endl;
    return 0;
}

int run_set_password(const std::string& username) {
    auto password = read_secret("Nueva contraseña: ");
    if (!password) {
        std::cerr << "No se pudo leer la contraseña." << std::endl;
        return 1;
    }
    if (!auth::set_password(username, *password)) {
        std::cerr << "Usuario no encontrado." << std::endl;
        return 1;
    }
    std::cout << "Contraseña actualizada." << std::endl;
    return 0;
}

}  // namespace

int run_manage(int argc, char** argv) {
    CLI::App app{"Brantle Workbench management commands", "manage"};
    // Exactly one subcommand is required, so when init was not parsed the command must be
    // set-password.
    app.require_subcommand(1);

    std::string admin_user = "admin";
    std::string admin_password;
    auto* init = app.add_subcommand("init", "Initialise the database and create the first administrator");
    init->add_option("--admin-user", admin_user, "Administrator user name")->capture_default_str();
    init->add_option("--admin-password", admin_password, "Administrator password (generated when omitted)");

    std::string username;
    auto* setpw = app.add_subcommand("set-password", "Set a user's password (read from the terminal)");
    setpw->add_option("username", username, "User name")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << e.what() << "\n" << app.help();
        return 2;
    }

    try {
        init_settings();
        if (init->parsed()) return run_init(admin_user, admin_password);
        return run_set_password(username);
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace bw
