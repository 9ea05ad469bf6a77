/*
 * Stores a novel's knowledge in SQLite: facts as subject-predicate-object triples with side rows
 * for further chapters, tags, attributes and evidence, plus a premise lock and chapter summaries.
 * Whichever public method a fact comes in by, it is written as a JSON map through
 * write_triple_row, and its evidence through write_provenance. Both helpers run on the caller's
 * StatementExecutor, so several calls can share one transaction. A full read loads the triples
 * first, then fetches the side rows in bulk and joins them to the facts by id in memory. Summaries
 * hang off an id that knowledge_id_for derives from the novel id, so reads and writes must derive
 * it alike.
 */
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"

#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/json/json_text.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/repositories/nullable_value.h"
#include "infrastructure/persistence/repositories/row_values.h"
#include "infrastructure/persistence/repositories/row_view_columns.h"

namespace vellumor::persistence {
using domain::knowledge::ChapterSummary;
using domain::knowledge::KnowledgeTriple;
using domain::knowledge::StoryKnowledge;

namespace {

// The function-local static is created on the first call, so no use of the logger depends on the
// order in which globals are initialized.
auto& sqlite_knowledge_repository_log() {
  static auto instance = logging::get_logger("persistence.knowledge_repository");
  return instance;
}

// The condition of a triple that a replace of the whole knowledge may delete.
constexpr const char* kMergeDeletable =
    "(source_type IS NULL OR trim(source_type) = '' OR "
    "source_type NOT IN ('chapter_inferred', 'bible_generated', 'ai_generated'))";

// COALESCE turns a NULL star into the integer 0. Without it, such a row would fail the kInteger
// test in fact_from_columns and take the slower generic reader.
constexpr const char* kTripleColumns =
    "id, subject, predicate, object, chapter_number, note, entity_type, importance, location_type, "
    "description, "
    "first_appearance, confidence, source_type, subject_entity_id, object_entity_id, "
    "COALESCE(is_starred, 0) AS is_starred";

// An integer from an integer, a whole float or a text of digits; nullopt else.
std::optional<int> to_int(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<int>();
  // The cast drops the fraction, so 2.9 gives 2 and -2.9 gives -2.
  if (value.is_number_float()) return static_cast<int>(value.get<double>());
  if (value.is_string()) {
    std::string text = text::strip(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    // Skips one leading sign. "+12" gives 12, while "-" alone has no digits left and "1.5" fails
    // the digit loop; both give nullopt.
    std::size_t start = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (start == text.size()) return std::nullopt;
    for (std::size_t i = start; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    // The digit check above does not limit the length, so a text like "99999999999" still makes
    // std::stoi throw out_of_range. It is turned into nullopt here.
    try {
      return std::stoi(text);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A missing key and a stored null look the same to the caller. That lets the result be bound
// directly as an SQL parameter, where it becomes NULL.
nlohmann::json value_or_null(const nlohmann::json& map, const char* key) {
  auto found = map.find(key);
  return found == map.end() ? nlohmann::json(nullptr) : *found;
}

// Evidence rows without repeats of (triple, rule, story node, element).
std::vector<nlohmann::json> reduce_provenance(const std::vector<nlohmann::json>& rows) {
  // Neither the row's id nor its role is part of the key, and the first row of a group wins. Two
  // rows for the same triple, rule, node and element, one with role "primary" and then one with
  // another role, leave just the first.
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  std::vector<nlohmann::json> reduced;
  for (const auto& row : rows) {
    auto key = std::make_tuple(text_or_empty(row, "triple_id"), text_or_empty(row, "rule_id"),
                               text::str(value_or_null(row, "story_node_id")),
                               text::str(value_or_null(row, "chapter_element_id")));
    if (seen.insert(key).second) reduced.push_back(row);
  }
  return reduced;
}

// OR IGNORE skips a row that breaks a uniqueness constraint instead of failing the whole
// transaction, so evidence that is already stored can be sent again. A missing or empty role is
// stored as "primary".
void insert_provenance_row(StatementExecutor& executor, const nlohmann::json& row) {
  std::string role = text_or_empty(row, "role");
  executor.execute(
      "INSERT OR IGNORE INTO triple_provenance "
      "(id, triple_id, novel_id, story_node_id, chapter_element_id, rule_id, role) VALUES (?, ?, "
      "?, ?, ?, ?, ?)",
      nlohmann::json::array({value_or_null(row, "id"), value_or_null(row, "triple_id"),
                             value_or_null(row, "novel_id"), value_or_null(row, "story_node_id"),
                             value_or_null(row, "chapter_element_id"),
                             value_or_null(row, "rule_id"), role.empty() ? "primary" : role}));
}

// The side data of a fact, moved out of `side` (each id is read once).
void attach_side_data(KnowledgeTriple& fact, TripleSideData& side) {
  // A fact without rows in a side table has no entry in that map and keeps its default value, so a
  // missing entry is no error.
  if (auto found = side.more_chapters.find(fact.id); found != side.more_chapters.end())
    fact.related_chapters = std::move(found->second);
  if (auto found = side.tags.find(fact.id); found != side.tags.end())
    fact.tags = std::move(found->second);
  if (auto found = side.attributes.find(fact.id); found != side.attributes.end()) {
    // Merged key by key rather than assigned as a whole: a stored attribute overwrites an equal
    // key of the fact, and other keys stay.
    for (auto& [key, value] : found->second) fact.attributes[key] = std::move(value);
  }
  // The map is empty when the side data was read without provenance; the fact's provenance field
  // is then left as it was, not set to an empty array.
  if (auto found = side.provenance.find(fact.id); found != side.provenance.end()) {
    fact.provenance = nlohmann::json::array();
    for (auto& entry : found->second) fact.provenance.push_back(std::move(entry));
  }
}

// A fact's own columns (kTripleColumns) from a generic row.
KnowledgeTriple row_to_fact(const nlohmann::json& row) {
  KnowledgeTriple fact;
  // The id is the one column that must be present as text: at() throws for a missing key and get
  // throws for another type. The columns below have fallbacks.
  fact.id = row.at("id").get<std::string>();
  fact.subject = text_or_empty(row, "subject");
  fact.predicate = text_or_empty(row, "predicate");
  fact.object = text_or_empty(row, "object");
  fact.chapter_id = to_int(value_or_null(row, "chapter_number"));
  fact.note = text_or_empty(row, "note");
  fact.entity_type = optional_text(row, "entity_type");
  fact.importance = optional_text(row, "importance");
  fact.location_type = optional_text(row, "location_type");
  fact.description = optional_text(row, "description");
  fact.first_appearance = to_int(value_or_null(row, "first_appearance"));
  if (row.contains("confidence") && row["confidence"].is_number())
    fact.confidence = row["confidence"].get<double>();
  fact.source_type = optional_text(row, "source_type");
  fact.subject_entity_id = optional_text(row, "subject_entity_id");
  fact.object_entity_id = optional_text(row, "object_entity_id");
  fact.is_starred = row.value("is_starred", nlohmann::json(0)).is_number() &&
                    row["is_starred"].get<long long>() != 0;
  return fact;
}

// Column positions of kTripleColumns.
enum FactColumn {
  // The values count up from 0 and must equal the positions in the select list of kTripleColumns.
  // A column added or moved in one place but not the other would make fact_from_columns fill
  // fields from the wrong columns.
  kFactId,
  kFactSubject,
  kFactPredicate,
  kFactObject,
  kFactChapterNumber,
  kFactNote,
  kFactEntityType,
  kFactImportance,
  kFactLocationType,
  kFactDescription,
  kFactFirstAppearance,
  kFactConfidence,
  kFactSourceType,
  kFactSubjectEntityId,
  kFactObjectEntityId,
  kFactIsStarred,
  kFactColumnCount
};

// Keeps NULL and empty text apart: NULL gives nullopt, '' gives an empty string. Fields such as
// subject or note, which are not optional, do not use it.
std::optional<std::string> optional_column(const RowView& row, int column) {
  if (row.kind(column) == RowView::Kind::kNull) return std::nullopt;
  return std::string(row.text(column));
}

std::optional<int> optional_int_column(const RowView& row, int column) {
  if (row.kind(column) == RowView::Kind::kNull) return std::nullopt;
  return static_cast<int>(row.integer(column));
}

// A fact's own columns read in place; a row with values of unexpected types
// (numbers in text columns, texts in number columns) takes the generic
// reader and its conversions.
KnowledgeTriple fact_from_columns(const RowView& row) {
  // SQLite may hold a value of another type than the column declares, so each kind is tested
  // before the typed getters are used. Confidence may be an integer, a real or NULL, since a
  // stored 1 is as good as 1.0. One odd column is enough to send the whole row to row_to_fact.
  const bool plain =
      row.kind(kFactId) == RowView::Kind::kText && is_integer_or_null(row, kFactChapterNumber) &&
      is_integer_or_null(row, kFactFirstAppearance) &&
      row.kind(kFactIsStarred) == RowView::Kind::kInteger &&
      row.kind(kFactConfidence) != RowView::Kind::kText &&
      row.kind(kFactConfidence) != RowView::Kind::kBlob && is_text_or_null(row, kFactSubject) &&
      is_text_or_null(row, kFactPredicate) && is_text_or_null(row, kFactObject) &&
      is_text_or_null(row, kFactNote) && is_text_or_null(row, kFactEntityType) &&
      is_text_or_null(row, kFactImportance) && is_text_or_null(row, kFactLocationType) &&
      is_text_or_null(row, kFactDescription) && is_text_or_null(row, kFactSourceType) &&
      is_text_or_null(row, kFactSubjectEntityId) && is_text_or_null(row, kFactObjectEntityId);
  if (!plain) return row_to_fact(row.row());
  KnowledgeTriple fact;
  fact.id = std::string(row.text(kFactId));
  fact.subject = std::string(row.text(kFactSubject));
  fact.predicate = std::string(row.text(kFactPredicate));
  fact.object = std::string(row.text(kFactObject));
  fact.chapter_id = optional_int_column(row, kFactChapterNumber);
  fact.note = std::string(row.text(kFactNote));
  fact.entity_type = optional_column(row, kFactEntityType);
  fact.importance = optional_column(row, kFactImportance);
  fact.location_type = optional_column(row, kFactLocationType);
  fact.description = optional_column(row, kFactDescription);
  fact.first_appearance = optional_int_column(row, kFactFirstAppearance);
  if (row.kind(kFactConfidence) != RowView::Kind::kNull)
    fact.confidence = row.real(kFactConfidence);
  fact.source_type = optional_column(row, kFactSourceType);
  fact.subject_entity_id = optional_column(row, kFactSubjectEntityId);
  fact.object_entity_id = optional_column(row, kFactObjectEntityId);
  fact.is_starred = row.integer(kFactIsStarred) != 0;
  return fact;
}

// The triple id of a side row (column 0).
std::string key_text(const RowView& row) {
  if (row.kind(0) == RowView::Kind::kText) return std::string(row.text(0));
  return row.row()["triple_id"].get<std::string>();
}

// A text column as text_or_empty reads it.
std::string column_text(const RowView& row, int column, const char* name) {
  // Builds the generic row only for a value that is neither text nor NULL. That fallback looks the
  // value up by key, so `name` must be the column's name in the query's select list.
  switch (row.kind(column)) {
    case RowView::Kind::kText:
      return std::string(row.text(column));
    case RowView::Kind::kNull:
      return {};
    default:
      return text_or_empty(row.row(), name);
  }
}

// Beat lists of a stored summary; a list that fails to parse, and the ones
// after it, stay empty.
void read_beats(const nlohmann::json& row, ChapterSummary& chapter) {
  std::string beat_text = text_or_empty(row, "beat_sections");
  std::string micro_text = text_or_empty(row, "micro_beats");
  // Both lists share one try block, and a failure is logged but not passed on, so a damaged beat
  // list does not keep the rest of the summary, or the other chapters, from being read.
  try {
    if (!beat_text.empty()) {
      for (const auto& item : nlohmann::json::parse(beat_text))
        chapter.beat_sections.push_back(text::str(item));
    }
    if (!micro_text.empty()) chapter.micro_beats = nlohmann::json::parse(micro_text);
    // Text such as "null" or "{}" parses without an error but is no list. It is replaced by an
    // empty array, which also covers a column with no text.
    if (!chapter.micro_beats.is_array()) chapter.micro_beats = nlohmann::json::array();
  } catch (const std::exception& error) {
    VLOG_WARN(sqlite_knowledge_repository_log(), "解析节拍数据失败: {}", error.what());
  }
}

// A stored summary row; an empty status reads as "synced".
ChapterSummary summary_from_row(const nlohmann::json& row) {
  ChapterSummary chapter;
  // A chapter number that to_int cannot read becomes 0 instead of failing the read.
  chapter.chapter_id = to_int(value_or_null(row, "chapter_number")).value_or(0);
  chapter.summary = text_or_empty(row, "summary");
  chapter.key_events = text_or_empty(row, "key_events");
  chapter.open_threads = text_or_empty(row, "open_threads");
  chapter.consistency_note = text_or_empty(row, "consistency_note");
  read_beats(row, chapter);
  const std::string status = text_or_empty(row, "sync_status");
  // The fallback differs from the write side, where write_whole and write_summary_row store
  // "draft" for an empty status. An empty one found here was therefore not put there by those two.
  chapter.sync_status = status.empty() ? "synced" : status;
  return chapter;
}

}  // namespace

// The number goes under "chapter_id", not "number"; write_whole looks for "number" first and falls
// back to this key.
nlohmann::json SqliteKnowledgeRepository::chapter_to_map(const ChapterSummary& chapter) {
  return {{"chapter_id", chapter.chapter_id},
          {"summary", chapter.summary},
          {"key_events", chapter.key_events},
          {"open_threads", chapter.open_threads},
          {"consistency_note", chapter.consistency_note},
          {"beat_sections", chapter.beat_sections},
          {"micro_beats", chapter.micro_beats},
          {"sync_status", chapter.sync_status}};
}

// The star and the provenance are left out on purpose of the format: write_triple_row reads
// neither, so saving a fact through this map changes neither its stored star nor its evidence. The
// chapter goes under "chapter_id", which write_triple_row accepts when "chapter_number" is absent.
nlohmann::json SqliteKnowledgeRepository::fact_to_map(const KnowledgeTriple& fact) {
  nlohmann::json map = {
      {"id", fact.id},
      {"subject", fact.subject},
      {"predicate", fact.predicate},
      {"object", fact.object},
      {"chapter_id", nullable(fact.chapter_id)},
      {"note", fact.note},
      {"entity_type", nullable(fact.entity_type)},
      {"importance", nullable(fact.importance)},
      {"location_type", nullable(fact.location_type)},
      {"description", nullable(fact.description)},
      {"first_appearance", nullable(fact.first_appearance)},
      {"related_chapters", fact.related_chapters},
      {"tags", fact.tags},
      {"attributes", fact.attributes},
      {"confidence", fact.confidence ? nlohmann::json(*fact.confidence) : nlohmann::json(nullptr)},
      {"source_type", nullable(fact.source_type)},
      {"subject_entity_id", nullable(fact.subject_entity_id)},
      {"object_entity_id", nullable(fact.object_entity_id)}};
  return map;
}

// Upserts one triple and rebuilds its chapter, tag and attribute rows from the map. The map must
// be complete: an optional key that is missing overwrites the stored value with NULL (an empty
// text for the note) and leaves the matching side table empty. Call it inside a transaction, since
// the deletes and inserts belong together. Pass true for `side_rows_cleared` only when the caller
// has already deleted this triple's side rows in the same transaction.
void SqliteKnowledgeRepository::write_triple_row(StatementExecutor& executor,
                                                 const std::string& novel_id,
                                                 const nlohmann::json& triple,
                                                 const std::string& now, bool side_rows_cleared) {
  // Checked before any statement for this triple runs. Only presence and null are tested, so an
  // empty text passes; upsert_fact and merge_generated test for blank ids themselves.
  for (const char* key : {"id", "subject", "predicate", "object"}) {
    if (!triple.is_object() || !triple.contains(key) || triple[key].is_null())
      throw std::invalid_argument(std::string("triple map without '") + key + "'");
  }
  // The id is used in its text form for all four tables. Callers that add evidence apply text::str
  // to the same value, so their rows carry the same key.
  const std::string id = text::str(triple["id"]);
  // The inserts further down only add rows. Without these deletes, a tag or chapter that was
  // dropped from the fact would stay attached to it.
  if (!side_rows_cleared) {
    const nlohmann::json id_param = nlohmann::json::array({novel_id, id});
    executor.execute("DELETE FROM triple_more_chapters WHERE novel_id = ? AND triple_id = ?",
                     id_param);
    executor.execute("DELETE FROM triple_tags WHERE novel_id = ? AND triple_id = ?", id_param);
    executor.execute("DELETE FROM triple_attr WHERE novel_id = ? AND triple_id = ?", id_param);
  }

  // "chapter_number" wins and "chapter_id" is the fallback for null or missing. {"chapter_number":
  // null, "chapter_id": 7} stores 7, but {"chapter_number": "x", "chapter_id": 7} stores NULL,
  // because "x" is not null and does not convert.
  nlohmann::json chapter = value_or_null(triple, "chapter_number");
  if (chapter.is_null()) chapter = value_or_null(triple, "chapter_id");
  const std::optional<int> primary = to_int(chapter);
  nlohmann::json note = value_or_null(triple, "note");
  // On a conflict, created_at and is_starred are not in the update list and keep their stored
  // values. Reads sort by created_at, so a rewritten fact keeps its place in the list.
  executor.execute(
      "INSERT INTO triples (id, novel_id, subject, predicate, object, chapter_number, note, "
      "entity_type, importance, "
      "location_type, description, first_appearance, confidence, source_type, subject_entity_id, "
      "object_entity_id, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(novel_id, id) DO UPDATE SET subject = excluded.subject, predicate = "
      "excluded.predicate, "
      "object = excluded.object, chapter_number = excluded.chapter_number, note = excluded.note, "
      "entity_type = excluded.entity_type, importance = excluded.importance, "
      "location_type = excluded.location_type, description = excluded.description, "
      "first_appearance = excluded.first_appearance, confidence = excluded.confidence, "
      "source_type = excluded.source_type, subject_entity_id = excluded.subject_entity_id, "
      "object_entity_id = excluded.object_entity_id, updated_at = excluded.updated_at",
      nlohmann::json::array(
          {id, novel_id, text::str(triple["subject"]), text::str(triple["predicate"]),
           text::str(triple["object"]), nullable(primary),
           note.is_null() ? nlohmann::json("") : nlohmann::json(text::str(note)),
           value_or_null(triple, "entity_type"), value_or_null(triple, "importance"),
           value_or_null(triple, "location_type"), value_or_null(triple, "description"),
           nullable(to_int(value_or_null(triple, "first_appearance"))),
           value_or_null(triple, "confidence"), value_or_null(triple, "source_type"),
           value_or_null(triple, "subject_entity_id"), value_or_null(triple, "object_entity_id"),
           now, now}));

  std::set<int> seen;
  const nlohmann::json related = value_or_null(triple, "related_chapters");
  if (related.is_array()) {
    for (const auto& entry : related) {
      auto number = to_int(entry);
      // Drops entries that are no number, equal the main chapter or were seen before. With main
      // chapter 3, the list [3, 5, "5", "x"] stores just 5. Without a main chapter the comparison
      // is never true, because `number` holds a value at that point.
      if (!number || number == primary || !seen.insert(*number).second) continue;
      executor.execute(
          "INSERT OR IGNORE INTO triple_more_chapters (triple_id, novel_id, chapter_number) VALUES "
          "(?, ?, ?)",
          nlohmann::json::array({id, novel_id, *number}));
    }
  }
  const nlohmann::json tags = value_or_null(triple, "tags");
  if (tags.is_array()) {
    for (const auto& tag : tags) {
      // Null and empty tags are skipped, so they leave no row.
      std::string tag_text = tag.is_null() ? "" : text::str(tag);
      if (tag_text.empty()) continue;
      executor.execute(
          "INSERT OR IGNORE INTO triple_tags (novel_id, triple_id, tag) VALUES (?, ?, ?)",
          nlohmann::json::array({novel_id, id, tag_text}));
    }
  }
  const nlohmann::json attributes = value_or_null(triple, "attributes");
  if (attributes.is_object()) {
    // Values are stored as text. A null becomes an empty text, so it reads back as "" and no
    // longer as null.
    for (const auto& [key, value] : attributes.items()) {
      executor.execute(
          "INSERT OR REPLACE INTO triple_attr (novel_id, triple_id, attr_key, attr_value) VALUES "
          "(?, ?, ?, ?)",
          nlohmann::json::array(
              {novel_id, id, key, value.is_null() ? std::string() : text::str(value)}));
    }
  }
}

// Replaces the stored knowledge of a novel in one transaction. The summaries are replaced
// completely, the facts only in part: an unlisted fact goes only if kMergeDeletable matches it.
// With a (no source type), b ('chapter_inferred') and c (another source type) stored and only d
// given, a and c are deleted, b stays and d is added.
void SqliteKnowledgeRepository::write_whole(const std::string& novel_id,
                                            const std::string& premise_lock,
                                            const nlohmann::json& facts,
                                            const nlohmann::json& chapters) {
  const std::string knowledge_id = knowledge_id_for(novel_id);
  const std::string now = timestamps::iso_utc_naive();
  // The ids travel as one JSON text that json_each unpacks in SQL, so the statements need a single
  // placeholder however many facts there are. Facts without an id are left out here, and
  // write_triple_row throws for those whose id is missing or null.
  nlohmann::json fact_ids = nlohmann::json::array();
  for (const auto& fact : facts) {
    std::string id = fact.is_object() ? text_or_empty(fact, "id") : "";
    if (!id.empty()) fact_ids.push_back(id);
  }
  // The lambda captures locals by reference. This relies on the call waiting for the commit; a
  // call that only queued the work would leave the references dangling.
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    // An existing row keeps its id, version and created_at; only the premise lock and updated_at
    // change.
    executor.execute(
        "INSERT INTO knowledge (id, novel_id, version, premise_lock, created_at, updated_at) "
        "VALUES (?, ?, 1, ?, ?, ?) "
        "ON CONFLICT(novel_id) DO UPDATE SET premise_lock = excluded.premise_lock, updated_at = "
        "excluded.updated_at",
        nlohmann::json::array({knowledge_id, novel_id, premise_lock, now, now}));
    // With no listed ids the parameter is "[]", and NOT IN over an empty set is true, so every
    // fact of the novel that matches kMergeDeletable is deleted.
    executor.execute(
        std::string(
            "DELETE FROM triples WHERE novel_id = ? AND id NOT IN (SELECT value FROM json_each(?)) "
            "AND ") +
            kMergeDeletable,
        nlohmann::json::array({novel_id, fact_ids.dump()}));
    // The side rows of every listed fact go in one statement per table; a fact
    // without an id in the list, or listed again, clears its own.
    const nlohmann::json listed = nlohmann::json::array({novel_id, fact_ids.dump()});
    // A table name cannot be bound as a parameter, so it is put into the SQL text; the names come
    // from this fixed list.
    for (const char* table : {"triple_more_chapters", "triple_tags", "triple_attr"}) {
      executor.execute(std::string("DELETE FROM ") + table +
                           " WHERE novel_id = ? AND triple_id IN (SELECT value FROM json_each(?))",
                       listed);
    }
    // Holds the ids whose side rows the statements above have removed and that have not been
    // written yet. erase returns 1 for the first fact with an id and 0 for a repeat. For the ids
    // [a, a], the second a therefore deletes the side rows the first one just wrote, and the last
    // entry wins.
    std::unordered_set<std::string> cleared;
    for (const auto& id : fact_ids) cleared.insert(id.get<std::string>());
    for (const auto& fact : facts) {
      const bool side_rows_cleared = fact.is_object() && fact.contains("id") &&
                                     !fact["id"].is_null() &&
                                     cleared.erase(text::str(fact["id"])) > 0;
      write_triple_row(executor, novel_id, fact, now, side_rows_cleared);
    }
    // Every stored summary of the novel goes first, so chapters absent from `chapters` are gone
    // afterwards and an empty list clears them all.
    executor.execute("DELETE FROM chapter_summaries WHERE knowledge_id = ?",
                     nlohmann::json::array({knowledge_id}));
    for (const auto& chapter : chapters) {
      // An empty "number" counts as missing: {"number": "", "chapter_id": 4} is stored under
      // chapter 4 with a row id that ends in "-ch4". The value is bound as given, without to_int.
      nlohmann::json number = value_or_null(chapter, "number");
      if (number.is_null() || (number.is_string() && number.get<std::string>().empty()))
        number = value_or_null(chapter, "chapter_id");
      const std::string sync_status = text_or_empty(chapter, "sync_status");
      // Anything that is not an array is stored as "[]", so the two columns hold JSON lists that
      // read_beats can parse.
      nlohmann::json beats = value_or_null(chapter, "beat_sections");
      nlohmann::json micro = value_or_null(chapter, "micro_beats");
      executor.execute(
          "INSERT OR REPLACE INTO chapter_summaries (id, knowledge_id, chapter_number, summary, "
          "key_events, "
          "open_threads, consistency_note, beat_sections, micro_beats, sync_status, created_at, "
          "updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          nlohmann::json::array(
              {knowledge_id + "-ch" + text::str(number), knowledge_id, number,
               text_or_empty(chapter, "summary"), text_or_empty(chapter, "key_events"),
               text_or_empty(chapter, "open_threads"), text_or_empty(chapter, "consistency_note"),
               json_text::dump_unescaped(beats.is_array() ? beats : nlohmann::json::array()),
               json_text::dump_unescaped(micro.is_array() ? micro : nlohmann::json::array()),
               sync_status.empty() ? "draft" : sync_status, now, now}));
    }
  });
}

// Converts the typed object to the JSON maps of write_whole, so this method and save_all share the
// same replace rules. The version is not passed on: a new row starts at 1 and an existing one
// keeps its own.
void SqliteKnowledgeRepository::save(const StoryKnowledge& knowledge) {
  nlohmann::json facts = nlohmann::json::array();
  for (const auto& fact : knowledge.facts) facts.push_back(fact_to_map(fact));
  nlohmann::json chapters = nlohmann::json::array();
  for (const auto& chapter : knowledge.chapters) chapters.push_back(chapter_to_map(chapter));
  write_whole(knowledge.novel_id, knowledge.premise_lock, facts, chapters);
  VLOG_INFO(sqlite_knowledge_repository_log(), "Saved StoryKnowledge for novel: {}",
            knowledge.novel_id);
}

void SqliteKnowledgeRepository::save_all(const std::string& novel_id,
                                         const nlohmann::json& knowledge) {
  static const nlohmann::json kNone = nlohmann::json::array();
  // The facts as given, uncopied: a fact's "provenance" is never written from
  // here (write_triple_row reads none), and a non-object knowledge throws below.
  const auto found = knowledge.is_object() ? knowledge.find("facts") : knowledge.end();
  // Both branches are lvalues, so the reference binds without copying the facts; that is why kNone
  // is a static object and not a temporary. When "facts" is missing or no array, the empty list
  // still reaches write_whole, which then deletes the novel's deletable facts.
  const nlohmann::json& facts = found != knowledge.end() && found->is_array() ? *found : kNone;
  VLOG_INFO(sqlite_knowledge_repository_log(), "save_all called for {}, facts count: {}", novel_id,
            facts.size());
  // A missing "chapters" is treated as an empty list, so saving a map without that key removes all
  // stored summaries of the novel.
  nlohmann::json chapters = knowledge.value("chapters", nlohmann::json::array());
  const nlohmann::json premise = knowledge.value("premise_lock", nlohmann::json(""));
  // A premise that is missing or not text is written as an empty string and overwrites the stored
  // one.
  write_whole(novel_id, premise.is_string() ? premise.get<std::string>() : "", facts,
              chapters.is_array() ? chapters : nlohmann::json::array());
  VLOG_INFO(sqlite_knowledge_repository_log(), "Saved complete knowledge for novel: {}", novel_id);
}

// Touches only the head row; facts and summaries stay as they are. A single upsert is enough here,
// so no explicit transaction is opened.
void SqliteKnowledgeRepository::save_knowledge(const std::string& novel_id,
                                               const std::string& premise_lock) {
  const std::string now = timestamps::iso_utc_naive();
  db_.execute_and_wait(
      "INSERT INTO knowledge (id, novel_id, version, premise_lock, created_at, updated_at) VALUES "
      "(?, ?, 1, ?, ?, ?) "
      "ON CONFLICT(novel_id) DO UPDATE SET premise_lock = excluded.premise_lock, updated_at = "
      "excluded.updated_at",
      nlohmann::json::array({knowledge_id_for(novel_id), novel_id, premise_lock, now, now}));
}

// Takes the knowledge id itself, not the novel id, and does not create the knowledge row as
// upsert_chapter_summary does. For a stored chapter only the text and updated_at change; key
// events, threads, beats and status are kept. The id built here matters only for a first insert,
// since conflicts are found by knowledge id and chapter number.
void SqliteKnowledgeRepository::save_chapter_summary(const std::string& knowledge_id,
                                                     int chapter_number,
                                                     const std::string& summary) {
  const std::string now = timestamps::iso_utc_naive();
  db_.execute_and_wait(
      "INSERT INTO chapter_summaries (id, knowledge_id, chapter_number, summary, created_at, "
      "updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(knowledge_id, chapter_number) DO UPDATE SET "
      "summary = excluded.summary, updated_at = excluded.updated_at",
      nlohmann::json::array({knowledge_id + "-ch" + std::to_string(chapter_number), knowledge_id,
                             chapter_number, summary, now, now}));
}

namespace {

// The knowledge row a summary hangs off; an existing one is left as it is.
void ensure_knowledge_row(StatementExecutor& executor, const std::string& novel_id,
                          const std::string& now) {
  // Doing nothing on a conflict matters because the insert carries an empty premise lock; an
  // update here would wipe the stored one.
  executor.execute(
      "INSERT INTO knowledge (id, novel_id, version, premise_lock, created_at, updated_at) VALUES "
      "(?, ?, 1, '', ?, ?) "
      "ON CONFLICT(novel_id) DO NOTHING",
      nlohmann::json::array(
          {SqliteKnowledgeRepository::knowledge_id_for(novel_id), novel_id, now, now}));
}

// One summary row, every column; the caller's conflict clause follows.
constexpr const char* kInsertSummaryRow =
    "INSERT INTO chapter_summaries (id, knowledge_id, chapter_number, summary, key_events, "
    "open_threads, "
    "consistency_note, beat_sections, micro_beats, sync_status, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(knowledge_id, chapter_number) DO "
    "UPDATE SET ";

// One chapter's summary row with the knowledge row it hangs on, in one
// transaction that returns once committed; `on_conflict` names what a stored
// row takes from `row`.
void write_summary_row(DatabaseConnection& db, const std::string& novel_id,
                       const ChapterSummary& row, const char* on_conflict) {
  const std::string knowledge_id = SqliteKnowledgeRepository::knowledge_id_for(novel_id);
  const std::string now = timestamps::iso_utc_naive();
  db.transaction_and_wait([&](StatementExecutor& executor) {
    ensure_knowledge_row(executor, novel_id, now);
    // `on_conflict` is joined to the SQL right after "UPDATE SET", so it must be a non-empty
    // assignment list and should come from a literal, never from input. It affects only a stored
    // row; for a new chapter, every column is taken from `row`, including fields the caller left
    // at their defaults.
    executor.execute(
        std::string(kInsertSummaryRow) + on_conflict,
        nlohmann::json::array(
            {knowledge_id + "-ch" + std::to_string(row.chapter_id), knowledge_id, row.chapter_id,
             row.summary, row.key_events, row.open_threads, row.consistency_note,
             json_text::dump_unescaped(nlohmann::json(row.beat_sections)),
             json_text::dump_unescaped(row.micro_beats.is_array() ? row.micro_beats
                                                                  : nlohmann::json::array()),
             row.sync_status.empty() ? "draft" : row.sync_status, now, now}));
  });
}

}  // namespace

// Takes over every content column, so an empty field in `summary` clears what was stored. Only the
// row's id and created_at survive. merge_chapter_state_summary is the variant that keeps filled
// fields.
void SqliteKnowledgeRepository::upsert_chapter_summary(const std::string& novel_id,
                                                       const ChapterSummary& summary) {
  write_summary_row(
      db_, novel_id, summary,
      "summary = excluded.summary, key_events = excluded.key_events, open_threads = "
      "excluded.open_threads, "
      "consistency_note = excluded.consistency_note, beat_sections = excluded.beat_sections, "
      "micro_beats = excluded.micro_beats, sync_status = excluded.sync_status, updated_at = "
      "excluded.updated_at");
}

// Fills gaps without overwriting. In the conflict clause a bare column name means the stored value
// and excluded the new one. If key_events is stored as "A" and open_threads is empty, merging "B"
// and "C" leaves "A" and "C".
void SqliteKnowledgeRepository::merge_chapter_state_summary(const std::string& novel_id,
                                                            int chapter_number,
                                                            const std::string& key_events,
                                                            const std::string& open_threads) {
  ChapterSummary row;
  row.chapter_id = chapter_number;
  row.key_events = key_events;
  row.open_threads = open_threads;
  // Applies only when the chapter has no row yet, because the conflict clause below does not
  // mention sync_status.
  row.sync_status = "auto";
  write_summary_row(
      db_, novel_id, row,
      "key_events = CASE WHEN key_events IS NULL OR key_events = '' THEN excluded.key_events "
      "ELSE key_events END, "
      "open_threads = CASE WHEN open_threads IS NULL OR open_threads = '' THEN "
      "excluded.open_threads "
      "ELSE open_threads END, updated_at = excluded.updated_at");
}

// Changes the micro beats of a stored chapter and leaves its texts and beat sections alone; a
// chapter without a row gets one. A value that is no array is stored as an empty list by
// write_summary_row, so passing one clears the stored beats.
void SqliteKnowledgeRepository::patch_chapter_micro_beats(const std::string& novel_id,
                                                          int chapter_number,
                                                          const nlohmann::json& micro_beats) {
  ChapterSummary row;
  row.chapter_id = chapter_number;
  row.micro_beats = micro_beats;
  // A stored empty status reads as "synced"; the patch keeps what a read
  // showed.
  write_summary_row(db_, novel_id, row,
                    "micro_beats = excluded.micro_beats, "
                    "sync_status = CASE WHEN sync_status IS NULL OR sync_status = '' THEN 'synced' "
                    "ELSE sync_status END, "
                    "updated_at = excluded.updated_at");
}

void SqliteKnowledgeRepository::upsert_fact(const std::string& novel_id,
                                            const KnowledgeTriple& fact) {
  // Tested before the transaction because write_triple_row rejects only a missing or null id, not
  // one made of blanks.
  if (text::is_blank(fact.id)) throw std::invalid_argument("fact id is blank");
  const nlohmann::json map = fact_to_map(fact);
  const std::string now = timestamps::iso_utc_naive();
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    ensure_knowledge_row(executor, novel_id, now);
    write_triple_row(executor, novel_id, map, now);
  });
}

// Adds or updates the given facts and deletes no triple, unlike write_whole. The return value is
// the premise lock that is stored afterwards, which may differ from the one passed in.
std::string SqliteKnowledgeRepository::merge_generated(const std::string& novel_id,
                                                       const std::string& premise_lock,
                                                       bool replace_lock,
                                                       const std::vector<nlohmann::json>& facts) {
  // All ids are checked before the transaction starts, so a blank id in the last fact prevents the
  // earlier ones from being written too.
  for (const auto& fact : facts) {
    if (text::is_blank(text_or_empty(fact, "id"))) throw std::invalid_argument("fact id is blank");
  }
  const std::string now = timestamps::iso_utc_naive();
  std::string stored;
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    // The UPDATE below changes nothing for a novel without a knowledge row, so the row has to
    // exist first or the premise would be lost.
    ensure_knowledge_row(executor, novel_id, now);
    // Without `replace_lock` the premise is written only where the stored one is blank. SQLite's
    // trim() strips just spaces unless given a character set, so the set is spelled out to make a
    // lock of only tabs or line breaks count as blank.
    executor.execute(
        replace_lock
            ? "UPDATE knowledge SET premise_lock = ?, updated_at = ? WHERE novel_id = ?"
            : "UPDATE knowledge SET premise_lock = ?, updated_at = ? "
              "WHERE novel_id = ? AND trim(coalesce(premise_lock, ''), char(32, 9, 10, 13)) = ''",
        nlohmann::json::array({premise_lock, now, novel_id}));
    for (const auto& fact : facts) write_triple_row(executor, novel_id, fact, now);
  });
  // Read back after the commit because the conditional update may have changed nothing: with "X"
  // stored and "Y" passed without `replace_lock`, the result is "X". A stored NULL gives an empty
  // string.
  auto row = db_.fetch_one("SELECT premise_lock FROM knowledge WHERE novel_id = ?",
                           nlohmann::json::array({novel_id}));
  if (row && (*row)["premise_lock"].is_string()) stored = (*row)["premise_lock"].get<std::string>();
  return stored;
}

