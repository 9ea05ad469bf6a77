#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/props/prop.h"

namespace vellumor::persistence {

class DatabaseConnection;

// The props of a novel in `unified_props`. Writes are routed (queued off the
// writer) and committed where they ran directly. Reading a stored
// enumeration text that is no member throws std::invalid_argument.
//
// Thread safety for the three stores here: any thread; each holds only the handle.
class SqliteUnifiedPropRepository final : public domain::PropRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteUnifiedPropRepository(DatabaseConnection& db);

  std::optional<domain::Prop> get(const domain::PropId& id) override;
  // Oldest first.
  std::vector<domain::Prop> list_by_novel(std::string_view novel_id) override;
  // Neither DORMANT nor RESOLVED, introduced at or before `chapter` (or
  // unknown) and not resolved by it; by name.
  std::vector<domain::Prop> list_active(std::string_view novel_id, int chapter) override;
  // Upsert: id, novel_id and created_at stay as first stored.
  void save(const domain::Prop& prop) override;
  // The prop's upsert and the event's insert in one transaction, returning
  // once committed; on failure neither is stored.
  void save_with_event(const domain::Prop& prop, const domain::PropEvent& event);
  void delete_(const domain::PropId& id) override;

 private:
  DatabaseConnection& db_;
};

// The append-only log of prop events in `prop_events`: a second save of an id
// leaves the first event stored.
class SqlitePropEventRepository final : public domain::PropEventRepository {
 public:
  explicit SqlitePropEventRepository(DatabaseConnection& db);

  void save(const domain::PropEvent& event) override;
  // By chapter, then time stamp.
  std::vector<domain::PropEvent> list_for_prop(std::string_view novel_id,
                                               std::string_view prop_id) override;
  // By time stamp.
  std::vector<domain::PropEvent> list_for_chapter(std::string_view novel_id, int chapter) override;
  void delete_(std::string_view event_id) override;

 private:
  DatabaseConnection& db_;
};

// A prop's state as of a chapter, one row per prop and chapter.
class SqlitePropSnapshotRepository final : public domain::PropSnapshotRepository {
 public:
  explicit SqlitePropSnapshotRepository(DatabaseConnection& db);

  void save_snapshot(std::string_view prop_id, int chapter,
                     const std::optional<std::string>& holder_id, std::string_view lifecycle_state,
                     const nlohmann::json& attributes) override;
  std::optional<nlohmann::json> get_snapshot(std::string_view prop_id, int chapter) override;

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
