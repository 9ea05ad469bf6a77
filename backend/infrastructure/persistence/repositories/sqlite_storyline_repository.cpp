/*
 * Stores storylines with their milestones and the confluence points between storylines, and merges
 * queued progress rows into stored storylines. A storyline spans two tables: save upserts its main
 * row and rewrites its milestone rows, and from_row joins them again when reading. Confluence
 * points are single rows with an upsert of their own. The last part serves the persistence queue:
 * the registered handler passes each payload to merge_storyline_rows, which loads, merges and
 * saves row by row through the same repository.
 */
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/ids/ids.h"
#include "common/json/json_numbers.h"
#include "domain/shared/clock.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/queue/persistence_handlers.h"
#include "infrastructure/persistence/repositories/json_columns.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;
namespace col = json_columns;

// On a conflict created_at and extensions are not in the update list: the first creation time
// stays, and the '{}' is written for new rows only, so stored extensions survive a save. novel_id
// is in the list, so saving a stored id under another novel moves the row, which
// merge_storyline_rows has to guard against.
constexpr std::string_view kUpsertStoryline =
    "INSERT INTO storylines (id, novel_id, storyline_type, status, estimated_chapter_start, "
    "estimated_chapter_end, "
    "current_milestone_index, name, description, last_active_chapter, progress_summary, role, "
    "parent_id, "
    "chapter_weight, extensions, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, '{}', ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET novel_id = excluded.novel_id, storyline_type = "
    "excluded.storyline_type, "
    "status = excluded.status, estimated_chapter_start = excluded.estimated_chapter_start, "
    "estimated_chapter_end = excluded.estimated_chapter_end, "
    "current_milestone_index = excluded.current_milestone_index, name = excluded.name, "
    "description = excluded.description, last_active_chapter = excluded.last_active_chapter, "
    "progress_summary = excluded.progress_summary, role = excluded.role, parent_id = "
    "excluded.parent_id, "
    "chapter_weight = excluded.chapter_weight, updated_at = excluded.updated_at";

// Has no conflict clause, because save removes the storyline's milestones before it inserts the
// new ones.
constexpr std::string_view kInsertMilestone =
    "INSERT INTO storyline_milestones (id, storyline_id, milestone_order, title, description, "
    "target_chapter_start, "
    "target_chapter_end, prerequisite_list, milestone_triggers) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// novel_id and created_at are missing from the update list, so a point stays with the novel it was
// first stored under, even if a later save names another.
constexpr std::string_view kUpsertConfluence =
    "INSERT INTO confluence_points (id, novel_id, source_storyline_id, target_storyline_id, "
    "target_chapter, "
    "merge_type, context_summary, pre_reveal_hint, behavior_guards, resolved, created_at, "
    "updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
    "source_storyline_id = excluded.source_storyline_id, target_storyline_id = "
    "excluded.target_storyline_id, "
    "target_chapter = excluded.target_chapter, merge_type = excluded.merge_type, "
    "context_summary = excluded.context_summary, pre_reveal_hint = excluded.pre_reveal_hint, "
    "behavior_guards = excluded.behavior_guards, resolved = excluded.resolved, updated_at = "
    "excluded.updated_at";

// Gives a role for any stored text, so an unknown word does not make the row unreadable: empty
// text and "main_plot" give the main role, other unknown words the sub role. Storyline type and
// status get no such fallback in from_row.
domain::StorylineRole role_of(const Row& row) {
  const std::string stored = col::text(row, "role");
  if (stored.empty()) return domain::StorylineRole::kMain;
  try {
    return domain::storyline_role_from_text(stored);
  } catch (const std::invalid_argument&) {
    // Older books stored the type's word or free words for the role.
    return stored == "main_plot" ? domain::StorylineRole::kMain : domain::StorylineRole::kSub;
  }
}

// The arguments go by position and several neighbours are strings, so a swapped pair would still
// compile. The order must follow the constructor's.
domain::ConfluencePoint confluence_of(const Row& row) {
  return domain::ConfluencePoint(
      col::text(row, "id"), col::text(row, "novel_id"), col::text(row, "source_storyline_id"),
      col::text(row, "target_storyline_id"), col::integer(row, "target_chapter", 0),
      col::text(row, "merge_type"), col::text(row, "context_summary"),
      col::text(row, "pre_reveal_hint"), col::text_list(row, "behavior_guards"),
      col::flag(row, "resolved"));
}