void SqliteKnowledgeRepository::write_provenance(StatementExecutor& executor,
                                                 const std::vector<nlohmann::json>& rows,
                                                 bool replace, const std::string& novel_id,
                                                 const std::string& triple_id) {
  std::vector<nlohmann::json> filled;
  // Each row is copied because the two fields are filled in on it and the caller's list is const.
  // A row that names its own triple keeps that id; `triple_id` serves only those without one.
  for (nlohmann::json row : rows) {
    if (text_or_empty(row, "triple_id").empty()) row["triple_id"] = triple_id;
    // Evidence belongs to the novel being written, whatever a row claims.
    row["novel_id"] = novel_id;
    filled.push_back(std::move(row));
  }
  const std::vector<nlohmann::json> reduced = reduce_provenance(filled);
  // With no rows nothing is deleted either, even for a replace: an empty list does not clear the
  // stored evidence.
  if (reduced.empty()) return;
  // The delete covers one triple, the one named by the first row, so a replacing call should carry
  // the evidence of a single triple. Its old rows must go first, since the inserts ignore
  // conflicts and would not update them.
  if (replace) {
    executor.execute(
        "DELETE FROM triple_provenance WHERE novel_id = ? AND triple_id = ?",
        nlohmann::json::array({novel_id, text_or_empty(reduced.front(), "triple_id")}));
  }
  for (const auto& row : reduced) insert_provenance_row(executor, row);
}

