/*
 * Keeps the state of running structure plans and publishes it while a model streams its answer. A
 * writer changes a record under `mu`, releases it, and calls mirror, which copies the record under
 * `mu` again and writes the copy with only `mirror_mu` held. Streamed pieces take the same path,
 * but their mirror may be put off, and each piece may also trigger a parse of the text so far into
 * a preview tree. Task results and act texts stay local and are not mirrored. A stream has to end
 * with flush_macro_plan_mirror, or its last pieces can be absent from the shared copy.
 */
#include "application/planning/macro_plan_progress.h"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "application/planning/planning_json.h"
#include "application/planning/planning_log.h"
#include "common/text/code_points.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"
#include "infrastructure/runtime/shared_state/shared_dict.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Compared with a count of code points, not bytes: 320 Chinese characters are about 960 bytes of
// UTF-8.
constexpr std::size_t kPreviewMinChars = 320;
// Each attempt copies and parses the whole buffer, so the gap bounds that cost as the text grows.
constexpr auto kPreviewInterval = std::chrono::milliseconds(420);
constexpr auto kMirrorInterval = std::chrono::milliseconds(100);

// One novel's live record. The count and the schedule fields below the preview are bookkeeping of
// this process and do not appear in to_json.
struct Progress {
  std::string status = "idle";
  int current = 0;
  int total = 0;
  double percent = 0;
  std::string message;
  std::string llm_stream_text;
  // A running sum, so the preview threshold is checked without recounting the text. Code that
  // clears the text must zero this too.
  std::size_t stream_chars = 0;  // code points of llm_stream_text
  ordered_json preview_parts = nullptr;
  // Mirror and preview schedule.
  bool mirror_owed = false;
  // Empty until the first mirror, so the first piece of a new record is written at once.
  std::optional<Clock::time_point> last_mirror;
  std::optional<Clock::time_point> last_preview_attempt;

  ordered_json to_json() const {
    return {{"status", status},
            {"current", current},
            {"total", total},
            {"percent", percent},
            {"message", message},
            {"llm_stream_text", llm_stream_text},
            {"preview_parts", preview_parts}};
  }
};

// `ready` is true only for a stored result. A failed task keeps it false and fills `error`, so a
// poller has to look at both.
struct TaskResult {
  bool ready = false;
  ordered_json result = nullptr;
  ordered_json error = nullptr;
};

struct Stores {
  std::mutex mu;
  // std::less<> lets find take a string_view without building a string first.
  std::map<std::string, Progress, std::less<>> progress;     // guarded by mu
  std::map<std::string, TaskResult, std::less<>> results;    // guarded by mu
  std::map<std::string, std::string, std::less<>> act_text;  // guarded by mu
  // Serialises mirror writes so that an older copy never lands after a newer
  // one; taken before mu, never inside it.
  std::mutex mirror_mu;
};

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe.
Stores& stores() {
  static Stores instance;
  return instance;
}

// The caller must hold `mu`, both for the insert and for as long as it uses the reference.
Progress& record_of(Stores& all, std::string_view novel_id) {
  auto it = all.progress.find(novel_id);
  if (it == all.progress.end()) it = all.progress.emplace(std::string(novel_id), Progress{}).first;
  return it->second;
}

// Copies the record into the shared dictionary. `only_when_due`: skip while
// the last mirror is younger than the coalescing interval.
void mirror(std::string_view novel_id, bool only_when_due) {
  Stores& all = stores();
  std::lock_guard mirror_lock(all.mirror_mu);
  ordered_json copy;
  {
    // `mu` covers only the copy, so appends on other threads do not wait for the dictionary write.
    std::lock_guard lock(all.mu);
    const auto it = all.progress.find(novel_id);
    if (it == all.progress.end()) return;
    Progress& record = it->second;
    const Clock::time_point now = Clock::now();
    if (only_when_due && record.last_mirror && now - *record.last_mirror < kMirrorInterval) {
      // No timer pays this debt; a later mirror or a flush does. After a mirror at 0 ms, pieces at
      // 40 and 80 ms only set the flag, and a piece at 120 ms writes all three.
      record.mirror_owed = true;
      return;
    }
    record.mirror_owed = false;
    record.last_mirror = now;
    copy = record.to_json();
  }
  // A failed write is logged and dropped: planning goes on, and the next mirror carries the whole
  // record again.
  try {
    runtime::get_shared_state()->set(macro_plan_progress_shared_key(novel_id), std::move(copy));
  } catch (const std::exception& error) {
    VLOG_DEBUG(planning_log(), "mirror macro_plan_progress to shared failed novel={}: {}", novel_id,
               error.what());
  }
}

