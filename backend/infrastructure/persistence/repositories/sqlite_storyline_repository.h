#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include "domain/storyline/storyline_repository.h"

#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

class DatabaseConnection;

// Storylines in `storylines`, their milestones in `storyline_milestones`.
// Writes run on the calling thread's own connection, one transaction each,
// committed before the call returns; a storyline and its milestones change
// together. The later columns of older tables are added when the database
// handle bootstraps the file, not here.
//
// Thread safety: any thread; holds only the handle.
class SqliteStorylineRepository final : public domain::StorylineRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteStorylineRepository(DatabaseConnection& db);

  // Upserts the row (extensions and created_at stay as first stored) and
  // rewrites the milestones, ids "<storyline>-m-<order>".
  void save(const domain::Storyline& storyline) override;
  // A stored type or status that is no member, or a milestone failing its
  // checks, throws std::invalid_argument.
  std::optional<domain::Storyline> get_by_id(std::string_view storyline_id) override;
  // By id; one milestone query per storyline.
  std::vector<domain::Storyline> get_by_novel_id(const domain::NovelId& novel_id) override;
  void delete_(std::string_view storyline_id) override;

 private:
  domain::Storyline from_row(const Row& row);

  DatabaseConnection& db_;
};

// The writer's handler of the command "update_storylines" (payload `novel_id`
// and `storylines`, a list of rows): a row naming a stored storyline of the
// novel merges into it, never taking a step back, so writes of one chapter
// (or of two syncs) arriving in any order keep the furthest state: the
// milestone index, the last active chapter and the estimated end only grow, a
// completed storyline stays completed, a non-empty progress summary replaces
// the stored one. Any other row creates the storyline from its fields
// (`storyline_type` default "main_plot", `status` default "active", `role`
// default "main", `chapter_weight` default 1.0). A failing row is logged and
// the others go on.
void merge_storyline_rows(DatabaseConnection& db, const nlohmann::json& payload);
// Adds that handler to the handler table; call before the queue's handlers
// are registered. Idempotent.
void register_storyline_progress_handler();

// Confluence points in `confluence_points`, written like the storylines.
class SqliteConfluencePointRepository final : public domain::ConfluencePointRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteConfluencePointRepository(DatabaseConnection& db);

  // Upserts; novel_id and created_at stay as first stored.
  void save(const domain::ConfluencePoint& point) override;
  std::optional<domain::ConfluencePoint> get_by_id(std::string_view point_id) override;
  // By target chapter.
  std::vector<domain::ConfluencePoint> get_by_novel_id(std::string_view novel_id) override;
  std::vector<domain::ConfluencePoint> get_by_source_storyline(
      std::string_view storyline_id) override;
  void delete_(std::string_view point_id) override;

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
