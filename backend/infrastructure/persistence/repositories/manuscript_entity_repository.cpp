/*
 * Reads and writes an author's props and the per-chapter index of entity mentions, handing rows
 * out as ordered JSON maps. Creating a prop waits for the commit and reads the row back through
 * `get_prop`, which `update_prop` also uses to fill in the fields its caller left out. Updates and
 * deletes of props go through `routed_write`, while a chapter's mentions are swapped in one writer
 * transaction. Statements on existing rows filter by novel id, so an id from another novel finds
 * nothing.
 */
#include "infrastructure/persistence/repositories/manuscript_entity_repository.h"

#include <algorithm>
#include <stdexcept>

#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "common/text/unicode.h"
#include "domain/shared/clock.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/routed_write.h"

namespace vellumor::persistence {
namespace {
using ordered = nlohmann::ordered_json;

// A null `is_key` reads as 0. This list and the one in `kGetPropSql` must name each key of
// `prop_map`, which shows a column left out as null.
constexpr char kListPropsSql[] =
    "SELECT id, novel_id, name, description, aliases_json, holder_character_id, first_chapter, "
    "COALESCE(is_key, 0) AS is_key, created_at, updated_at FROM bible_props "
    "WHERE novel_id = ? ORDER BY name COLLATE NOCASE";
constexpr char kGetPropSql[] =
    "SELECT id, novel_id, name, description, aliases_json, holder_character_id, first_chapter, "
    "COALESCE(is_key, 0) AS is_key, created_at, updated_at FROM bible_props WHERE novel_id = ? AND "
    "id = ?";

// Copies the keys in a fixed order, which `ordered_json` preserves, and fills a missing one with
// null, so each prop map has the same shape.
ordered prop_map(const nlohmann::json& row) {
  ordered map = ordered::object();
  for (const char* key :
       {"id", "novel_id", "name", "description", "aliases_json", "holder_character_id",
        "first_chapter", "is_key", "created_at", "updated_at"}) {
    map[key] = row.contains(key) ? ordered(row[key]) : ordered(nullptr);
  }
  return map;
}

// An unset optional becomes JSON null, the parameter value for SQL NULL.
nlohmann::json optional_value(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}
nlohmann::json optional_value(const std::optional<int>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

std::string aliases_text(const std::vector<std::string>& aliases) {
  return json_text::dump_unescaped(ordered(aliases));
}

}  // namespace

ManuscriptEntityRepository::ManuscriptEntityRepository(DatabaseConnection& db) : db_(db) {}

std::vector<ordered> ManuscriptEntityRepository::list_props(const std::string& novel_id) {
  std::vector<ordered> props;
  for (const nlohmann::json& row :
       db_.fetch_all(kListPropsSql, nlohmann::json::array({novel_id}))) {
    props.push_back(prop_map(row));
  }
  return props;
}

ordered ManuscriptEntityRepository::create_prop(
    const std::string& novel_id, const std::string& name, const std::string& description,
    const std::optional<std::vector<std::string>>& aliases,
    const std::optional<std::string>& holder_character_id,
    const std::optional<int>& first_chapter) {
  // The id is made here, not by the database, so the row can be read back by it after the insert.
  // One timestamp serves as both creation and update time.
  const std::string id = ids::uuid4();
  const std::string now = domain::utcnow_iso();
  // Submit and wait: the new row is read back only once it is committed, and
  // a failed insert reaches the caller instead of an empty answer.
  db_.execute_and_wait(
      "INSERT INTO bible_props (id, novel_id, name, description, aliases_json, "
      "holder_character_id, first_chapter, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      nlohmann::json::array({id, novel_id, text::strip(name), description,
                             aliases_text(aliases.value_or(std::vector<std::string>{})),
                             optional_value(holder_character_id), optional_value(first_chapter),
                             now, now}));
  // Reading back returns what the table holds, such as the stripped name and the `is_key` the
  // insert does not mention. The row can still be gone if another caller deleted it after the
  // commit, hence the check.
  auto created = get_prop(novel_id, id);
  if (!created) throw std::runtime_error(kPropNotStoredMessage);
  return *created;
}

std::optional<ordered> ManuscriptEntityRepository::get_prop(const std::string& novel_id,
                                                            const std::string& prop_id) {
  auto row = db_.fetch_one(kGetPropSql, nlohmann::json::array({novel_id, prop_id}));
  if (!row) return std::nullopt;
  return prop_map(*row);
}

