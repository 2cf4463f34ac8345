/*
 * Stores background jobs as rows of a jobs table, each with an append-only log file, and runs them
 * on one detached worker thread per process. create_job inserts a queued row and wakes the worker.
 * The worker claims the oldest eligible queued row with a guarded UPDATE, so only one process or
 * node can win it, and passes it to the handler registered for its kind. Handlers report progress
 * through set_job, which writes log lines, updates the row, clears the claim on a final state and
 * calls an optional follow-up hook. At start-up, running rows left by dead processes are requeued.
 * HTTP routes expose the jobs and their logs to their owners and to admins.
 */
#include "jobs/job_queue.hpp"

#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/login_sessions.hpp"
#include "core/app_logging.hpp"
#include "core/config.hpp"
#include "provision/provision.hpp"

namespace bw::jobs {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Seconds since the epoch; the created_at, updated_at, heartbeat_at and started_at values this
// file writes all come from here.
int64_t now_ts() { return static_cast<int64_t>(std::time(nullptr)); }

// An empty view also counts as blank, so callers treat empty output and whitespace-only output
// alike.
bool is_blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// Python truthiness of a JSON value: null, false, 0, "" and empty containers
// are false.
bool truthy(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<int64_t>() != 0;
    if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    // Strings and scalars were handled above, so only arrays and objects reach this line, and they
    // are false when empty.
    return !v.empty();
}

// A missing key and a non-object input both give null, so callers can pass the result to truthy or
// value_text without first checking the payload's shape.
json get_or_null(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? json(nullptr) : *it;
}

// The text form of a payload value as Python's str() would give for the
// common types; null, false, 0 and "" give the empty text.
std::string value_text(const json& v) {
    if (!truthy(v)) return "";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return "True";
    // Numbers use the library dump, so 3 gives "3" and 2.5 gives "2.5"; arrays and objects fall
    // through to their compact JSON text.
    if (v.is_number()) return v.dump();
    return v.dump();
}

// Integer from a payload value (number or numeric text); anything else gives def.
int64_t value_int(const json& v, int64_t def = 0) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
    // Floats truncate toward zero, so 3.9 gives 3 and -3.9 gives -3.
    if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        // Surrounding whitespace is trimmed, so " 42 " gives 42. The pos check rejects trailing
        // text, so "12abc" gives def, and exceptions from stoll for out-of-range or non-numeric
        // text also end at def.
        std::string t = trim(v.get<std::string>());
        if (t.empty()) return def;
        try {
            size_t pos = 0;
            long long n = std::stoll(t, &pos);
            if (pos == t.size()) return n;
        } catch (...) {
        }
    }
    return def;
}

// Decodes one UTF-8 code point at s[i]; returns its length, or 0 when the
// bytes there are not a valid sequence (then `bad` is the length of the
// maximal invalid prefix, at least 1).
size_t utf8_decode(std::string_view s, size_t i, uint32_t& cp, size_t& bad) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t len;
    // lo and hi bound only the second byte. They are narrowed to reject overlong forms (E0, F0),
    // UTF-16 surrogates (ED) and code points above U+10FFFF (F4).
    uint32_t lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong two-byte forms, and F5 and above would exceed U+10FFFF.
    // They reach the else branch and count as one bad byte.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        // A sequence cut off by the end of the text is invalid, and bad covers the bytes accepted
        // so far; for example "\xE2\x82" at the end gives 0 with bad = 2.
        if (i + k >= s.size()) return 0;
        unsigned char d = b(i + k);
        uint32_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) return 0;
        cp = (cp << 6) | (d & 0x3F);
        // bad grows only after a byte passes its check. For "\xE0\x80" the second byte fails its
        // A0..BF range, so bad stays 1 and 0x80 is judged again on its own.
        bad = k + 1;
    }
    return len;
}

// Valid UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_replace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        uint32_t cp;
        size_t bad;
        size_t n = utf8_decode(s, i, cp, bad);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            // One replacement character stands for each maximal invalid prefix, and decoding
            // resumes right after it; valid sequences are copied byte for byte.
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

void escape_json_string(std::string& out, std::string_view s) {
    out += '"';
    size_t i = 0;
    char buf[16];
    while (i < s.size()) {
        uint32_t cp;
        size_t bad;
        size_t n = utf8_decode(s, i, cp, bad);
        if (!n) {
            cp = 0xFFFD;
            n = bad;
        }
        i += n;
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp < 0x20 || (cp >= 0x7F && cp < 0x10000)) {
            if (cp == 0x7F) {
                out += '\x7F';
                continue;
            }
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
            out += buf;
        } else if (cp >= 0x10000) {
            uint32_t v = cp - 0x10000;
            std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
            out += buf;
        } else {
            // Only printable ASCII from 0x20 to 0x7E reaches this branch and is copied unchanged.
            out += static_cast<char>(cp);
        }
    }
    out += '"';
}

// Serializes members in the order ordered_json keeps them, with ", " between items and ": " after
// keys; numbers, booleans and null use the library dump. The LIKE pattern in active_user_jobs
// depends on the "user_id": spacing produced here.
void encode_value(std::string& out, const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                escape_json_string(out, it.key());
                out += ": ";
                encode_value(out, it.value());
            }
            out += '}';
            break;
        }
        case ordered_json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                encode_value(out, e);
            }
            out += ']';
            break;
        }
        case ordered_json::value_t::string:
            escape_json_string(out, v.get_ref<const std::string&>());
            break;
        default:
            out += v.dump();
    }
}

// Returns 32 lower-case hex digits without dashes, built from 16 random bytes with the version and
// variant bits of a random UUID set. If the random source fails, it throws instead of returning an
// id.
std::string new_job_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a job id");
    b[6] = (b[6] & 0x0F) | 0x40;  // version 4
    b[8] = (b[8] & 0x3F) | 0x80;  // RFC 4122 variant
    static const char* hex = "0123456789abcdef";
    std::string id;
    for (unsigned char c : b) {
        id += hex[c >> 4];
        id += hex[c & 0x0F];
    }
    return id;
}

// Local-time prefix for each log line, in the bracketed year-month-day hour:minute:second form
// given by the strftime pattern.
std::string local_stamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "[%Y-%m-%d %H:%M:%S]", &tm);
    return buf;
}

