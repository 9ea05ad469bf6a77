#!/usr/bin/env bash
# Load check of the novel and chapter routes: CLIENTS concurrent clients
# (default 200) each create a book, then for DURATION seconds (default 30)
# append the next chapter, read it back and now and then list the book's
# chapters, against the real backend on a loopback port with a fresh data
# folder. At the end every book must hold exactly the chapters its client was
# told were created, with the texts it wrote, and the global statistics must
# count them all. Exits 1 when anything was lost or answered wrongly.
#
#   bench/load_novels.sh [build-dir]        (default: build)
#   CLIENTS=50 DURATION=10 bench/load_novels.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-${BUILD_DIR:-build}}
clients=${CLIENTS:-200}
duration=${DURATION:-30}
backend="$build_dir/bin/vellumor-backend"
if [[ ! -x "$backend" ]]; then
  echo "load_novels: $backend not found; build first (cmake --build $build_dir)" >&2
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

# The client: one thread per simulated author, plain HTTP/1.1 over loopback.
cat >"$work/load_client.cpp" <<'CPP'
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

struct Totals {
  std::atomic<long> requests{0};
  std::atomic<long> created{0};
  std::atomic<long> errors{0};
  std::atomic<long> unanswered{0};
  std::mutex mu;
  std::vector<double> latencies_ms;  // guarded by mu
  std::vector<std::string> problems;  // guarded by mu (first few only)
};

// A request that failed before any answer: not a loss by itself, the
// client finds out what happened and goes on.
void unanswered(Totals& totals) { ++totals.unanswered; }

void problem(Totals& totals, const std::string& text) {
  ++totals.errors;
  std::lock_guard lock(totals.mu);
  if (totals.problems.size() < 20) totals.problems.push_back(text);
}

std::string chapter_text(int client, int number) {
  return "第" + std::to_string(number) + "章：作者" + std::to_string(client) + "写下的正文。";
}

