#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::domain {
class ForeshadowingRepository;
class VectorStore;
}  // namespace vellumor::domain

namespace vellumor::persistence {
class DatabaseConnection;
}  // namespace vellumor::persistence

namespace vellumor::application {
class ChapterChangeListener;
}

// What checkpoints and semantic snapshots share: the capture of the present
// state and the all-or-nothing chapter-set restore of
// a hard reset or rollback.
namespace vellumor::application::worldline {

using Json = nlohmann::ordered_json;

inline constexpr const char* kNoPointersRefusal =
    "该快照未记录任何章节指针，为避免误删全书正文已中止回滚";

// Ids of the novel's chapters that hold text, in number order, whatever their
// status: a chapter the author wrote but has not approved is part of the book
// at that moment, and a reset to this point must keep it.
Json written_chapter_pointers(persistence::DatabaseConnection& db, const std::string& novel_id);

// {count, pending} of the novel's ledger, or {} without a repository or ledger.
// Throws what the repository throws.
Json foreshadow_summary(domain::ForeshadowingRepository* repository, const std::string& novel_id);

// A JSON column read back: the value when it is a JSON text of the wanted
// kind (object or array), else `fallback`.
Json parse_json_column(const Json& value, const Json& fallback);

// The chapter-set restore of a hard reset or a snapshot rollback.
struct ChapterSetRestorePlan {
  std::string novel_id;
  std::vector<std::string> keep_ids;     // the chapters that stay
  std::string draft_source;              // "hard_reset" or "snapshot_rollback"
  std::optional<std::string> main_head;  // moved in the same transaction when set
  std::string log_prefix;                // "[UnifiedCheckpoint]" or "[Snapshot]"
  // How long the queued restore may wait for the writer to reach it; past
  // that it is withdrawn and nothing changes.
  std::chrono::milliseconds wait = std::chrono::minutes(2);
  // Told once the restore is committed; null tells nobody.
  ChapterChangeListener* chapter_listener = nullptr;
};

struct ChapterSetRestoreOutcome {
  std::vector<std::string> deleted_ids;  // in deletion order: highest number first
  std::vector<int> deleted_numbers;      // the number each had when it went
};

using VectorStoreSource = std::function<std::shared_ptr<domain::VectorStore>()>;

// Under the novel's write lock: refuses (RevisionValueError kNoPointersRefusal)
// an empty `keep_ids` while the novel has chapters; otherwise deletes every
// other chapter in one transaction on the writer, highest number first, each
// kept first as a chapter draft of `draft_source` when it holds text, each
// followed by the ledger's and the snapshot JSON's renumbering, then main's
// head move; waits for the commit. A failure before the commit changes
// nothing; a restore still queued when `wait` runs out is withdrawn and
// never runs. After the commit: the vector points' renumbering and the
// plan's chapter listener.
ChapterSetRestoreOutcome restore_chapter_set(persistence::DatabaseConnection& db,
                                             const ChapterSetRestorePlan& plan,
                                             const VectorStoreSource& vectors);

// The writer's command that runs the transaction above; the HTTP process
// registers it before its persistence handlers.
void register_chapter_set_restore_handler();

// Puts the storylines and plot arc a story state holds back into the shared
// runtime state; false when the shared state cannot be reached. `restored`,
// when given, gains "storylines" and "plot_arc" for what was set.
bool restore_engine_state(const std::string& novel_id, const Json& story_state,
                          const std::string& log_prefix,
                          std::vector<std::string>* restored = nullptr);

// Reloads the novel's snapshot list and chronicle rows into the shared state.
void reload_revision_state(persistence::DatabaseConnection& db, const std::string& novel_id);

}  // namespace vellumor::application::worldline