// Creates the log directory when needed; that error is ignored, so a missing directory shows up as
// a failed open. Data is appended in binary mode, and a failed open or write throws runtime_error.
void append_to_file(const std::string& path, std::string_view data) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream f(path, std::ios::binary | std::ios::app);
    if (!f) throw std::runtime_error("No se pudo escribir el log del trabajo: " + path);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    f.flush();
    if (!f) throw std::runtime_error("No se pudo escribir el log del trabajo: " + path);
}

// Log writes that must not stop a database update (set_job, create_job): a
// log directory that cannot be written would otherwise leave the job row
// unchanged and the job stuck.
template <class F>
void best_effort_log(std::string_view id, F&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        log::warning(log::ev("job_log_write_failed").kv("job_id", std::string(id)).q("error", e.what()));
    }
}

// A blank path, a stat failure, a non-regular file and an empty file all count as having no
// content.
bool log_file_has_content(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_size > 0;
}

// Placeholder group for n bound values: in_list(3) gives "(?, ?, ?)". The status routes return
// early on an empty id list, so they never call it with 0.
std::string in_list(size_t n) {
    std::string s = "(";
    for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
    return s + ")";
}

// Fixed SQL IN-lists that mirror is_script_kind and is_done_status; each list and its matching
// function must change together.
const std::string& script_kinds_sql() {
    static const std::string s = "('user-r-job', 'user-python-job')";
    return s;
}
const std::string& done_states_sql() {
    static const std::string s = "('succeeded', 'failed', 'cancelled')";
    return s;
}

// ---- hooks and worker state ------------------------------------------------------

std::mutex g_hooks_mutex;
// Handlers by job kind; registering the same kind again replaces the earlier handler.
std::map<std::string, JobHandler> g_handlers;
// Optional hook that set_job calls with the job id, status and message when a job turns running or
// reaches a final state.
std::function<void(const std::string&, const std::string&, const std::string&)> g_followup;
// Optional replacement for default_eligibility; while it is empty, the worker uses the target_node
// rule.
std::function<bool(const json&)> g_eligibility;

std::mutex g_wake_mutex;
std::condition_variable g_wake_cv;
// Counts notifications. The worker takes a snapshot before trying to claim and then waits until
// the count differs, so a notify that arrives between the claim attempt and the wait is not lost.
uint64_t g_wake_seq = 0;

// Flipped once by start_job_worker, so repeated calls never start a second thread.
std::atomic<bool> g_worker_started{false};

// Returns a copy so the handler runs without g_hooks_mutex held. Handlers call set_job, which
// takes that same mutex to read the follow-up hook.
std::optional<JobHandler> handler_for(const std::string& kind) {
    std::lock_guard lk(g_hooks_mutex);
    auto it = g_handlers.find(kind);
    if (it == g_handlers.end()) return std::nullopt;
    return it->second;
}

// A payload with no target_node, or a blank one, may run in any process. Otherwise the target must
// equal this node's id or one of the loopback names. For example, target_node "node-b" on a node
// whose id is "node-a" stays queued.
bool default_eligibility(const json& payload) {
    std::string target = value_text(get_or_null(payload, "target_node"));
    if (target.empty()) return true;
    const auto& s = settings();
    return target == s.node_id || target == "local" || target == "localhost" || target == "127.0.0.1";
}

// Copies the hook under the lock and calls it after the lock is released, so a slow check never
// blocks hook registration.
bool job_may_run_here(const json& payload) {
    std::function<bool(const json&)> check;
    {
        std::lock_guard lk(g_hooks_mutex);
        check = g_eligibility;
    }
    return check ? check(payload) : default_eligibility(payload);
}

}  // namespace

// ---- records ----------------------------------------------------------------------

Job job_from_row(const db::Row& row) {
    // Text columns default to empty, except status, payload_json and result_files, which default
    // to queued, an empty object and an empty array. Nullable integers stay optional, and the two
    // creator-name columns are read only when the row came from the users join.
    Job j;
    j.id = row.s("id");
    j.kind = row.s("kind");
    j.label = row.s("label");
    j.status = row.s("status", "queued");
    j.message = row.s("message");
    j.payload_json = row.s("payload_json", "{}");
    j.output = row.s("output");
    j.result_files = row.s("result_files", "[]");
    j.log_path = row.s("log_path");
    j.created_by = row.oi("created_by");
    j.claimed_by = row.s("claimed_by");
    j.claimed_pid = row.oi("claimed_pid");
    j.heartbeat_at = row.oi("heartbeat_at");
    j.started_at = row.oi("started_at");
    j.finished_at = row.oi("finished_at");
    j.created_at = row.i("created_at");
    j.updated_at = row.i("updated_at");
    if (row.has("created_by_username")) j.created_by_username = row.s("created_by_username");
    if (row.has("created_by_full_name")) j.created_by_full_name = row.s("created_by_full_name");
    return j;
}

// Queued and running are the states the active-job queries select; the three done states are the
// ones set_job treats as final.
bool is_active_status(std::string_view s) { return s == "queued" || s == "running"; }
bool is_done_status(std::string_view s) { return s == "succeeded" || s == "failed" || s == "cancelled"; }
bool is_script_kind(std::string_view k) { return k == "user-r-job" || k == "user-python-job"; }

// Maps the two local-package install kinds to their non-local names for clients; public_job still
// reports the stored kind as internal_kind.
std::string public_kind(std::string_view kind) {
    if (kind == "install-local-package") return "install-package";
    if (kind == "install-local-python-package") return "install-python-package";
    return std::string(kind);
}

// Produces the stored payload_json text through encode_value, so the key order of the ordered_json
// is kept in the database.
std::string encode_payload(const ordered_json& payload) {
    std::string out;
    encode_value(out, payload);
    return out;
}

// Parses without exceptions. Unparsable text or a non-object such as "[]" or "3" gives an empty
// object, so readers can look up keys directly.
json decode_payload(std::string_view text) {
    json v = json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded() || !v.is_object()) return json::object();
    return v;
}

json job_payload(const Job& job) { return decode_payload(job.payload_json); }

// Keeps only string entries, so ["a.csv", 3, null] gives ["a.csv"]; bad JSON or a non-array gives
// an empty list.
std::vector<std::string> decode_result_files(std::string_view text) {
    std::vector<std::string> out;
    json v = json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded() || !v.is_array()) return out;
    for (const auto& e : v) {
        if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
}

