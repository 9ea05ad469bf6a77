/*
 * Estimates the chapter text in a database file from its stored counts and turns that into a byte
 * budget. A variable that is set bypasses the estimate, and the chapters are not queried.
 * Estimates sit in a process-wide map keyed by path, which all threads share under one mutex.
 */
#include "infrastructure/persistence/database/book_scaled_budget.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "infrastructure/config/env.h"

namespace vellumor::persistence {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kCountedFor = std::chrono::minutes(1);
constexpr long long kBytesPerCharacter = 3;

struct Counted {
  long long bytes = 0;
  Clock::time_point at;
};

std::mutex counted_mu;
std::map<std::string, Counted>& counted_files() {
  static std::map<std::string, Counted> files;  // Guarded by counted_mu.
  return files;
}

}  // namespace

long long chapter_text_bytes(SqliteConnection& connection) {
  const auto now = Clock::now();
  {
    std::lock_guard lock(counted_mu);
    const auto found = counted_files().find(connection.path());
    if (found != counted_files().end() && now - found->second.at < kCountedFor)
      return found->second.bytes;
  }
  // The query runs with the mutex released, so a slow count does not hold up callers for other
  // files. Two threads that both find no fresh entry may each count.
  const auto row = connection
                       .execute("SELECT coalesce(sum(word_count), 0) AS n FROM chapters",
                                nlohmann::json::array())
                       .fetchone();
  const long long bytes = row && (*row)["n"].is_number_integer()
                              ? std::max(0LL, (*row)["n"].get<long long>()) * kBytesPerCharacter
                              : 0;
  std::lock_guard lock(counted_mu);
  counted_files()[connection.path()] = Counted{bytes, now};
  return bytes;
}

long long scaled_budget(SqliteConnection& connection, const ScaledBudget& budget) {
  if (env::get(budget.variable)) return env::non_negative_or(budget.variable, budget.cap);
  const long long scaled = chapter_text_bytes(connection) * budget.per_text_byte;
  // With floor 1000, cap 10000 and 2 bytes per text byte, 300 characters make 900 bytes and a
  // budget of 1800; no text gives 1000. The cap is applied last, so it wins over a larger floor.
  return std::min(budget.cap, std::max(budget.floor, scaled));
}

}  // namespace vellumor::persistence
