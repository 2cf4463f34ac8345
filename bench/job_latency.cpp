// Job start latency and no-op job throughput, in process, on SQLite and (with
// BW_TEST_PG_URL) PostgreSQL. Each database runs in a child process of its
// own, since the worker thread lives as long as its process.
//
//   bench_job_latency [jobs=100] [throughput_jobs=500]
//
// References measured in the same run:
// - latency: jobs inserted without waking the worker (found by the 2-second
//   poll, which is how jobs created by other processes start);
// - throughput: the same store operations (create, claim, running, finish)
//   done inline on one thread, without the worker.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_logging.hpp"
#include "core/config.hpp"
#include "db/db.hpp"
#include "jobs/job_queue.hpp"

using namespace bw;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
std::map<std::string, Clock::time_point> g_started;
std::map<std::string, Clock::time_point> g_finished;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

void wait_finished(const std::string& id) {
    std::unique_lock lk(g_mutex);
    g_cv.wait(lk, [&] { return g_finished.count(id) > 0; });
}

// A job row inserted directly: nothing in this process is woken.
std::string insert_unannounced() {
    static int n = 0;
    char id[40];
    std::snprintf(id, sizeof id, "bench%027d", ++n);
    int64_t now = std::time(nullptr);
    db::with_db([&](db::DatabaseConnection& c) {
        c.execute("INSERT INTO jobs (id, kind, label, status, payload_json, log_path, created_at, updated_at) "
                  "VALUES (?, 'bench-noop', 'b', 'queued', '{}', ?, ?, ?)",
                  {std::string(id), jobs::job_log_path(id), now, now});
    });
    return id;
}

int run_backend(const std::string& name, const std::string& url, int n_latency, int n_throughput) {
    char tmpl[] = "/tmp/bw-bench-jobs-XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    Settings s = load_settings();
    s.data_dir = dir.string();
    s.db_path = (dir / "ovelt.sqlite3").string();
    s.job_log_dir = (dir / "job-logs").string();
    s.database_url = url;
    s.log_level = "WARNING";
    s.log_file = (dir / "bench.log").string();
    set_settings_for_test(s);
    log::configure();
    db::init_db();
    db::with_db([](db::DatabaseConnection& c) { c.execute("DELETE FROM jobs"); });

    jobs::register_job_handler("bench-noop", [](const std::string& id, const json&, const db::Row*) {
        {
            std::lock_guard lk(g_mutex);
            g_started[id] = Clock::now();
        }
        jobs::set_job(id, {{"status", "running"}, {"message", "En curso."}});
        jobs::set_job(id, {{"status", "succeeded"}, {"message", "Hecho."}, {"finished_at", std::time(nullptr)}});
        {
            std::lock_guard lk(g_mutex);
            g_finished[id] = Clock::now();
        }
        g_cv.notify_all();
    });

    // Inline reference first, before the worker exists.
    auto t0 = Clock::now();
    for (int i = 0; i < n_throughput; ++i) {
        std::string id = jobs::create_job("bench-inline", "b", ordered_json::object());
        auto job = jobs::claim_next_job();
        if (!job || job->id != id) {
            std::fprintf(stderr, "inline claim failed\n");
            return 1;
        }
        jobs::set_job(id, {{"status", "running"}, {"message", "En curso."}});
        jobs::set_job(id, {{"status", "succeeded"}, {"message", "Hecho."}, {"finished_at", std::time(nullptr)}});
    }
    double inline_rate = n_throughput / (ms(Clock::now() - t0) / 1000.0);

    jobs::start_job_worker();
    for (int i = 0; i < 5; ++i) wait_finished(jobs::create_job("bench-noop", "warm", ordered_json::object()));

    // Submit-to-running of jobs created here (the worker is woken).
    std::vector<double> lat;
    for (int i = 0; i < n_latency; ++i) {
        auto before = Clock::now();
        std::string id = jobs::create_job("bench-noop", "b", ordered_json::object());
        wait_finished(id);
        std::lock_guard lk(g_mutex);
        lat.push_back(ms(g_started[id] - before));
    }

    // Reference: jobs the worker finds by polling.
    std::vector<double> poll;
    for (int i = 0; i < 5; ++i) {
        auto before = Clock::now();
        std::string id = insert_unannounced();
        wait_finished(id);
        std::lock_guard lk(g_mutex);
        poll.push_back(ms(g_started[id] - before));
    }

    // Throughput: a burst of jobs through the worker.
    std::vector<std::string> ids;
    t0 = Clock::now();
    for (int i = 0; i < n_throughput; ++i) ids.push_back(jobs::create_job("bench-noop", "b", ordered_json::object()));
    for (const auto& id : ids) wait_finished(id);
    double worker_rate = n_throughput / (ms(Clock::now() - t0) / 1000.0);

    double mean = std::accumulate(lat.begin(), lat.end(), 0.0) / lat.size();
    double poll_mean = std::accumulate(poll.begin(), poll.end(), 0.0) / poll.size();
    std::printf("[%s] submit-to-running, %d jobs: p50 %.2f ms, p95 %.2f ms, max %.2f ms, mean %.2f ms (goal <= 50 ms)\n",
                name.c_str(), n_latency, pct(lat, 0.5), pct(lat, 0.95), pct(lat, 1.0), mean);
    std::printf("[%s] reference, jobs found by the 2 s poll (5 jobs): mean %.0f ms; ratio %.4f\n", name.c_str(),
                poll_mean, mean / poll_mean);
    std::printf("[%s] no-op throughput, %d jobs: %.0f jobs/s through the worker; inline store floor %.0f jobs/s; "
                "ratio %.2f\n",
                name.c_str(), n_throughput, worker_rate, inline_rate, worker_rate / inline_rate);
    std::fflush(stdout);
    std::filesystem::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int n_latency = argc > 1 ? std::atoi(argv[1]) : 100;
    int n_throughput = argc > 2 ? std::atoi(argv[2]) : 500;
    std::vector<std::pair<std::string, std::string>> backends = {{"sqlite", ""}};
    if (const char* pg = std::getenv("BW_TEST_PG_URL"); pg && *pg) backends.emplace_back("postgres", pg);
    else std::printf("[postgres] skipped: BW_TEST_PG_URL not set\n");
    std::fflush(stdout);
    int rc = 0;
    for (const auto& [name, url] : backends) {
        pid_t p = fork();
        if (p == 0) _exit(run_backend(name, url, n_latency, n_throughput));
        int status = 0;
        waitpid(p, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
    }
    return rc;
}