// Keeps the order of the rows, so the ORDER BY of the query is the order the caller gets.
std::vector<domain::ConfluencePoint> confluences_of(const Rows& rows) {
  std::vector<domain::ConfluencePoint> points;
  for (const Row& row : rows) points.push_back(confluence_of(row));
  return points;
}

}  // namespace

SqliteStorylineRepository::SqliteStorylineRepository(DatabaseConnection& db) : db_(db) {}

// Writes the storyline as a whole: milestones that are stored but absent from `s` are gone
// afterwards. A caller that changes one field must therefore start from a loaded storyline, as
// merge_storyline_rows does.
void SqliteStorylineRepository::save(const domain::Storyline& s) {
  const std::string stamp = domain::utcnow_iso();
  db_.with_connection([&](SqliteConnection& connection) {
    // The values must follow the column list of kUpsertStoryline, where extensions has a literal
    // and no placeholder. The stamp is bound twice, for created_at and updated_at, and on a
    // conflict only the second takes effect. An unset parent is bound as null.
    connection.execute(
        kUpsertStoryline,
        json::array({s.id(), s.novel_id.value(), std::string(domain::to_text(s.storyline_type)),
                     std::string(domain::to_text(s.status)), s.estimated_chapter_start,
                     s.estimated_chapter_end, s.current_milestone_index, s.name, s.description,
                     s.last_active_chapter, s.progress_summary,
                     std::string(domain::to_text(s.role)),
                     s.parent_id ? json(*s.parent_id) : json(), s.chapter_weight, stamp, stamp}));
    // Must come before the inserts: milestone ids are derived from their order, so a saved
    // storyline would otherwise meet its own old ids again, and dropped milestones would linger.
    connection.execute("DELETE FROM storyline_milestones WHERE storyline_id = ?",
                       json::array({s.id()}));
    for (const auto& m : s.milestones) {
      // Storyline "s1" with a milestone of order 2 gives the id "s1-m-2". Orders must differ
      // within a storyline, or two milestones would share an id.
      connection.execute(
          kInsertMilestone,
          json::array({s.id() + "-m-" + std::to_string(m.order()), s.id(), m.order(), m.title(),
                       m.description(), m.target_chapter_start(), m.target_chapter_end(),
                       col::text_list_json(m.prerequisites()), col::text_list_json(m.triggers())}));
    }
  });
}

// Builds a storyline from its main row plus a second query for its milestones, so listing five
// storylines takes six queries.
domain::Storyline SqliteStorylineRepository::from_row(const Row& row) {
  const std::string id = col::text(row, "id");
  std::vector<domain::StorylineMilestone> milestones;
  // Sorted by milestone_order, so the vector does not depend on how the rows happen to lie in the
  // table.
  for (const Row& m : db_.fetch_all("SELECT * FROM storyline_milestones WHERE storyline_id = ? "
                                    "ORDER BY milestone_order",
                                    json::array({id}))) {
    milestones.emplace_back(
        col::integer(m, "milestone_order", 0), col::text(m, "title"), col::text(m, "description"),
        col::integer(m, "target_chapter_start", 0), col::integer(m, "target_chapter_end", 0),
        col::text_list(m, "prerequisite_list"), col::text_list(m, "milestone_triggers"));
  }
  domain::Storyline storyline(id, domain::NovelId(col::text(row, "novel_id")),
                              domain::storyline_type_from_text(col::text(row, "storyline_type")),
                              domain::storyline_status_from_text(col::text(row, "status")),
                              col::integer(row, "estimated_chapter_start", 0),
                              col::integer(row, "estimated_chapter_end", 0), std::move(milestones),
                              col::integer(row, "current_milestone_index", 0));
  storyline.name = col::text(row, "name");
  storyline.description = col::text(row, "description");
  storyline.last_active_chapter = col::integer(row, "last_active_chapter", 0);
  storyline.progress_summary = col::text(row, "progress_summary");
  storyline.role = role_of(row);
  // A NULL parent leaves parent_id unset, the counterpart of the null that save binds.
  if (row.contains("parent_id") && row["parent_id"].is_string())
    storyline.parent_id = row["parent_id"].get<std::string>();
  const double weight = col::real(row, "chapter_weight", 0.0);
  // 0.0 is also the fallback for a column without a usable value, so a stored zero cannot be told
  // from a missing weight. Both read as 1.0.
  storyline.chapter_weight = weight == 0.0 ? 1.0 : weight;
  return storyline;
}

std::optional<domain::Storyline> SqliteStorylineRepository::get_by_id(
    std::string_view storyline_id) {
  const auto row =
      db_.fetch_one("SELECT * FROM storylines WHERE id = ?", json::array({storyline_id}));
  if (!row) return std::nullopt;
  return from_row(*row);
}

