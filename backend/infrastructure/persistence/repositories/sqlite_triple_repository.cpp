/*
 * Translates a novel's triples between domain objects and the `triples` table with its side tables
 * for attributes, tags and further chapters. Saving flattens a triple into a JSON map, fills in
 * entity names and hands it to `knowledge_`; starring and deleting run their own SQL. Queries that
 * return triples go through `read`, which collects the rows, loads side data for just those ids
 * and joins the two. Facts without a column, such as a differing object type or a story node id,
 * travel as reserved attributes written by `to_triple_map` and taken out again by
 * `with_side_data`, so those two must change together.
 */
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"

#include <algorithm>

#include <chrono>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/time/timestamps.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/row_values.h"
#include "infrastructure/persistence/repositories/row_view_columns.h"

namespace vellumor::persistence {
using domain::bible::SourceType;
using domain::bible::Triple;
using domain::bible::TripleInit;
using domain::bible::TripleTime;

namespace {

// The in-place row reader addresses these columns by position, so a column added, removed or moved
// here needs the same change in `triple_column::Column`. Callers append their own WHERE, ORDER BY
// and LIMIT.
constexpr const char* kSelect =
    "SELECT id, novel_id, subject, predicate, object, chapter_number, entity_type, importance, "
    "location_type, "
    "description, first_appearance, confidence, source_type, subject_entity_id, object_entity_id, "
    "COALESCE(is_starred, 0) AS is_starred, created_at, updated_at FROM triples";
// The key a triple is matched by: the bound entity id, or the plain text when that id is NULL.
// COALESCE passes over NULL only, so an empty id string counts as bound here.
constexpr const char* kSubjectKey = "COALESCE(subject_entity_id, subject)";
constexpr const char* kObjectKey = "COALESCE(object_entity_id, object)";

// ASCII digits only: "12" passes, while "", "-3" and " 5" do not. It decides whether a chapter
// reference is a chapter number or a story node id.
bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Packs the list into one JSON text for `json_each(?)`, so the SQL and the number of bound values
// stay the same however long the list is.
nlohmann::json list_param(const std::vector<std::string>& values) {
  return nlohmann::json(values).dump();
}

}  // namespace

const std::string& SqliteTripleRepository::db_path() const { return db_.db_path(); }

// The column's text differs from `to_text` for one member, `kAutoInferred`. A query that filters
// on `source_type` must convert through here, as `get_by_source_type` does, or it would miss those
// rows.
std::string SqliteTripleRepository::stored_source(SourceType source) {
  return source == SourceType::kAutoInferred ? "chapter_inferred"
                                             : std::string(domain::bible::to_text(source));
}

// A null, empty or unknown text reads as manual instead of failing, so one unfamiliar source does
// not stop a whole list from loading.
SourceType SqliteTripleRepository::read_source(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return SourceType::kManual;
  try {
    return domain::bible::source_type_from_text(*stored);
  } catch (const std::exception&) {
    return SourceType::kManual;  // "autopilot_extract" and other writers' texts
  }
}

// Pure conversion without database access; `named_triple_map` adds the entity names afterwards.
// Values that fit no column are put into the attributes under reserved keys.
nlohmann::json SqliteTripleRepository::to_triple_map(const Triple& triple) {
  nlohmann::json attributes = nlohmann::json::object();
  for (const auto& [key, value] : triple.attributes.items()) {
    // These four keys feed the subject, object, importance and location_type entries of the map
    // below, so they are not stored a second time as attributes.
    if (key == "subject_label" || key == "object_label" || key == "subject_importance" ||
        key == "subject_location_type")
      continue;
    attributes[key] = value;
  }
  // Written only when the types differ, since reading falls back to the subject type. A
  // character-to-character triple stores nothing here; a character-to-location triple stores
  // "location".
  if (triple.object_type != triple.subject_type) attributes["object_type"] = triple.object_type;
  std::optional<int> chapter;
  // "12" becomes chapter number 12. Any other text, such as "node-7", is kept as the attribute
  // `source_story_node_id` and leaves `chapter_id` null.
  if (triple.source_chapter_id) {
    if (all_digits(*triple.source_chapter_id))
      chapter = std::stoi(*triple.source_chapter_id);
    else
      attributes["source_story_node_id"] = *triple.source_chapter_id;
  }
  nlohmann::json related = nlohmann::json::array();
  std::string story_nodes;
  // The list is split by kind: "3", "node-a", "5", "node-b" gives the numbers 3 and 5 and the
  // attribute "node-a,node-b". Reading returns the numbers ahead of the node ids, so a mixed order
  // is not kept. A node id must not contain a comma, which is the separator.
  for (const auto& entry : triple.related_chapters) {
    if (all_digits(entry)) {
      related.push_back(std::stoi(entry));
    } else {
      story_nodes += (story_nodes.empty() ? "" : ",") + entry;
    }
  }
  if (!story_nodes.empty()) attributes["related_story_nodes"] = story_nodes;
  // Prefers the stripped label, then the stripped id, and returns the id untouched when both are
  // blank. Without a label the text therefore equals an id that has no outer spaces, which is how
  // `named_triple_map` recognises a triple still lacking a name.
  auto label_or = [&](const char* label, const std::string& id) {
    std::string text = text::strip(text_or_empty(triple.attributes, label));
    if (text.empty()) text = text::strip(id);
    return text.empty() ? id : text;
  };
  // Only a plain whole number survives: " 4 " is passed on as 4, while other text becomes null.
  nlohmann::json first = nullptr;
  if (triple.first_appearance && all_digits(text::strip(*triple.first_appearance)))
    first = std::stoi(text::strip(*triple.first_appearance));
  const std::string importance = text_or_empty(triple.attributes, "subject_importance");
  const std::string location_type = text_or_empty(triple.attributes, "subject_location_type");
  return {{"id", triple.id},
          {"subject", label_or("subject_label", triple.subject_id)},
          {"predicate", triple.predicate},
          {"object", label_or("object_label", triple.object_id)},
          {"chapter_id", chapter ? nlohmann::json(*chapter) : nlohmann::json(nullptr)},
          {"note", ""},
          {"entity_type", triple.subject_type},
          {"importance", importance.empty() ? nlohmann::json(nullptr) : nlohmann::json(importance)},
          {"location_type",
           location_type.empty() ? nlohmann::json(nullptr) : nlohmann::json(location_type)},
          {"description",
           triple.description ? nlohmann::json(*triple.description) : nlohmann::json(nullptr)},
          {"first_appearance", first},
          {"related_chapters", related},
          {"tags", triple.tags},
          {"attributes", attributes},
          {"confidence", triple.confidence},
          {"source_type", stored_source(triple.source_type)},
          {"subject_entity_id", triple.subject_id},
          {"object_entity_id", triple.object_id}};
}

namespace {

// What a row's own columns give, before its side data.
struct RowColumns {
  TripleInit init;
  // Held apart from `init` because the source chapter cannot be settled from the row alone: a
  // story node id among the attributes takes precedence over this number.
  std::optional<long long> chapter_number;
};

// A missing or unparsable time reads as the current moment, so the row still loads. Such a triple
// gets a different time on each read, and sorting by the loaded time places it among the newest.
TripleTime stored_time(std::string_view stored) {
  if (stored.empty()) return TripleTime::now();
  try {
    return TripleTime::parse(stored);
  } catch (const std::exception&) {
    return TripleTime::now();
  }
}

// Subject and object keys fall back to their texts; a blank type reads as a character.
void settle_keys(TripleInit& init, std::string subject, std::string object) {
  if (init.subject_type.empty()) init.subject_type = "character";
  if (init.subject_id.empty()) init.subject_id = std::move(subject);
  if (init.object_id.empty()) init.object_id = std::move(object);
}

// Reads the columns by name and tolerates unexpected value types. It serves `from_row` and is the
// fallback of the `RowView` overload, so both overloads must give the same result for an ordinary
// row. The row must have a `source_type` key, though its value may be null.
RowColumns columns_of(const nlohmann::json& row) {
  RowColumns columns;
  TripleInit& init = columns.init;
  init.id = text_or_empty(row, "id");
  init.novel_id = text_or_empty(row, "novel_id");
  init.subject_type = text_or_empty(row, "entity_type");
  init.subject_id = text_or_empty(row, "subject_entity_id");
  init.predicate = text_or_empty(row, "predicate");
  init.object_id = text_or_empty(row, "object_entity_id");
  settle_keys(init, text_or_empty(row, "subject"), text_or_empty(row, "object"));
  // A confidence that is absent or not a number counts as full confidence, 1.0.
  init.confidence = row.contains("confidence") && row["confidence"].is_number()
                        ? row["confidence"].get<double>()
                        : 1.0;
  init.source_type = std::string(domain::bible::to_text(SqliteTripleRepository::read_source(
      row["source_type"].is_string() ? std::optional(row["source_type"].get<std::string>())
                                     : std::nullopt)));
  if (row.contains("chapter_number") && row["chapter_number"].is_number_integer())
    columns.chapter_number = row["chapter_number"].get<long long>();
  if (row.contains("first_appearance") && !row["first_appearance"].is_null())
    init.first_appearance = text::str(row["first_appearance"]);
  if (row.contains("description") && row["description"].is_string())
    init.description = row["description"].get<std::string>();
  init.created_at = stored_time(text_or_empty(row, "created_at"));
  init.updated_at = stored_time(text_or_empty(row, "updated_at"));
  return columns;
}

// Column positions of kSelect (a namespace of their own: other tables' row
// readers name their columns alike).
namespace triple_column {
enum Column : int {
  kId,
  kNovelId,
  kSubject,
  kPredicate,
  kObject,
  kChapterNumber,
  kEntityType,
  kImportance,
  kLocationType,
  kDescription,
  kFirstAppearance,
  kConfidence,
  kSourceType,
  kSubjectEntityId,
  kObjectEntityId,
  kIsStarred,
  kCreatedAt,
  kUpdatedAt
};
}  // namespace triple_column

// The columns read in place; a row with values of unexpected types takes the
// generic row and its conversions.
RowColumns columns_of(const RowView& row) {
  using enum triple_column::Column;
  const auto kind = [&row](int column) { return row.kind(column); };
  // SQLite lets a column hold values of differing types, so the kinds are tested for each row. The
  // id must be text because it is read below without a null check. Confidence may be null, integer
  // or real; text or a blob there sends the row to the generic reader.
  const bool plain = kind(kId) == RowView::Kind::kText && is_text_or_null(row, kNovelId) &&
                     is_text_or_null(row, kSubject) && is_text_or_null(row, kPredicate) &&
                     is_text_or_null(row, kObject) && is_text_or_null(row, kEntityType) &&
                     is_text_or_null(row, kDescription) && is_text_or_null(row, kSourceType) &&
                     is_text_or_null(row, kSubjectEntityId) &&
                     is_text_or_null(row, kObjectEntityId) && is_text_or_null(row, kCreatedAt) &&
                     is_text_or_null(row, kUpdatedAt) && is_integer_or_null(row, kChapterNumber) &&
                     (is_text_or_null(row, kFirstAppearance) ||
                      kind(kFirstAppearance) == RowView::Kind::kInteger) &&
                     kind(kConfidence) != RowView::Kind::kText &&
                     kind(kConfidence) != RowView::Kind::kBlob;
  if (!plain) return columns_of(row.row());
  RowColumns columns;
  TripleInit& init = columns.init;
  init.id = std::string(row.text(kId));
  init.novel_id = text_of(row, kNovelId);
  init.subject_type = text_of(row, kEntityType);
  init.subject_id = text_of(row, kSubjectEntityId);
  init.predicate = text_of(row, kPredicate);
  init.object_id = text_of(row, kObjectEntityId);
  settle_keys(init, text_of(row, kSubject), text_of(row, kObject));
  // Null gives 1.0, as in the generic reader.
  init.confidence = kind(kConfidence) == RowView::Kind::kNull ? 1.0 : row.real(kConfidence);
  init.source_type = std::string(domain::bible::to_text(SqliteTripleRepository::read_source(
      kind(kSourceType) == RowView::Kind::kText ? std::optional(std::string(row.text(kSourceType)))
                                                : std::nullopt)));
  if (kind(kChapterNumber) == RowView::Kind::kInteger)
    columns.chapter_number = row.integer(kChapterNumber);
  if (kind(kFirstAppearance) == RowView::Kind::kInteger)
    init.first_appearance = std::to_string(row.integer(kFirstAppearance));
  else if (kind(kFirstAppearance) == RowView::Kind::kText)
    init.first_appearance = std::string(row.text(kFirstAppearance));
  if (kind(kDescription) == RowView::Kind::kText)
    init.description = std::string(row.text(kDescription));
  init.created_at = stored_time(kind(kCreatedAt) == RowView::Kind::kText ? row.text(kCreatedAt)
                                                                         : std::string_view());
  init.updated_at = stored_time(kind(kUpdatedAt) == RowView::Kind::kText ? row.text(kUpdatedAt)
                                                                         : std::string_view());
  return columns;
}

// The row's side data completes it: object type, source node, related
// chapters, tags and the remaining attributes.
Triple with_side_data(RowColumns columns, const TripleSideData& side) {
  TripleInit& init = columns.init;
  // Refers into `columns`, which stays in place until the final move into the `Triple`. Anything
  // that looks up by id must therefore come before that return.
  const std::string& id = init.id;
  static const std::map<std::string, std::string> kNone;
  const auto found_attributes = side.attributes.find(id);
  const std::map<std::string, std::string>& attributes =
      found_attributes == side.attributes.end() ? kNone : found_attributes->second;
  const auto attribute = [&attributes](const char* key) -> const std::string* {
    const auto found = attributes.find(key);
    return found == attributes.end() ? nullptr : &found->second;
  };
  // Reverses the shortcut taken when writing: no stored `object_type` means the object has the
  // same type as the subject.
  const std::string* object_type = attribute("object_type");
  init.object_type = object_type ? *object_type : init.subject_type;
  // A story node id wins over the chapter number. With neither present, the source chapter stays
  // unset.
  if (const std::string* node = attribute("source_story_node_id"))
    init.source_chapter_id = *node;
  else if (columns.chapter_number)
    init.source_chapter_id = std::to_string(*columns.chapter_number);
  nlohmann::ordered_json related = nlohmann::ordered_json::array();
  if (auto found = side.more_chapters.find(id); found != side.more_chapters.end()) {
    for (int chapter : found->second) related.push_back(std::to_string(chapter));
  }
  if (const std::string* joined = attribute("related_story_nodes")) {
    std::size_t start = 0;
    // Splits at commas, strips each piece and drops blank ones: "a, b,,c" yields a, b and c. For
    // "a,b" the start moves 0, 2, 4; the last piece ends at the text's size, 3, and the next start
    // of 4 ends the loop.
    while (start <= joined->size()) {
      std::size_t comma = joined->find(',', start);
      if (comma == std::string::npos) comma = joined->size();
      std::string piece = text::strip(joined->substr(start, comma - start));
      if (!piece.empty()) related.push_back(std::move(piece));
      start = comma + 1;
    }
  }
  init.related_chapters = std::move(related);
  nlohmann::ordered_json tags = nlohmann::ordered_json::array();
  if (auto found = side.tags.find(id); found != side.tags.end()) tags = found->second;
  init.tags = std::move(tags);
  nlohmann::ordered_json attribute_map = nlohmann::ordered_json::object();
  // The reserved keys were consumed above and must not reach the caller as ordinary attributes.
  // Left in, an old `object_type` would be copied back on the next save even after the object's
  // type had become equal to the subject's, a case in which `to_triple_map` writes none.
  for (const auto& [key, value] : attributes) {
    if (key != "source_story_node_id" && key != "related_story_nodes" && key != "object_type")
      attribute_map[key] = value;
  }
  init.attributes = std::move(attribute_map);
  return Triple(std::move(init));
}

}  // namespace

Triple SqliteTripleRepository::from_row(const nlohmann::json& row, const TripleSideData& side) {
  return with_side_data(columns_of(row), side);
}

// `where` and `order_and_limit` are spliced into the SQL, so they must be fixed text with a
// placeholder for every value; `params` follows the placeholders in order, those of `where` first.
// The condition must confine the rows to `novel_id`, because side data is looked up for that novel
// alone. The result keeps the order of the query.
std::vector<Triple> SqliteTripleRepository::read(const std::string& novel_id,
                                                 const std::string& where,
                                                 const nlohmann::json& params,
                                                 const std::string& order_and_limit) {
  std::vector<RowColumns> rows;
  std::vector<std::string> ids;
  // Each row is converted to owned values inside the callback, and the side data is queried only
  // after this loop has finished.
  db_.get_connection().for_each_row(
      std::string(kSelect) + " WHERE " + where + " " + order_and_limit, params,
      [&](const RowView& row) {
        rows.push_back(columns_of(row));
        ids.push_back(rows.back().init.id);
      });
  std::vector<Triple> triples;
  if (rows.empty()) return triples;
  // Side data of the rows read only, one query per table; triples carry no evidence.
  const TripleSideData side =
      knowledge_.get_triple_side_data(novel_id, &ids, /*with_provenance=*/false);
  triples.reserve(rows.size());
  for (auto& row : rows) triples.push_back(with_side_data(std::move(row), side));
  return triples;
}

// Looks among the characters first, then the locations. A blank name counts as not found and moves
// the search on to the next table.
std::optional<std::string> SqliteTripleRepository::entity_name(const std::string& novel_id,
                                                               const std::string& entity_id) {
  if (entity_id.empty()) return std::nullopt;
  for (const char* query :
       {"SELECT name FROM bible_characters WHERE novel_id = ? AND id = ? LIMIT 1",
        "SELECT name FROM bible_locations WHERE novel_id = ? AND id = ? LIMIT 1"}) {
    const auto row = db_.fetch_one(query, nlohmann::json::array({novel_id, entity_id}));
    if (!row) continue;
    const std::string name = text::strip(text_or_empty(*row, "name"));
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

// Replaces a bare id in the readable columns with the entity's name. A subject stored as "char-1"
// with id "char-1" gets that character's name, while one labelled "the smith" keeps its label. An
// id found in neither table stays as the text. Each unlabelled side costs up to two lookups.
nlohmann::json SqliteTripleRepository::named_triple_map(const Triple& triple) {
  nlohmann::json map = to_triple_map(triple);
  for (const auto& [text_key, id_key] :
       {std::pair{"subject", "subject_entity_id"}, std::pair{"object", "object_entity_id"}}) {
    const auto& id = map[id_key];
    if (!id.is_string() || map[text_key] != id) continue;
    if (auto name = entity_name(triple.novel_id, id.get<std::string>())) map[text_key] = *name;
  }
  return map;
}

void SqliteTripleRepository::persist_triple_sync(const std::string& novel_id,
                                                 const Triple& triple) {
  knowledge_.save_triple(novel_id, named_triple_map(triple));
}

// Returns the triple as it was passed in, not as stored: names filled in on the way to the table
// do not appear in it.
Triple SqliteTripleRepository::save(const Triple& triple) {
  persist_triple_sync(triple.novel_id, triple);
  return triple;
}

// Works on its own copy, so the caller's triple keeps its old time. `to_triple_map` passes on no
// timestamps; the time set here shows in the returned triple and is not part of what is handed to
// storage.
Triple SqliteTripleRepository::update(Triple triple) {
  triple.updated_at = TripleTime::now();
  return save(triple);
}

namespace {

// Every record is passed a newly generated "tp-" id, so converting the same records twice offers
// different row ids. An empty list of records gives an empty list of rows.
std::vector<nlohmann::json> provenance_rows(
    const Triple& triple, const std::vector<domain::knowledge::TripleProvenanceRecord>& records) {
  std::vector<nlohmann::json> rows;
  for (const auto& record : records)
    rows.push_back(record.to_row_dict(triple.novel_id, triple.id, "tp-" + ids::uuid4_hex()));
  return rows;
}

}  // namespace

// The triple and its evidence go to storage in one call, in replace mode.
// `append_provenance_for_triple` below passes evidence rows alone and no triple map, so it hands
// over no change to the triple itself.
Triple SqliteTripleRepository::save_with_provenance(
    const Triple& triple, const std::vector<domain::knowledge::TripleProvenanceRecord>& records) {
  knowledge_.save_triple(triple.novel_id, named_triple_map(triple),
                         provenance_rows(triple, records),
                         SqliteKnowledgeRepository::ProvenanceMode::kReplace);
  return triple;
}

void SqliteTripleRepository::append_provenance_for_triple(
    const Triple& triple, const std::vector<domain::knowledge::TripleProvenanceRecord>& records) {
  knowledge_.append_triple_provenance_only(triple.novel_id, triple.id,
                                           provenance_rows(triple, records));
}

// All conversion, including the name lookups, happens before the single call that writes the
// batch. New triples are named and given evidence under their own `novel_id`, reinforcements under
// the argument, so every triple in `writes` has to belong to the novel passed in.
void SqliteTripleRepository::save_inferred_batch(const std::string& novel_id,
                                                 const std::vector<InferredWrite>& writes,
                                                 const std::vector<Reinforcement>& reinforcements) {
  std::vector<SqliteKnowledgeRepository::TripleWrite> rows;
  rows.reserve(writes.size());
  for (const InferredWrite& write : writes) {
    rows.push_back({named_triple_map(write.triple), provenance_rows(write.triple, write.records),
                    write.is_new});
  }
  std::vector<SqliteKnowledgeRepository::TripleReinforcement> updates;
  updates.reserve(reinforcements.size());
  for (const Reinforcement& reinforcement : reinforcements) {
    SqliteKnowledgeRepository::TripleReinforcement update;
    update.triple_id = reinforcement.triple_id;
    for (const auto& chapter : reinforcement.related_chapters) {
      // Up to nine digits fit an int with room to spare (999999999 is below 2147483647), so `stoi`
      // cannot overflow. Story node ids and longer numbers are left out of the update.
      const bool numeric =
          !chapter.empty() && chapter.size() <= 9 &&
          std::all_of(chapter.begin(), chapter.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (numeric) update.chapters.push_back(std::stoi(chapter));
    }
    for (const auto& record : reinforcement.records) {
      update.provenance_rows.push_back(
          record.to_row_dict(novel_id, reinforcement.triple_id, "tp-" + ids::uuid4_hex()));
    }
    updates.push_back(std::move(update));
  }
  knowledge_.save_triple_writes(novel_id, rows, updates);
}

// Each triple is saved by its own call, so when one throws, those before it have already been
// handed to storage and those after it are not tried.
std::vector<Triple> SqliteTripleRepository::save_batch(const std::vector<Triple>& triples,
                                                       int batch_size) {
  const std::size_t slice = batch_size > 0 ? static_cast<std::size_t>(batch_size) : 1;
  for (std::size_t index = 0; index < triples.size(); ++index) {
    // Pauses between slices, never before the first triple: seven triples with a batch size of 3
    // pause before indexes 3 and 6. A size of zero or less counts as 1, which pauses before every
    // triple but the first.
    if (index > 0 && index % slice == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    save(triples[index]);
  }
  return triples;
}

bool SqliteTripleRepository::star_triple_sync(const std::string& novel_id,
                                              const std::string& triple_id, bool starred) {
  // A queued statement reports one row whether or not it matched: ask first,
  // then wait for the write, so "no such triple" stays visible to the caller.
  const nlohmann::json key = nlohmann::json::array({novel_id, triple_id});
  if (!db_.fetch_one("SELECT 1 FROM triples WHERE novel_id = ? AND id = ?", key)) return false;
  db_.execute_and_wait("UPDATE triples SET is_starred = ? WHERE novel_id = ? AND id = ?",
                       nlohmann::json::array({starred ? 1 : 0, novel_id, triple_id}));
  return true;
}

// Existence is asked before the delete, as in `star_triple_sync`, so false means there was no such
// triple and true is returned only after waiting for the write.
bool SqliteTripleRepository::delete_triple_sync(const std::string& novel_id,
                                                const std::string& triple_id) {
  const nlohmann::json key = nlohmann::json::array({novel_id, triple_id});
  if (!db_.fetch_one("SELECT 1 FROM triples WHERE novel_id = ? AND id = ?", key)) return false;
  db_.execute_and_wait("DELETE FROM triples WHERE novel_id = ? AND id = ?", key);
  return true;
}

// The result is the count taken before the delete, not a figure reported by it. A novel without
// triples causes no write at all.
int SqliteTripleRepository::delete_by_novel(const std::string& novel_id) {
  auto row = db_.fetch_one("SELECT COUNT(*) AS n FROM triples WHERE novel_id = ?",
                           nlohmann::json::array({novel_id}));
  const int count = row ? (*row)["n"].get<int>() : 0;
  if (count > 0)
    db_.execute_and_wait("DELETE FROM triples WHERE novel_id = ?",
                         nlohmann::json::array({novel_id}));
  return count;
}

// Triples sharing a creation time are ordered by `rowid`, the higher one first, which keeps the
// order stable between calls.
std::vector<Triple> SqliteTripleRepository::get_by_novel_sync(const std::string& novel_id) {
  return read(novel_id, "novel_id = ?", nlohmann::json::array({novel_id}),
              "ORDER BY created_at DESC, rowid DESC");
}

// Searches across all novels. The argument may be a story node id or a chapter number as text, and
// both are tested: "12" matches chapter 12 as well as a node named "12". The number is compared as
// text, so "012" does not match chapter 12.
std::vector<Triple> SqliteTripleRepository::get_by_chapter(const std::string& chapter_id) {
  // Side data is read per novel, so the matching novels are read first.
  constexpr const char* kMatch =
      "((novel_id, id) IN (SELECT novel_id, triple_id FROM triple_attr WHERE attr_key = "
      "'source_story_node_id' AND "
      "attr_value = ?) "
      "OR CAST(chapter_number AS TEXT) = ?)";
  // The match condition has two placeholders, so the chapter id is bound twice here and again in
  // each per-novel read.
  const Rows novels =
      db_.fetch_all(std::string("SELECT DISTINCT novel_id FROM triples WHERE ") + kMatch,
                    nlohmann::json::array({chapter_id, chapter_id}));
  std::vector<Triple> triples;
  for (const auto& row : novels) {
    const std::string novel_id = text_or_empty(row, "novel_id");
    for (auto& triple : read(novel_id, std::string("novel_id = ? AND ") + kMatch,
                             nlohmann::json::array({novel_id, chapter_id, chapter_id}), "")) {
      triples.push_back(std::move(triple));
    }
  }
  // Each read covers one novel, so newest-first order over the combined list has to be made here.
  // Equal times keep the order in which they were collected.
  std::stable_sort(triples.begin(), triples.end(), [](const Triple& left, const Triple& right) {
    return left.created_at.instant > right.created_at.instant;
  });
  return triples;
}

std::optional<Triple> SqliteTripleRepository::get_by_id(const std::string& novel_id,
                                                        const std::string& triple_id) {
  auto found =
      read(novel_id, "novel_id = ? AND id = ?", nlohmann::json::array({novel_id, triple_id}), "");
  if (found.empty()) return std::nullopt;
  return found.front();
}

// Triples are addressed by novel and id together, so one id may occur under several novels; this
// tells a caller holding only the id where to look.
std::vector<std::string> SqliteTripleRepository::novels_with_triple(const std::string& triple_id) {
  std::vector<std::string> novels;
  for (const auto& row :
       db_.fetch_all("SELECT novel_id FROM triples WHERE id = ? ORDER BY novel_id",
                     nlohmann::json::array({triple_id}))) {
    novels.push_back(text_or_empty(row, "novel_id"));
  }
  return novels;
}

std::vector<Triple> SqliteTripleRepository::get_by_entity_ids_sync(
    const std::string& novel_id, const std::vector<std::string>& entity_ids) {
  if (entity_ids.empty()) return {};
  // One indexed lookup per key column instead of a scan over the key expressions.
  // The unbound rows are found through the text indexes: "+" keeps the planner
  // off the entity-id index, where every unbound row of the book shares the
  // null key. The outer lookup goes by (novel_id, id), not a scan of the table.
  const std::string ids = "(SELECT value FROM json_each(?))";
  // Four branches cover subject and object, each by bound id or by text where no id is bound.
  // UNION removes duplicates, so a triple matching at both ends appears once. The nine parameters
  // are the outer novel id followed by a novel id and the id list for each branch.
  return read(
      novel_id,
      "novel_id = ? AND id IN (SELECT id FROM triples WHERE novel_id = ? AND subject_entity_id "
      "IN " +
          ids +
          " UNION SELECT id FROM triples WHERE novel_id = ? AND +subject_entity_id IS NULL AND "
          "subject IN " +
          ids + " UNION SELECT id FROM triples WHERE novel_id = ? AND object_entity_id IN " + ids +
          " UNION SELECT id FROM triples WHERE novel_id = ? AND +object_entity_id IS NULL AND "
          "object IN " +
          ids + ")",
      nlohmann::json::array({novel_id, novel_id, list_param(entity_ids), novel_id,
                             list_param(entity_ids), novel_id, list_param(entity_ids), novel_id,
                             list_param(entity_ids)}),
      "ORDER BY confidence DESC, created_at DESC, rowid DESC");
}

std::vector<Triple> SqliteTripleRepository::search_by_predicate_sync(
    const std::string& novel_id, const std::vector<std::string>& predicates,
    const std::vector<std::string>& subject_ids, int limit) {
  // No predicates means no result, whereas an empty `subject_ids` means no restriction on the
  // subject.
  if (predicates.empty()) return {};
  std::string where = "novel_id = ? AND predicate IN (SELECT value FROM json_each(?))";
  nlohmann::json params = nlohmann::json::array({novel_id, list_param(predicates)});
  if (!subject_ids.empty()) {
    // The subject key (bound id, else text) through the subject indexes, not
    // tested on every row of a common predicate.
    const std::string ids = "(SELECT value FROM json_each(?))";
    where += " AND id IN (SELECT id FROM triples WHERE novel_id = ? AND subject_entity_id IN " +
             ids +
             " UNION SELECT id FROM triples WHERE novel_id = ? AND +subject_entity_id IS NULL AND "
             "subject IN " +
             ids + ")";
    // One pair for each branch of the UNION. With subjects given, the parameters run novel,
    // predicates, novel, subjects, novel, subjects, limit; the limit is pushed last because its
    // placeholder stands at the end of the statement.
    for (int side = 0; side < 2; ++side) {
      params.push_back(novel_id);
      params.push_back(list_param(subject_ids));
    }
  }
  params.push_back(limit);
  return read(novel_id, where, params,
              "ORDER BY confidence DESC, created_at DESC, rowid DESC LIMIT ?");
}

std::vector<Triple> SqliteTripleRepository::get_recent_triples_sync(const std::string& novel_id,
                                                                    int chapter_number,
                                                                    int chapter_range, int limit) {
  // The window is inclusive and ends at the given chapter: chapter 10 with range 3 covers 7 to 10,
  // and chapter 2 with range 5 covers 1 to 2. Rows without a chapter number, such as those sourced
  // from a story node, fall outside every window.
  const int from = std::max(1, chapter_number - chapter_range);
  return read(novel_id, "novel_id = ? AND chapter_number BETWEEN ? AND ?",
              nlohmann::json::array({novel_id, from, chapter_number, limit}),
              "ORDER BY chapter_number DESC, created_at DESC, rowid DESC LIMIT ?");
}

// Compares the stored text, so asking for manual triples does not return rows whose unfamiliar
// source merely reads as manual. A null confidence counts as 0 against the threshold.
std::vector<Triple> SqliteTripleRepository::get_by_source_type(const std::string& novel_id,
                                                               SourceType source,
                                                               double min_confidence) {
  return read(novel_id, "novel_id = ? AND source_type = ? AND COALESCE(confidence, 0) >= ?",
              nlohmann::json::array({novel_id, stored_source(source), min_confidence}),
              "ORDER BY confidence DESC, created_at DESC, rowid DESC");
}

std::vector<Triple> SqliteTripleRepository::get_by_subject(const std::string& novel_id,
                                                           const std::string& subject_type,
                                                           const std::string& subject_id) {
  if (novel_id.empty()) return {};
  std::vector<Triple> result;
  for (auto& triple : read(novel_id, std::string("novel_id = ? AND ") + kSubjectKey + " = ?",
                           nlohmann::json::array({novel_id, subject_id}),
                           "ORDER BY created_at DESC, rowid DESC")) {
    // The type is compared after loading because a blank stored type becomes "character" only
    // then; a test in SQL on `entity_type` would miss those rows.
    if (triple.subject_type == subject_type) result.push_back(std::move(triple));
  }
  return result;
}

std::vector<Triple> SqliteTripleRepository::get_by_object(const std::string& novel_id,
                                                          const std::string& object_type,
                                                          const std::string& object_id) {
  if (novel_id.empty()) return {};
  std::vector<Triple> result;
  for (auto& triple :
       read(novel_id, std::string("novel_id = ? AND ") + kObjectKey + " = ?",
            nlohmann::json::array({novel_id, object_id}), "ORDER BY created_at DESC, rowid DESC")) {
    // The object's type has no column: it comes from an attribute or falls back to the subject's
    // type, so it is known only once the side data has been joined.
    if (triple.object_type == object_type) result.push_back(std::move(triple));
  }
  return result;
}

std::optional<Triple> SqliteTripleRepository::find_by_relation(
    const std::string& novel_id, const std::string& subject_type, const std::string& subject_id,
    const std::string& predicate, const std::string& object_type, const std::string& object_id) {
  auto found = read(novel_id,
                    std::string("novel_id = ? AND predicate = ? AND ") + kSubjectKey + " = ? AND " +
                        kObjectKey + " = ?",
                    nlohmann::json::array({novel_id, predicate, subject_id, object_id}), "LIMIT 1");
  // The query ignores the types and fetches a single row. If that row has other types the answer
  // is nullopt, and no further row is tried. `find_relation_ids` follows the same rule, so the two
  // must be changed together.
  if (found.empty() || found[0].subject_type != subject_type || found[0].object_type != object_type)
    return std::nullopt;
  return found[0];
}

// Batch form of `find_by_relation`, with two queries however many keys are asked for. A key holds
// subject type, subject id, predicate, object type and object id, in that order. Keys without a
// match are simply absent from the result.
std::map<Triple::RelationKey, std::string> SqliteTripleRepository::find_relation_ids(
    const std::string& novel_id, const std::vector<Triple::RelationKey>& keys) {
  std::map<Triple::RelationKey, std::string> found;
  if (keys.empty()) return found;
  std::vector<std::string> subjects;
  for (const auto& key : keys) subjects.push_back(std::get<1>(key));
  // Light rows of the subjects (indexed by bound id, else by text), oldest
  // first: the first row of a relation is the one find_by_relation takes.
  const std::string ids = "(SELECT value FROM json_each(?))";
  const Rows rows = db_.fetch_all(std::string("SELECT id, predicate, entity_type, ") + kSubjectKey +
                                      " AS subject_key, " + kObjectKey +
                                      " AS object_key FROM triples WHERE novel_id = ? AND id IN "
                                      "(SELECT id FROM triples WHERE novel_id = ? AND "
                                      "subject_entity_id IN " +
                                      ids +
                                      " UNION SELECT id FROM triples WHERE novel_id = ? AND "
                                      "+subject_entity_id IS NULL AND subject IN " +
                                      ids + ") ORDER BY rowid",
                                  nlohmann::json::array({novel_id, novel_id, list_param(subjects),
                                                         novel_id, list_param(subjects)}));
  // Points into `rows`, as does `matches` below, so `rows` must stay alive and unchanged until the
  // end of the method.
  std::map<std::tuple<std::string, std::string, std::string>, const Row*> first_rows;
  for (const auto& row : rows) {
    // `emplace` leaves an existing entry alone; together with `ORDER BY rowid` this keeps the
    // oldest row of each predicate, subject and object.
    first_rows.emplace(
        std::make_tuple(text_or_empty(row, "predicate"), text_or_empty(row, "subject_key"),
                        text_or_empty(row, "object_key")),
        &row);
  }
  std::vector<std::pair<Triple::RelationKey, const Row*>> matches;
  std::vector<std::string> matched_ids;
  for (const auto& key : keys) {
    // Types are left out of this lookup and checked at the end, once the object types of the
    // matched triples have been loaded.
    auto it =
        first_rows.find(std::make_tuple(std::get<2>(key), std::get<1>(key), std::get<4>(key)));
    if (it == first_rows.end()) continue;
    matches.emplace_back(key, it->second);
    matched_ids.push_back(text_or_empty(*it->second, "id"));
  }
  if (matches.empty()) return found;
  // Types as the triple reads back: subject type = the entity type or
  // "character"; object type = the attribute "object_type" or the subject type.
  std::map<std::string, std::string> object_types;
  for (const auto& row :
       db_.fetch_all("SELECT triple_id, attr_value FROM triple_attr WHERE novel_id = ? AND "
                     "attr_key = 'object_type' AND triple_id IN (SELECT value FROM json_each(?))",
                     nlohmann::json::array({novel_id, list_param(matched_ids)}))) {
    object_types[text_or_empty(row, "triple_id")] = text_or_empty(row, "attr_value");
  }
  // A row with a blank entity type and no `object_type` attribute counts as "character" on both
  // sides and matches only a key that says so twice. A key listed twice is entered once.
  for (const auto& [key, row] : matches) {
    const std::string id = text_or_empty(*row, "id");
    std::string subject_type = text_or_empty(*row, "entity_type");
    if (subject_type.empty()) subject_type = "character";
    auto object_type = object_types.find(id);
    const std::string& resolved_object_type =
        object_type != object_types.end() ? object_type->second : subject_type;
    if (subject_type == std::get<0>(key) && resolved_object_type == std::get<3>(key))
      found.emplace(key, id);
  }
  return found;
}

std::vector<std::string> SqliteTripleRepository::get_starred_triple_ids_sync(
    const std::string& novel_id) {
  std::vector<std::string> ids;
  // A null star counts as not starred. The ids come back in no promised order.
  for (const auto& row :
       db_.fetch_all("SELECT id FROM triples WHERE novel_id = ? AND COALESCE(is_starred, 0) = 1",
                     nlohmann::json::array({novel_id})))
    ids.push_back(text_or_empty(row, "id"));
  return ids;
}

// Returns only the triple's id and source type, and accepts every source, so the caller can see
// where the containment came from. With several matching triples, LIMIT 1 returns one of them
// without a defined preference.
std::optional<nlohmann::json> SqliteTripleRepository::get_containment_meta_by_bible_location_id(
    const std::string& novel_id, const std::string& bible_location_id) {
  auto row = db_.fetch_one(
      "SELECT t.id, t.source_type FROM triples t JOIN triple_attr a ON a.novel_id = t.novel_id AND "
      "a.triple_id = t.id "
      "WHERE t.novel_id = ? AND t.predicate = ? AND a.attr_key = ? AND a.attr_value = ? LIMIT 1",
      nlohmann::json::array(
          {novel_id, kContainmentPredicate, kBibleLocationAttrKey, bible_location_id}));
  if (!row) return std::nullopt;
  return row;
}

// Shared query behind the two listings below, which differ only in the predicate. Unlike the
// single lookup above, it is limited to triples with the source "bible_generated". The join leaves
// out triples lacking the location attribute, and each row pairs a triple's `id` with its
// `bible_location_id`.
std::vector<nlohmann::json> SqliteTripleRepository::bible_location_pairs(
    const std::string& novel_id, const char* predicate) {
  return db_.fetch_all(
      "SELECT DISTINCT t.id, a.attr_value AS bible_location_id FROM triples t "
      "JOIN triple_attr a ON a.novel_id = t.novel_id AND a.triple_id = t.id "
      "WHERE t.novel_id = ? AND t.predicate = ? AND t.source_type = 'bible_generated' AND "
      "a.attr_key = ?",
      nlohmann::json::array({novel_id, predicate, kBibleLocationAttrKey}));
}

std::vector<nlohmann::json>
SqliteTripleRepository::list_bible_generated_containment_with_location_ids(
    const std::string& novel_id) {
  return bible_location_pairs(novel_id, kContainmentPredicate);
}

std::vector<nlohmann::json> SqliteTripleRepository::list_bible_generated_anchor_with_location_ids(
    const std::string& novel_id) {
  return bible_location_pairs(novel_id, kBibleAnchorPredicate);
}

}  // namespace vellumor::persistence
