/*
 * Writes log lines to stderr and, once configured, also to a log file rotated by size; it also
 * builds key=value event strings and readable chains of nested exceptions. One process-wide Sink
 * holds the level, the open file and its running size, and its mutex guards the file. write builds
 * the line before taking the lock, then appends it to both outputs while holding it. configure
 * runs once and reads the level and file settings; before it runs, lines go only to stderr at the
 * default info level. Event builds text of the form "event=name key=value ...", and q quotes
 * values through quote.
 */
#include "core/app_logging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <typeinfo>

#include <cxxabi.h>

#include "core/config.hpp"

namespace bw::log {

namespace fs = std::filesystem;

namespace {

// size counts bytes in the current file, starting from the file's size when configure opened it.
struct Sink {
    std::mutex mu;
    std::atomic<bool> configured{false};
    std::atomic<int> level{static_cast<int>(Level::info)};
    FILE* file = nullptr;
    std::string path;
    bool rotating = false;
    int64_t max_bytes = 10485760;
    int64_t backups = 6;
    int64_t size = 0;
};

// Constructed on first use, so logging from any initialiser finds it ready.
Sink& sink() {
    static Sink s;
    return s;
}

// Serialises configure and reset_for_test. It is separate from Sink::mu, so writers are not
// blocked while configure creates directories and opens the file.
std::mutex g_config_mutex;

const char* level_name(Level l) {
    switch (l) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warning: return "WARNING";
        case Level::error: return "ERROR";
        case Level::critical: return "CRITICAL";
    }
    // Values outside the enum fall back to INFO.
    return "INFO";
}

std::string timestamp() {
    // Local time with a numeric UTC offset, to the second; localtime_r avoids the shared buffer of
    // localtime.
    time_t t = time(nullptr);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tmv);
    return buf;
}

// Moves file -> .1 -> .2 ..., keeping at most `backups` old files.
void rotate_locked(Sink& s) {
    // The caller holds s.mu. With backups 6: .5 is renamed over .6, and so on down to .1 becoming
    // .2; the live file then becomes .1 and a new file is opened. If that open fails, file stays
    // null and later lines reach stderr only.
    if (s.file) {
        fclose(s.file);
        s.file = nullptr;
    }
    for (int64_t i = s.backups - 1; i >= 1; --i) {
        std::string src = s.path + "." + std::to_string(i);
        std::string dst = s.path + "." + std::to_string(i + 1);
        if (access(src.c_str(), F_OK) == 0) ::rename(src.c_str(), dst.c_str());
    }
    ::rename(s.path.c_str(), (s.path + ".1").c_str());
    s.file = fopen(s.path.c_str(), "ae");
    s.size = 0;
}

std::string demangle(const char* name) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, released by free. On failure the raw type name is
    // used.
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : name;
    free(d);
    return out;
}

void describe(const std::exception_ptr& e, std::string& out, int depth) {
    // The first exception gets a header; each nested cause, reached through rethrow_if_nested, is
    // added as "Caused by:" on an indented line. Anything not derived from std::exception prints
    // "unknown exception" and ends the chain.
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        out += (depth ? "Caused by: " : "Traceback (exception chain):\n  ");
        out += demangle(typeid(ex).name());
        out += ": ";
        out += ex.what();
        try {
            std::rethrow_if_nested(ex);
        } catch (...) {
            out += "\n  ";
            describe(std::current_exception(), out, depth + 1);
        }
    } catch (...) {
        out += "unknown exception";
    }
}

}  // namespace

Level parse_level(std::string_view name) {
    // Ignores case and surrounding spaces. WARN and FATAL are aliases, and unknown names give
    // info.
    std::string n = upper(trim(name));
    if (n == "DEBUG") return Level::debug;
    if (n == "INFO") return Level::info;
    if (n == "WARNING" || n == "WARN") return Level::warning;
    if (n == "ERROR") return Level::error;
    if (n == "CRITICAL" || n == "FATAL") return Level::critical;
    return Level::info;
}

// A relaxed load is enough: the level is a lone integer, and nothing else is published with it.
bool enabled(Level level) { return static_cast<int>(level) >= sink().level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view logger, std::string_view message, std::string_view trace) {
    // Filtering comes before any formatting, so a disabled level costs only one atomic load.
    if (!enabled(level)) return;
    std::string line = timestamp();
    line += ' ';
    line += level_name(level);
    line += ' ';
    line += logger;
    line += ' ';
    line += message;
    line += '\n';
    if (!trace.empty()) {
        // A trace gets a final newline if it lacks one, so the next line starts on its own line.
        line += trace;
        if (trace.back() != '\n') line += '\n';
    }
    Sink& s = sink();
    std::lock_guard<std::mutex> lk(s.mu);
    fwrite(line.data(), 1, line.size(), stderr);
    if (s.file) {
        // Rotates before the write that would pass max_bytes. Example: size 10485700 plus a
        // 100-byte line exceeds 10485760, so the file rotates and the line starts the new file.
        // The size > 0 condition stops an oversized line from rotating an empty file.
        if (s.rotating && s.size > 0 && s.size + static_cast<int64_t>(line.size()) > s.max_bytes) rotate_locked(s);
        if (s.file) {
            fwrite(line.data(), 1, line.size(), s.file);
            fflush(s.file);
            s.size += static_cast<int64_t>(line.size());
        }
    }
}