// Works in three steps: check and copy under the lock, parse without it, then publish under it
// again. Parsing a long buffer under `mu` would stall every other reader and writer.
void maybe_incremental_preview(std::string_view novel_id) {
  Stores& all = stores();
  std::string buffer;
  int current_score = 0;
  {
    std::lock_guard lock(all.mu);
    const auto it = all.progress.find(novel_id);
    if (it == all.progress.end()) return;
    Progress& record = it->second;
    if (record.status != "running" || record.stream_chars < kPreviewMinChars) return;
    const Clock::time_point now = Clock::now();
    if (record.last_preview_attempt && now - *record.last_preview_attempt < kPreviewInterval)
      return;
    // Stamped before the parse, so an attempt that yields no tree also counts and parallel appends
    // do not parse the same text twice.
    record.last_preview_attempt = now;
    buffer = record.llm_stream_text;
    current_score = macro_incremental_tree_score(record.preview_parts);
  }
  auto parts = try_parse_parts_from_llm_buffer(buffer);
  if (!parts) return;
  const int score = macro_incremental_tree_score(*parts);
  if (score <= current_score) return;
  {
    std::lock_guard lock(all.mu);
    Progress& record = record_of(all, novel_id);
    // Another attempt may have published a better tree meanwhile.
    if (score <= macro_incremental_tree_score(record.preview_parts)) return;
    // Logged before the move below, since it still reads the size of `parts`.
    VLOG_DEBUG(planning_log(), "[MacroIncrementalPreview] novel={} tree_score {}→{} top_parts={}",
               novel_id, current_score, score, parts->size());
    record.preview_parts = std::move(*parts);
  }
  mirror(novel_id, /*only_when_due=*/false);
}

}  // namespace

std::string macro_plan_progress_shared_key(std::string_view novel_id) {
  return "macro_plan_progress:" + std::string(novel_id);
}