void SqliteKnowledgeRepository::save_triple(const std::string& novel_id,
                                            const nlohmann::json& triple,
                                            const std::vector<nlohmann::json>& provenance_rows,
                                            ProvenanceMode mode) {
  const std::string now = timestamps::iso_utc_naive();
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    write_triple_row(executor, novel_id, triple, now);
    // An empty list leaves the stored evidence alone, even in replace mode. The triple's id can be
    // read without a check because write_triple_row has already thrown if it was missing.
    if (mode != ProvenanceMode::kSkip && !provenance_rows.empty()) {
      write_provenance(executor, provenance_rows, mode == ProvenanceMode::kReplace, novel_id,
                       text::str(triple["id"]));
    }
  });
}

void SqliteKnowledgeRepository::save_triples_batch(
    const std::string& novel_id, const std::vector<nlohmann::json>& triples, int batch_size,
    const std::map<std::string, std::vector<nlohmann::json>>& provenance_by_id) {
  if (triples.empty()) return;
  // A batch size of zero or less is treated as 1, since a step of 0 would never end the loop. Five
  // triples with a batch size of 2 give the ranges [0, 2), [2, 4) and [4, 5): three transactions
  // with two pauses between them.
  const std::size_t slice = batch_size > 0 ? static_cast<std::size_t>(batch_size) : 1;
  const std::string now = timestamps::iso_utc_naive();
  for (std::size_t start = 0; start < triples.size(); start += slice) {
    if (start > 0)
      std::this_thread::sleep_for(
          std::chrono::milliseconds(10));  // readers get the database between slices
    const std::size_t end = std::min(triples.size(), start + slice);
    // Each slice commits on its own. If a later slice throws, the earlier ones stay stored, so the
    // batch as a whole is not atomic.
    db_.transaction_and_wait([&](StatementExecutor& executor) {
      for (std::size_t index = start; index < end; ++index) {
        write_triple_row(executor, novel_id, triples[index], now);
        const std::string id = text::str(triples[index]["id"]);
        // The map is keyed by the text form of the id. A triple with no entry, or an empty one,
        // keeps its stored evidence; otherwise the new rows replace it.
        if (auto found = provenance_by_id.find(id);
            found != provenance_by_id.end() && !found->second.empty())
          write_provenance(executor, found->second, /*replace=*/true, novel_id, id);
      }
    });
  }
}

