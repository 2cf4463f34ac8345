// The job store, its log, the claim, execution, recovery and the worker, on
// SQLite and (with BW_TEST_PG_URL) PostgreSQL.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "db/db.hpp"
#include "jobs/job_queue.hpp"
#include "db_support.hpp"

using namespace bw;
using namespace bw::jobs;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// A missing file yields an empty string, because the failed stream produces no characters.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A process id that certainly belongs to no process: a child that has been reaped.
int64_t dead_pid() {
    // The child calls _exit at once, skipping atexit handlers and buffered output, and waitpid
    // reaps it so its pid no longer names even a zombie.
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

// Each test gets its own database from TestDb, a log directory inside that test's temporary
// directory, node id node-a with cluster and desktop modes off, empty job tables and two fresh
// users.
class JobsTest : public ::testing::TestWithParam<std::string> {
protected:
    fs::path dir;
    int64_t alice = 0, bob = 0;

    std::unique_ptr<bwtest::TestDb> tdb;  // a database (schema) of this test's own

    void SetUp() override {
        tdb = std::make_unique<bwtest::TestDb>(GetParam());
        if (!tdb->skip_reason.empty()) GTEST_SKIP() << tdb->skip_reason;
        dir = tdb->dir();
        Settings s = settings();
        s.job_log_dir = (dir / "job-logs").string();
        s.node_id = "node-a";
        s.cluster_mode = false;
        s.desktop_mode = false;
        set_settings_for_test(s);
        db::reset_pool();
        db::init_db();
        db::with_db([&](db::DatabaseConnection& c) {
            c.execute("DELETE FROM scheduled_tasks");
            c.execute("DELETE FROM jobs");
            c.execute("DELETE FROM users");
            // Inserts one user and returns its generated id through RETURNING, which both engines
            // accept.
            auto add = [&](const char* name) {
                return c
                    .execute(
                        "INSERT INTO users (username, password_hash, role, full_name, quota_bytes, home_path, "
                        "created_at, updated_at) VALUES (?, 'x', 'user', ?, 0, '/tmp', 1, 1) RETURNING id",
                        {name, std::string(name) + " Full"})
                    .rows.front()
                    .i("id");
            };
            alice = add("alice");
            bob = add("bob");
        });
        // Both hooks are cleared in SetUp and TearDown, so a lambda capturing one test's locals is
        // never called after that test ends.
        set_scheduled_task_followup(nullptr);
        set_job_eligibility_check(nullptr);
    }

    void TearDown() override {
        set_scheduled_task_followup(nullptr);
        set_job_eligibility_check(nullptr);
        tdb.reset();
    }

    void exec(const std::string& sql, const db::Params& p = {}) {
        db::with_db([&](db::DatabaseConnection& c) { c.execute(sql, p); });
    }
};

// Each test runs once per engine and is named by it; the postgres instance skips itself when no
// server is available.
INSTANTIATE_TEST_SUITE_P(Db, JobsTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace

TEST(JobPayload, EncodingMatchesTheStoredForm) {
    ordered_json p;
    p["runtime"] = "r";
    p["user_id"] = 7;
    p["code"] = "print('año')\n\"x\"\t\\";
    p["list"] = {1, "b", nullptr, true};
    p["nested"] = {{"z", 1.5}, {"a", ordered_json::object()}};
    p["emoji"] = "\xF0\x9F\x98\x80";
    EXPECT_EQ(encode_payload(p),
              R"({"runtime": "r", "user_id": 7, "code": "print('a\u00f1o')\n\"x\"\t\\", )"
              R"("list": [1, "b", null, true], "nested": {"z": 1.5, "a": {}}, "emoji": "\ud83d\ude00"})");
    EXPECT_EQ(encode_payload(ordered_json::object()), "{}");
    // Invalid UTF-8 cannot reach the row as is.
    EXPECT_EQ(encode_payload(ordered_json{{"k", std::string("a\xFF")}}), R"({"k": "a\ufffd"})");

    // Every input that is not a JSON object, whether empty, truncated, an array or a bare string,
    // decodes to an empty object instead of throwing.
    for (const char* bad : {"", "not json", "[1, 2]", "\"text\"", "{\"a\": "}) {
        EXPECT_EQ(decode_payload(bad), json::object()) << bad;
    }
    EXPECT_EQ(decode_payload(R"({"a": [1]})")["a"][0], 1);
}

TEST_P(JobsTest, CreateStoresTheRowAndOpensTheLog) {
    std::string id = create_job("install-r", "R 4.4.1", ordered_json{{"version", "4.4.1"}}, alice, "En cola.");
    // The id is 32 lowercase hex digits with 4 in the 13th place and one of 8, 9, a or b in the
    // 17th: the layout of a random UUID with its dashes removed.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
    auto job = get_job(id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, "queued");
    EXPECT_EQ(job->message, "En cola.");
    EXPECT_EQ(job->payload_json, R"({"version": "4.4.1"})");
    EXPECT_EQ(job->log_path, (dir / "job-logs" / (id + ".log")).string());
    EXPECT_EQ(job->created_by, alice);
    EXPECT_EQ(job->created_at, job->updated_at);
    EXPECT_FALSE(job->claimed_pid);
    std::string log = read_file(job->log_path);
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Created job: R 4\.4\.1 \(install-r\)\.\n)"
                                                 R"(\[[^\]]+\] Queued: En cola\.\n)")))
        << log;

    // Without a label the kind stands in for it, and without an initial message no Queued line is
    // written.
    std::string unlabeled = create_job("install-r", "", ordered_json::object());
    EXPECT_NE(read_file(job_log_path(unlabeled)).find("Created job: install-r (install-r)."), std::string::npos);
    EXPECT_EQ(read_file(job_log_path(unlabeled)).find("Queued:"), std::string::npos);
    // An id with no row gives an empty result, not an error.
    EXPECT_FALSE(get_job("0123"));
}

