/*
 * Keeps the latest generation failure and a count of generations in flight for each novel, in
 * process memory under one mutex. The two are independent, so clearing a failure leaves the count
 * alone, and a restart empties both.
 */
#include "application/bible/generation_failure_store.h"

#include <map>
#include <mutex>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/time/timestamps.h"

namespace vellumor::application::bible_generation_state {

namespace {

constexpr std::size_t kMaxErrorLength = 4000;

struct Store {
  std::mutex lock;
  std::map<std::string, Entry> entries;
  std::map<std::string, int> running;  // novel id -> generations in flight
};

Store& store() {
  static Store instance;
  return instance;
}

}  // namespace

void clear(const std::string& novel_id) {
  std::lock_guard lock(store().lock);
  store().entries.erase(novel_id);
}

void record_failure(const std::string& novel_id, const std::string& stage,
                    const std::string& message) {
  Entry entry;
  entry.error = text::strip(message);
  // Measured in code points, so the cut does not split a multibyte character; a longer message
  // keeps 4000 and gains the ellipsis, 4001 in all.
  if (text::code_point_length(entry.error) > kMaxErrorLength)
    entry.error = text::head(entry.error, kMaxErrorLength) + "…";
  entry.stage = text::strip(stage);
  if (entry.stage.empty()) entry.stage = "unknown";
  entry.at = timestamps::iso_utc_with_offset();
  std::lock_guard lock(store().lock);
  store().entries[novel_id] = std::move(entry);
}

// A count, not a flag: after two calls, one mark_finished still leaves the novel running.
void mark_running(const std::string& novel_id) {
  std::lock_guard lock(store().lock);
  ++store().running[novel_id];
}

void mark_finished(const std::string& novel_id) {
  std::lock_guard lock(store().lock);
  const auto found = store().running.find(novel_id);
  if (found == store().running.end()) return;
  // Erasing the entry at zero lets is_running test for mere presence.
  if (--found->second <= 0) store().running.erase(found);
}

bool is_running(const std::string& novel_id) {
  std::lock_guard lock(store().lock);
  return store().running.contains(novel_id);
}

std::optional<Entry> get(const std::string& novel_id) {
  std::lock_guard lock(store().lock);
  const auto found = store().entries.find(novel_id);
  if (found == store().entries.end()) return std::nullopt;
  return found->second;
}

}  // namespace vellumor::application::bible_generation_state