void SqliteKnowledgeRepository::save_triple_writes(
    const std::string& novel_id, const std::vector<TripleWrite>& writes,
    const std::vector<TripleReinforcement>& reinforcements) {
  if (writes.empty() && reinforcements.empty()) return;
  const std::string now = timestamps::iso_utc_naive();
  // All writes and reinforcements commit together. The writes come first, so a reinforcement may
  // refer to a triple that the same call creates.
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    for (const TripleWrite& write : writes) {
      write_triple_row(executor, novel_id, write.triple, now);
      if (!write.provenance_rows.empty()) {
        write_provenance(executor, write.provenance_rows, write.replace_provenance, novel_id,
                         text::str(write.triple["id"]));
      }
    }
    for (const TripleReinforcement& reinforcement : reinforcements) {
      // Raises the confidence by 0.1 up to a limit of 1.0: 0.5 becomes 0.6 and 0.95 becomes 1.0. A
      // NULL counts as 1.0 and is stored as 1.0. For an unknown id the update matches no row and
      // raises no error.
      executor.execute(
          "UPDATE triples SET confidence = MIN(1.0, COALESCE(confidence, 1.0) + 0.1), updated_at = "
          "? "
          "WHERE novel_id = ? AND id = ?",
          nlohmann::json::array({now, novel_id, reinforcement.triple_id}));
      for (int chapter : reinforcement.chapters) {
        // The chapter is not added when it is already the triple's main chapter, the same rule
        // write_triple_row applies to related chapters. Here the main chapter is known only to the
        // database, so the test is made in SQL.
        executor.execute(
            "INSERT OR IGNORE INTO triple_more_chapters (triple_id, novel_id, chapter_number) "
            "SELECT ?, ?, ? "
            "WHERE NOT EXISTS (SELECT 1 FROM triples WHERE novel_id = ? AND id = ? AND "
            "chapter_number = ?)",
            nlohmann::json::array({reinforcement.triple_id, novel_id, chapter, novel_id,
                                   reinforcement.triple_id, chapter}));
      }
      // Evidence of a reinforcement is added to what is stored, never put in its place.
      if (!reinforcement.provenance_rows.empty()) {
        write_provenance(executor, reinforcement.provenance_rows, /*replace=*/false, novel_id,
                         reinforcement.triple_id);
      }
    }
  });
}