TEST_P(JobsTest, SetJobWritesLogAndClaimFields) {
    std::vector<std::tuple<std::string, std::string, std::string>> followups;
    set_scheduled_task_followup([&](const std::string& id, const std::string& st, const std::string& msg) {
        followups.emplace_back(id, st, msg);
    });
    std::string id = create_job("user-r-job", "script.R", ordered_json{{"user_id", alice}}, alice);
    // The claim fields are written directly, with heartbeat and updated_at at 5, so the checks
    // below can tell whether set_job touched them.
    exec("UPDATE jobs SET status = 'running', claimed_by = 'node-a', claimed_pid = 42, heartbeat_at = 5, "
         "updated_at = 5 WHERE id = ?",
         {id});
    std::string before = read_file(job_log_path(id));

    // Only unknown names: nothing changes, nothing is logged.
    set_job(id, {{"kind", "x"}, {"claimed_by", "evil"}, {"created_by", 99}});
    // claimed_by and created_by are not settable through set_job: an update with only such keys is
    // dropped whole, leaving updated_at at 5 and the log unchanged byte for byte.
    auto j = get_job(id);
    EXPECT_EQ(j->updated_at, 5);
    EXPECT_EQ(j->claimed_by, "node-a");
    EXPECT_EQ(read_file(job_log_path(id)), before);

    set_job(id, {{"status", "running"}, {"message", "Ejecutando tarea R en Mi home."}});
    j = get_job(id);
    // Moving to running refreshes the heartbeat past the 5 written above and keeps the claim;
    // moving to failed below clears claimed_by, claimed_pid and heartbeat_at.
    EXPECT_GT(*j->heartbeat_at, 5);
    EXPECT_EQ(j->claimed_pid, 42);

    set_job(id, {{"status", "failed"},
                 {"message", "Trabajo fallido: boom"},
                 {"output", "line 1\nline 2"},
                 {"result_files", json::array({"outputs/a.png", "outputs/b.csv"})},
                 {"finished_at", 1234}});
    j = get_job(id);
    EXPECT_EQ(j->status, "failed");
    EXPECT_EQ(j->claimed_by, "");
    EXPECT_FALSE(j->claimed_pid);
    EXPECT_FALSE(j->heartbeat_at);
    EXPECT_EQ(j->finished_at, 1234);
    EXPECT_EQ(j->output, "line 1\nline 2");
    EXPECT_EQ(decode_result_files(j->result_files), (std::vector<std::string>{"outputs/a.png", "outputs/b.csv"}));

    // Only the lines after the earlier log are checked: a status line in upper case with its
    // message, the output verbatim, then the result files joined by ", ".
    std::string log = read_file(job_log_path(id)).substr(before.size());
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[[^\]]+\] RUNNING Ejecutando tarea R en Mi home\.\n)"
                                                 R"(\[[^\]]+\] FAILED Trabajo fallido: boom\n)"
                                                 R"(line 1\nline 2\n)"
                                                 R"(\[[^\]]+\] Result files: outputs/a\.png, outputs/b\.csv\n)")))
        << log;

    // A message alone, and a status alone, each make one line.
    set_job(id, {{"message", "solo mensaje"}});
    // A whitespace-only message counts as none, so this line is just SUCCEEDED.
    set_job(id, {{"status", "succeeded"}, {"message", "  "}});
    log = read_file(job_log_path(id));
    EXPECT_NE(log.find("] solo mensaje\n"), std::string::npos);
    EXPECT_NE(log.find("] SUCCEEDED\n"), std::string::npos);

    ASSERT_EQ(followups.size(), 3u);  // running, failed, succeeded; not the message-only update
    EXPECT_EQ(followups[0], std::make_tuple(id, std::string("running"), std::string("Ejecutando tarea R en Mi home.")));
    EXPECT_EQ(std::get<1>(followups[1]), "failed");
    EXPECT_EQ(std::get<1>(followups[2]), "succeeded");
}

