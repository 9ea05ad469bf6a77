#!/usr/bin/env bash
# Load check of the workbench's one-request reads on a long book, against the
# real backend on a loopback port with a fresh data folder. The book: CHAPTERS
# chapters (default 2,000, 1,500 characters each: 3 million in all), CHARACTERS
# bible characters (default 200), as many story-evolution snapshots as
# chapters and CHECKPOINTS engine checkpoints (default 1,000). The novel and
# its bible go through the routes; the bulk rows are written straight into the
# database file while the backend is down, which takes a second instead of
# minutes of chapter saves.
#
# Figures (targets in brackets; a missed target is marked, not failed):
#   - GET …/workbench-context on the database fall-back, 16 clients at once on
#     a freshly started backend (the first read of a book no worker loaded,
#     after the page's reads of its cast and checkpoints), ROUNDS restarts
#     (default 6): p50/p99 [< 250 ms];
#   - the same from the shared state, 16 clients, CALLS calls (default 2,000):
#     p50/p99 [< 50 ms], and the backend's RSS after 200 calls and after all
#     [within 10 MB];
#   - 50 sequential calls each of …/narrative-engine/story-evolution [< 80 ms],
#     …/character-psyches [< 40 ms] and …/checkpoints?limit=50 [< 20 ms]: p50/p99;
#   - one auto-fill of 100 characters in mode "all": wall time [< 10 s].
# Exits 1 when an answer is wrong or RSS grew by more than 10 MB.
#
#   bench/workbench_context_load.sh [build-dir]        (default: build)
#   CHAPTERS=200 CALLS=400 ROUNDS=2 bench/workbench_context_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-${BUILD_DIR:-build}}
chapters=${CHAPTERS:-2000}
characters=${CHARACTERS:-200}
checkpoints=${CHECKPOINTS:-1000}
calls=${CALLS:-2000}
rounds=${ROUNDS:-6}
backend="$build_dir/bin/vellumor-backend"
if [[ ! -x "$backend" ]]; then
  echo "workbench_context_load: $backend not found; build first (cmake --build $build_dir)" >&2
  exit 2
fi

work=$(mktemp -d)
backend_pid=""
stop_backend() {
  if [[ -n "$backend_pid" ]] && kill -0 "$backend_pid" 2>/dev/null; then
    kill "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
  backend_pid=""
}
cleanup() {
  stop_backend
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/load_client.cpp" <<'CPP'
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

const std::string kBook = "/api/v1/novels/wb-long";
int port = 0;

httplib::Client client() {
  httplib::Client http("127.0.0.1", port);
  http.set_default_headers({{"X-Vellumor-Token", std::getenv("VELLUMOR_API_TOKEN")}});
  http.set_read_timeout(180, 0);
  return http;
}

long rss_kb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
}

int fail(const std::string& text) {
  std::printf("workbench_context_load: FAILED: %s\n", text.c_str());
  return 1;
}

const char* verdict(double figure, double target) { return figure < target ? "ok" : "MISSED"; }

// The novel and its cast, through the routes.
int seed_routes(int characters) {
  auto http = client();
  if (auto made = http.Post("/api/v1/novels/", Json{{"novel_id", "wb-long"}, {"title", "长篇"}, {"author", "作者"},
                                                   {"target_chapters", 2000}}.dump(), "application/json");
      !made || made->status != 201) {
    return fail("the book was not created");
  }
  http.Post("/api/v1/bible/novels/wb-long/bible", Json{{"bible_id", "wb-long-bible"}, {"novel_id", "wb-long"}}.dump(),
            "application/json");
  Json cast = Json::array();
  for (int index = 0; index < characters; ++index) {
    cast.push_back({{"id", "wb-ch" + std::to_string(index)}, {"name", "角色" + std::to_string(index)},
                    {"description", "他坚信正义终将胜利，绝不背叛朋友。冷面沉默寡言，曾被师兄背叛。"}});
  }
  if (auto saved = http.Put("/api/v1/bible/novels/wb-long/bible", Json{{"characters", cast}}.dump(), "application/json");
      !saved || saved->status != 200) {
    return fail("the bible was not saved");
  }
  return 0;
}