int main(int argc, char** argv) {
  const int port = std::stoi(argv[1]);
  const int clients = std::stoi(argv[2]);
  const int seconds = std::stoi(argv[3]);
  Totals totals;
  std::vector<int> created_per_client(clients, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);

  auto timed = [&](auto&& call) {
    const auto start = Clock::now();
    auto result = call();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ++totals.requests;
    std::lock_guard lock(totals.mu);
    totals.latencies_ms.push_back(ms);
    return result;
  };

  std::vector<std::thread> threads;
  for (int client = 0; client < clients; ++client) {
    threads.emplace_back([&, client] {
      httplib::Client http("127.0.0.1", port);
      http.set_default_headers({{"X-Vellumor-Token", std::getenv("VELLUMOR_API_TOKEN")}});
      // One kept connection per client, as a browser holds one: a fresh
      // connection per request would run the ephemeral ports out within the
      // run (each closed one waits in TIME_WAIT).
      http.set_keep_alive(true);
      http.set_connection_timeout(60, 0);
      http.set_read_timeout(120, 0);
      http.set_write_timeout(60, 0);
      const std::string novel = "load-" + std::to_string(client);
      const Json book = {{"novel_id", novel}, {"title", "压测之书 " + std::to_string(client)}, {"author", "压测"}};
      // A request that got no answer at all (the connection failed) is
      // retried; a create that did land answers 409 the second time.
      bool made_book = false;
      for (int attempt = 0; attempt < 5 && !made_book; ++attempt) {
        auto made = timed([&] { return http.Post("/api/v1/novels/", book.dump(), "application/json"); });
        if (!made) {
          unanswered(totals);
          continue;
        }
        made_book = made->status == 201 || (attempt > 0 && made->status == 409);
        if (!made_book) {
          problem(totals, novel + ": create answered " + std::to_string(made->status));
          return;
        }
      }
      if (!made_book) {
        problem(totals, novel + ": create never answered");
        return;
      }
      int stored = 0;
      while (Clock::now() < deadline) {
        const int number = stored + 1;
        const Json chapter = {{"chapter_id", novel + "-c" + std::to_string(number)},
                              {"number", number},
                              {"title", "第" + std::to_string(number) + "章"},
                              {"content", chapter_text(client, number)}};
        const std::string base = "/api/v1/novels/" + novel + "/chapters";
        auto posted = timed([&] { return http.Post(base, chapter.dump(), "application/json"); });
        if (!posted) {
          // No answer: look whether the chapter landed before deciding.
          unanswered(totals);
          auto check = timed([&] { return http.Get(base + "/" + std::to_string(number)); });
          if (!check || check->status == 404) continue;
          if (check->status != 200 || Json::parse(check->body)["content"] != chapter_text(client, number)) {
            problem(totals, novel + ": chapter " + std::to_string(number) + " is in an unknown state");
            break;
          }
        } else if (posted->status != 201) {
          problem(totals, novel + ": chapter " + std::to_string(number) + " answered " +
                              std::to_string(posted->status) + " " + posted->body.substr(0, 200));
          break;
        } else if (Json::parse(posted->body)["chapters"].size() != static_cast<std::size_t>(number)) {
          problem(totals, novel + ": answer after chapter " + std::to_string(number) + " lists another count");
        }
        stored = number;
        created_per_client[client] = stored;
        ++totals.created;
        auto read = timed([&] { return http.Get(base + "/" + std::to_string(number)); });
        if (!read || read->status != 200 || Json::parse(read->body)["content"] != chapter_text(client, number)) {
          problem(totals, novel + ": chapter " + std::to_string(number) + " did not read back");
        }
        if (number % 10 == 0) {
          auto listed = timed([&] { return http.Get(base); });
          if (!listed || listed->status != 200 ||
              Json::parse(listed->body).size() != static_cast<std::size_t>(number)) {
            problem(totals, novel + ": listing after chapter " + std::to_string(number) + " is wrong");
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // What the store holds now, with fresh connections.
  httplib::Client http("127.0.0.1", port);
  http.set_default_headers({{"X-Vellumor-Token", std::getenv("VELLUMOR_API_TOKEN")}});
  http.set_read_timeout(120, 0);
  long stored_total = 0;
  for (int client = 0; client < clients; ++client) {
    const std::string novel = "load-" + std::to_string(client);
    auto listed = http.Get("/api/v1/novels/" + novel + "/chapters");
    if (!listed || listed->status != 200) {
      problem(totals, novel + ": final listing failed");
      continue;
    }
    const Json chapters = Json::parse(listed->body);
    stored_total += static_cast<long>(chapters.size());
    if (chapters.size() != static_cast<std::size_t>(created_per_client[client])) {
      problem(totals, novel + ": holds " + std::to_string(chapters.size()) + " chapters, client created " +
                          std::to_string(created_per_client[client]));
    }
    for (std::size_t index = 0; index < chapters.size(); ++index) {
      const int number = static_cast<int>(index) + 1;
      if (chapters[index]["number"] != number || chapters[index]["content"] != chapter_text(client, number)) {
        problem(totals, novel + ": chapter " + std::to_string(number) + " changed");
        break;
      }
    }
  }
  auto global = http.Get("/api/stats/global");
  long counted = global && global->status == 200 ? Json::parse(global->body)["data"]["total_chapters"].get<long>() : -1;
  if (counted != totals.created.load()) {
    problem(totals, "global statistics count " + std::to_string(counted) + " chapters");
  }

  auto& latencies = totals.latencies_ms;
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double share) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(share * latencies.size()))];
  };
  std::printf("clients %d, %d s: %ld requests (%.0f/s), %ld chapters created, %ld stored, %ld errors, "
              "%ld requests without an answer (retried)\n",
              clients, seconds, totals.requests.load(), totals.requests.load() / static_cast<double>(seconds),
              totals.created.load(), stored_total, totals.errors.load(), totals.unanswered.load());
  std::printf("latency ms: p50 %.1f, p90 %.1f, p99 %.1f, max %.1f\n", percentile(0.50), percentile(0.90),
              percentile(0.99), latencies.empty() ? 0.0 : latencies.back());
  for (const auto& text : totals.problems) std::printf("  problem: %s\n", text.c_str());
  const bool ok = totals.errors.load() == 0 && stored_total == totals.created.load();
  std::printf("%s\n", ok ? "load_novels: nothing lost" : "load_novels: FAILED");
  return ok ? 0 : 1;
}
CPP

# shellcheck disable=SC2046
g++ -std=c++20 -O2 -o "$work/load_client" "$work/load_client.cpp" $(pkg-config --cflags --libs cpp-httplib) -lpthread

# shellcheck source=bench/support/backend.bash
source bench/support/backend.bash
start_backend load_novels "$backend"

"$work/load_client" "$port" "$clients" "$duration"
