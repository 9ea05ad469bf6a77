#pragma once

#include <optional>

#include "domain/timeline/timeline_registry.h"

namespace vellumor::persistence {

class DatabaseConnection;

// Each novel's timeline as one JSON document (ASCII-escaped, minified by
// SQLite's json()) in `timeline_registries`, which the schema script creates.
// Writes run on the calling thread's own connection and are committed before
// the call returns.
//
// Thread safety: any thread; holds only the handle.
class SqliteTimelineRepository final : public domain::TimelineRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteTimelineRepository(DatabaseConnection& db);

  void save(const domain::TimelineRegistry& registry) override;
  void append_events(const domain::NovelId& novel_id, const std::vector<domain::TimelineEvent>& events) override;
  // Throws when the stored document is unreadable or an event fails its checks.
  std::optional<domain::TimelineRegistry> get_by_novel_id(const domain::NovelId& novel_id) override;
  void delete_(const domain::NovelId& novel_id) override;

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
