/*
 * Keeps the links between chapters and the story elements in them, such as characters, in
 * chapter_elements, and answers cast and activity queries over them. Entities become nine bound
 * values in element_values and come back through query and from_dict. Writes take three routes:
 * routed ones, ones that wait until the write is done, and insert_with, which joins work that the
 * caller runs on its executor. The cast methods handle rows of type character and read columns
 * straight from the row, without building a ChapterElement.
 */
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/json/json_fields.h"
#include "common/time/timestamps.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/routed_write.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

// Shared by the three insert statements, so a change of column order reaches them all;
// element_values and the cast insert must then list their values in the same order.
#define ELEMENT_COLUMNS                                                                      \
  "(id, chapter_id, element_type, element_id, relation_type, importance, appearance_order, " \
  "notes, created_at)"
constexpr char kInsertSql[] =
    "INSERT INTO chapter_elements " ELEMENT_COLUMNS " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr char kReplaceSql[] = "INSERT OR REPLACE INTO chapter_elements " ELEMENT_COLUMNS
                               " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The element type is written into the statement, so it binds eight values where the other two
// bind nine.
constexpr char kInsertCastSql[] =
    "INSERT INTO chapter_elements " ELEMENT_COLUMNS " VALUES (?, ?, 'character', ?, ?, ?, ?, ?, ?)";
#undef ELEMENT_COLUMNS
// Links without an order come first (SQLite sorts nulls first).
#define CHAPTER_ORDER " ORDER BY appearance_order ASC, created_at ASC"

// An empty optional becomes JSON null, to be stored as a null column. The test is for presence,
// not for the value, so an appearance order of 0 stays 0.
json optional_value(const auto& value) { return value ? json(*value) : json(nullptr); }

// Enums are stored as their text, the same form that get_by_chapter_and_type and exists bind when
// they compare.
json element_values(const domain::ChapterElement& element) {
  return json::array(
      {element.id, element.chapter_id, std::string(domain::to_text(element.element_type)),
       element.element_id, std::string(domain::to_text(element.relation_type)),
       std::string(domain::to_text(element.importance)), optional_value(element.appearance_order),
       optional_value(element.notes), timestamps::iso_local_naive(element.created_at)});
}

// Answers a shared static null for an absent key, so the reference stays valid and callers treat
// absent and null alike. A found value lives inside the row and must not outlive it.
const json& field(const json& row, const char* key) {
  static const json kNull;
  const auto it = row.find(key);
  return it == row.end() ? kNull : *it;
}

// Anything but an integer, such as null, text or the fraction 2.5, gives nullopt instead of an
// exception.
std::optional<int> optional_int(const json& row, const char* key) {
  const json& value = field(row, key);
  return value.is_number_integer() ? std::optional<int>(value.get<int>()) : std::nullopt;
}

std::optional<std::string> optional_string(const json& row, const char* key) {
  const json& value = field(row, key);
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

}  // namespace

SqliteChapterElementRepository::SqliteChapterElementRepository(DatabaseConnection& db) : db_(db) {}

SqliteChapterElementRepository::SqliteChapterElementRepository(const std::string& db_path)
    : db_(get_database(db_path)) {}

const domain::ChapterElement& SqliteChapterElementRepository::save(
    const domain::ChapterElement& element) {
  routed_execute(db_, kInsertSql, element_values(element));
  db_.commit();
  return element;
}

const std::vector<domain::ChapterElement>& SqliteChapterElementRepository::save_batch(
    const std::vector<domain::ChapterElement>& elements) {
  // Nothing cascades from a link, so a replace loses nothing.
  for (const domain::ChapterElement& element : elements) {
    routed_execute(db_, kReplaceSql, element_values(element));
  }
  // One commit follows the whole batch instead of one per link; an empty batch reaches it too.
  db_.commit();
  return elements;
}

void SqliteChapterElementRepository::save_and_wait(const domain::ChapterElement& element) {
  db_.execute_and_wait(kInsertSql, element_values(element));
}

