/*
 * Gives the rest of the program typed and raw access to the novels' entries in the shared
 * dictionary, together with the daemon heartbeat and the list of known novels. Calls build a key,
 * then run their work through with_dict(), which finds the dictionary and turns an exception into
 * a fallback value. Typed reads go on through from_dict(), and typed updates write back only the
 * fields that were named. The repository's own mutex covers just the dictionary pointer, not the
 * operations run on it. One instance per process is kept at the end and made on first use.
 */
#include "infrastructure/runtime/shared_state/shared_state_repository.h"

#include <array>

#include <nlohmann/json.hpp>

#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/runtime/shared_state/runtime_state.h"
#include "infrastructure/runtime/shared_state/shared_dict.h"

namespace vellumor::runtime {

namespace {

auto shared_state_repository_log() {
  static auto log = logging::get_logger("infrastructure.runtime.shared_state_repository");
  return log;
}

// The side entries that clear_novel() erases. It does not search for keys, so a side stored under
// a name not listed here outlives the novel's record.
constexpr std::array<std::string_view, 9> kClearedSides = {
    "chapters",  "foreshadows", "storylines", "plot_arc",  "chronicles",
    "knowledge", "bible",       "triples",    "snapshots",
};

}  // namespace

SharedStateRepository::SharedStateRepository(std::shared_ptr<SharedDict> dict)
    : dict_(std::move(dict)) {}

void SharedStateRepository::set_shared_dict(std::shared_ptr<SharedDict> dict) {
  std::lock_guard lock(mu_);
  dict_ = std::move(dict);
}

// Fetches the process's dictionary on first need and then keeps it, so a later
// install_shared_state() is noticed only after set_shared_dict() changes the pointer. A failed
// fetch leaves the pointer empty, and the next call tries again.
std::shared_ptr<SharedDict> SharedStateRepository::dict() {
  std::lock_guard lock(mu_);
  if (!dict_) {
    try {
      dict_ = get_shared_state();
      VLOG_DEBUG(shared_state_repository_log(), "共享字典已从主进程获取");
    } catch (const std::exception& error) {
      VLOG_WARN(shared_state_repository_log(), "无法获取共享字典: {}", error.what());
    }
  }
  return dict_;
}

// The pointer is copied out first, so `op` runs without mu_ and the dictionary stays alive even if
// it is replaced meanwhile. An exception in the middle of `op` gives `fallback` but undoes nothing
// already written. Callers name T because it cannot be deduced from a lambda.
template <typename T>
T SharedStateRepository::with_dict(T fallback, const std::function<T(SharedDict&)>& op) {
  auto shared = dict();
  if (!shared) return fallback;
  try {
    return op(*shared);
  } catch (const std::exception& error) {
    VLOG_WARN(shared_state_repository_log(), "无法获取共享字典: {}", error.what());
    return fallback;
  }
}

std::string SharedStateRepository::novel_key(std::string_view novel_id) {
  return std::string(PREFIX_NOVEL) + std::string(novel_id);
}

std::string SharedStateRepository::side_key(std::string_view novel_id, std::string_view side) {
  return novel_key(novel_id) + ":" + std::string(side);
}

// nullopt covers an absent entry, an unreachable dictionary and an entry that from_dict() refuses,
// such as one without a text `novel_id`.
std::optional<NovelState> SharedStateRepository::get_novel_state(std::string_view novel_id) {
  auto raw = get_raw_state(novel_id);
  if (!raw) return std::nullopt;
  try {
    return NovelState::from_dict(*raw);
  } catch (const std::exception& error) {
    VLOG_WARN(shared_state_repository_log(), "解析小说状态失败: {}", error.what());
    return std::nullopt;
  }
}

// Replaces the whole entry, so loose fields outside the typed record are lost; merge_novel_state()
// keeps them. The stamped state is returned even when the write failed.
NovelState SharedStateRepository::set_novel_state(std::string_view novel_id, NovelState state) {
  state._updated_at = timestamps::epoch_seconds();
  const std::string key = novel_key(novel_id);
  const std::string id(novel_id);
  with_dict<bool>(false, [&](SharedDict& dict) {
    dict.set(key, state.to_dict());
    dict.list_add(KEY_ALL_NOVELS, id);
    return true;
  });
  return state;
}

// Does nothing for a novel without a readable state. with_fields() converts the values first, so
// {"target_chapters": "12", "x": 1} is merged as the number 12 alone, since "x" is not a field.
void SharedStateRepository::update_novel_state(std::string_view novel_id, const Json& fields) {
  auto state = get_novel_state(novel_id);
  if (!state) return;
  merge_novel_state(novel_id, state->with_fields(fields), fields);
}

void SharedStateRepository::merge_novel_state(std::string_view novel_id, const NovelState& state,
                                              const Json& fields) {
  const std::string key = novel_key(novel_id);
  const std::string id(novel_id);
  const Json whole = state.to_dict();
  with_dict<bool>(false, [&](SharedDict& dict) {
    // Only the named fields: a typed state read a moment ago must not carry
    // its stale values over what the other process wrote since.
    Json members = Json::object();
    if (fields.is_object()) {
      for (const auto& [name, value] : fields.items()) {
        if (NovelState::is_field(name) && whole.contains(name)) members[name] = whole[name];
      }
    }
    // With no entry yet there is nothing newer to protect, and the named fields alone would leave
    // the record incomplete, so the full state goes in.
    if (!dict.get(key)) members = whole;
    // The time held by `state` may be old; the merge writes its own.
    members.erase("_updated_at");
    MergeOptions options;
    options.create_if_missing = true;
    options.stamp_novel_id = id;
    options.stamp_updated_at = true;
    dict.merge(key, members, options);
    dict.list_add(KEY_ALL_NOVELS, id);
    return true;
  });
}

// All or nothing: one row without an `id` or a readable `number` gives an empty list, not a
// shortened one.
std::vector<ChapterSummary> SharedStateRepository::get_chapters(std::string_view novel_id) {
  Json list = get_list(novel_id, "chapters");
  std::vector<ChapterSummary> chapters;
  try {
    for (const auto& item : list) chapters.push_back(ChapterSummary::from_dict(item));
  } catch (const std::exception& error) {
    VLOG_WARN(shared_state_repository_log(), "解析章节列表失败: {}", error.what());
    return {};
  }
  return chapters;
}

void SharedStateRepository::set_chapters(std::string_view novel_id,
                                         const std::vector<ChapterSummary>& chapters) {
  Json list = Json::array();
  for (const auto& chapter : chapters) list.push_back(chapter.to_dict());
  set_side(novel_id, "chapters", std::move(list));
}

void SharedStateRepository::update_chapter(std::string_view novel_id,
                                           const ChapterSummary& chapter) {
  auto chapters = get_chapters(novel_id);
  bool replaced = false;
  for (auto& entry : chapters) {
    // Either match is enough, so a chapter written anew under another id but with number 3 takes
    // the place of the old chapter 3. Only the first match is replaced, and a chapter without one
    // is appended.
    if (entry.id == chapter.id || entry.number == chapter.number) {
      entry = chapter;
      replaced = true;
      break;
    }
  }
  if (!replaced) chapters.push_back(chapter);
  set_chapters(novel_id, chapters);
}

Json SharedStateRepository::get_list(std::string_view novel_id, std::string_view side) {
  auto value = get_side(novel_id, side);
  if (!value || !value->is_array()) return Json::array();
  return std::move(*value);
}

std::optional<Json> SharedStateRepository::get_side(std::string_view novel_id,
                                                    std::string_view side) {
  const std::string key = side_key(novel_id, side);
  return with_dict<std::optional<Json>>(std::nullopt,
                                        [&](SharedDict& dict) { return dict.get(key); });
}

void SharedStateRepository::set_side(std::string_view novel_id, std::string_view side, Json value) {
  const std::string key = side_key(novel_id, side);
  // `value` can be moved from inside the lambda because with_dict() calls it at most once.
  with_dict<bool>(false, [&](SharedDict& dict) {
    dict.set(key, std::move(value));
    return true;
  });
}

bool SharedStateRepository::has_side(std::string_view novel_id, std::string_view side) {
  const std::string key = side_key(novel_id, side);
  return with_dict<bool>(false, [&](SharedDict& dict) {
    // Asks for keys to avoid copying a possibly long value. The search is by prefix, so a longer
    // key may come back too and only an exact match counts.
    for (const auto& found : dict.keys(key)) {
      if (found == key) return true;
    }
    return false;
  });
}

// `change` may run while the dictionary's mutex is held, so it must not call back into this
// repository or the dictionary: with the in-process one that would deadlock. False means an absent
// key, an unreachable dictionary or an exception from `change`.
bool SharedStateRepository::edit_side(std::string_view novel_id, std::string_view side,
                                      const std::function<void(Json&)>& change) {
  const std::string key = side_key(novel_id, side);
  return with_dict<bool>(false, [&](SharedDict& dict) { return dict.edit(key, change); });
}

void SharedStateRepository::update_daemon_heartbeat() {
  const double now = timestamps::epoch_seconds();
  with_dict<bool>(false, [&](SharedDict& dict) {
    dict.set(KEY_DAEMON_HEARTBEAT, now);
    return true;
  });
}

std::optional<double> SharedStateRepository::get_daemon_heartbeat() {
  auto value = with_dict<std::optional<Json>>(
      std::nullopt, [](SharedDict& dict) { return dict.get(KEY_DAEMON_HEARTBEAT); });
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

bool SharedStateRepository::is_daemon_alive(double max_age_seconds) {
  auto heartbeat = get_daemon_heartbeat();
  if (!heartbeat) return false;
  // The limit itself is already too old: with a heartbeat at 100 and a maximum of 30, the daemon
  // is alive at 129 and not at 130. A missing heartbeat or an unreachable dictionary also counts
  // as not alive.
  return timestamps::epoch_seconds() - *heartbeat < max_age_seconds;
}

std::vector<std::string> SharedStateRepository::get_all_novel_ids() {
  auto value = with_dict<std::optional<Json>>(
      std::nullopt, [](SharedDict& dict) { return dict.get(KEY_ALL_NOVELS); });
  std::vector<std::string> ids;
  if (!value || !value->is_array()) return ids;
  for (const auto& item : *value) {
    if (item.is_string()) ids.push_back(item.get<std::string>());
  }
  return ids;
}

void SharedStateRepository::clear_novel(std::string_view novel_id) {
  const std::string id(novel_id);
  with_dict<bool>(false, [&](SharedDict& dict) {
    dict.erase(novel_key(id));
    for (auto side : kClearedSides) dict.erase(side_key(id, side));
    // Last, so that an exception during the erasures leaves the novel listed.
    dict.list_remove(KEY_ALL_NOVELS, id);
    return true;
  });
}

std::optional<Json> SharedStateRepository::get_raw_state(std::string_view novel_id) {
  const std::string key = novel_key(novel_id);
  return with_dict<std::optional<Json>>(std::nullopt,
                                        [&](SharedDict& dict) { return dict.get(key); });
}

bool SharedStateRepository::merge_raw_state(std::string_view novel_id, const Json& fields) {
  const std::string id(novel_id);
  return with_dict<bool>(false, [&](SharedDict& dict) {
    // Default options create nothing and add no stamps: an entry that was cleared meanwhile is not
    // brought back, and its id is not listed again. A caller that wants a new `_updated_at` must
    // put it in `fields`.
    if (!dict.merge(novel_key(id), fields, MergeOptions{})) return false;
    dict.list_add(KEY_ALL_NOVELS, id);
    return true;
  });
}

namespace {

std::mutex& instance_mu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<SharedStateRepository>& instance() {
  static std::shared_ptr<SharedStateRepository> repository;  // Guarded by instance_mu().
  return repository;
}

}  // namespace

// Replaces the instance, so earlier holders keep the old repository with its old dictionary.
// inject_shared_dict() instead changes the dictionary inside the current instance, which its
// holders see on their next call.
std::shared_ptr<SharedStateRepository> init_shared_state_repository(
    std::shared_ptr<SharedDict> dict) {
  std::lock_guard lock(instance_mu());
  instance() = std::make_shared<SharedStateRepository>(std::move(dict));
  return instance();
}

std::shared_ptr<SharedStateRepository> get_shared_state_repository() {
  std::lock_guard lock(instance_mu());
  // Built without a dictionary; dict() fetches one when the first operation needs it.
  if (!instance()) instance() = std::make_shared<SharedStateRepository>();
  return instance();
}

void inject_shared_dict(std::shared_ptr<SharedDict> dict) {
  get_shared_state_repository()->set_shared_dict(std::move(dict));
}

}  // namespace vellumor::runtime