// A job has a viewable log when it has non-blank output, a non-empty log file, or a message while
// running or finished. A queued job that has only a message has no log.
bool job_log_has_content(const Job& job) {
    if (!is_blank(job.output)) return true;
    if (log_file_has_content(job.log_path)) return true;
    return !is_blank(job.message) && (job.status == "running" || is_done_status(job.status));
}

// Builds the client view from the row and its payload. Optional payload fields become null unless
// truthy, so 0 and "" also appear as null. runtime falls back to python when the kind contains
// "python" (as in install-local-python-package) and to r otherwise; workspace defaults to home.
json public_job(const Job& job) {
    json p = job_payload(job);
    auto nullable = [&](const char* key) -> json {
        json v = get_or_null(p, key);
        return truthy(v) ? v : json(nullptr);
    };
    json env = get_or_null(p, "environment_id");
    // The environment may sit under either key; the first truthy one of the two fills
    // environment_id.
    if (!truthy(env)) env = get_or_null(p, "python_environment_id");
    std::string runtime = value_text(get_or_null(p, "runtime"));
    if (runtime.empty()) runtime = job.kind.find("python") != std::string::npos ? "python" : "r";
    std::string target = value_text(get_or_null(p, "target_node"));
    std::string workspace = value_text(get_or_null(p, "workspace"));
    if (workspace.empty()) workspace = "home";
    auto results = decode_result_files(job.result_files);
    bool has_log = job_log_has_content(job);
    auto opt = [](const std::optional<int64_t>& v) { return v ? json(*v) : json(nullptr); };

    json out = json::object();
    out["id"] = job.id;
    out["kind"] = public_kind(job.kind);
    out["internal_kind"] = job.kind;
    out["label"] = job.label;
    out["package"] = nullable("package");
    out["packages"] = nullable("packages");
    out["version_id"] = nullable("version_id");
    out["python_version_id"] = nullable("python_version_id");
    out["environment_id"] = truthy(env) ? env : json(nullptr);
    out["runtime"] = runtime;
    out["requires_gpu"] = truthy(get_or_null(p, "requires_gpu"));
    out["target_node"] = target;
    out["workspace"] = workspace;
    out["status"] = job.status;
    out["message"] = job.message;
    out["output"] = job.output;
    out["result_files"] = results;
    out["result_count"] = results.size();
    // The first listed result file is the primary one; with no files, primary_result is the empty
    // string.
    out["primary_result"] = results.empty() ? std::string() : results.front();
    out["has_log"] = has_log;
    // The admin log route is given whenever has_log is true, and the empty string otherwise.
    out["log_url"] = has_log ? "/admin/api/jobs/" + job.id + "/log" : std::string();
    out["created_by"] = opt(job.created_by);
    out["created_by_username"] = job.created_by_username;
    out["created_by_full_name"] = job.created_by_full_name;
    out["created_at"] = job.created_at;
    out["started_at"] = opt(job.started_at);
    out["finished_at"] = opt(job.finished_at);
    return out;
}

// ---- store ------------------------------------------------------------------------

std::string job_log_path(std::string_view job_id) {
    // Names the log file after the job id inside the configured log directory. create_job stores
    // this path in the row, while the append helpers work it out again from the id.
    return (fs::path(settings().job_log_dir) / (std::string(job_id) + ".log")).string();
}

// Appends a block of output with invalid UTF-8 replaced and a trailing newline added if missing;
// empty text writes nothing. utf8_replace never turns non-empty input into empty output, so back()
// always has a character to read.
void append_job_log(std::string_view id, std::string_view text) {
    if (text.empty()) return;
    std::string block = utf8_replace(text);
    if (block.back() != '\n') block += '\n';
    append_to_file(job_log_path(id), block);
}

// Writes one line with a time stamp. Newlines inside text are not split, so only the first
// physical line carries the stamp.
void job_log_line(std::string_view id, std::string_view text) {
    append_to_file(job_log_path(id), local_stamp() + " " + utf8_replace(text) + "\n");
}

// Inserts the row before touching the log, so a log failure, which best_effort_log swallows, never
// loses the job. A non-object payload is stored as an empty object. The worker is woken last, once
// the row exists to be claimed.
std::string create_job(std::string_view kind, std::string_view label, const ordered_json& payload,
                       std::optional<int64_t> created_by, std::string_view message) {
    std::string id = new_job_id();
    std::string path = job_log_path(id);
    std::string encoded = encode_payload(payload.is_object() ? payload : ordered_json::object());
    int64_t now = now_ts();
    db::with_db([&](db::DatabaseConnection& c) {
        c.execute(
            "INSERT INTO jobs (id, kind, label, status, message, payload_json, output, result_files, "
            "log_path, created_by, created_at, updated_at) VALUES (?, ?, ?, 'queued', ?, ?, '', '[]', ?, ?, ?, ?)",
            {id, kind, label, message, encoded, path, created_by, now, now});
    });
    best_effort_log(id, [&] {
        // An empty label falls back to the kind, so kind test-noop with no label logs "Created
        // job: test-noop (test-noop)."
        job_log_line(id, "Created job: " + std::string(label.empty() ? kind : label) + " (" + std::string(kind) + ").");
        if (!message.empty()) job_log_line(id, "Queued: " + std::string(message));
    });
    notify_job_worker();
    return id;
}

// Plain row lookup without the users join, so the creator's username and full name are not filled.
std::optional<Job> get_job(std::string_view id) {
    return db::with_db([&](db::DatabaseConnection& c) -> std::optional<Job> {
        auto r = c.execute("SELECT * FROM jobs WHERE id = ?", {id});
        if (r.empty()) return std::nullopt;
        return job_from_row(r.rows.front());
    });
}