void SqliteChapterElementRepository::replace_chapter_links_and_wait(
    std::string_view chapter_id, const std::vector<domain::ChapterElement>& elements) {
  // The delete and the inserts share one transaction, so the old links and the new ones change
  // over together. An empty list clears the chapter. The inserts store each element's own
  // chapter_id, so it should equal the argument: the delete removes links of that chapter alone.
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    executor.execute("DELETE FROM chapter_elements WHERE chapter_id = ?",
                     json::array({std::string(chapter_id)}));
    for (const domain::ChapterElement& element : elements)
      executor.execute(kReplaceSql, element_values(element));
  });
}

// Neither commits nor waits here: when the insert takes effect is up to the owner of the executor.
void SqliteChapterElementRepository::insert_with(StatementExecutor& executor,
                                                 const domain::ChapterElement& element) {
  executor.execute(kInsertSql, element_values(element));
}

bool SqliteChapterElementRepository::delete_and_wait(std::string_view element_link_id) {
  const json params = json::array({std::string(element_link_id)});
  // The look-up supplies the answer, since the delete's own result is not used; an unknown id
  // returns false without a write.
  if (!db_.fetch_one("SELECT 1 FROM chapter_elements WHERE id = ?", params)) return false;
  db_.execute_and_wait("DELETE FROM chapter_elements WHERE id = ?", params);
  return true;
}

// Shared by the getters that return entities. The SQL must select whole rows, as the callers do
// with SELECT *, because from_dict rebuilds the element from the row's columns.
std::vector<domain::ChapterElement> SqliteChapterElementRepository::query(std::string_view sql,
                                                                          const json& params) {
  std::vector<domain::ChapterElement> elements;
  for (const Row& row : db_.fetch_all(sql, params)) {
    elements.push_back(domain::ChapterElement::from_dict(nlohmann::ordered_json(row)));
  }
  return elements;
}

std::vector<domain::ChapterElement> SqliteChapterElementRepository::get_by_chapter(
    std::string_view chapter_id) {
  return query("SELECT * FROM chapter_elements WHERE chapter_id = ?" CHAPTER_ORDER,
               json::array({std::string(chapter_id)}));
}

std::vector<domain::ChapterElement> SqliteChapterElementRepository::get_by_chapter_and_type(
    std::string_view chapter_id, domain::ElementType element_type) {
  return query(
      "SELECT * FROM chapter_elements WHERE chapter_id = ? AND element_type = ?" CHAPTER_ORDER,
      json::array({std::string(chapter_id), std::string(domain::to_text(element_type))}));
}

std::vector<domain::ChapterElement> SqliteChapterElementRepository::get_by_element(
    domain::ElementType element_type, std::string_view element_id) {
  // The result spans chapters, where an appearance order from one says nothing about another, so
  // the links come oldest first.
  return query(
      "SELECT * FROM chapter_elements WHERE element_type = ? AND element_id = ? ORDER BY "
      "created_at ASC",
      json::array({std::string(domain::to_text(element_type)), std::string(element_id)}));
}

bool SqliteChapterElementRepository::delete_(std::string_view element_link_id) {
  return routed_write_counted(db_, "DELETE FROM chapter_elements WHERE id = ?",
                              json::array({std::string(element_link_id)})) > 0;
}

int SqliteChapterElementRepository::delete_by_chapter(std::string_view chapter_id) {
  return static_cast<int>(routed_write_counted(db_,
                                               "DELETE FROM chapter_elements WHERE chapter_id = ?",
                                               json::array({std::string(chapter_id)})));
}

bool SqliteChapterElementRepository::exists(std::string_view chapter_id,
                                            domain::ElementType element_type,
                                            std::string_view element_id,
                                            domain::RelationType relation_type) {
  // The relation is part of the match: an element linked to the chapter under one relation does
  // not count for another.
  return db_
      .fetch_one(
          "SELECT 1 FROM chapter_elements WHERE chapter_id = ? AND element_type = ? AND element_id "
          "= ? "
          "AND relation_type = ? LIMIT 1",
          json::array({std::string(chapter_id), std::string(domain::to_text(element_type)),
                       std::string(element_id), std::string(domain::to_text(relation_type))}))
      .has_value();
}

