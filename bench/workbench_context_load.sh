#!/usr/bin/env bash
# Load check of the workbench's one-request reads on a long book: seeds one
# book of CHAPTERS chapters (default 2,000, about 1,500 characters each) and
# CHARACTERS bible characters (default 200) through the real backend on a
# loopback port with a fresh data folder, then
#   - GET …/workbench-context from 16 concurrent clients, CALLS calls in all
#     (default 2,000): p50/p99 and the backend's RSS after the first 200 and
#     after all calls (the database fall-back: no worker fills shared state);
#   - 50 sequential calls each of …/narrative-engine/story-evolution,
#     …/character-psyches and …/checkpoints?limit=50: p50/p99.
# Prints the figures; exits 1 when an answer is wrong or RSS grew by more
# than 10 MB between call 200 and the last call.
#
#   bench/workbench_context_load.sh [build-dir]        (default: build)
#   CHAPTERS=200 CALLS=400 bench/workbench_context_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-${BUILD_DIR:-build}}
chapters=${CHAPTERS:-2000}
characters=${CHARACTERS:-200}
calls=${CALLS:-2000}
backend="$build_dir/bin/vellumor-backend"
if [[ ! -x "$backend" ]]; then
  echo "workbench_context_load: $backend not found; build first (cmake --build $build_dir)" >&2
  exit 2
fi

work=$(mktemp -d)
backend_pid=""
cleanup() {
  if [[ -n "$backend_pid" ]] && kill -0 "$backend_pid" 2>/dev/null; then
    kill "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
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

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

int port = 0;
int backend_pid = 0;

httplib::Client client() {
  httplib::Client http("127.0.0.1", port);
  http.set_default_headers({{"X-Vellumor-Token", std::getenv("VELLUMOR_API_TOKEN")}});
  http.set_read_timeout(120, 0);
  return http;
}

long rss_kb() {
  std::ifstream status("/proc/" + std::to_string(backend_pid) + "/status");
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

bool fail(const std::string& text) {
  std::printf("workbench_context_load: FAILED: %s\n", text.c_str());
  return false;
}

int main(int argc, char** argv) {
  port = std::stoi(argv[1]);
  backend_pid = std::stoi(argv[2]);
  const int chapters = std::stoi(argv[3]);
  const int characters = std::stoi(argv[4]);
  const int calls = std::stoi(argv[5]);
  const std::string book = "/api/v1/novels/wb-long";
  auto http = client();
  if (auto made = http.Post("/api/v1/novels/", Json{{"novel_id", "wb-long"}, {"title", "长篇"}, {"author", "作者"},
                                                   {"target_chapters", chapters}}.dump(), "application/json");
      !made || made->status != 201) {
    return fail("the book was not created"), 1;
  }
  std::string body;
  for (int index = 0; index < 300; ++index) body += "风吹过山岗，他握紧了剑。";
  for (int number = 1; number <= chapters; ++number) {
    auto added = http.Post(book + "/chapters",
                           Json{{"chapter_id", "wb-c" + std::to_string(number)}, {"number", number},
                                {"title", "第" + std::to_string(number) + "章"}, {"content", body}}.dump(),
                           "application/json");
    if (!added || added->status != 201) return fail("chapter " + std::to_string(number) + " not added"), 1;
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
    return fail("the bible was not saved"), 1;
  }
  for (int index = 0; index < 10; ++index) http.Post(book + "/checkpoints", "{}", "application/json");

  std::mutex mu;
  std::vector<double> latencies;
  std::atomic<int> next{0};
  std::atomic<int> wrong{0};
  long rss_at_200 = 0;
  auto worker = [&] {
    auto own = client();
    for (int call = next++; call < calls; call = next++) {
      const auto start = Clock::now();
      auto answer = own.Get(book + "/workbench-context");
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!answer || answer->status != 200 ||
          Json::parse(answer->body)["chapters_digest"].size() != static_cast<std::size_t>(chapters)) {
        ++wrong;
      }
      std::lock_guard lock(mu);
      latencies.push_back(ms);
      if (latencies.size() == 200) rss_at_200 = rss_kb();
    }
  };
  std::vector<std::thread> threads;
  for (int index = 0; index < 16; ++index) threads.emplace_back(worker);
  for (auto& thread : threads) thread.join();
  const long rss_at_end = rss_kb();
  std::printf("workbench-context (database form), 16 clients, %d calls: p50 %.1f ms, p99 %.1f ms; RSS %ld kB at 200, %ld kB at end\n",
              calls, percentile(latencies, 0.5), percentile(latencies, 0.99), rss_at_200, rss_at_end);

  for (const char* path : {"/narrative-engine/story-evolution", "/character-psyches", "/checkpoints?limit=50"}) {
    std::vector<double> times;
    for (int index = 0; index < 50; ++index) {
      const auto start = Clock::now();
      auto answer = http.Get(book + path);
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!answer || answer->status != 200) ++wrong;
    }
    std::printf("%s: p50 %.1f ms, p99 %.1f ms\n", path, percentile(times, 0.5), percentile(times, 0.99));
  }
  if (wrong.load() != 0) return fail(std::to_string(wrong.load()) + " wrong answers"), 1;
  if (rss_at_end - rss_at_200 > 10 * 1024) return fail("RSS grew by more than 10 MB"), 1;
  std::printf("workbench_context_load: ok\n");
  return 0;
}
CPP

# shellcheck disable=SC2046
g++ -std=c++20 -O2 -o "$work/load_client" "$work/load_client.cpp" $(pkg-config --cflags --libs cpp-httplib) -lpthread

# shellcheck source=bench/support/backend.bash
source bench/support/backend.bash
start_backend workbench_context_load "$backend"

"$work/load_client" "$port" "$backend_pid" "$chapters" "$characters" "$calls"