// A throwing dictionary is treated like a missing entry: the reader falls through to the local
// record and gets no exception.
ordered_json get_macro_plan_progress(std::string_view novel_id) {
  try {
    if (auto shared = runtime::get_shared_state()->get(macro_plan_progress_shared_key(novel_id));
        shared && shared->is_object()) {
      return std::move(*shared);
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(planning_log(), "read macro_plan_progress from shared failed novel={}: {}", novel_id,
               error.what());
  }
  Stores& all = stores();
  std::lock_guard lock(all.mu);
  const auto it = all.progress.find(novel_id);
  return it == all.progress.end() ? Progress{}.to_json() : it->second.to_json();
}

// An unfinished task and an unknown novel look the same here, not ready and without an error; the
// progress status tells them apart.
ordered_json get_macro_plan_result(std::string_view novel_id) {
  Stores& all = stores();
  std::lock_guard lock(all.mu);
  const auto it = all.results.find(novel_id);
  const TaskResult result = it == all.results.end() ? TaskResult{} : it->second;
  return {{"ready", result.ready}, {"result", result.result}, {"error", result.error}};
}

std::string get_act_chapters_llm_stream(std::string_view act_id) {
  Stores& all = stores();
  std::lock_guard lock(all.mu);
  const auto it = all.act_text.find(act_id);
  return it == all.act_text.end() ? std::string() : it->second;
}

// Counts and message left out keep their stored values, so a caller can change the status alone.
// The percent is always worked out from the stored pair.
void update_macro_progress(std::string_view novel_id, std::string_view status,
                           std::optional<int> current, std::optional<int> total,
                           std::optional<std::string> message) {
  Stores& all = stores();
  {
    std::lock_guard lock(all.mu);
    Progress& record = record_of(all, novel_id);
    record.status = std::string(status);
    if (current) record.current = *current;
    if (total) record.total = *total;
    // For 1 of 3: 1000.0 / 3 is 333.3, rounded to 333, then divided to 33.3. A total of 0 skips
    // the division.
    record.percent =
        record.total != 0 ? std::round(record.current * 1000.0 / record.total) / 10.0 : 0.0;
    if (message) record.message = std::move(*message);
  }
  mirror(novel_id, /*only_when_due=*/false);
}

void initialize_macro_plan_task(std::string_view novel_id) {
  Stores& all = stores();
  {
    // The old result goes first, so that a poller who sees the new "running" status cannot pick up
    // the previous task's result.
    std::lock_guard lock(all.mu);
    all.results[std::string(novel_id)] = TaskResult{};
  }
  update_macro_progress(novel_id, "running", 0, 0, "正在准备结构规划");
  {
    std::lock_guard lock(all.mu);
    Progress& record = record_of(all, novel_id);
    record.llm_stream_text.clear();
    record.stream_chars = 0;
    record.preview_parts = nullptr;
  }
  // update_macro_progress mirrored before the text was cleared, so the cleared fields need a
  // mirror of their own.
  mirror(novel_id, /*only_when_due=*/false);
}

// Replaces the whole record, which also drops an earlier error. The progress status is untouched;
// the caller sets it through update_macro_progress.
void store_macro_plan_result(std::string_view novel_id, const ordered_json& result) {
  Stores& all = stores();
  std::lock_guard lock(all.mu);
  all.results[std::string(novel_id)] = TaskResult{true, result, nullptr};
}

void store_macro_plan_error(std::string_view novel_id, const std::string& error) {
  Stores& all = stores();
  std::lock_guard lock(all.mu);
  all.results[std::string(novel_id)] = TaskResult{false, nullptr, error};
}

void clear_macro_llm_stream(std::string_view novel_id) {
  Stores& all = stores();
  {
    std::lock_guard lock(all.mu);
    const auto it = all.progress.find(novel_id);
    // Unlike the writers that go through record_of, this creates nothing for an unknown novel.
    if (it == all.progress.end()) return;
    it->second.llm_stream_text.clear();
    it->second.stream_chars = 0;
    it->second.preview_parts = nullptr;
  }
  mirror(novel_id, /*only_when_due=*/false);
}

void append_macro_llm_stream(std::string_view novel_id, std::string_view piece) {
  if (piece.empty()) return;
  Stores& all = stores();
  {
    std::lock_guard lock(all.mu);
    Progress& record = record_of(all, novel_id);
    record.llm_stream_text.append(piece);
    record.stream_chars += text::code_point_length(piece);
  }
  // The text is mirrored when due; a better preview found afterwards is mirrored at once, whatever
  // the interval.
  mirror(novel_id, /*only_when_due=*/true);
  maybe_incremental_preview(novel_id);
}

// Replaces the preview without comparing scores. Later incremental trees must then score higher
// than this one to take its place.
void set_macro_preview_parts(std::string_view novel_id, const ordered_json& parts) {
  Stores& all = stores();
  {
    std::lock_guard lock(all.mu);
    record_of(all, novel_id).preview_parts = parts;
  }
  mirror(novel_id, /*only_when_due=*/false);
}

void flush_macro_plan_mirror(std::string_view novel_id) {
  Stores& all = stores();
  {
    std::lock_guard lock(all.mu);
    const auto it = all.progress.find(novel_id);
    // The lock is released before mirror is called, because mirror takes `mirror_mu` and then
    // `mu`; calling it with `mu` held would deadlock.
    if (it == all.progress.end() || !it->second.mirror_owed) return;
  }
  mirror(novel_id, /*only_when_due=*/false);
}

void reset_act_chapters_llm_stream(std::string_view act_id) {
  Stores& all = stores();
  std::lock_guard lock(all.mu);
  all.act_text[std::string(act_id)].clear();
}

void append_act_chapters_llm_stream(std::string_view act_id, std::string_view piece) {
  if (piece.empty()) return;
  Stores& all = stores();
  std::lock_guard lock(all.mu);
  all.act_text[std::string(act_id)].append(piece);
}

// Clears the local maps only. Entries already mirrored stay in the shared dictionary, which
// get_macro_plan_progress reads first.
void reset_macro_plan_stores_for_test() {
  Stores& all = stores();
  std::lock_guard lock(all.mu);
  all.progress.clear();
  all.results.clear();
  all.act_text.clear();
}

}  // namespace vellumor::application