// Applies a partial update described by a JSON object. Absent keys leave their columns alone. A
// present null becomes empty text for status, message, output and label, and NULL for the two
// timestamps. Non-object input does nothing.
void set_job(std::string_view id, const json& fields) {
    if (!fields.is_object()) return;
    // Non-string values are stored as their JSON text, so a status given as the number 1 is stored
    // as "1".
    auto text_of = [](const json& v) -> std::string {
        if (v.is_null()) return "";
        if (v.is_string()) return v.get<std::string>();
        return v.dump();
    };
    std::optional<std::string> status, message, output;
    if (auto it = fields.find("status"); it != fields.end()) status = text_of(*it);
    if (auto it = fields.find("message"); it != fields.end()) message = text_of(*it);
    if (auto it = fields.find("output"); it != fields.end()) output = text_of(*it);

    // 1-3: the log.
    if (status || message) {
        std::string st = status ? trim(*status) : "";
        std::string msg = message ? trim(*message) : "";
        if (!st.empty() || !msg.empty()) {
            // The log line is the upper-cased status followed by the untrimmed message. For
            // example, status "failed" with message "Disk full" logs "FAILED Disk full"; with only
            // a message, the line is just the message.
            std::string line = upper(st);
            if (!msg.empty()) line += (line.empty() ? "" : " ") + *message;
            best_effort_log(id, [&] { job_log_line(id, line); });
        }
    }
    if (output) best_effort_log(id, [&] { append_job_log(id, *output); });
    std::optional<std::string> results_text;
    if (auto it = fields.find("result_files"); it != fields.end()) {
        // result_files may arrive as a JSON list or as its text. Unparsable text or a non-list
        // becomes an empty list, and non-string entries are dropped before storing.
        json list = it->is_string() ? json::parse(it->get<std::string>(), nullptr, false) : *it;
        if (list.is_discarded() || !list.is_array()) list = json::array();
        json clean = json::array();
        for (const auto& e : list) {
            if (e.is_string()) clean.push_back(e);
        }
        results_text = clean.dump();
        if (!clean.empty()) {
            std::string joined;
            for (const auto& e : clean) joined += (joined.empty() ? "" : ", ") + e.get<std::string>();
            best_effort_log(id, [&] { job_log_line(id, "Result files: " + joined); });
        }
    }

    // 4-5: one update of the writable fields.
    std::vector<std::string> sets;
    db::Params params;
    auto add = [&](const char* col, db::Param p) {
        sets.push_back(std::string(col) + " = ?");
        params.push_back(std::move(p));
    };
    if (auto it = fields.find("label"); it != fields.end()) add("label", text_of(*it));
    if (output) add("output", *output);
    if (status) add("status", *status);
    if (message) add("message", *message);
    // Timestamps accept numbers or numeric text through value_int; text that cannot be parsed is
    // stored as 0.
    for (const char* col : {"started_at", "finished_at"}) {
        if (auto it = fields.find(col); it != fields.end()) {
            add(col, it->is_null() ? db::Param(nullptr) : db::Param(value_int(*it)));
        }
    }
    if (results_text) add("result_files", *results_text);
    // When nothing writable was given (for example only unknown keys), there is no row update and
    // no follow-up, although the log lines above are still written.
    if (sets.empty()) return;
    int64_t now = now_ts();
    bool done = status && is_done_status(*status);
    // heartbeat_at is refreshed only by a transition to running; other updates leave it unchanged.
    if (status && *status == "running") add("heartbeat_at", now);
    // A final state releases the claim fields, so the finished row no longer names a node or
    // process.
    if (done) {
        sets.push_back("claimed_by = ''");
        sets.push_back("claimed_pid = NULL");
        sets.push_back("heartbeat_at = NULL");
    }
    // updated_at is added last and the job id is bound after it, which matches the placeholder
    // order of the finished statement.
    add("updated_at", now);
    std::string sql = "UPDATE jobs SET ";
    for (size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i];
    sql += " WHERE id = ?";
    params.emplace_back(std::string(id));
    db::with_db([&](db::DatabaseConnection& c) { c.execute(sql, params); });

    // 6: the scheduled task that launched this job follows its state.
    if (status && (*status == "running" || done)) {
        std::function<void(const std::string&, const std::string&, const std::string&)> fn;
        {
            std::lock_guard lk(g_hooks_mutex);
            fn = g_followup;
        }
        if (fn) {
            try {
                fn(std::string(id), *status, message.value_or(""));
            } catch (const std::exception& e) {
                log::warning(log::ev("scheduled_task_followup_failed").kv("job_id", std::string(id)).q("error", e.what()));
            }
        }
    }
    // 7
    if (done && ((output && !is_blank(*output)) || log_file_has_content(job_log_path(id)))) {
        provision::schedule_cluster_sync();
    }
}

// Scans active jobs of one kind from oldest to newest and returns the first one the caller's test
// accepts with its decoded payload. Filtering happens in memory, so every active row of that kind
// is read.
std::optional<Job> find_active_job(std::string_view kind, const JobTest& test) {
    auto rows = db::with_db([&](db::DatabaseConnection& c) {
        return c.execute(
            "SELECT * FROM jobs WHERE kind = ? AND status IN ('queued', 'running') ORDER BY created_at ASC",
            {kind});
    });
    for (const auto& row : rows.rows) {
        Job j = job_from_row(row);
        if (test(j, job_payload(j))) return j;
    }
    return std::nullopt;
}

// Two jobs count as the same when all six keys give equal text through value_text, so a missing
// key, null, "" and 0 all match one another. Rows come newest first, so the most recent active
// duplicate is returned.
std::optional<Job> find_duplicate_user_job(std::string_view kind, int64_t user_id, const json& payload) {
    static const char* keys[] = {"runtime", "version_id", "environment_id", "workspace", "file_path", "code"};
    auto rows = db::with_db([&](db::DatabaseConnection& c) {
        return c.execute(
            "SELECT * FROM jobs WHERE kind = ? AND created_by = ? AND status IN ('queued', 'running') "
            "ORDER BY created_at DESC",
            {kind, user_id});
    });
    for (const auto& row : rows.rows) {
        Job j = job_from_row(row);
        json p = job_payload(j);
        bool same = true;
        for (const char* k : keys) {
            if (value_text(get_or_null(p, k)) != value_text(get_or_null(payload, k))) {
                same = false;
                break;
            }
        }
        if (same) return j;
    }
    return std::nullopt;
}

std::vector<Job> active_user_jobs(int64_t user_id) {
    // The pattern relies on encode_payload writing "user_id": with one space after the colon.
    std::string needle = "%\"user_id\": " + std::to_string(user_id) + "%";
    auto rows = db::with_db([&](db::DatabaseConnection& c) {
        return c.execute(
            "SELECT * FROM jobs WHERE status IN ('queued', 'running') AND (created_by = ? OR payload_json LIKE ?) "
            "ORDER BY created_at ASC",
            {user_id, needle});
    });
    std::vector<Job> out;
    for (const auto& row : rows.rows) {
        Job j = job_from_row(row);
        if (j.created_by && *j.created_by == user_id) {
            out.push_back(std::move(j));
            continue;
        }
        // The LIKE filter also matches user_id 70 for 7; the decoded payload decides.
        json uid = get_or_null(job_payload(j), "user_id");
        // A non-numeric user_id gives -1 here and so cannot equal a user_id that is not -1.
        if (truthy(uid) && value_int(uid, -1) == user_id) out.push_back(std::move(j));
    }
    return out;
}