void SqliteKnowledgeRepository::append_triple_provenance_only(
    const std::string& novel_id, const std::string& triple_id,
    const std::vector<nlohmann::json>& rows) {
  // Returns before a transaction is opened, since there would be nothing to write. The triple row
  // itself is not touched by this method in any case.
  if (rows.empty()) return;
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    write_provenance(executor, rows, /*replace=*/false, novel_id, triple_id);
  });
}

TripleSideData SqliteKnowledgeRepository::get_triple_side_data(
    const std::string& novel_id, const std::vector<std::string>* triple_ids, bool with_provenance) {
  TripleSideData side;
  // Rows of a triple that no longer exists in this novel never reach a reader.
  // Selected triples start from their ids, so the side tables are read by key.
  std::string scope =
      " JOIN triples t ON t.id = s.triple_id AND t.novel_id = s.novel_id AND t.novel_id = ?";
  // The parameters must follow the order of the placeholders in `scope`; both are changed together
  // below when ids are given.
  nlohmann::json params = nlohmann::json::array({novel_id});
  // A null pointer selects all triples of the novel, while an empty list selects none and returns
  // without a query.
  if (triple_ids != nullptr) {
    if (triple_ids->empty()) return side;
    // The id list is put in front of the triples join, so its placeholder comes first and the
    // novel id second. DISTINCT keeps an id that is listed twice from doubling each of its side
    // rows.
    scope =
        " JOIN (SELECT DISTINCT value AS wanted FROM json_each(?)) w ON s.triple_id = w.wanted" +
        scope;
    params = nlohmann::json::array({nlohmann::json(*triple_ids).dump(), novel_id});
  }
  // Whole-book reads: columns go straight into the maps, no generic row each.
  SqliteConnection& connection = db_.get_connection();
  // The sort puts every triple's chapter list in ascending order, as rows are appended in the
  // order they arrive.
  connection.for_each_row("SELECT s.triple_id, s.chapter_number FROM triple_more_chapters s" +
                              scope + " ORDER BY s.chapter_number",
                          params, [&](const RowView& row) {
                            const int chapter = row.kind(1) == RowView::Kind::kInteger
                                                    ? static_cast<int>(row.integer(1))
                                                    : row.row()["chapter_number"].get<int>();
                            side.more_chapters[key_text(row)].push_back(chapter);
                          });
  connection.for_each_row(
      "SELECT s.triple_id, s.tag FROM triple_tags s" + scope + " ORDER BY s.tag", params,
      [&](const RowView& row) { side.tags[key_text(row)].push_back(column_text(row, 1, "tag")); });
  connection.for_each_row("SELECT s.triple_id, s.attr_key, s.attr_value FROM triple_attr s" + scope,
                          params, [&](const RowView& row) {
                            side.attributes[key_text(row)][column_text(row, 1, "attr_key")] =
                                column_text(row, 2, "attr_value");
                          });
  if (!with_provenance) return side;
  // Evidence uses generic rows because its values are kept as JSON, NULLs included. Rows with the
  // same created_at are put in order by rowid. The triple id is not repeated in the entries, as it
  // is the key of the map.
  for (const auto& row :
       db_.fetch_all("SELECT s.id, s.triple_id, s.story_node_id, s.chapter_element_id, s.rule_id, "
                     "s.role FROM triple_provenance s" +
                         scope + " ORDER BY s.created_at, s.rowid",
                     params)) {
    side.provenance[row["triple_id"].get<std::string>()].push_back(
        {{"id", row["id"]},
         {"story_node_id", row["story_node_id"]},
         {"chapter_element_id", row["chapter_element_id"]},
         {"rule_id", row["rule_id"]},
         {"role", row["role"]}});
  }
  return side;
}