TEST_P(JobsTest, LookupsForDuplicatesAndActiveUserJobs) {
    ordered_json p{{"runtime", "r"}, {"user_id", alice}, {"version_id", 3}, {"environment_id", nullptr},
                   {"workspace", "home"}, {"file_path", "a.R"}, {"code", "1+1"}};
    std::string first = create_job("user-r-job", "a.R", p, alice);
    std::string second = create_job("user-r-job", "a.R", p, alice);
    // Two jobs created back to back may share a created_at; moving the first back by 10 makes the
    // second strictly newest.
    exec("UPDATE jobs SET created_at = created_at - 10 WHERE id = ?", {first});

    // Missing, null, zero and empty compare equal; the newest active one wins.
    json same = {{"runtime", "r"}, {"version_id", "3"}, {"environment_id", 0}, {"workspace", "home"},
                 {"file_path", "a.R"}, {"code", "1+1"}};
    // The text "3" also matches the stored number 3. The user is passed separately from the
    // payload, so the same query for bob finds nothing.
    auto dup = find_duplicate_user_job("user-r-job", alice, same);
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->id, second);
    EXPECT_FALSE(find_duplicate_user_job("user-r-job", bob, same));
    json other = same;
    other["code"] = "1+2";
    EXPECT_FALSE(find_duplicate_user_job("user-r-job", alice, other));
    // Once the newer job is finished it is no longer active, so the older one is returned.
    set_job(second, {{"status", "succeeded"}});
    EXPECT_EQ(find_duplicate_user_job("user-r-job", alice, same)->id, first);

    auto active = find_active_job("user-r-job", [](const Job&, const json& pl) { return pl.value("code", "") == "1+1"; });
    ASSERT_TRUE(active);
    EXPECT_EQ(active->id, first);
    EXPECT_FALSE(find_active_job("install-r", [](const Job&, const json&) { return true; }));

    // Jobs created by an administrator on the user's behalf count through
    // the payload; user_id 70 is not user 7.
    int64_t uid = alice;
    std::string for_alice = create_job("user-python-job", "x", ordered_json{{"user_id", uid}}, bob);
    // uid * 10 + 1 starts with the digits of uid, e.g. 3 and 31, so this job would be listed only
    // if user_id were compared as a text prefix instead of by value.
    std::string lookalike = create_job("user-python-job", "y", ordered_json{{"user_id", uid * 10 + 1}}, bob);
    std::vector<std::string> ids;
    for (const auto& j : active_user_jobs(alice)) ids.push_back(j.id);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), first), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), for_alice), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), second), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), lookalike), 0);
}

