#pragma once

#include <optional>

#include "domain/timeline/timeline_registry.h"

namespace vellumor::persistence {

class DatabaseConnection;

// Each novel's timeline: its id in `timeline_registries` (a small JSON
// document), its events one row each in `timeline_events`, in insertion
// order, so an append writes only the events it adds whatever the book's
// length. A book stored as one whole document is moved to rows by a
// migration. Writes run on the calling thread's own connection, each call
// one transaction committed before it returns.
//
// Thread safety: any thread; holds only the handle.
class SqliteTimelineRepository final : public domain::TimelineRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteTimelineRepository(DatabaseConnection& db);

  void save(const domain::TimelineRegistry& registry) override;
  void append_events(const domain::NovelId& novel_id,
                     const std::vector<domain::TimelineEvent>& events) override;
  // Throws when the stored document is unreadable or an event fails its checks.
  std::optional<domain::TimelineRegistry> get_by_novel_id(const domain::NovelId& novel_id) override;
  void delete_(const domain::NovelId& novel_id) override;

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