std::optional<StoryKnowledge> SqliteKnowledgeRepository::get_by_novel_id(
    const std::string& novel_id) {
  StoryKnowledge knowledge(novel_id);
  // Facts written in one transaction share one timestamp, so created_at alone would leave their
  // order open; rowid settles it.
  db_.get_connection().for_each_row(
      std::string("SELECT ") + kTripleColumns +
          " FROM triples WHERE novel_id = ? ORDER BY created_at, rowid",
      nlohmann::json::array({novel_id}),
      [&](const RowView& row) { knowledge.facts.push_back(fact_from_columns(row)); });
  // The side tables are read only if there are facts to attach them to. One bulk read serves all
  // facts, rather than several queries for each.
  if (!knowledge.facts.empty()) {
    TripleSideData side = get_triple_side_data(novel_id);
    for (auto& fact : knowledge.facts) attach_side_data(fact, side);
  }
  // Summaries are found by the derived id, the one write_whole and write_summary_row store them
  // under, and not by the id column of the knowledge row.
  const std::string knowledge_id = knowledge_id_for(novel_id);
  auto head = db_.fetch_one("SELECT version, premise_lock FROM knowledge WHERE novel_id = ?",
                            nlohmann::json::array({novel_id}));
  // Facts can exist without a head row, because save_triple and the batch writers do not create
  // one. They are then returned with the default version and premise and without chapters. Only a
  // novel with neither gives nullopt.
  if (!head) {
    if (knowledge.facts.empty()) return std::nullopt;
    return knowledge;
  }
  knowledge.version = to_int(value_or_null(*head, "version")).value_or(1);
  knowledge.premise_lock = text_or_empty(*head, "premise_lock");
  for (const auto& row : db_.fetch_all(
           "SELECT chapter_number, summary, key_events, open_threads, consistency_note, "
           "beat_sections, micro_beats, "
           "sync_status FROM chapter_summaries WHERE knowledge_id = ? ORDER BY chapter_number",
           nlohmann::json::array({knowledge_id}))) {
    knowledge.chapters.push_back(summary_from_row(row));
  }
  return knowledge;
}