TEST_P(JobsTest, ClaimIsConditionalAndSkipsJobsForOtherNodes) {
    EXPECT_FALSE(claim_next_job());
    std::string a = create_job("test-noop", "a", ordered_json::object());
    // created_at 100 puts this job ahead of everything created later in the test.
    exec("UPDATE jobs SET created_at = 100 WHERE id = ?", {a});

    // Another process wins the job between our read and our update.
    set_job_eligibility_check([&](const json&) {
        exec("UPDATE jobs SET status = 'running', claimed_by = 'node-b' WHERE id = ?", {a});
        return true;
    });
    // The hook runs after the candidate is read and before it is updated; changing the row there
    // makes the conditional update match nothing, so no job is returned and node-b keeps it.
    EXPECT_FALSE(claim_next_job());
    EXPECT_EQ(get_job(a)->claimed_by, "node-b");
    set_job_eligibility_check(nullptr);

    // Fifty jobs for another node hide the fifty-first.
    for (int i = 0; i < 50; ++i) {
        std::string id = create_job("test-noop", "far", ordered_json{{"target_node", "node-z"}});
        exec("UPDATE jobs SET created_at = ? WHERE id = ?", {200 + i, id});
    }
    std::string here = create_job("test-noop", "here", ordered_json{{"target_node", "node-a"}});
    exec("UPDATE jobs SET created_at = 1000 WHERE id = ?", {here});
    // The scan looks at the 50 oldest queued jobs, all for node-z here, so the node-a job at
    // created_at 1000 is not reached.
    EXPECT_FALSE(claim_next_job());
    // This marks the far jobs at created_at 200 to 209 running, leaving 40 far jobs plus here
    // queued; 41 fits in one scan, so here is claimed.
    exec("UPDATE jobs SET status = 'running' WHERE status = 'queued' AND id <> ? AND created_at < 210", {here});
    auto claimed = claim_next_job();
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->id, here);
    EXPECT_EQ(claimed->status, "running");
    EXPECT_EQ(claimed->claimed_by, "node-a");
    // The claim records this node, this process's pid and the start and heartbeat times.
    EXPECT_EQ(claimed->claimed_pid, getpid());
    EXPECT_TRUE(claimed->started_at && claimed->heartbeat_at);
}

