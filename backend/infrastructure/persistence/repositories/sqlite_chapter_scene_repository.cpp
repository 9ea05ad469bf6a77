/*
 * Keeps scenes as rows of `chapter_scenes` and turns them back into domain objects. Both inserts
 * take their values from one builder, and both reads go through one conversion. Writes pass
 * through the routed helpers; the saves and the update then commit on the connection, while the
 * deletes only return what the helper counted.
 */
#include "infrastructure/persistence/repositories/sqlite_chapter_scene_repository.h"

#include <nlohmann/json.hpp>

#include "common/json/json_text.h"
#include "common/time/timestamps.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/nullable_value.h"
#include "infrastructure/persistence/repositories/routed_write.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

// Thirteen columns and thirteen placeholders, matched by position with `scene_values`: a new
// column needs a change in both, and in the separate list in `update`.
#define SCENE_COLUMNS                                                                              \
  "(id, chapter_id, scene_number, order_index, location_id, timeline, summary, purpose, content, " \
  "word_count, "                                                                                   \
  "characters, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
constexpr char kInsertSceneSql[] = "INSERT INTO chapter_scenes " SCENE_COLUMNS;
// On a clash with a unique key the old row is removed and the new one inserted whole, so
// `created_at` also comes from the scene passed in.
constexpr char kReplaceSceneSql[] = "INSERT OR REPLACE INTO chapter_scenes " SCENE_COLUMNS;
#undef SCENE_COLUMNS

// The order must stay that of the insert's columns. The characters are stored as JSON text in a
// single column.
json scene_values(const domain::ChapterScene& scene) {
  return json::array({scene.id, scene.chapter_id, scene.scene_number, scene.order_index,
                      nullable(scene.location_id), nullable(scene.timeline),
                      nullable(scene.summary), nullable(scene.purpose), nullable(scene.content),
                      scene.word_count, json_text::dump_escaped(scene.characters_json()),
                      timestamps::iso_local_naive(scene.created_at),
                      timestamps::iso_local_naive(scene.updated_at)});
}

// The reads select every column, and values are handed over under their column names, not by
// position.
domain::ChapterScene scene_from_row(const json& row) {
  return domain::ChapterScene::from_dict(nlohmann::ordered_json(row));
}

}  // namespace

SqliteChapterSceneRepository::SqliteChapterSceneRepository(DatabaseConnection& db) : db_(db) {}

SqliteChapterSceneRepository::SqliteChapterSceneRepository(const std::string& db_path)
    : db_(get_database(db_path)) {}

// A plain insert: a clash with a unique key is an error here, where `save_batch` would replace the
// row.
const domain::ChapterScene& SqliteChapterSceneRepository::save(const domain::ChapterScene& scene) {
  routed_execute(db_, kInsertSceneSql, scene_values(scene));
  db_.commit();
  return scene;
}

// The new time is set on the caller's object before the write, so it stays changed even if the
// write throws. `chapter_id` and `created_at` are not written, and an id without a row changes
// nothing and raises no error.
domain::ChapterScene& SqliteChapterSceneRepository::update(domain::ChapterScene& scene) {
  scene.updated_at = domain::utcnow();
  routed_execute(
      db_,
      "UPDATE chapter_scenes SET scene_number = ?, order_index = ?, location_id = ?, timeline = ?, "
      "summary = ?, purpose = ?, content = ?, word_count = ?, characters = ?, updated_at = ? WHERE "
      "id = ?",
      json::array({scene.scene_number, scene.order_index, nullable(scene.location_id),
                   nullable(scene.timeline), nullable(scene.summary), nullable(scene.purpose),
                   nullable(scene.content), scene.word_count,
                   json_text::dump_escaped(scene.characters_json()),
                   timestamps::iso_local_naive(scene.updated_at), scene.id}));
  db_.commit();
  return scene;
}

// One commit follows the whole loop. Scenes of the chapter that are not in the list keep their
// rows.
const std::vector<domain::ChapterScene>& SqliteChapterSceneRepository::save_batch(
    const std::vector<domain::ChapterScene>& scenes) {
  // Nothing cascades from a scene, so a replace loses nothing.
  for (const domain::ChapterScene& scene : scenes) {
    routed_execute(db_, kReplaceSceneSql, scene_values(scene));
  }
  db_.commit();
  return scenes;
}

std::optional<domain::ChapterScene> SqliteChapterSceneRepository::get_by_id(
    std::string_view scene_id) {
  const auto row = db_.fetch_one("SELECT * FROM chapter_scenes WHERE id = ?",
                                 json::array({std::string(scene_id)}));
  if (!row) return std::nullopt;
  return scene_from_row(*row);
}

// `scene_number` only breaks ties: of two scenes with `order_index` 1, number 2 comes before
// number 3. A chapter without scenes gives an empty vector.
std::vector<domain::ChapterScene> SqliteChapterSceneRepository::get_by_chapter(
    std::string_view chapter_id) {
  std::vector<domain::ChapterScene> scenes;
  for (const Row& row : db_.fetch_all("SELECT * FROM chapter_scenes WHERE chapter_id = ? "
                                      "ORDER BY order_index ASC, scene_number ASC",
                                      json::array({std::string(chapter_id)}))) {
    scenes.push_back(scene_from_row(row));
  }
  return scenes;
}

// False means that no row had this id.
bool SqliteChapterSceneRepository::delete_(std::string_view scene_id) {
  return routed_write_counted(db_, "DELETE FROM chapter_scenes WHERE id = ?",
                              json::array({std::string(scene_id)})) > 0;
}

int SqliteChapterSceneRepository::delete_by_chapter(std::string_view chapter_id) {
  return static_cast<int>(routed_write_counted(db_,
                                               "DELETE FROM chapter_scenes WHERE chapter_id = ?",
                                               json::array({std::string(chapter_id)})));
}

}  // namespace vellumor::persistence