std::optional<ChapterSummary> SqliteKnowledgeRepository::get_chapter_summary(
    const std::string& novel_id, int chapter_number) {
  const auto row = db_.fetch_one(
      "SELECT chapter_number, summary, key_events, open_threads, consistency_note, beat_sections, "
      "micro_beats, "
      "sync_status FROM chapter_summaries WHERE knowledge_id = ? AND chapter_number = ?",
      nlohmann::json::array({knowledge_id_for(novel_id), chapter_number}));
  if (!row) return std::nullopt;
  return summary_from_row(*row);
}

// Deletes the triple whatever its source type; an unknown id deletes nothing and raises no error.
// try_delete_chapter_inferred_triple is the variant that checks the source and reports the
// outcome.
void SqliteKnowledgeRepository::delete_triple(const std::string& novel_id,
                                              const std::string& triple_id) {
  db_.execute_and_wait("DELETE FROM triples WHERE novel_id = ? AND id = ?",
                       nlohmann::json::array({novel_id, triple_id}));
}

namespace {

// `column` becomes part of the SQL text and must be a literal column name, as in the three callers
// below; the value is bound. The chapter is returned as "chapter_id", the key fact_to_map uses as
// well.
std::vector<nlohmann::json> list_by(DatabaseConnection& db, const char* column,
                                    const std::string& novel_id, const std::string& value) {
  return db.fetch_all(
      std::string("SELECT id, subject, predicate, object, chapter_number AS chapter_id, note, "
                  "entity_type, importance, location_type FROM triples WHERE novel_id = ? AND ") +
          column + " = ? ORDER BY created_at, rowid",
      nlohmann::json::array({novel_id, value}));
}

}  // namespace

