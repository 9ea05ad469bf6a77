#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include "domain/foreshadowing/foreshadowing_repository.h"

#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

class DatabaseConnection;

// Each novel's registry as a JSON document in `novel_foreshadow_registry`
// (its id, subtext entries and version) and its hooks one row each in
// `foreshadow_hooks`, in list order, so a change writes only the hooks it
// changed or added whatever the ledger's length; the hooks are mirrored into
// `foreshadows` for the story engine's queries. A registry stored whole in
// its document is moved to rows by a migration; hooks still found inside a
// document are read after the rows and moved by the next save.
// Writes are routed: a save is one transaction block, so off the writer it
// travels as one batch and the document and its mirror rows land together.
//
// Thread safety: any thread; holds only the handle.
class SqliteForeshadowingRepository final : public domain::ForeshadowingRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteForeshadowingRepository(DatabaseConnection& db);

  // Throws std::invalid_argument "Novel <id> does not exist" before writing
  // anything when the novel has no row.
  void save(const domain::ForeshadowingRegistry& registry) override;
  // nullopt when the novel does not exist; a fresh empty registry "fr-<id>"
  // when it has none or its document is unreadable as a whole (logged in full
  // at error level, so the next save's overwrite loses nothing unrecorded).
  // Single entries that cannot be read are left out with a warning and kept
  // in the stored document by every later save.
  std::optional<domain::ForeshadowingRegistry> get_by_novel_id(
      const domain::NovelId& novel_id) override;
  // Removes the document and every mirror row of the novel.
  void delete_(const domain::NovelId& novel_id) override;
  // Compare-and-swap on the document's `version`: the save is one batch
  // whose guard statements fail it whole when the stored version is no
  // longer the one loaded, or when the writer reaches it after the deadline.
  // Within this process, changes of one novel also take turns, so only the
  // other process (or a plain save) can make an attempt start again.
  std::optional<domain::ForeshadowingRegistry> change(
      const domain::NovelId& novel_id,
      const std::function<void(domain::ForeshadowingRegistry&)>& edit,
      const domain::RegistryChangeLimits& limits = {}) override;

  static constexpr int kMaxChangeAttempts = 8;

  // Shifts the novel's ledger after a chapter delete through `executor`, a
  // transaction the caller holds open on the writer's (or a direct)
  // connection; nothing when the novel has no ledger document yet.
  void renumber_within_transaction(StatementExecutor& executor,
                                   const domain::ChapterRenumberSpec& spec);

  // Mirror rows of planted hooks, by planted chapter; [] after a logged error.
  Rows get_planted_sql(std::string_view novel_id);
  // Planted mirror rows due at or before `current_chapter`, most important
  // first, then by due chapter; [] after a logged error.
  Rows get_overdue_sql(std::string_view novel_id, int current_chapter);

 private:
  // What a change loaded, so that its save neither reads the document again
  // nor rewrites the mirror rows of hooks it left alone.
  struct LoadedRegistry {
    std::vector<domain::Foreshadowing> hooks;
    nlohmann::ordered_json unreadable;
    // The row of each stored entry with an id, and the next free row.
    std::unordered_map<std::string, long long> positions;
    long long next_position = 0;
    // The rows cannot be kept as they are: hooks still inside the document,
    // or a registry unreadable as a whole.
    bool whole_rewrite = false;
  };
  // The document row and its hook rows as stored.
  struct StoredDocument {
    std::optional<long long> version;
    std::optional<std::string> payload;  // nullopt: not text
    std::vector<long long> positions;
    std::vector<nlohmann::ordered_json> hook_entries;
    // The document with the hooks' entries in `foreshadowings`, and into
    // `embedded_hooks` whether the document itself still held some; throws
    // nlohmann::json::exception when the payload is not JSON.
    nlohmann::ordered_json parse(bool* embedded_hooks = nullptr) const;
  };

  bool novel_exists(const std::string& novel_id);
  std::optional<StoredDocument> read_stored(const domain::NovelId& novel_id);
  // The registry and its stored version (nullopt: no document row yet), and
  // into `loaded` what a change's save needs of what was read.
  domain::ForeshadowingRegistry load(const domain::NovelId& novel_id,
                                     std::optional<long long>* version,
                                     LoadedRegistry* loaded = nullptr);
  // The statements of one save: the document (guarded when `expected` is
  // given) and the mirror rows (with `loaded`, only those of the hooks that
  // differ from it; else every hook's).
  void write(StatementExecutor& executor, const domain::ForeshadowingRegistry& registry,
             bool guarded, const std::optional<long long>& expected,
             const std::optional<domain::TimePoint>& deadline, const LoadedRegistry* loaded);
  // The hook rows of one save: with `loaded`, only those of the hooks that
  // differ from it; else every row again.
  void write_hook_rows(StatementExecutor& executor, const domain::ForeshadowingRegistry& registry,
                       const nlohmann::ordered_json& unreadable, const LoadedRegistry* loaded);
  std::optional<long long> stored_version(const std::string& novel_id);
  // The stored entries no reader could read, read anew.
  nlohmann::ordered_json stored_unreadable_entries(const domain::NovelId& novel_id);
  // The registry's document without its hooks, plus the subtext entries of
  // `unreadable`.
  static nlohmann::ordered_json with_unreadable_entries(
      const domain::ForeshadowingRegistry& registry, const nlohmann::ordered_json& unreadable);
  // Every hook's entry, then the hook entries of `unreadable`.
  static nlohmann::ordered_json every_hook_entry(const domain::ForeshadowingRegistry& registry,
                                                 const nlohmann::ordered_json& unreadable);

  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