TEST_P(JobsTest, ClaimsFromManyThreadsAreUnique) {
    // Four threads make 80 claim attempts for 40 jobs; sorting then adjacent_find shows no job
    // went to two threads, and the size shows every job was claimed.
    for (int i = 0; i < 40; ++i) create_job("test-noop", "n", ordered_json::object());
    std::mutex m;
    std::vector<std::string> got;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                if (auto j = claim_next_job()) {
                    std::lock_guard lk(m);
                    got.push_back(j->id);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    EXPECT_EQ(got.size(), 40u);
}

TEST_P(JobsTest, ExecuteRecordsFailuresWithTheirMessages) {
    // The thrown text becomes the failure reason.
    register_job_handler("user-r-job", [](const std::string&, const json&, const db::Row*) {
        throw std::runtime_error("sin memoria");
    });
    const db::Row* seen_target = nullptr;
    json seen_payload;
    // Captures what dispatch passes on: the runtime row it looked up and the payload after
    // defaults are filled in.
    register_job_handler("install-local-package", [&](const std::string&, const json& p, const db::Row* t) {
        seen_target = t;
        seen_payload = p;
    });
    // Inserts a known R version, or keeps one already there, and reads back its id for the
    // successful case at the end.
    int64_t vid = db::with_db([](db::DatabaseConnection& c) {
        c.execute("INSERT INTO r_versions (version, binary_path, created_at, updated_at) VALUES "
                  "('test-9.9.9', '/x', 1, 1) ON CONFLICT (version) DO NOTHING");
        return c.execute("SELECT id FROM r_versions WHERE version = 'test-9.9.9'").rows.front().i("id");
    });

    struct Case {
        std::string kind;
        std::string payload;
        std::string message;
    };
    // Each case fails: a throwing handler, a version or environment id with no row, a payload that
    // does not parse and so carries no version id, and kinds reported as unsupported, install-r
    // among them.
    const std::vector<Case> cases = {
        {"user-r-job", "{}", "Trabajo fallido: sin memoria"},
        {"install-package", R"({"version_id": 999999})", "Trabajo fallido: Version R no encontrada para el trabajo."},
        {"install-local-package", "not json", "Trabajo fallido: Version R no encontrada para el trabajo."},
        {"install-python-package", R"({"python_environment_id": 999999})",
         "Trabajo fallido: Environment Python no encontrado para el trabajo."},
        {"install-local-python-package", "{}", "Trabajo fallido: Environment Python no encontrado para el trabajo."},
        {"mystery", "{}", "Trabajo fallido: Tipo de trabajo no soportado: mystery"},
        {"install-r", R"({"version": "4.4.1"})", "Trabajo fallido: Tipo de trabajo no soportado: install-r"},
    };
    for (const auto& c : cases) {
        std::string id = create_job(c.kind, "t", ordered_json::object());
        // The payload is overwritten through SQL, so text encode_payload would never produce, such
        // as "not json", reaches the executor.
        exec("UPDATE jobs SET payload_json = ? WHERE id = ?", {c.payload, id});
        auto claimed = claim_next_job();
        ASSERT_TRUE(claimed) << c.kind;
        execute_job(*claimed);
        auto j = get_job(id);
        EXPECT_EQ(j->status, "failed") << c.kind;
        EXPECT_EQ(j->message, c.message) << c.kind;
        // output holds the bare reason, and message holds the same reason after the prefix.
        EXPECT_EQ("Trabajo fallido: " + j->output, c.message) << c.kind;
        EXPECT_TRUE(j->finished_at) << c.kind;
        EXPECT_EQ(j->claimed_by, "") << c.kind;
    }

    // A found runtime row reaches the handler, with the dispatch defaults.
    std::string id = create_job("install-local-package", "t", ordered_json{{"version_id", vid}, {"package_path", "/tmp/p.tar.gz"}});
    execute_job(*claim_next_job());
    ASSERT_NE(seen_target, nullptr);
    // Missing fields are filled before the handler runs: original_name, cleanup_package_path true
    // and an empty packages list.
    EXPECT_EQ(seen_payload["original_name"], "paquete local");
    EXPECT_EQ(seen_payload["cleanup_package_path"], true);
    EXPECT_EQ(seen_payload["packages"], json::array());
    // execute_job leaves the status as the handler set it; this handler set nothing, so the job
    // stays running from the claim.
    EXPECT_EQ(get_job(id)->status, "running");  // the handler recorded nothing
}

TEST_P(JobsTest, UnwritableLogDirectoryFailsTheJobNotTheQueue) {
    // A regular file named blocker means blocker/logs cannot be made a directory, so log writes
    // under it fail.
    fs::path blocker = dir / "blocker";
    std::ofstream(blocker) << "x";
    Settings s = settings();
    s.job_log_dir = (blocker / "logs").string();
    set_settings_for_test(s);
    register_job_handler("user-python-job", [](const std::string& id, const json&, const db::Row*) {
        set_job(id, {{"status", "running"}, {"message", "Ejecutando."}});
        append_job_log(id, "salida");
    });
    std::string id = create_job("user-python-job", "t", ordered_json::object(), alice, "En cola.");
    execute_job(*claim_next_job());
    auto j = get_job(id);
    EXPECT_EQ(j->status, "failed");
    // rfind at position 0 checks that the message starts with this text; the details after it are
    // not fixed.
    EXPECT_EQ(j->message.rfind("Trabajo fallido: No se pudo escribir el log del trabajo", 0), 0u) << j->message;
}

TEST_P(JobsTest, RecoveryRequeuesOnlyJobsOfDeadProcessesOfThisNode) {
    struct Case {
        std::string claimed_by;
        std::optional<int64_t> pid;
        std::string message;
        bool cluster;
        std::string status_after;
        std::string message_after;
    };
    int64_t dead = dead_pid();
    // A job is requeued when its claim is this node's, or nobody's outside cluster mode, and its
    // pid is absent, dead or this very process; a live pid, another node, or an unowned job in
    // cluster mode stays running. An empty message becomes the restart notice; a non-empty one is
    // kept.
    const std::vector<Case> cases = {
        {"node-a", dead, "Ejecutando tarea R en Mi home.", false, "queued", "Ejecutando tarea R en Mi home."},
        {"node-a", dead, "", false, "queued", "Reanudado tras reinicio del servicio."},
        {"node-a", std::nullopt, "", false, "queued", "Reanudado tras reinicio del servicio."},
        {"node-a", getppid(), "vivo", false, "running", "vivo"},  // a sibling still runs it
        {"node-a", getpid(), "mi pid anterior", false, "queued", "mi pid anterior"},
        {"node-b", dead, "otro nodo", false, "running", "otro nodo"},
        {"", dead, "sin dueno", false, "queued", "sin dueno"},
        {"", dead, "sin dueno cluster", true, "running", "sin dueno cluster"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty jobs table and its own cluster setting, so cases do not
        // see each other's rows.
        exec("DELETE FROM jobs");
        Settings s = settings();
        s.cluster_mode = c.cluster;
        set_settings_for_test(s);
        std::string id = create_job("user-r-job", "t", ordered_json::object());
        exec("UPDATE jobs SET status = 'running', claimed_by = ?, claimed_pid = ?, heartbeat_at = 9, started_at = 9, "
             "message = ? WHERE id = ?",
             {c.claimed_by, c.pid, c.message, id});
        recover_interrupted_jobs();
        auto j = get_job(id);
        EXPECT_EQ(j->status, c.status_after) << c.claimed_by << " " << c.message;
        EXPECT_EQ(j->message, c.message_after) << c.message;
        if (c.status_after == "queued") {
            EXPECT_EQ(j->claimed_by, "");
            EXPECT_FALSE(j->claimed_pid);
            EXPECT_FALSE(j->heartbeat_at);
            // Requeueing clears the claim fields but keeps started_at.
            EXPECT_EQ(j->started_at, 9);
        }
    }
}

TEST(JobLiveness, ProcessIsAlive) {
    // No pid, zero and negative values count as dead; pid 1 and the test's own pid count as alive.
    EXPECT_FALSE(process_is_alive(std::nullopt));
    EXPECT_FALSE(process_is_alive(0));
    EXPECT_FALSE(process_is_alive(-5));
    EXPECT_FALSE(process_is_alive(dead_pid()));
    EXPECT_TRUE(process_is_alive(getpid()));
    EXPECT_TRUE(process_is_alive(1));
}

TEST_P(JobsTest, LogTextPreviewAndFallback) {
    Job job;
    job.id = "abc";
    job.kind = "user-r-job";
    job.status = "queued";
    job.created_at = 1700000000;
    // No file, no output: the synthetic text with "-" for what is missing.
    EXPECT_EQ(job_log_text(job).text,
              "Brantle Workbench task log\nJob ID: abc\nType: user-r-job\nLabel: -\nStatus: queued\nMessage: -\n"
              "Created: 1700000000\nStarted: -\nFinished: -\n");
    // A queued job with only a message has no log content; a failed job counts as having some even
    // without file or output.
    EXPECT_FALSE(job_log_has_content(job));
    job.message = "hecho";
    EXPECT_FALSE(job_log_has_content(job));  // queued: a message is not a log
    job.status = "failed";
    EXPECT_TRUE(job_log_has_content(job));

    // Output is trimmed of surrounding whitespace when it serves as the log text, and the fallback
    // text appends it under an Output heading.
    job.output = "  out\n";
    EXPECT_EQ(job_log_text(job).text, "out");
    EXPECT_NE(fallback_job_log_text(job).find("Finished: -\n\nOutput:\nout\n"), std::string::npos);

    job.log_path = (dir / "big.log").string();
    // 3 MiB of the letter a with a three-byte sequence placed at size - 1 MiB - 1, so the last-MiB
    // window starts at its second byte; the two cut bytes each become three replacement bytes,
    // giving the prefix plus 1048576 - 2 + 6 = 1048576 + 4 bytes.
    std::string body(3 * 1048576, 'a');
    body.replace(body.size() - 1048576 - 1, 3, "\xE2\x82\xAC");  // a character cut by the limit
    std::ofstream(job.log_path, std::ios::binary) << body;
    auto t = job_log_text(job, JOB_LOG_PREVIEW_MAX_BYTES);
    EXPECT_TRUE(t.truncated);
    const std::string prefix = "... showing the last 1024 KB of the log ...\n\n";
    ASSERT_EQ(t.text.rfind(prefix, 0), 0u);
    EXPECT_EQ(t.text.substr(prefix.size(), 6), "\xEF\xBF\xBD\xEF\xBF\xBD");  // two cut bytes, two replacements
    EXPECT_EQ(t.text.size(), prefix.size() + 1048576 + 4);

    // A log of exactly the limit, 1 MiB, is returned whole and not marked truncated, with or
    // without the limit argument.
    std::ofstream(job.log_path, std::ios::binary | std::ios::trunc) << std::string(1048576, 'b');
    t = job_log_text(job, JOB_LOG_PREVIEW_MAX_BYTES);
    EXPECT_FALSE(t.truncated);
    EXPECT_EQ(t.text.size(), 1048576u);
    EXPECT_EQ(job_log_text(job).text.size(), 1048576u);
}

TEST_P(JobsTest, PublicView) {
    // The payload holds values the public view normalises: an empty package, version_id 0,
    // requires_gpu 1 and a null target_node.
    std::string id = create_job("install-local-python-package", "pkg",
                                ordered_json{{"python_environment_id", 4},
                                             {"package", ""},
                                             {"packages", {"numpy"}},
                                             {"version_id", 0},
                                             {"requires_gpu", 1},
                                             {"target_node", nullptr}},
                                alice);
    exec("UPDATE jobs SET result_files = ? WHERE id = ?", {R"(["outputs/r/a.png", "outputs/r/b.txt"])", id});
    json v = public_job(*get_job(id));
    // The local kind is shown under its public name, the stored kind is kept as internal_kind, and
    // python_environment_id appears as environment_id.
    EXPECT_EQ(v["kind"], "install-python-package");
    EXPECT_EQ(v["internal_kind"], "install-local-python-package");
    EXPECT_TRUE(v["package"].is_null());
    EXPECT_EQ(v["packages"], json::array({"numpy"}));
    EXPECT_TRUE(v["version_id"].is_null());
    EXPECT_EQ(v["environment_id"], 4);
    EXPECT_EQ(v["runtime"], "python");
    EXPECT_EQ(v["requires_gpu"], true);
    EXPECT_EQ(v["target_node"], "");
    EXPECT_EQ(v["workspace"], "home");
    EXPECT_EQ(v["result_count"], 2);
    EXPECT_EQ(v["primary_result"], "outputs/r/a.png");
    EXPECT_EQ(v["has_log"], true);  // the creation lines
    EXPECT_EQ(v["log_url"], "/admin/api/jobs/" + id + "/log");
    EXPECT_EQ(v["created_by"], alice);
    EXPECT_TRUE(v["started_at"].is_null());

    // With unparsable result_files and payload and no log file the view still forms: an empty
    // result list, an empty primary result, runtime still python as derived from the kind, and no
    // log link.
    exec("UPDATE jobs SET result_files = 'garbage', payload_json = 'garbage' WHERE id = ?", {id});
    fs::remove(job_log_path(id));
    v = public_job(*get_job(id));
    EXPECT_EQ(v["result_files"], json::array());
    EXPECT_EQ(v["primary_result"], "");
    EXPECT_EQ(v["runtime"], "python");
    EXPECT_EQ(v["has_log"], false);
    EXPECT_EQ(v["log_url"], "");
}

// Body of the worker test, run in a child process.
[[noreturn]] void worker_child(const std::function<void(const std::string&, const db::Params&)>& exec) {
    // running counts handlers in progress; overlap grows whenever one starts while another runs,
    // so a zero at the end shows the jobs ran one after another.
    std::atomic<int> running{0}, overlap{0};
    register_job_handler("user-r-job", [&](const std::string& id, const json&, const db::Row*) {
        if (running.fetch_add(1) > 0) overlap++;
        set_job(id, {{"status", "running"}, {"message", "Ejecutando."}});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        running--;
        set_job(id, {{"status", "succeeded"}, {"message", "Hecho."}, {"finished_at", 1}});
    });
    register_job_handler("user-python-job", [](const std::string&, const json&, const db::Row*) {
        throw std::runtime_error("roto");
    });
    std::string stale = create_job("user-r-job", "stale", ordered_json::object());
    // A running job claimed by a dead pid of this node, which the worker must recover and finish
    // too.
    exec("UPDATE jobs SET status = 'running', claimed_by = 'node-a', claimed_pid = ? WHERE id = ?",
         {dead_pid(), stale});
    start_job_worker();
    start_job_worker();  // a second call starts nothing
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(create_job("user-r-job", "w", ordered_json::object()));
    // The throwing job sits between normal ones, so the job after it shows that a failure does not
    // stop the worker.
    ids.push_back(create_job("user-python-job", "bad", ordered_json::object()));
    ids.push_back(create_job("user-r-job", "after", ordered_json::object()));
    ids.push_back(stale);
    // One 60-second deadline covers all jobs; exit code 3 means time ran out, 4 a wrong outcome, 0
    // success.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (const auto& id : ids) {
        while (!is_done_status(get_job(id)->status)) {
            if (std::chrono::steady_clock::now() > deadline) _exit(3);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    bool ok = overlap == 0 && get_job(ids[5])->message == "Trabajo fallido: roto" &&
              get_job(ids[6])->status == "succeeded" && get_job(stale)->status == "succeeded";
    // _exit ends the child at once with the chosen code, skipping destructors and atexit handlers.
    _exit(ok ? 0 : 4);
}

// The worker thread lives for the whole process, so it runs in a child
// process of its own.
TEST_P(JobsTest, WorkerRunsJobsOneAfterAnother) {
    // The threadsafe style runs the child as a fresh run of the test program that goes through
    // this test from the start, so the child sets up a database of its own before calling
    // worker_child; the empty pattern accepts any stderr.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(worker_child([this](const std::string& q, const db::Params& p) { exec(q, p); }),
                ::testing::ExitedWithCode(0), "");
}