std::vector<domain::PlannedCastMember> SqliteChapterElementRepository::get_planned_cast_sync(
    std::string_view chapter_id) {
  std::vector<domain::PlannedCastMember> cast;
  // Importance is stored as text, so CASE gives it a rank: major 0, normal 1, anything else 2.
  // Sorted as text, a value such as minor would come before normal. Within a rank, members without
  // an appearance order come first.
  const Rows rows = db_.fetch_all(
      "SELECT id, element_id, importance, relation_type, appearance_order, notes FROM "
      "chapter_elements "
      "WHERE chapter_id = ? AND element_type = 'character' "
      "ORDER BY CASE importance WHEN 'major' THEN 0 WHEN 'normal' THEN 1 ELSE 2 END, "
      "appearance_order ASC",
      json::array({std::string(chapter_id)}));
  for (const Row& row : rows) {
    cast.push_back(domain::PlannedCastMember{
        json_fields::string_field(row, "id"), json_fields::string_field(row, "element_id"),
        json_fields::string_field(row, "importance"),
        json_fields::string_field(row, "relation_type"), optional_int(row, "appearance_order"),
        optional_string(row, "notes")});
  }
  return cast;
}

domain::CastSlot SqliteChapterElementRepository::upsert_cast_slot_sync(
    const domain::CastSlotUpdate& slot) {
  const domain::TimePoint now = domain::utcnow();
  // The slot is looked up without its relation type, so a changed relation updates the character's
  // slot instead of adding a second one. When several rows match, the lowest rowid wins, which
  // keeps the choice the same from call to call.
  const auto existing = db_.fetch_one(
      "SELECT id FROM chapter_elements WHERE chapter_id = ? AND element_type = 'character' AND "
      "element_id = ? "
      "ORDER BY rowid LIMIT 1",
      json::array({slot.chapter_id, slot.character_id}));
  std::string id;
  if (existing) {
    id = json_fields::string_field(*existing, "id");
    // Leaves the row's id and created_at alone. An absent order or note overwrites the stored one
    // with null, so a caller passes the full slot, not just what changed.
    routed_execute(
        db_,
        "UPDATE chapter_elements SET relation_type = ?, importance = ?, appearance_order = ?, "
        "notes = ? WHERE id = ?",
        json::array({slot.relation_type, slot.importance, optional_value(slot.appearance_order),
                     optional_value(slot.notes), id}));
  } else {
    // A new id is the prefix and the first 8 hex digits of a uuid, 13 characters in all.
    id = "elem-" + ids::uuid4_hex().substr(0, 8);
    routed_execute(db_, kInsertCastSql,
                   json::array({id, slot.chapter_id, slot.character_id, slot.relation_type,
                                slot.importance, optional_value(slot.appearance_order),
                                optional_value(slot.notes), timestamps::iso_local_naive(now)}));
  }
  db_.commit();
  return domain::CastSlot{id,
                          slot.chapter_id,
                          "character",
                          slot.character_id,
                          slot.relation_type,
                          slot.importance,
                          slot.appearance_order,
                          slot.notes,
                          now};
}

std::vector<domain::CharacterActivity>
SqliteChapterElementRepository::get_recent_char_activity_sync(std::string_view novel_id,
                                                              int chapter_number, int window) {
  std::vector<domain::CharacterActivity> activity;
  // The window ends before the given chapter: for chapter 10 and a window of 5, chapters 5 to 9
  // are counted. The count is of links, so a character linked twice to one chapter adds 2.
  // Characters with no link in the window are absent from the result, not listed with 0.
  const Rows rows = db_.fetch_all(
      // CROSS JOIN keeps the window's few chapter nodes as the outer loop:
      // left to itself SQLite walks every character element of the book.
      "SELECT ce.element_id AS element_id, COUNT(*) AS count, MAX(sn.number) AS last_chapter "
      "FROM story_nodes sn CROSS JOIN chapter_elements ce ON ce.chapter_id = sn.id "
      "WHERE sn.novel_id = ? AND sn.node_type = 'chapter' AND sn.number >= ? AND sn.number < ? "
      "AND ce.element_type = 'character' GROUP BY ce.element_id",
      json::array({std::string(novel_id), chapter_number - window, chapter_number}));
  for (const Row& row : rows) {
    activity.push_back(domain::CharacterActivity{json_fields::string_field(row, "element_id"),
                                                 optional_int(row, "count").value_or(0),
                                                 optional_int(row, "last_chapter").value_or(0)});
  }
  return activity;
}

}  // namespace vellumor::persistence

#undef CHAPTER_ORDER