void ManuscriptEntityRepository::update_prop(const std::string& novel_id,
                                             const std::string& prop_id, const PropUpdate& update) {
  // This read both checks that the prop exists and supplies the values for the fields left out of
  // `update`.
  auto stored = get_prop(novel_id, prop_id);
  if (!stored) return;
  // Hands back the stored value unchanged; for `aliases_json` that is the raw text, which must not
  // be encoded a second time.
  auto keep = [&](const char* key) { return nlohmann::json((*stored)[key]); };
  // The statement sets its full column list each time. An update holding only a name writes the
  // new name, the five other fields as just read and a fresh `updated_at`. Since an unset optional
  // means "keep", no update turns a stored value into null.
  routed_write(
      db_,
      "UPDATE bible_props SET name = ?, description = ?, aliases_json = ?, holder_character_id = "
      "?, "
      "first_chapter = ?, is_key = ?, updated_at = ? WHERE novel_id = ? AND id = ?",
      nlohmann::json::array(
          {update.name ? nlohmann::json(*update.name) : keep("name"),
           update.description ? nlohmann::json(*update.description) : keep("description"),
           update.aliases ? nlohmann::json(aliases_text(*update.aliases)) : keep("aliases_json"),
           update.holder_character_id ? nlohmann::json(*update.holder_character_id)
                                      : keep("holder_character_id"),
           update.first_chapter ? nlohmann::json(*update.first_chapter) : keep("first_chapter"),
           update.is_key ? nlohmann::json(*update.is_key ? 1 : 0) : keep("is_key"),
           domain::utcnow_iso(), novel_id, prop_id}));
}

void ManuscriptEntityRepository::delete_prop(const std::string& novel_id,
                                             const std::string& prop_id) {
  routed_write(db_, "DELETE FROM bible_props WHERE novel_id = ? AND id = ?",
               nlohmann::json::array({novel_id, prop_id}));
}

// Through the single writer, as one transaction: a direct write here would
// hold the write lock beside the writer, which then sleeps in its busy wait
// in the middle of everyone's saves.
void ManuscriptEntityRepository::replace_chapter_mentions(
    const std::string& novel_id, int chapter_number, const std::vector<ChapterMentionRow>& rows) {
  // Most saves of a book without a cast find nothing to index: replacing
  // nothing with nothing is not worth a write.
  if (rows.empty() && !db_.fetch_one("SELECT 1 FROM chapter_entity_mentions WHERE novel_id = ? AND "
                                     "chapter_number = ? LIMIT 1",
                                     nlohmann::json::array({novel_id, chapter_number}))) {
    // Reached only when `rows` is empty and the chapter has no stored mentions. An empty `rows`
    // with old mentions goes on to the transaction, which then just deletes them.
    return;
  }
  const std::string now = domain::utcnow_iso();
  // The lambda borrows `rows`, `now` and the ids by reference, which holds because this call waits
  // until the transaction is over.
  db_.transaction_and_wait([&](StatementExecutor& statements) {
    // Deleting first also removes entities that no longer occur in the chapter; inserts alone
    // would leave their rows behind.
    statements.execute(
        "DELETE FROM chapter_entity_mentions WHERE novel_id = ? AND chapter_number = ?",
        nlohmann::json::array({novel_id, chapter_number}));
    for (const ChapterMentionRow& row : rows) {
      // An empty label is replaced by the entity id, and the count is raised to at least 1: 0 is
      // stored as 1, while 4 stays 4.
      statements.execute(
          "INSERT INTO chapter_entity_mentions (novel_id, chapter_number, entity_kind, entity_id, "
          "display_label, "
          "mention_count, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
          nlohmann::json::array({novel_id, chapter_number, row.entity_kind, row.entity_id,
                                 row.display_label.empty() ? row.entity_id : row.display_label,
                                 std::max(1, row.mention_count), now}));
    }
  });
}

std::vector<ordered> ManuscriptEntityRepository::list_chapter_mentions(const std::string& novel_id,
                                                                       int chapter_number) {
  std::vector<ordered> mentions;
  for (const nlohmann::json& row :
       db_.fetch_all("SELECT entity_kind, entity_id, display_label, mention_count, updated_at FROM "
                     "chapter_entity_mentions "
                     "WHERE novel_id = ? AND chapter_number = ? ORDER BY mention_count DESC, "
                     "display_label COLLATE NOCASE",
                     nlohmann::json::array({novel_id, chapter_number}))) {
    ordered map = ordered::object();
    for (const char* key :
         {"entity_kind", "entity_id", "display_label", "mention_count", "updated_at"}) {
      // Unlike `prop_map` there is no fallback for a missing column: `operator[]` on a const JSON
      // object requires the key to exist, so the SELECT above must name each key listed here.
      map[key] = ordered(row[key]);
    }
    mentions.push_back(std::move(map));
  }
  return mentions;
}

}  // namespace vellumor::persistence