// The bulk rows, straight into the database file of a stopped backend.
int seed_rows(const std::string& path, int chapters, int checkpoints) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return fail("cannot open " + path);
  const std::string n = std::to_string(chapters);
  const std::string k = std::to_string(checkpoints);
  // 125 times a 12-character sentence: 1,500 characters a chapter.
  const std::string sql =
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ") "
      "INSERT INTO chapters (id, novel_id, number, title, content, status, word_count, created_at, updated_at) "
      "SELECT 'wb-c' || i, 'wb-long', i, '第' || i || '章', "
      "replace(hex(zeroblob(125)), '00', '风吹过山岗，他握紧了剑。'), 'completed', 1500, "
      "datetime('2026-01-01', '+' || i || ' minutes'), datetime('2026-01-01', '+' || i || ' minutes') FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ") "
      "INSERT INTO chapter_evolution_snapshots (snapshot_id, novel_id, branch_id, chapter_number, status, "
      "created_at, updated_at) SELECT 'wb-ev' || i, 'wb-long', 'main', i, 'active', "
      "datetime('2026-01-01', '+' || i || ' minutes'), datetime('2026-01-01', '+' || i || ' minutes') FROM n;"
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + k + ") "
      "INSERT INTO checkpoints (id, story_id, parent_id, trigger_type, trigger_reason, is_active, created_at) "
      "SELECT 'wb-ck' || i, 'wb-long', CASE WHEN i = 1 THEN NULL ELSE 'wb-ck' || (i - 1) END, 'chapter', "
      "'第' || i || '章完成', 1, datetime('2026-01-01', '+' || i || ' minutes') FROM k;"
      "INSERT OR REPLACE INTO checkpoint_heads (story_id, checkpoint_id) VALUES ('wb-long', 'wb-ck' || " + k + ");"
      "COMMIT;";
  char* error = nullptr;
  const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string text = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  return code == SQLITE_OK ? 0 : fail("seeding failed: " + text);
}

struct Call {
  double ms = 0;
  bool right = false;
  bool from_shared = false;
};

Call workbench_call(httplib::Client& http, std::size_t chapters) {
  Call call;
  const auto start = Clock::now();
  auto answer = http.Get(kBook + "/workbench-context");
  call.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!answer || answer->status != 200) return call;
  const Json body = Json::parse(answer->body);
  call.right = body["chapters_digest"].size() == chapters;
  call.from_shared = body.value("_from_shared_memory", false);
  return call;
}

// 16 first reads at once on a freshly started backend that has served the
// book's cast and checkpoints; appends
// "<ms> <from_shared> <right>" per call to `samples`.
int database_round(std::size_t chapters, const std::string& samples) {
  // The page's other reads of an opened book come first, as in the program;
  // neither loads the book into the shared state.
  auto http = client();
  http.Get(kBook + "/character-psyches");
  http.Get(kBook + "/checkpoints?limit=50");
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<std::thread> threads;
  for (int index = 0; index < 16; ++index) {
    threads.emplace_back([&] {
      auto own = client();
      const Call call = workbench_call(own, chapters);
      std::lock_guard lock(mu);
      calls.push_back(call);
    });
  }
  for (auto& thread : threads) thread.join();
  std::ofstream out(samples, std::ios::app);
  for (const auto& call : calls) out << call.ms << ' ' << call.from_shared << ' ' << call.right << '\n';
  return 0;
}

