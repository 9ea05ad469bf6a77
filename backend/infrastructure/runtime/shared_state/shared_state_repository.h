#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/runtime/runtime_json.h"
#include "infrastructure/runtime/shared_state/novel_state.h"

namespace vellumor::runtime {

class SharedDict;

// Typed access to the shared dictionary: the runtime record of each novel,
// its side keys, the novel list and the worker's heartbeat. No operation
// touches the database.
//
// Without a dictionary (none given and none obtainable) or when the worker's
// channel is down, reads answer their absent value (null, empty list, false)
// and writes are skipped, each with a warning. Every operation reads or
// writes whole values; the novel list changes atomically.
//
// Thread safety: any thread; the dictionary reference is guarded by mu_.
class SharedStateRepository {
 public:
  static constexpr std::string_view PREFIX_NOVEL = "novel:";
  static constexpr std::string_view KEY_DAEMON_HEARTBEAT = "_daemon_heartbeat";
  static constexpr std::string_view KEY_ALL_NOVELS = "_all_novels";

  // `dict` may be null: the dictionary is then fetched from the process slot
  // (runtime_state.h) on first use.
  explicit SharedStateRepository(std::shared_ptr<SharedDict> dict = nullptr);
  SharedStateRepository(const SharedStateRepository&) = delete;
  SharedStateRepository& operator=(const SharedStateRepository&) = delete;

  void set_shared_dict(std::shared_ptr<SharedDict> dict);

  // Typed runtime record; nullopt when absent or unreadable (warning).
  std::optional<NovelState> get_novel_state(std::string_view novel_id);
  // Stamps `_updated_at`, writes the map form as the whole record, adds the id
  // to the novel list. Returns the state as written.
  NovelState set_novel_state(std::string_view novel_id, NovelState state);
  // Typed partial update of an existing record (none: nothing is created).
  // Names that are not NovelState fields are ignored; the given fields are
  // merged atomically, so the record's loose fields stay.
  void update_novel_state(std::string_view novel_id, const Json& fields);
  // Lays the members of `fields` that are NovelState fields, taken from
  // `state`, over the record in one atomic step (created from the whole
  // `state` when absent), stamps `_updated_at` and adds the id to the list.
  void merge_novel_state(std::string_view novel_id, const NovelState& state, const Json& fields);

  // Empty when absent or when any element is unreadable (warning).
  std::vector<ChapterSummary> get_chapters(std::string_view novel_id);
  void set_chapters(std::string_view novel_id, const std::vector<ChapterSummary>& chapters);
  // Replaces the first entry with the same id or number, else appends.
  void update_chapter(std::string_view novel_id, const ChapterSummary& chapter);

  // Side keys holding lists (absent: empty list) and maps (absent: null).
  Json get_foreshadows(std::string_view id) { return get_list(id, "foreshadows"); }
  Json get_storylines(std::string_view id) { return get_list(id, "storylines"); }
  Json get_chronicles(std::string_view id) { return get_list(id, "chronicles"); }
  Json get_triples(std::string_view id) { return get_list(id, "triples"); }
  Json get_snapshots(std::string_view id) { return get_list(id, "snapshots"); }
  std::optional<Json> get_plot_arc(std::string_view id) { return get_side(id, "plot_arc"); }
  std::optional<Json> get_knowledge(std::string_view id) { return get_side(id, "knowledge"); }
  std::optional<Json> get_bible(std::string_view id) { return get_side(id, "bible"); }
  std::optional<Json> get_last_audit(std::string_view id) { return get_side(id, "last_audit"); }
  std::optional<Json> get_audit_progress(std::string_view id) {
    return get_side(id, "audit_progress");
  }
  void set_foreshadows(std::string_view id, Json value) {
    set_side(id, "foreshadows", std::move(value));
  }
  void set_storylines(std::string_view id, Json value) {
    set_side(id, "storylines", std::move(value));
  }
  void set_plot_arc(std::string_view id, Json value) { set_side(id, "plot_arc", std::move(value)); }
  void set_chronicles(std::string_view id, Json value) {
    set_side(id, "chronicles", std::move(value));
  }
  void set_knowledge(std::string_view id, Json value) {
    set_side(id, "knowledge", std::move(value));
  }
  void set_bible(std::string_view id, Json value) { set_side(id, "bible", std::move(value)); }
  void set_triples(std::string_view id, Json value) { set_side(id, "triples", std::move(value)); }
  void set_snapshots(std::string_view id, Json value) {
    set_side(id, "snapshots", std::move(value));
  }
  void set_last_audit(std::string_view id, Json value) {
    set_side(id, "last_audit", std::move(value));
  }
  void set_audit_progress(std::string_view id, Json value) {
    set_side(id, "audit_progress", std::move(value));
  }

  // A list side key: the stored list, or an empty list.
  Json get_list(std::string_view novel_id, std::string_view side);
  // Any side key as stored.
  std::optional<Json> get_side(std::string_view novel_id, std::string_view side);
  void set_side(std::string_view novel_id, std::string_view side, Json value);
  // Whether the side key is stored, without reading its value.
  bool has_side(std::string_view novel_id, std::string_view side);
  // SharedDict::edit of the side key: false when it is absent or the
  // dictionary is unavailable.
  bool edit_side(std::string_view novel_id, std::string_view side,
                 const std::function<void(Json&)>& change);

  void update_daemon_heartbeat();
  std::optional<double> get_daemon_heartbeat();
  // True only for a heartbeat younger than `max_age_seconds`.
  bool is_daemon_alive(double max_age_seconds = 60.0);

  std::vector<std::string> get_all_novel_ids();
  // Removes the record and nine side keys (not ":last_audit",
  // ":audit_progress") and the id from the novel list.
  void clear_novel(std::string_view novel_id);

  // The whole record as stored, loose fields included.
  std::optional<Json> get_raw_state(std::string_view novel_id);
  // Lays `fields` over an existing map record (absent or not a map: false,
  // nothing written) and adds the id to the novel list. Stamps nothing.
  bool merge_raw_state(std::string_view novel_id, const Json& fields);

  static std::string novel_key(std::string_view novel_id);
  static std::string side_key(std::string_view novel_id, std::string_view side);

 private:
  // The dictionary, fetched once when none was given; null when unavailable.
  std::shared_ptr<SharedDict> dict();
  // Runs `op` on the dictionary; a failure is logged and gives `fallback`.
  template <typename T>
  T with_dict(T fallback, const std::function<T(SharedDict&)>& op);

  std::mutex mu_;
  std::shared_ptr<SharedDict> dict_;  // Guarded by mu_.
};

// The process-wide repository. init_* replaces it with one over `dict`;
// get_* creates one without a dictionary on first use; inject_shared_dict is
// the worker's: it sets the dictionary of the (created) instance.
std::shared_ptr<SharedStateRepository> init_shared_state_repository(
    std::shared_ptr<SharedDict> dict);
std::shared_ptr<SharedStateRepository> get_shared_state_repository();
void inject_shared_dict(std::shared_ptr<SharedDict> dict);

}  // namespace vellumor::runtime
