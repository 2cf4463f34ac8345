// Application log: "brantle_workbench" logger tree, event= records, rotation.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace bw::log {

enum class Level { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

inline constexpr const char* MAIN = "brantle_workbench.main";
inline constexpr const char* ENTERPRISE_AUTH = "brantle_workbench.enterprise_auth";

// Configures logging once per process (stderr + rotating file from Settings).
void configure();
// Tests: forget the configuration so the next configure() applies new settings.
void reset_for_test();

bool enabled(Level level);
Level parse_level(std::string_view name);  // DEBUG, INFO, WARNING/WARN, ...; else INFO

// Writes one record; `trace` (may be empty) follows on the next lines.
void write(Level level, std::string_view logger, std::string_view message, std::string_view trace = {});

// The quoted form '{x}': single quotes, backslash escapes for quotes,
// backslashes and control characters.
std::string quote(std::string_view value);

// A description of the exception being handled (type, message, nested chain),
// for records that carry an exception. Call inside a catch block.
std::string current_exception_trace();
std::string exception_trace(const std::exception_ptr& e);

// Builder of event= messages: ev("login_success").kv("provider", "local").q("username", u)
class Event {
public:
    explicit Event(std::string_view name);
    Event& kv(std::string_view key, std::string_view value);  // plain
    Event& kv(std::string_view key, const char* value) { return kv(key, std::string_view(value)); }
    Event& kv(std::string_view key, const std::string& value) { return kv(key, std::string_view(value)); }
    Event& kv(std::string_view key, int64_t value);
    Event& kv(std::string_view key, int value) { return kv(key, static_cast<int64_t>(value)); }
    Event& kv(std::string_view key, uint64_t value) { return kv(key, static_cast<int64_t>(value)); }
    Event& kv(std::string_view key, double value);  // two decimals (elapsed ms)
    Event& kv(std::string_view key, bool value);
    Event& q(std::string_view key, std::string_view value);  // quoted form
    const std::string& str() const { return text_; }
    operator std::string_view() const { return text_; }

private:
    std::string text_;
};
inline Event ev(std::string_view name) { return Event(name); }

inline void debug(std::string_view m, std::string_view logger = MAIN) { write(Level::debug, logger, m); }
inline void info(std::string_view m, std::string_view logger = MAIN) { write(Level::info, logger, m); }
inline void warning(std::string_view m, std::string_view logger = MAIN) { write(Level::warning, logger, m); }
inline void error(std::string_view m, std::string_view logger = MAIN) { write(Level::error, logger, m); }
// Logs at the level with the trace of the exception being handled.
void exception(Level level, std::string_view m, std::string_view logger = MAIN);

void flush_and_close();

}  // namespace bw::log