// Prefers the log file, then trimmed output, then the generated summary. With a limit, only the
// tail is read: a limit of 4096 on a 10000-byte file starts at byte 5904 and adds a note that the
// last 4 KB are shown. If the tail starts inside a multi-byte character, utf8_replace turns the
// cut bytes into U+FFFD.
JobLogText job_log_text(const Job& job, std::optional<int64_t> limit) {
    if (log_file_has_content(job.log_path)) {
        std::ifstream f(job.log_path, std::ios::binary);
        if (f) {
            f.seekg(0, std::ios::end);
            int64_t size = static_cast<int64_t>(f.tellg());
            int64_t start = 0;
            bool truncated = false;
            if (limit && *limit >= 0 && size > *limit) {
                start = size - *limit;
                truncated = true;
            }
            f.seekg(start);
            std::string data(static_cast<size_t>(size - start), '\0');
            f.read(data.data(), static_cast<std::streamsize>(data.size()));
            // A short read still returns what was read, because gcount trims the buffer to the
            // bytes actually delivered.
            if (f || f.eof()) {
                data.resize(static_cast<size_t>(f.gcount()));
                std::string text = utf8_replace(data);
                if (truncated) {
                    text = "... showing the last " + std::to_string(*limit / 1024) + " KB of the log ...\n\n" + text;
                }
                return {text, truncated};
            }
        }
    }
    if (!is_blank(job.output)) return {trim(job.output), false};
    return {fallback_job_log_text(job), false};
}