// Ordering by id makes repeated reads return the same sequence, though not one of creation or
// chapter.
std::vector<domain::Storyline> SqliteStorylineRepository::get_by_novel_id(
    const domain::NovelId& novel_id) {
  std::vector<domain::Storyline> storylines;
  for (const Row& row : db_.fetch_all("SELECT * FROM storylines WHERE novel_id = ? ORDER BY id",
                                      json::array({novel_id.value()}))) {
    storylines.push_back(from_row(row));
  }
  return storylines;
}

// Milestones go first, so no step leaves milestone rows pointing at a storyline that is already
// gone. An unknown id removes nothing.
void SqliteStorylineRepository::delete_(std::string_view storyline_id) {
  db_.with_connection([&](SqliteConnection& connection) {
    connection.execute("DELETE FROM storyline_milestones WHERE storyline_id = ?",
                       json::array({storyline_id}));
    connection.execute("DELETE FROM storylines WHERE id = ?", json::array({storyline_id}));
  });
}

SqliteConfluencePointRepository::SqliteConfluencePointRepository(DatabaseConnection& db)
    : db_(db) {}

// Inserts the point or overwrites the stored one with the same id. The guards are stored as the
// text of a list and `resolved` as 0 or 1, the forms confluence_of reads back. As for storylines,
// the second stamp is the one that counts on a conflict.
void SqliteConfluencePointRepository::save(const domain::ConfluencePoint& p) {
  const std::string stamp = domain::utcnow_iso();
  db_.with_connection([&](SqliteConnection& connection) {
    connection.execute(
        kUpsertConfluence,
        json::array({p.id(), p.novel_id, p.source_storyline_id, p.target_storyline_id,
                     p.target_chapter, p.merge_type, p.context_summary, p.pre_reveal_hint,
                     col::text_list_json(p.behavior_guards), p.resolved ? 1 : 0, stamp, stamp}));
  });
}

std::optional<domain::ConfluencePoint> SqliteConfluencePointRepository::get_by_id(
    std::string_view point_id) {
  const auto row =
      db_.fetch_one("SELECT * FROM confluence_points WHERE id = ?", json::array({point_id}));
  if (!row) return std::nullopt;
  return confluence_of(*row);
}

// Sorted by target chapter; points that share a chapter come in no set order.
std::vector<domain::ConfluencePoint> SqliteConfluencePointRepository::get_by_novel_id(
    std::string_view novel_id) {
  return confluences_of(
      db_.fetch_all("SELECT * FROM confluence_points WHERE novel_id = ? ORDER BY target_chapter",
                    json::array({novel_id})));
}

// Looks at the source side only. Points that merge into this storyline as their target are not
// returned.
std::vector<domain::ConfluencePoint> SqliteConfluencePointRepository::get_by_source_storyline(
    std::string_view storyline_id) {
  return confluences_of(db_.fetch_all(
      "SELECT * FROM confluence_points WHERE source_storyline_id = ? ORDER BY target_chapter",
      json::array({storyline_id})));
}

void SqliteConfluencePointRepository::delete_(std::string_view point_id) {
  db_.with_connection([&](SqliteConnection& connection) {
    connection.execute("DELETE FROM confluence_points WHERE id = ?", json::array({point_id}));
  });
}