void configure() {
    Sink& s = sink();
    // Double-checked: a quick atomic check, then a recheck under g_config_mutex, so concurrent
    // first callers configure only once.
    if (s.configured.load()) return;
    std::lock_guard<std::mutex> cl(g_config_mutex);
    if (s.configured.load()) return;
    const Settings& st = settings();
    s.level = static_cast<int>(parse_level(st.log_level));
    std::string warn;
    try {
        fs::path p(st.log_file);
        fs::path dir = p.parent_path();
        if (!dir.empty()) fs::create_directories(dir);
        bool dir_writable = access(dir.empty() ? "." : dir.c_str(), W_OK) == 0;
        FILE* f = fopen(st.log_file.c_str(), "ae");
        // The errno text becomes the warning; the catch also receives filesystem errors from
        // create_directories.
        if (!f) throw std::runtime_error(std::string(std::strerror(errno)));
        struct stat sb;
        int64_t size = (fstat(fileno(f), &sb) == 0) ? sb.st_size : 0;
        std::lock_guard<std::mutex> lk(s.mu);
        s.file = f;
        s.path = st.log_file;
        // Rotation renames files in the directory, so it is enabled only when the directory is
        // writable; otherwise the file simply grows.
        s.rotating = dir_writable;
        s.max_bytes = st.log_max_bytes;
        s.backups = st.log_backup_count;
        s.size = size;
    } catch (const std::exception& e) {
        warn = ev("log_file_unavailable").kv("path", st.log_file).kv("error", e.what()).str();
    }
    // Marked configured even when the file failed, so the attempt is not repeated. The warning is
    // written afterwards, at the level just set.
    s.configured = true;
    if (!warn.empty()) write(Level::warning, "brantle_workbench", warn);
    info(ev("logging_configured")
             .kv("level", st.log_level)
             .kv("file", st.log_file)
             .kv("edition", st.edition)
             .kv("node", st.node_id));
}

void reset_for_test() {
    // Closes the file and clears configured, so the next configure reads the settings again.
    Sink& s = sink();
    std::lock_guard<std::mutex> cl(g_config_mutex);
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.file) fclose(s.file);
    s.file = nullptr;
    s.configured = false;
}

void flush_and_close() {
    // Leaves configured set, so lines written afterwards reach stderr only.
    Sink& s = sink();
    std::lock_guard<std::mutex> lk(s.mu);
    fflush(stderr);
    if (s.file) {
        fflush(s.file);
        fclose(s.file);
        s.file = nullptr;
    }
}

std::string quote(std::string_view v) {
    // Wraps the value in single quotes and uses backslash escapes: a'b becomes 'a\'b', and byte
    // 0x01 becomes \x01. Bytes 0x80 and above pass through unchanged.
    std::string out;
    out.reserve(v.size() + 2);
    out += '\'';
    for (unsigned char c : v) {
        switch (c) {
            case '\'': out += "\\'"; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '\'';
    return out;
}

std::string exception_trace(const std::exception_ptr& e) {
    // A null pointer gives an empty string, so write adds no trace.
    if (!e) return {};
    std::string out;
    describe(e, out, 0);
    return out;
}

std::string current_exception_trace() { return exception_trace(std::current_exception()); }

void exception(Level level, std::string_view m, std::string_view logger) {
    // Outside a catch block current_exception is null, and the trace is empty.
    write(level, logger, m, current_exception_trace());
}

Event::Event(std::string_view name) {
    text_ = "event=";
    text_ += name;
}

Event& Event::kv(std::string_view key, std::string_view value) {
    // Values are appended as they are, without escaping spaces or '='; q quotes them.
    text_ += ' ';
    text_ += key;
    text_ += '=';
    text_ += value;
    return *this;
}

Event& Event::kv(std::string_view key, int64_t value) { return kv(key, std::string_view(std::to_string(value))); }

Event& Event::kv(std::string_view key, double value) {
    // Rounds to two decimals: 3.14159 becomes "3.14".
    char buf[64];
    snprintf(buf, sizeof buf, "%.2f", std::round(value * 100.0) / 100.0);
    return kv(key, std::string_view(buf));
}

Event& Event::kv(std::string_view key, bool value) { return kv(key, std::string_view(value ? "true" : "false")); }

Event& Event::q(std::string_view key, std::string_view value) { return kv(key, std::string_view(quote(value))); }

}  // namespace bw::log