int measure(int backend_pid, std::size_t chapters, int calls, const std::string& samples) {
  int wrong = 0;
  std::vector<double> database_ms;
  std::ifstream in(samples);
  for (double ms; in >> ms;) {
    int from_shared = 0, right = 0;
    in >> from_shared >> right;
    if (!right) ++wrong;
    if (!from_shared) database_ms.push_back(ms);
  }
  std::printf("workbench-context, database fall-back, 16 clients at once: %zu reads, p50 %.1f ms, p99 %.1f ms "
              "[< 250 ms: %s]\n",
              database_ms.size(), percentile(database_ms, 0.5), percentile(database_ms, 0.99),
              verdict(percentile(database_ms, 0.99), 250));
  if (database_ms.empty()) return fail("no read came from the database");

  auto http = client();
  // One read loads the book into the shared state.
  if (!workbench_call(http, chapters).right) ++wrong;
  std::mutex mu;
  std::vector<double> shared_ms;
  std::atomic<int> next{0};
  std::atomic<int> off_memory{0};
  long rss_at_200 = 0;
  auto worker = [&] {
    auto own = client();
    for (int index = next++; index < calls; index = next++) {
      const Call call = workbench_call(own, chapters);
      std::lock_guard lock(mu);
      if (!call.right) ++wrong;
      if (!call.from_shared) ++off_memory;
      shared_ms.push_back(call.ms);
      if (shared_ms.size() == 200) rss_at_200 = rss_kb(backend_pid);
    }
  };
  std::vector<std::thread> threads;
  for (int index = 0; index < 16; ++index) threads.emplace_back(worker);
  for (auto& thread : threads) thread.join();
  const long rss_at_end = rss_kb(backend_pid);
  std::printf("workbench-context, shared state, 16 clients, %d calls (%d not from memory): p50 %.1f ms, p99 %.1f ms "
              "[< 50 ms: %s]\n",
              calls, off_memory.load(), percentile(shared_ms, 0.5), percentile(shared_ms, 0.99),
              verdict(percentile(shared_ms, 0.99), 50));
  std::printf("backend RSS: %ld kB after 200 calls, %ld kB after %d (%+ld kB) [within 10 MB: %s]\n", rss_at_200,
              rss_at_end, calls, rss_at_end - rss_at_200, rss_at_end - rss_at_200 <= 10 * 1024 ? "ok" : "MISSED");

  struct Path {
    const char* path;
    double target;
  };
  for (const Path& path : {Path{"/narrative-engine/story-evolution", 80}, Path{"/character-psyches", 40},
                           Path{"/checkpoints?limit=50", 20}}) {
    std::vector<double> times;
    std::size_t listed = 0;
    for (int index = 0; index < 50; ++index) {
      const auto start = Clock::now();
      auto answer = http.Get(kBook + path.path);
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!answer || answer->status != 200) {
        ++wrong;
        continue;
      }
      const Json body = Json::parse(answer->body);
      if (body.contains("checkpoints")) listed = body["checkpoints"].size();
      if (body.contains("characters")) listed = body["characters"].size();
    }
    std::printf("%s: p50 %.1f ms, p99 %.1f ms [< %.0f ms: %s]%s\n", path.path, percentile(times, 0.5),
                percentile(times, 0.99), path.target, verdict(percentile(times, 0.99), path.target),
                listed ? (" (" + std::to_string(listed) + " listed)").c_str() : "");
  }

  Json names = Json::array();
  for (int index = 0; index < 100; ++index) names.push_back("角色" + std::to_string(index));
  const auto start = Clock::now();
  auto filled = http.Post(kBook + "/character-psyches/auto-fill", Json{{"mode", "all"}, {"character_names", names}}.dump(),
                          "application/json");
  const double fill_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t errors = 0;
  if (!filled || filled->status != 200) {
    ++wrong;
  } else {
    for (const auto& stage : Json::parse(filled->body)["stages"]) errors += stage.value("status", "") == "error";
  }
  std::printf("auto-fill of 100 characters, mode all: %.2f s, %zu failed stages [< 10 s: %s]\n", fill_s, errors,
              verdict(fill_s, 10));
  if (errors) ++wrong;

  if (wrong != 0) return fail(std::to_string(wrong) + " wrong answers");
  if (rss_at_end - rss_at_200 > 10 * 1024) return fail("RSS grew by more than 10 MB");
  std::printf("workbench_context_load: ok\n");
  return 0;
}

int main(int argc, char** argv) {
  const std::string mode = argv[1];
  if (mode == "rows") return seed_rows(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
  port = std::stoi(argv[2]);
  if (mode == "routes") return seed_routes(std::stoi(argv[3]));
  if (mode == "database") return database_round(std::stoul(argv[3]), argv[4]);
  return measure(std::stoi(argv[3]), std::stoul(argv[4]), std::stoi(argv[5]), argv[6]);
}
CPP

# shellcheck disable=SC2046
g++ -std=c++20 -O2 -o "$work/load_client" "$work/load_client.cpp" $(pkg-config --cflags --libs cpp-httplib sqlite3) -lpthread

# shellcheck source=bench/support/backend.bash
source bench/support/backend.bash
start_backend workbench_context_load "$backend"
"$work/load_client" routes "$port" "$characters"
stop_backend
database_file=$(find "$work/data" -name '*.db' | head -1)
if [[ -z "$database_file" ]]; then
  echo "workbench_context_load: no database file under $work/data" >&2
  exit 2
fi
seed_start=$(date +%s%N)
"$work/load_client" rows "$database_file" "$chapters" "$checkpoints"
echo "seeded $chapters chapters, $chapters evolution snapshots, $checkpoints checkpoints in $((($(date +%s%N) - seed_start) / 1000000)) ms"
echo "machine load: $(uptime)"

for _ in $(seq 1 "$rounds"); do
  start_backend workbench_context_load "$backend"
  "$work/load_client" database "$port" "$chapters" "$work/database_samples"
  stop_backend
done
start_backend workbench_context_load "$backend"
"$work/load_client" measure "$port" "$backend_pid" "$chapters" "$calls" "$work/database_samples"
echo "machine load: $(uptime)"