namespace {

// A missing key, a null and a value of another type all give empty text, so callers need a single
// test for "nothing given". If `row` is not an object, find() gives end() and the result is empty
// as well.
std::string storyline_row_text(const json& row, const char* key) {
  const auto found = row.find(key);
  if (found == row.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// Keeps "not given" apart from 0, which lets merge_progress_into leave a field alone and
// storyline_from_progress_row choose its own default.
std::optional<int> storyline_row_number(const json& row, const char* key) {
  const auto found = row.find(key);
  if (found == row.end()) return std::nullopt;
  return json_numbers::whole_number(*found);
}

// Builds a new storyline from a progress row. Without a type it is a "main_plot", without a status
// "active", and missing numbers become 0. It starts with no milestones, as none are read from the
// row.
domain::Storyline storyline_from_progress_row(const json& row, const std::string& novel_id) {
  const std::string type = storyline_row_text(row, "storyline_type");
  const std::string status = storyline_row_text(row, "status");
  domain::Storyline storyline(
      storyline_row_text(row, "id"), domain::NovelId(novel_id),
      domain::storyline_type_from_text(type.empty() ? "main_plot" : type),
      domain::storyline_status_from_text(status.empty() ? "active" : status),
      storyline_row_number(row, "estimated_chapter_start").value_or(0),
      storyline_row_number(row, "estimated_chapter_end").value_or(0), {},
      storyline_row_number(row, "current_milestone_index").value_or(0));
  storyline.name = storyline_row_text(row, "name");
  storyline.description = storyline_row_text(row, "description");
  storyline.last_active_chapter = storyline_row_number(row, "last_active_chapter").value_or(0);
  storyline.progress_summary = storyline_row_text(row, "progress_summary");
  const std::string role = storyline_row_text(row, "role");
  // Stricter than role_of: an unknown role throws here, and merge_storyline_rows then logs the row
  // and leaves it unsaved.
  storyline.role =
      role.empty() ? domain::StorylineRole::kMain : domain::storyline_role_from_text(role);
  // Without a numeric weight the storyline keeps the one its constructor gave it.
  if (const auto found = row.find("chapter_weight"); found != row.end() && found->is_number()) {
    storyline.chapter_weight = found->get<double>();
  }
  return storyline;
}

// Moves progress forward only, so a row that comes late or twice cannot set the numbers back: with
// 12 stored as last active chapter, a row saying 9 leaves 12 and one saying 15 gives 15. Name,
// description, type, role and weight in the row are ignored for a stored storyline.
void merge_progress_into(domain::Storyline& stored, const json& row) {
  if (const std::string summary = storyline_row_text(row, "progress_summary"); !summary.empty()) {
    // The summary has no such order: the latest text that is not empty wins.
    stored.progress_summary = summary;
  }
  if (const auto last = storyline_row_number(row, "last_active_chapter"); last && *last != 0) {
    stored.last_active_chapter = std::max(stored.last_active_chapter, *last);
  }
  if (const auto index = storyline_row_number(row, "current_milestone_index")) {
    stored.current_milestone_index = std::max(stored.current_milestone_index, *index);
  }
  if (const auto end = storyline_row_number(row, "estimated_chapter_end")) {
    stored.estimated_chapter_end = std::max(stored.estimated_chapter_end, *end);
  }
  // Completion is the one status taken over, so a row with "active" does not reopen a completed
  // storyline.
  if (storyline_row_text(row, "status") == "completed")
    stored.status = domain::StorylineStatus::kCompleted;
}

}  // namespace

// Handles each row on its own: one that throws is logged and the remaining ones are still saved,
// and the failure does not reach the caller. A payload without a novel id or without an array of
// storylines is dropped silently.
void merge_storyline_rows(DatabaseConnection& db, const json& payload) {
  static auto log = logging::get_logger("persistence.storylines");
  const std::string novel_id = storyline_row_text(payload, "novel_id");
  const auto rows = payload.find("storylines");
  if (novel_id.empty() || rows == payload.end() || !rows->is_array()) return;
  SqliteStorylineRepository repository(db);
  for (const json& row : *rows) {
    try {
      if (!row.is_object()) continue;
      const std::string id = storyline_row_text(row, "id");
      std::optional<domain::Storyline> stored;
      // Without an id there is nothing to look up, and the row is handled as a new storyline.
      if (!id.empty()) stored = repository.get_by_id(id);
      // An id of another novel's storyline is this novel's new storyline.
      if (stored && stored->novel_id.value() == novel_id) {
        merge_progress_into(*stored, row);
        // `stored` was loaded with its milestones, so the delete and insert inside save put the
        // same ones back.
        repository.save(*stored);
      } else {
        json fresh = row;
        // An unused id from the row is kept. If "s1" belongs to novel A and the row is for novel
        // B, a new id is made, since saving under "s1" would overwrite A's storyline and move it
        // to B.
        if (id.empty() || stored) fresh["id"] = ids::uuid4();
        repository.save(storyline_from_progress_row(fresh, novel_id));
      }
    } catch (const std::exception& failure) {
      VLOG_WARN(log, "[PersistenceQueue] 故事线单条持久化失败: {}", failure.what());
    }
  }
}

// Registers a factory, not the handler itself: it is given a database and returns the function
// that takes the payloads of "update_storylines".
void register_storyline_progress_handler() {
  add_persistence_handler(
      "update_storylines", [](DatabaseConnection& db) -> PersistenceQueue::Handler {
        // The handler holds the database by reference, so the database must outlive it.
        return [&db](const json& payload) { merge_storyline_rows(db, payload); };
      });
}

}  // namespace vellumor::persistence