// Builds a plain summary from the row. Empty text fields show "-", and missing or zero timestamps
// show "-" instead of raw epoch seconds. The heading's product name depends on desktop mode.
std::string fallback_job_log_text(const Job& job) {
    auto v = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    auto t = [](const std::optional<int64_t>& x) { return x && *x ? std::to_string(*x) : std::string("-"); };
    std::string product = settings().desktop_mode ? "Brantle Desktop" : "Brantle Workbench";
    std::vector<std::string> lines = {
        product + " task log",
        "Job ID: " + v(job.id),
        "Type: " + v(job.kind),
        "Label: " + v(job.label),
        "Status: " + v(job.status),
        "Message: " + v(job.message),
        "Created: " + t(job.created_at),
        "Started: " + t(job.started_at),
        "Finished: " + t(job.finished_at),
        "",
    };
    if (!is_blank(job.output)) {
        lines.push_back("Output:");
        lines.push_back(trim(job.output));
        lines.push_back("");
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// Runs a push sync at once and appends its output under a heading. Blank sync output returns the
// original output untouched; otherwise the combined text is trimmed.
std::string append_cluster_sync_output(std::string_view output) {
    std::string sync = provision::trigger_cluster_sync("push");
    if (trim(sync).empty()) return std::string(output);
    return trim(std::string(output) + "\n\n===== Mantenimiento cluster =====\n" + sync);
}

// ---- claim and worker -----------------------------------------------------------------

std::mutex& jobs_lock() {
    // Serializes claims among threads of this process; claims by other processes are kept apart by
    // the guarded UPDATE in claim_next_job.
    static std::mutex m;
    return m;
}

// A blank node id becomes "local", one of the names default_eligibility accepts. The same name is
// written to claimed_by and matched during recovery.
std::string job_owner_name() {
    std::string n = trim(settings().node_id);
    return n.empty() ? "local" : n;
}

// Each call examines only the 50 oldest queued rows and picks the first one this process may run.
std::optional<Job> claim_next_job() {
    std::lock_guard lk(jobs_lock());
    auto rows = db::with_db([&](db::DatabaseConnection& c) {
        return c.execute("SELECT * FROM jobs WHERE status = 'queued' ORDER BY created_at ASC LIMIT 50");
    });
    std::optional<Job> pick;
    for (const auto& row : rows.rows) {
        Job j = job_from_row(row);
        if (job_may_run_here(job_payload(j))) {
            pick = std::move(j);
            break;
        }
    }
    if (!pick) return std::nullopt;
    int64_t now = now_ts();
    std::string owner = job_owner_name();
    int64_t pid = static_cast<int64_t>(::getpid());
    // The status = 'queued' guard keeps the claim to one winner across processes and nodes sharing
    // the database. A loser sees changes of 0 and returns nullopt, and the worker then waits up to
    // two seconds or until woken. The row is read again so the returned Job carries the new status
    // and claim fields.
    return db::with_db([&](db::DatabaseConnection& c) -> std::optional<Job> {
        auto r = c.execute(
            "UPDATE jobs SET status = 'running', claimed_by = ?, claimed_pid = ?, heartbeat_at = ?, "
            "started_at = ?, updated_at = ? WHERE id = ? AND status = 'queued'",
            {owner, pid, now, now, now, pick->id});
        if (r.changes != 1) return std::nullopt;
        auto again = c.execute("SELECT * FROM jobs WHERE id = ?", {pick->id});
        if (again.empty()) return std::nullopt;
        return job_from_row(again.rows.front());
    });
}

// Handlers are looked up per job, so a handler registered while the worker runs applies to jobs
// claimed after that.
void register_job_handler(std::string kind, JobHandler handler) {
    std::lock_guard lk(g_hooks_mutex);
    g_handlers[std::move(kind)] = std::move(handler);
}

void set_scheduled_task_followup(
    std::function<void(const std::string&, const std::string&, const std::string&)> fn) {
    std::lock_guard lk(g_hooks_mutex);
    g_followup = std::move(fn);
}

void set_job_eligibility_check(std::function<bool(const json&)> fn) {
    std::lock_guard lk(g_hooks_mutex);
    g_eligibility = std::move(fn);
}

// Normalizes the payload for the built-in install kinds, filling defaults and loading the R
// version or Python environment row the job targets. It then calls the registered handler with the
// payload and that row, or with null for other kinds. Any exception, including a missing handler,
// marks the job failed with the error as both message and output; an HttpError supplies its detail
// instead of what().
void execute_job(const Job& job) {
    try {
        json p = job_payload(job);
        std::optional<db::Row> target;
        auto unsupported = [&]() -> std::runtime_error {
            return std::runtime_error("Tipo de trabajo no soportado: " + job.kind);
        };
        const std::string& k = job.kind;
        if (k == "install-r") {
            // install-r only guarantees that a version key exists, set to null when the payload
            // had none.
            if (!p.contains("version")) p["version"] = nullptr;
        } else if (k == "install-python-runtime") {
            // version_id is forced to an integer (0 when missing or not numeric) and version to
            // text, with null becoming an empty string.
            p["version_id"] = value_int(get_or_null(p, "version_id"));
            json v = get_or_null(p, "version");
            p["version"] = v.is_null() ? std::string() : value_text(v);
        } else if (k == "install-package" || k == "install-local-package") {
            int64_t vid = value_int(get_or_null(p, "version_id"));
            target = db::with_db([&](db::DatabaseConnection& c) {
                return c.execute("SELECT * FROM r_versions WHERE id = ?", {vid}).first();
            });
            if (!target) throw std::runtime_error("Version R no encontrada para el trabajo.");
        } else if (k == "install-python-package" || k == "install-local-python-package") {
            json eid = get_or_null(p, "environment_id");
            if (!truthy(eid)) eid = get_or_null(p, "python_environment_id");
            int64_t id = value_int(eid);
            target = db::with_db([&](db::DatabaseConnection& c) {
                return c.execute("SELECT * FROM python_environments WHERE id = ?", {id}).first();
            });
            if (!target) throw std::runtime_error("Environment Python no encontrado para el trabajo.");
        }
        // Kinds outside the table run only when something registered a
        // handler for them (test and benchmark kinds); otherwise they fail below.
        if (k == "install-package" || k == "install-python-package" || k == "install-local-package" ||
            k == "install-local-python-package") {
            // Each package install kind gets a packages key, set to an empty list when it is
            // missing or null.
            if (!p.contains("packages") || p["packages"].is_null()) p["packages"] = json::array();
        }
        if (k == "install-local-package" || k == "install-local-python-package") {
            if (!p.contains("original_name") || p["original_name"].is_null()) p["original_name"] = "paquete local";
            if (!p.contains("cleanup_package_path") || p["cleanup_package_path"].is_null()) {
                p["cleanup_package_path"] = true;
            }
        }
        auto handler = handler_for(k);
        if (!handler) throw unsupported();
        (*handler)(job.id, p, target ? &*target : nullptr);
    } catch (const std::exception& e) {
        std::string err = e.what();
        if (auto* he = dynamic_cast<const HttpError*>(&e)) {
            const json& d = he->detail();
            err = d.is_string() ? d.get<std::string>() : d.dump();
        }
        log::warning(log::ev("job_failed").kv("job_id", job.id).kv("kind", job.kind).q("error", err));
        set_job(job.id, {{"status", "failed"},
                         {"message", "Trabajo fallido: " + err},
                         {"output", err},
                         {"finished_at", now_ts()}});
    }
}

// Signal 0 only checks that the process exists. EPERM means it exists but belongs to another user,
// so it still counts as alive.
bool process_is_alive(std::optional<int64_t> pid) {
    if (!pid || *pid <= 0) return false;
    if (::kill(static_cast<pid_t>(*pid), 0) == 0) return true;
    return errno == EPERM;
}

// Requeues running jobs whose claiming process is gone. Outside cluster mode, rows with an empty
// claimed_by are taken too; in cluster mode only this node's claims are examined. Returns how many
// rows were requeued.
int recover_interrupted_jobs() {
    std::string owner = job_owner_name();
    bool cluster = settings().cluster_mode;
    int64_t self = static_cast<int64_t>(::getpid());
    auto rows = db::with_db([&](db::DatabaseConnection& c) {
        std::string sql = "SELECT id, claimed_by, claimed_pid FROM jobs WHERE status = 'running' AND (claimed_by = ?";
        sql += cluster ? ")" : " OR claimed_by = '')";
        return c.execute(sql, {owner});
    });
    int recovered = 0;
    for (const auto& row : rows.rows) {
        auto pid = row.oi("claimed_pid");
        // Our own id here belongs to a dead predecessor (ids repeat after a
        // restart, in containers almost always): this process has not
        // claimed anything yet.
        if (pid && *pid != self && process_is_alive(pid)) continue;
        int64_t now = now_ts();
        // The update repeats the status and claimed_by checks, so a row that another process
        // finished or reclaimed since the select is left alone. An empty message gets a resumption
        // note, and an existing message is kept.
        auto r = db::with_db([&](db::DatabaseConnection& c) {
            return c.execute(
                "UPDATE jobs SET status = 'queued', "
                "message = CASE WHEN message = '' THEN 'Reanudado tras reinicio del servicio.' ELSE message END, "
                "claimed_by = '', claimed_pid = NULL, heartbeat_at = NULL, updated_at = ? "
                "WHERE id = ? AND status = 'running' AND claimed_by = ?",
                {now, row.s("id"), row.s("claimed_by")});
        });
        if (r.changes == 1) {
            ++recovered;
            log::info(log::ev("job_recovered").kv("job_id", row.s("id")));
        }
    }
    return recovered;
}

// Bumps the counter under the mutex before notifying, so a waiter's predicate sees the change even
// if it checks before the notify arrives.
void notify_job_worker() {
    {
        std::lock_guard lk(g_wake_mutex);
        ++g_wake_seq;
    }
    g_wake_cv.notify_all();
}

namespace {

// Runs forever on the detached thread, one job at a time. An exception escaping a claim or a job
// is logged and followed by a three-second pause, so a lasting database error does not spin the
// loop.
void job_worker_loop() {
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard lk(g_wake_mutex);
            seen = g_wake_seq;
        }
        try {
            auto job = claim_next_job();
            if (!job) {
                // Jobs of other processes and nodes are found by the poll;
                // jobs created here wake the worker at once.
                std::unique_lock lk(g_wake_mutex);
                g_wake_cv.wait_for(lk, std::chrono::seconds(2), [&] { return g_wake_seq != seen; });
                continue;
            }
            execute_job(*job);
        } catch (...) {
            log::exception(log::Level::error, log::ev("job_worker_error"));
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
    }
}

}  // namespace

// Only the first call does anything. Test kinds are registered and interrupted jobs recovered
// before the thread starts, so the first claim already sees requeued rows. A recovery failure is
// logged and the worker starts anyway.
void start_job_worker() {
    bool expected = false;
    if (!g_worker_started.compare_exchange_strong(expected, true)) return;
    if (test_job_kinds_enabled()) register_test_job_kinds();
    try {
        int n = recover_interrupted_jobs();
        if (n) log::info(log::ev("jobs_recovered").kv("count", n));
    } catch (...) {
        log::exception(log::Level::error, log::ev("job_recovery_failed"));
    }
    std::thread(job_worker_loop).detach();
    log::info(log::ev("job_worker_started").kv("owner", job_owner_name()));
}

// ---- test kinds -----------------------------------------------------------------------

bool test_job_kinds_enabled() {
    // Enabled only when the environment variable read here is exactly "1" after trimming.
    auto v = getenv_opt("OVELT_TEST_JOB_KINDS");
    return v && trim(*v) == "1";
}

// Registers three test kinds. test-noop reports running, sleeps for sleep_ms clamped to 0..60000,
// then succeeds with its pid and start and end times in milliseconds. test-sleep sleeps for
// seconds, default 30 and clamped to 0..3600. test-fail reports running and throws, so execute_job
// marks it failed with the payload's error text or a default.
void register_test_job_kinds() {
    auto ms_now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    register_job_handler("test-noop", [ms_now](const std::string& id, const json& p, const db::Row*) {
        int64_t started = ms_now();
        std::string who = "pid=" + std::to_string(::getpid());
        set_job(id, {{"status", "running"}, {"message", "Prueba en curso " + who}});
        int64_t pause = std::clamp<int64_t>(value_int(get_or_null(p, "sleep_ms"), 0), 0, 60000);
        if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        set_job(id, {{"status", "succeeded"},
                     {"message", "Prueba completada."},
                     {"output", who + " started_ms=" + std::to_string(started) + " finished_ms=" + std::to_string(ms_now())},
                     {"finished_at", now_ts()}});
    });
    register_job_handler("test-sleep", [](const std::string& id, const json& p, const db::Row*) {
        int64_t secs = value_int(get_or_null(p, "seconds"), 30);
        set_job(id, {{"status", "running"}, {"message", "Durmiendo pid=" + std::to_string(::getpid())}});
        std::this_thread::sleep_for(std::chrono::seconds(std::clamp<int64_t>(secs, 0, 3600)));
        set_job(id, {{"status", "succeeded"}, {"message", "Prueba completada."}, {"finished_at", now_ts()}});
    });
    register_job_handler("test-fail", [](const std::string& id, const json& p, const db::Row*) {
        set_job(id, {{"status", "running"}, {"message", "Fallara"}});
        throw std::runtime_error(value_text(get_or_null(p, "error")).empty() ? "fallo de prueba"
                                                                          : value_text(get_or_null(p, "error")));
    });
}

// ---- routes -------------------------------------------------------------------------------

namespace {

// Adds the creator's username and full name; the LEFT JOIN keeps jobs whose creator is null or has
// no user row.
const char* JOB_COLUMNS_JOINED =
    "SELECT jobs.*, users.username AS created_by_username, users.full_name AS created_by_full_name "
    "FROM jobs LEFT JOIN users ON users.id = jobs.created_by";

// Splits the comma-separated ids parameter, trimming each part, skipping empties and repeats, and
// stopping at max. For example, "a, b,,a,c" with max 2 gives [a, b].
std::vector<std::string> parse_ids(const Request& req, size_t max) {
    std::vector<std::string> ids;
    std::set<std::string> seen;
    std::string raw = req.query_param("ids").value_or("");
    std::stringstream ss(raw);
    std::string part;
    while (std::getline(ss, part, ',')) {
        std::string id = trim(part);
        if (id.empty() || !seen.insert(id).second) continue;
        ids.push_back(id);
        if (ids.size() >= max) break;
    }
    return ids;
}

// Returns views in the order the ids were requested. Ids with no matching row, whether unknown or
// filtered out by the query, are left out rather than returned as null.
json views_in_order(const std::vector<std::string>& ids, const db::Result& r) {
    std::map<std::string, Job> by_id;
    for (const auto& row : r.rows) {
        Job j = job_from_row(row);
        by_id.emplace(j.id, std::move(j));
    }
    json out = json::array();
    for (const auto& id : ids) {
        if (auto it = by_id.find(id); it != by_id.end()) out.push_back(public_job(it->second));
    }
    return out;
}

json views(const db::Result& r) {
    json out = json::array();
    for (const auto& row : r.rows) out.push_back(public_job(job_from_row(row)));
    return out;
}

// Finds a script job only when it belongs to user_id, so another user's job id gives the same
// not-found as a missing one.
std::optional<Job> user_script_job(const std::string& id, int64_t user_id) {
    return db::with_db([&](db::DatabaseConnection& c) -> std::optional<Job> {
        auto r = c.execute("SELECT * FROM jobs WHERE id = ? AND created_by = ? AND kind IN " + script_kinds_sql(),
                           {id, user_id});
        if (r.empty()) return std::nullopt;
        return job_from_row(r.rows.front());
    });
}

std::optional<Job> joined_job(const std::string& id) {
    return db::with_db([&](db::DatabaseConnection& c) -> std::optional<Job> {
        auto r = c.execute(std::string(JOB_COLUMNS_JOINED) + " WHERE jobs.id = ?", {id});
        if (r.empty()) return std::nullopt;
        return job_from_row(r.rows.front());
    });
}

// Sends the log file when it has content. Otherwise it sends the output, or the generated summary
// if output is blank, always as an attachment with the given filename.
Response log_download(const Job& job, const std::string& filename) {
    std::string disposition = "attachment; filename=\"" + filename + "\"";
    if (log_file_has_content(job.log_path)) {
        Response r = Response::send_file(job.log_path, "text/plain; charset=utf-8");
        r.headers.set("Content-Disposition", disposition);
        return r;
    }
    std::string body = !is_blank(job.output) ? job.output : fallback_job_log_text(job);
    Response r = Response::text(body);
    r.headers.set("Content-Disposition", disposition);
    return r;
}

// Returns a JSON preview whose log text is the tail limited to JOB_LOG_PREVIEW_MAX_BYTES; a blank
// label falls back to the id.
Response log_preview(const Job& job, const std::string& download_url, const std::string& filename) {
    auto t = job_log_text(job, JOB_LOG_PREVIEW_MAX_BYTES);
    json out = json::object();
    out["id"] = job.id;
    out["label"] = job.label.empty() ? job.id : job.label;
    out["status"] = job.status;
    out["message"] = job.message;
    out["text"] = t.text;
    out["truncated"] = t.truncated;
    out["download_url"] = download_url;
    out["filename"] = filename;
    return Response::json(out);
}

}  // namespace


// User routes see only the caller's own script jobs, while admin routes see every job with creator
// names. The bulk-creation test route is added only if test kinds are enabled when this table is
// built.
RouteTable job_routes() {
    RouteTable t;
    t.push_back(route("GET", "/api/jobs", [](Request& req) {
                     auto user = auth::require_user(req);
                     auto r = db::with_db([&](db::DatabaseConnection& c) {
                         // The caller's 50 most recent script jobs, newest first.
                         return c.execute("SELECT * FROM jobs WHERE created_by = ? AND kind IN " + script_kinds_sql() +
                                              " ORDER BY created_at DESC LIMIT 50",
                                          {user.id});
                     });
                     return Response::json(views(r));
                 }));
    t.push_back(route("GET", "/api/jobs/status", [](Request& req) {
                     auto user = auth::require_user(req);
                     auto ids = parse_ids(req, 50);
                     if (ids.empty()) return Response::json(json::array());
                     db::Params params;
                     for (const auto& id : ids) params.emplace_back(id);
                     // The user id is bound after all the ids, matching the IN list followed by
                     // created_by = ?.
                     params.emplace_back(user.id);
                     auto r = db::with_db([&](db::DatabaseConnection& c) {
                         return c.execute("SELECT * FROM jobs WHERE id IN " + in_list(ids.size()) +
                                              " AND created_by = ? AND kind IN " + script_kinds_sql(),
                                          params);
                     });
                     return Response::json(views_in_order(ids, r));
                 }));
    t.push_back(route("POST", "/api/jobs/clear-history", [](Request& req) {
                     auto user = auth::require_user(req);
                     auto r = db::with_db([&](db::DatabaseConnection& c) {
                         // Deletes only the caller's finished script jobs, leaving queued and
                         // running ones. A cluster sync is then scheduled and the deleted row
                         // count returned.
                         return c.execute("DELETE FROM jobs WHERE created_by = ? AND kind IN " + script_kinds_sql() +
                                              " AND status IN " + done_states_sql(),
                                          {user.id});
                     });
                     provision::schedule_cluster_sync();
                     return Response::json({{"deleted", r.changes}});
                 }));
    t.push_back(route("GET", "/api/jobs/{job_id}/log", [](Request& req) {
                     auto user = auth::require_user(req);
                     auto job = user_script_job(req.param("job_id"), user.id);
                     if (!job) throw HttpError(404, std::string("Trabajo no encontrado."));
                     return log_download(*job, "brantle-task-" + job->id + ".log");
                 }));
    t.push_back(route("GET", "/api/jobs/{job_id}/log/text", [](Request& req) {
                     auto user = auth::require_user(req);
                     auto job = user_script_job(req.param("job_id"), user.id);
                     if (!job) throw HttpError(404, std::string("Trabajo no encontrado."));
                     return log_preview(*job, "/api/jobs/" + job->id + "/log", "brantle-task-" + job->id + ".log");
                 }));
    t.push_back(route("GET", "/admin/api/jobs", [](Request& req) {
                     auth::require_admin(req);
                     auto r = db::with_db([&](db::DatabaseConnection& c) {
                         // The 100 most recent jobs of every kind and user.
                         return c.execute(std::string(JOB_COLUMNS_JOINED) + " ORDER BY jobs.created_at DESC LIMIT 100");
                     });
                     return Response::json(views(r));
                 }));
    t.push_back(route("GET", "/admin/api/jobs/status", [](Request& req) {
                     auth::require_admin(req);
                     auto ids = parse_ids(req, 100);
                     if (ids.empty()) return Response::json(json::array());
                     db::Params params;
                     for (const auto& id : ids) params.emplace_back(id);
                     auto r = db::with_db([&](db::DatabaseConnection& c) {
                         return c.execute(std::string(JOB_COLUMNS_JOINED) + " WHERE jobs.id IN " + in_list(ids.size()),
                                          params);
                     });
                     return Response::json(views_in_order(ids, r));
                 }));
    t.push_back(route("GET", "/admin/api/jobs/{job_id}", [](Request& req) {
                     auth::require_admin(req);
                     auto job = joined_job(req.param("job_id"));
                     if (!job) throw HttpError(404, std::string("Trabajo no encontrado."));
                     return Response::json(public_job(*job));
                 }));
    t.push_back(route("GET", "/admin/api/jobs/{job_id}/log", [](Request& req) {
                     auth::require_admin(req);
                     auto job = get_job(req.param("job_id"));
                     // Unlike the user download, a job with no stored log path is reported as not
                     // found even when it has output.
                     if (!job || job->log_path.empty()) throw HttpError(404, std::string("Log no encontrado."));
                     return log_download(*job, "brantle-job-" + job->id + ".log");
                 }));
    t.push_back(route("GET", "/admin/api/jobs/{job_id}/log/text", [](Request& req) {
                     auth::require_admin(req);
                     auto job = get_job(req.param("job_id"));
                     if (!job) throw HttpError(404, std::string("Trabajo no encontrado."));
                     return log_preview(*job, "/admin/api/jobs/" + job->id + "/log",
                                        "brantle-job-" + job->id + ".log");
                 }));
    if (test_job_kinds_enabled()) {
        // Creates jobs of any kind in bulk for the black-box tests and benchmarks.
        t.push_back(route("POST", "/admin/api/test/jobs", [](Request& req) {
                         auto admin = auth::require_admin(req);
                         json body = req.json();
                         std::string kind = body.value("kind", std::string("test-noop"));
                         // count is clamped to 1..5000. Every job gets the same kind, label and
                         // payload and is recorded as created by the calling admin.
                         int64_t count = std::clamp<int64_t>(body.value("count", int64_t{1}), 1, 5000);
                         ordered_json payload = body.contains("payload") && body["payload"].is_object()
                                                    ? ordered_json(body["payload"])
                                                    : ordered_json::object();
                         std::string label = body.value("label", std::string("prueba"));
                         json ids = json::array();
                         for (int64_t i = 0; i < count; ++i) ids.push_back(create_job(kind, label, payload, admin.id));
                         return Response::json({{"job_ids", ids}});
                     }));
    }
    return t;
}

}  // namespace bw::jobs