std::vector<nlohmann::json> SqliteKnowledgeRepository::list_triples_by_subject(
    const std::string& novel_id, const std::string& subject) {
  return list_by(db_, "subject", novel_id, subject);
}
std::vector<nlohmann::json> SqliteKnowledgeRepository::list_triples_by_predicate(
    const std::string& novel_id, const std::string& predicate) {
  return list_by(db_, "predicate", novel_id, predicate);
}
std::vector<nlohmann::json> SqliteKnowledgeRepository::list_triples_by_entity_type(
    const std::string& novel_id, const std::string& entity_type) {
  return list_by(db_, "entity_type", novel_id, entity_type);
}

std::optional<std::string> SqliteKnowledgeRepository::find_story_node_id_for_chapter_number(
    const std::string& novel_id, int chapter_number) {
  // If several chapter nodes carry the same number, the one with the lowest rowid is returned, so
  // repeated calls agree.
  auto row = db_.fetch_one(
      "SELECT id FROM story_nodes WHERE novel_id = ? AND node_type = 'chapter' AND number = ? "
      "ORDER BY rowid LIMIT 1",
      nlohmann::json::array({novel_id, chapter_number}));
  if (!row) return std::nullopt;
  return text_or_empty(*row, "id");
}

std::vector<nlohmann::json> SqliteKnowledgeRepository::list_chapter_inference_evidence(
    const std::string& novel_id, const std::string& story_node_id) {
  std::vector<nlohmann::json> entries;
  // Selects triples that are themselves marked as inferred and have at least one evidence row from
  // this node. A triple from another source is left out even if the node supports it.
  const Rows ids = db_.fetch_all(
      "SELECT t.id FROM triples t WHERE t.novel_id = ? AND t.source_type = 'chapter_inferred' AND "
      "EXISTS "
      "(SELECT 1 FROM triple_provenance p WHERE p.novel_id = t.novel_id AND p.triple_id = t.id AND "
      "p.story_node_id = ?) ORDER BY t.created_at, t.rowid",
      nlohmann::json::array({novel_id, story_node_id}));
  for (const auto& id_row : ids) {
    const std::string id = id_row["id"].get<std::string>();
    auto fact = db_.fetch_one(
        "SELECT id, subject, predicate, object, chapter_number, confidence, source_type FROM "
        "triples "
        "WHERE id = ? AND novel_id = ?",
        nlohmann::json::array({id, novel_id}));
    // The fact is read by a separate query after the ids, so it may have been deleted in between;
    // it is then skipped.
    if (!fact) continue;
    nlohmann::json provenance = nlohmann::json::array();
    // Only this node's evidence is listed. The same fact may have further evidence from other
    // nodes, which does not show up here.
    for (const auto& row : db_.fetch_all(
             "SELECT id, chapter_element_id, rule_id, role FROM triple_provenance "
             "WHERE novel_id = ? AND triple_id = ? AND story_node_id = ? ORDER BY rule_id, role",
             nlohmann::json::array({novel_id, id, story_node_id}))) {
      provenance.push_back(row);
    }
    entries.push_back({{"fact", *fact}, {"provenance", provenance}});
  }
  return entries;
}

// Withdraws the evidence of one story node and deletes the inferred facts that rested on it alone.
// The candidates are worked out by reads first; all deletes then run in one transaction.
nlohmann::json SqliteKnowledgeRepository::revoke_chapter_inference_for_story_node(
    const std::string& novel_id, const std::string& story_node_id) {
  const Rows ids = db_.fetch_all(
      "SELECT DISTINCT triple_id FROM triple_provenance WHERE story_node_id = ? AND novel_id = ?",
      nlohmann::json::array({story_node_id, novel_id}));
  std::vector<std::string> to_delete;
  for (const auto& id_row : ids) {
    const std::string id = id_row["triple_id"].get<std::string>();
    // Compares all evidence of the triple with the part from this node. With 3 rows in total and 2
    // from here, another source still supports the fact and it stays; with 2 and 2 it may go. A
    // row without a story node falls to the ELSE branch and so counts as support from elsewhere.
    auto counts = db_.fetch_one(
        "SELECT COUNT(*) AS total, SUM(CASE WHEN story_node_id = ? THEN 1 ELSE 0 END) AS here "
        "FROM triple_provenance WHERE novel_id = ? AND triple_id = ?",
        nlohmann::json::array({story_node_id, novel_id, id}));
    if (counts && (*counts)["total"].get<long long>() > (*counts)["here"].get<long long>())
      continue;
    auto source = db_.fetch_one("SELECT source_type FROM triples WHERE id = ? AND novel_id = ?",
                                nlohmann::json::array({id, novel_id}));
    // Facts from other sources lose this node's evidence but are not deleted, even when no
    // evidence is left.
    if (source &&
        text_or_empty(*source, "source_type") == domain::knowledge::kSourceChapterInferred)
      to_delete.push_back(id);
  }
  // Only the exception for a queue that is not ready is translated, into a runtime_error with a
  // fixed text; other failures pass through unchanged.
  try {
    db_.transaction_and_wait([&](StatementExecutor& executor) {
      executor.execute("DELETE FROM triple_provenance WHERE story_node_id = ? AND novel_id = ?",
                       nlohmann::json::array({story_node_id, novel_id}));
      for (const auto& id : to_delete)
        executor.execute("DELETE FROM triples WHERE id = ? AND novel_id = ?",
                         nlohmann::json::array({id, novel_id}));
    });
  } catch (const PersistenceQueueNotReady&) {
    throw std::runtime_error(kRevokeQueueNotReady);
  }
  // The first count is of distinct triples that had evidence from this node, not of evidence rows.
  // Two triples with three rows each give 2. Both counts come from the lists read before the
  // transaction.
  return {{"removed_provenance_triples", ids.size()}, {"deleted_inferred_facts", to_delete.size()}};
}

// Deletes a triple only if it was inferred from a chapter and reports the outcome as text:
// "not_found", "not_inferred" or "deleted". In the first two cases nothing is written.
std::string SqliteKnowledgeRepository::try_delete_chapter_inferred_triple(
    const std::string& novel_id, const std::string& triple_id) {
  auto row = db_.fetch_one("SELECT source_type FROM triples WHERE id = ? AND novel_id = ?",
                           nlohmann::json::array({triple_id, novel_id}));
  if (!row) return "not_found";
  if (text_or_empty(*row, "source_type") != domain::knowledge::kSourceChapterInferred)
    return "not_inferred";
  db_.execute_and_wait("DELETE FROM triples WHERE id = ? AND novel_id = ?",
                       nlohmann::json::array({triple_id, novel_id}));
  return "deleted";
}

}  // namespace vellumor::persistence
