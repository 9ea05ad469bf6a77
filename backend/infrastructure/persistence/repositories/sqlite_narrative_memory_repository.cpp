/*
 * Stores the narrative memory of a novel in SQLite: entities, memory atoms, their calibration
 * steps, compiled projections and the event log. Writes wait for the writer to finish, so a method
 * can read back what it has just stored, as `upsert_atom` and `update_atom_status` do. A
 * calibration step links several methods: once an atom has one, `upsert_atom` keeps its status and
 * `trim_atoms` leaves it alone. Events are read in chapter order and then insertion order, so
 * replaying their mutations gives a stable result. The streaming readers step rows on the
 * connection directly, and `for_each_entity_mutation` uses a cheap text scan to avoid parsing
 * lists that cannot concern its entity.
 */
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/free_pages.h"
#include "infrastructure/persistence/database/memory_atom_span_keys.h"
#include "infrastructure/persistence/repositories/row_values.h"

namespace vellumor::persistence {
using domain::memory::MemoryAtom;
using domain::memory::MemoryProjection;
using domain::memory::NarrativeEntity;

namespace {

// Whether a stored mutation list may hold a mutation for `entity_id`: one
// naming it, or one naming no entity (which applies to every entity). It
// walks the text once and answers false only when every object of the list
// names another entity by a plain string; anything it cannot read so simply
// (escapes, broken text, a list that is no array) answers true, and the
// caller's parse decides.
bool mutations_may_apply_to(std::string_view text, std::string_view entity_id) {
  // The one cursor that the helpers below share and move forward. Each leaves it just past what it
  // has read, so the order of the calls is the grammar.
  std::size_t at = 0;
  const auto skip_blank = [&] {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t'))
      ++at;
  };
  // A string starting at `at` (on its quote); false when it has an escape.
  const auto read_plain_string = [&](std::string_view& out) {
    // Steps over the opening quote, so the caller must have checked that `at` stands on one.
    const std::size_t begin = ++at;
    while (at < text.size() && text[at] != '"') {
      if (text[at] == '\\') return false;
      ++at;
    }
    // The text ended before the closing quote.
    if (at >= text.size()) return false;
    out = text.substr(begin, at - begin);
    ++at;
    return true;
  };
  // Skips one value of any kind; false on text it cannot follow.
  const auto skip_value = [&] {
    // Counts open brackets. A plain value stays at 0 and ends after one pass; for [1,{"a":2}] the
    // depth goes 1, 2, 1, 0 and the loop stops on the last bracket.
    int depth = 0;
    do {
      skip_blank();
      if (at >= text.size()) return false;
      const char c = text[at];
      if (c == '"') {
        ++at;
        while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
        // Also catches a backslash as the last character, where the step of 2 has moved the cursor
        // beyond the end.
        if (at >= text.size()) return false;
        ++at;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++at;
      } else if (c == '}' || c == ']') {
        // A closing bracket where a value should start, as in {"a":}, takes the depth to -1.
        if (--depth < 0) return false;
        ++at;
      } else {
        // Numbers, true, false and null are not checked, only passed over up to the next
        // delimiter.
        while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
               text[at] != ' ' && text[at] != '\n') {
          ++at;
        }
      }
      skip_blank();
      // Separators are consumed only inside a container. At depth 0 a following comma belongs to
      // the caller, which uses it to tell whether another element comes.
      if (depth > 0 && at < text.size() && (text[at] == ',' || text[at] == ':')) ++at;
    } while (depth > 0);
    return true;
  };

  skip_blank();
  // Not an array as far as this scan can tell, so the parse in the caller has the last word.
  if (at >= text.size() || text[at] != '[') return true;
  ++at;
  skip_blank();
  // An empty list holds no mutation, so the parse can be skipped.
  if (at < text.size() && text[at] == ']') return false;
  while (at < text.size()) {
    skip_blank();
    if (at >= text.size()) return true;
    if (text[at] != '{') {
      if (!skip_value()) return true;  // not an object: the replay skips it
    } else {
      ++at;
      // Tracked for each object separately: one object that names no entity is enough to make the
      // whole list relevant.
      bool names_another = false;
      skip_blank();
      while (at < text.size() && text[at] != '}') {
        std::string_view key;
        if (text[at] != '"' || !read_plain_string(key)) return true;
        skip_blank();
        if (at >= text.size() || text[at] != ':') return true;
        ++at;
        skip_blank();
        // Only a string value counts as a name. A null or a number is skipped like other fields
        // and leaves `names_another` false, which matches the replay, where such a mutation
        // applies to every entity.
        if (key == "entity_id" && at < text.size() && text[at] == '"') {
          std::string_view named;
          if (!read_plain_string(named)) return true;
          // One possible match settles the answer, so the rest of the list is not read.
          if (named.empty() || named == entity_id) return true;
          names_another = true;
        } else if (!skip_value()) {
          return true;
        }
        skip_blank();
        if (at < text.size() && text[at] == ',') {
          ++at;
          skip_blank();
        }
      }
      // The text ended inside the object.
      if (at >= text.size()) return true;
      ++at;
      // The object closed without naming an entity, so it applies to this one too.
      if (!names_another) return true;
    }
    skip_blank();
    if (at < text.size() && text[at] == ',') {
      ++at;
      continue;
    }
    // The list closed and its objects all named others. For entity "a",
    // [{"entity_id":"b"},{"entity_id":"c"}] ends here and is never parsed.
    if (at < text.size() && text[at] == ']') return false;
    return true;
  }
  return true;
}

auto& sqlite_narrative_memory_repository_log() {
  static auto instance = logging::get_logger("persistence.narrative_memory");
  return instance;
}

// Shared by the atom queries whose rows go to `row_to_atom`, which looks columns up by name; a
// field added there must be selected here as well.
constexpr const char* kAtomColumns =
    "id, novel_id, entity_id, entity_type, memory_type, scope, source, status, payload_json, "
    "chapter_number, "
    "text_span, confidence";

// Tolerates incomplete rows: a missing chapter leaves the optional unset, and a payload that
// cannot be used is replaced by an empty object.
MemoryAtom row_to_atom(const nlohmann::json& row) {
  MemoryAtom atom;
  atom.id = text_or_empty(row, "id");
  atom.novel_id = text_or_empty(row, "novel_id");
  atom.entity_id = text_or_empty(row, "entity_id");
  atom.entity_type = text_or_empty(row, "entity_type");
  atom.memory_type = text_or_empty(row, "memory_type");
  atom.scope = text_or_empty(row, "scope");
  atom.source = text_or_empty(row, "source");
  atom.status = text_or_empty(row, "status");
  atom.payload = parsed_or(row, "payload_json", nlohmann::json::object());
  if (row.contains("chapter_number") && row["chapter_number"].is_number_integer())
    atom.chapter_number = row["chapter_number"].get<int>();
  atom.text_span = text_or_empty(row, "text_span");
  // The type is checked first, because converting a null to double would throw.
  const double confidence = row.value("confidence", nlohmann::json(nullptr)).is_number()
                                ? row["confidence"].get<double>()
                                : 0.0;
  // Zero stands for "not given": a null, a non-number or a stored 0 reads as 0.5, while 0.2 stays
  // 0.2.
  atom.confidence = confidence == 0.0 ? 0.5 : confidence;
  return atom;
}

std::vector<MemoryAtom> to_atoms(const Rows& rows) {
  std::vector<MemoryAtom> atoms;
  for (const auto& row : rows) atoms.push_back(row_to_atom(row));
  return atoms;
}

// The row must come from a query over `kEventColumns`: the id, chapter and timestamp are taken
// with the const operator[], which requires the key to exist. The two JSON lists are decoded, with
// an empty list as the fallback.
nlohmann::json event_row(const nlohmann::json& row) {
  return {{"event_id", row["event_id"]},
          {"novel_id", row["novel_id"]},
          {"chapter_number", row["chapter_number"]},
          {"event_summary", text_or_empty(row, "event_summary")},
          {"mutations", parsed_or(row, "mutations", nlohmann::json::array())},
          {"tags", parsed_or(row, "tags", nlohmann::json::array())},
          {"timestamp_ts", row["timestamp_ts"]}};
}

constexpr const char* kEventColumns =
    "event_id, novel_id, chapter_number, event_summary, mutations, tags, timestamp_ts";

}  // namespace

// The id is made here when the caller has none, so use the returned entity rather than the one
// passed in. A known id has its fields overwritten, including the novel it belongs to.
NarrativeEntity SqliteNarrativeMemoryRepository::upsert_entity(NarrativeEntity entity) {
  if (entity.id.empty()) entity.id = ids::uuid4();
  db_.execute_and_wait(
      "INSERT INTO narrative_entities (id, novel_id, entity_type, canonical_name, aliases_json, "
      "lifecycle_status, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) ON CONFLICT(id) DO UPDATE SET "
      "novel_id = excluded.novel_id, entity_type = excluded.entity_type, canonical_name = "
      "excluded.canonical_name, "
      "aliases_json = excluded.aliases_json, lifecycle_status = excluded.lifecycle_status, "
      "updated_at = CURRENT_TIMESTAMP",
      nlohmann::json::array({entity.id, entity.novel_id, entity.entity_type, entity.canonical_name,
                             json_text::dump_unescaped(nlohmann::json(entity.aliases)),
                             entity.lifecycle_status}));
  return entity;
}

// Two atoms are the same memory when novel, entity, memory type, source, chapter and text digest
// agree; the id plays no part in that. Storing such a memory again updates the existing row
// instead of adding one.
MemoryAtom SqliteNarrativeMemoryRepository::upsert_atom(MemoryAtom atom) {
  if (atom.id.empty()) atom.id = ids::uuid4();
  // Bound as null when there is no chapter. SQLite treats nulls in a unique index as distinct, so
  // the conflict target folds them to -1; otherwise atoms without a chapter would never collide
  // and would pile up.
  const nlohmann::json chapter =
      atom.chapter_number ? nlohmann::json(*atom.chapter_number) : nlohmann::json(nullptr);
  // Must be the same digest that existing rows were stored with, since both the conflict target
  // and the read below compare it.
  const std::string digest = memory_atom_span_digest(atom.text_span);
  // One statement against the identity index: two stores of one identity
  // queued from different threads meet on the writer and leave one atom.
  // An atom the author calibrated keeps the status they gave it: the next
  // extraction of the same item turned a confirmed or rejected atom back
  // into a candidate.
  db_.execute_and_wait(
      "INSERT INTO memory_atoms (id, novel_id, entity_id, entity_type, memory_type, scope, source, "
      "status, "
      "payload_json, chapter_number, text_span, text_digest, confidence, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
      "ON CONFLICT(novel_id, entity_id, memory_type, source, COALESCE(chapter_number, -1), "
      "text_digest) DO UPDATE SET "
      "entity_type = excluded.entity_type, scope = excluded.scope, status = CASE WHEN EXISTS "
      "(SELECT 1 FROM "
      "memory_calibration_actions c WHERE c.novel_id = memory_atoms.novel_id AND c.atom_id = "
      "memory_atoms.id) "
      "THEN memory_atoms.status ELSE excluded.status END, "
      "payload_json = excluded.payload_json, confidence = excluded.confidence, updated_at = "
      "CURRENT_TIMESTAMP",
      nlohmann::json::array({atom.id, atom.novel_id, atom.entity_id, atom.entity_type,
                             atom.memory_type, atom.scope, atom.source, atom.status,
                             json_text::dump_unescaped(atom.payload), chapter, atom.text_span,
                             digest, atom.confidence}));
  // On a conflict the row keeps its old id and perhaps its old status, so the id made above may
  // not exist in the table. The row is therefore looked up by identity: an atom sent as "n" that
  // met the stored "m" comes back as "m".
  auto stored = db_.fetch_one(
      "SELECT id, status FROM memory_atoms WHERE novel_id = ? AND entity_id = ? AND memory_type = "
      "? AND source = ? "
      "AND COALESCE(chapter_number, -1) = COALESCE(?, -1) AND text_digest = ? LIMIT 1",
      nlohmann::json::array(
          {atom.novel_id, atom.entity_id, atom.memory_type, atom.source, chapter, digest}));
  // If the row is already gone again, the atom is answered as it was sent.
  if (stored) {
    atom.id = text_or_empty(*stored, "id");
    atom.status = text_or_empty(*stored, "status");
  }
  return atom;
}

// Chooses free candidates on two grounds: the same memory exists in a later chapter or as an atom
// that is not free, or the candidate lies beyond the newest `kept_candidates`. With 250 free and
// 200 kept, the second ground picks the 50 oldest. UNION drops ids chosen twice, and LIMIT -1 is
// there because SQLite accepts OFFSET only after a LIMIT.
int SqliteNarrativeMemoryRepository::trim_atoms(const std::string& novel_id, int kept_candidates) {
  // Free: a candidate no author calibrated and no stored projection shows
  // (its evidence and candidate lists, from which its locks are compiled).
  // Read outside the write; each delete checks again that the atom is still
  // free, so a confirm in between keeps it.
  static constexpr const char* kChosen =
      "WITH shown AS (SELECT CASE WHEN e.type = 'object' THEN json_extract(e.value, '$.id') END AS "
      "id "
      "FROM memory_projections p, json_each(CASE WHEN json_valid(p.projection_json) THEN "
      "p.projection_json "
      "ELSE '{}' END, '$.recent_evidence') e WHERE p.novel_id = ?1 "
      "UNION SELECT CASE WHEN e.type = 'object' THEN json_extract(e.value, '$.id') END "
      "FROM memory_projections p, json_each(CASE WHEN json_valid(p.projection_json) THEN "
      "p.projection_json "
      "ELSE '{}' END, '$.candidate_memories') e WHERE p.novel_id = ?1), "
      "free AS MATERIALIZED (SELECT a.rowid AS r, a.id, a.entity_id, a.memory_type, a.source, "
      "a.text_span, "
      "a.text_digest, a.chapter_number, a.updated_at FROM memory_atoms a WHERE a.novel_id = ?1 "
      "AND a.status = 'candidate' AND NOT EXISTS (SELECT 1 FROM memory_calibration_actions c "
      "WHERE c.novel_id = ?1 AND c.atom_id = a.id) AND a.id NOT IN (SELECT id FROM shown WHERE id "
      "IS NOT NULL)) "
      // The same memory told again in another chapter: the latest chapter's
      // stays, or the one the author judged.
      "SELECT f.id AS id FROM free f WHERE COALESCE(f.text_span, '') != '' AND EXISTS (SELECT 1 "
      "FROM memory_atoms t "
      "WHERE t.novel_id = ?1 AND t.entity_id IS f.entity_id AND t.memory_type IS f.memory_type "
      "AND t.source IS f.source AND t.text_digest = f.text_digest AND t.id != f.id "
      "AND (COALESCE(t.chapter_number, -1) > COALESCE(f.chapter_number, -1) "
      "OR t.id NOT IN (SELECT id FROM free))) "
      "UNION SELECT id FROM (SELECT id FROM free ORDER BY updated_at DESC, r DESC LIMIT -1 OFFSET "
      "?2) "
      "LIMIT ?3";
  // Binds ?1 to ?3 in order: novel, number kept, batch size. The batch size caps one call, so a
  // large backlog takes several calls.
  const auto rows =
      db_.fetch_all(kChosen, nlohmann::json::array({novel_id, kept_candidates, kAtomTrimBatch}));
  // Nothing to delete, so neither a write transaction nor the page release is started.
  if (rows.empty()) return 0;
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    for (const auto& row : rows) {
      executor.execute(
          "DELETE FROM memory_atoms WHERE novel_id = ?1 AND id = ?2 AND status = 'candidate' AND "
          "NOT EXISTS "
          "(SELECT 1 FROM memory_calibration_actions c WHERE c.novel_id = ?1 AND c.atom_id = ?2)",
          nlohmann::json::array({novel_id, row["id"]}));
    }
  });
  // Comes after the transaction, because only the finished deletes leave pages to give back.
  release_free_pages(db_.get_connection());
  // Counts the atoms chosen. One that was confirmed in the meantime is still counted although its
  // delete matched nothing.
  return static_cast<int>(rows.size());
}

// An empty `statuses` means no filter, not an empty result.
std::vector<MemoryAtom> SqliteNarrativeMemoryRepository::get_atoms_for_entity(
    const std::string& novel_id, const std::string& entity_id,
    const std::vector<std::string>& statuses) {
  std::string sql = std::string("SELECT ") + kAtomColumns +
                    " FROM memory_atoms WHERE novel_id = ? AND entity_id = ?";
  nlohmann::json params = nlohmann::json::array({novel_id, entity_id});
  if (!statuses.empty()) {
    // The list travels as one JSON parameter that json_each unpacks, so the statement has the same
    // text for one status or ten.
    sql += " AND status IN (SELECT value FROM json_each(?))";
    params.push_back(nlohmann::json(statuses).dump());
  }
  // Atoms without a chapter sort as chapter 0, after those of chapter 1 and up. CURRENT_TIMESTAMP
  // has a resolution of one second, so the rowid decides between rows written within the same
  // second.
  sql += " ORDER BY COALESCE(chapter_number, 0) DESC, updated_at DESC, rowid DESC";
  return to_atoms(db_.fetch_all(sql, params));
}

// The most confident come first; the time and the rowid only break ties.
std::vector<MemoryAtom> SqliteNarrativeMemoryRepository::get_candidates_for_chapter(
    const std::string& novel_id, int chapter_number) {
  return to_atoms(
      db_.fetch_all(std::string("SELECT ") + kAtomColumns +
                        " FROM memory_atoms WHERE novel_id = ? AND chapter_number = ? AND status = "
                        "'candidate' ORDER BY confidence DESC, updated_at DESC, rowid DESC",
                    nlohmann::json::array({novel_id, chapter_number})));
}

std::optional<MemoryAtom> SqliteNarrativeMemoryRepository::get_atom(const std::string& novel_id,
                                                                    const std::string& atom_id) {
  auto row = db_.fetch_one(
      std::string("SELECT ") + kAtomColumns + " FROM memory_atoms WHERE novel_id = ? AND id = ?",
      nlohmann::json::array({novel_id, atom_id}));
  if (!row) return std::nullopt;
  return row_to_atom(*row);
}

// The new status and its calibration step are written in one transaction, so a reader does not see
// one without the other. Answers the atom as stored afterwards, or nothing when the novel has no
// such atom.
std::optional<MemoryAtom> SqliteNarrativeMemoryRepository::update_atom_status(
    const std::string& novel_id, const std::string& atom_id, const std::string& status,
    const std::optional<std::string>& action, const std::string& note) {
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    executor.execute(
        "UPDATE memory_atoms SET status = ?, updated_at = CURRENT_TIMESTAMP WHERE novel_id = ? AND "
        "id = ?",
        nlohmann::json::array({status, novel_id, atom_id}));
    // Without an action no step is recorded, and a later `upsert_atom` may replace the status
    // again. The pruning below spares the newest `kKeptCalibrationSteps` and, beyond them, the
    // last step of each existing atom. If 2 were kept, steps C1, A1, A2, B1, A3 would lose A1 and
    // A2, while C1 stays as the only one of C.
    if (action) {
      executor.execute(
          "INSERT INTO memory_calibration_actions (id, novel_id, atom_id, action, note) VALUES (?, "
          "?, ?, ?, ?)",
          nlohmann::json::array({ids::uuid4(), novel_id, atom_id, *action, note}));
      // Newest by rowid: steps of one second share their created_at.
      executor.execute(
          "DELETE FROM memory_calibration_actions WHERE novel_id = ?1 AND rowid IN (SELECT c.rowid "
          "FROM "
          "memory_calibration_actions c WHERE c.novel_id = ?1 AND c.rowid NOT IN (SELECT rowid "
          "FROM "
          "memory_calibration_actions WHERE novel_id = ?1 ORDER BY rowid DESC LIMIT ?2) AND (NOT "
          "EXISTS (SELECT 1 "
          "FROM memory_atoms a WHERE a.novel_id = ?1 AND a.id = c.atom_id) OR EXISTS (SELECT 1 "
          "FROM "
          "memory_calibration_actions n WHERE n.novel_id = ?1 AND n.atom_id = c.atom_id AND "
          "n.rowid > c.rowid)))",
          nlohmann::json::array({novel_id, kKeptCalibrationSteps}));
    }
  });
  // Read after the transaction has finished, so the result carries the new status.
  return get_atom(novel_id, atom_id);
}

// DISTINCT because an atom can have several steps. The join leaves out steps whose atom no longer
// exists.
std::vector<std::string> SqliteNarrativeMemoryRepository::get_calibrated_atom_ids(
    const std::string& novel_id, const std::string& entity_id) {
  std::vector<std::string> ids;
  for (const auto& row : db_.fetch_all(
           "SELECT DISTINCT a.id AS id FROM memory_atoms a JOIN memory_calibration_actions c "
           "ON c.novel_id = a.novel_id AND c.atom_id = a.id WHERE a.novel_id = ? AND a.entity_id = "
           "?",
           nlohmann::json::array({novel_id, entity_id}))) {
    ids.push_back(text_or_empty(row, "id"));
  }
  return ids;
}

// Replaces the stored row as a whole. The version is written as given and is not compared with the
// stored one, so the caller is the one to raise it.
MemoryProjection SqliteNarrativeMemoryRepository::save_projection(MemoryProjection projection) {
  db_.execute_and_wait(
      "INSERT OR REPLACE INTO memory_projections (novel_id, entity_id, entity_type, "
      "projection_type, version, "
      "projection_json, updated_at) VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)",
      nlohmann::json::array({projection.novel_id, projection.entity_id, projection.entity_type,
                             projection.projection_type, projection.version,
                             json_text::dump_unescaped(projection.data)}));
  return projection;
}

std::optional<MemoryProjection> SqliteNarrativeMemoryRepository::get_projection(
    const std::string& novel_id, const std::string& entity_id, const std::string& projection_type) {
  auto row = db_.fetch_one(
      "SELECT entity_type, version, projection_json FROM memory_projections WHERE novel_id = ? AND "
      "entity_id = ? "
      "AND projection_type = ?",
      nlohmann::json::array({novel_id, entity_id, projection_type}));
  if (!row) return std::nullopt;
  MemoryProjection projection;
  projection.novel_id = novel_id;
  projection.entity_id = entity_id;
  projection.entity_type = text_or_empty(*row, "entity_type");
  projection.projection_type = projection_type;
  const nlohmann::json version = (*row)["version"];
  // A version that is null, not an integer or 0 reads as 1, so callers always get a usable number
  // to count up from.
  projection.version =
      version.is_number_integer() && version.get<int>() != 0 ? version.get<int>() : 1;
  projection.data = parsed_or(*row, "projection_json", nlohmann::json::object());
  return projection;
}

// The attributes come back decoded under the same key that held their text, with an empty object
// when the text cannot be used.
std::optional<nlohmann::json> SqliteEntityBaseRepository::get_by_id(const std::string& entity_id) {
  auto row = db_.fetch_one(
      "SELECT id, novel_id, entity_type, name, core_attributes, created_at FROM entity_base WHERE "
      "id = ?",
      nlohmann::json::array({entity_id}));
  if (!row) return std::nullopt;
  (*row)["core_attributes"] = parsed_or(*row, "core_attributes", nlohmann::json::object());
  return row;
}

// Attributes that are not an object are stored as {}, so `get_by_id` has an object to decode.
std::string SqliteEntityBaseRepository::create(const std::string& novel_id,
                                               const std::string& entity_type,
                                               const std::string& name,
                                               const nlohmann::json& core_attributes) {
  const std::string entity_id = ids::uuid4();
  db_.execute_and_wait(
      "INSERT INTO entity_base (id, novel_id, entity_type, name, core_attributes) VALUES (?, ?, ?, "
      "?, ?)",
      nlohmann::json::array(
          {entity_id, novel_id, entity_type, name,
           json_text::dump_unescaped(core_attributes.is_object() ? core_attributes
                                                                 : nlohmann::json::object())}));
  VLOG_INFO(sqlite_narrative_memory_repository_log(), "Created entity {} ({}: {}) for novel {}",
            entity_id, entity_type, name, novel_id);
  return entity_id;
}

// `max_chapter` itself is included.
std::vector<nlohmann::json> SqliteNarrativeEventRepository::list_up_to_chapter(
    const std::string& novel_id, int max_chapter) {
  std::vector<nlohmann::json> events;
  // rowid is the insertion order: within one chapter, events replay as appended.
  for (const auto& row :
       db_.fetch_all(std::string("SELECT ") + kEventColumns +
                         " FROM narrative_events WHERE novel_id = ? AND chapter_number <= ? "
                         "ORDER BY chapter_number, rowid",
                     nlohmann::json::array({novel_id, max_chapter}))) {
    events.push_back(event_row(row));
  }
  return events;
}

// Steps through the rows without collecting them and hands the lists over as undecoded text. That
// text belongs to the row being stepped, so a visitor must copy what it wants to keep.
void SqliteNarrativeEventRepository::for_each_event_tags(
    const std::string& novel_id, int max_chapter,
    const std::function<void(const domain::memory::EventTagsView&)>& visit) {
  // A list column that holds no text reads as an empty JSON list, so the visitor needs no null
  // case.
  const auto list_text = [](const RowView& row, int column) {
    return row.kind(column) == RowView::Kind::kText ? row.text(column) : std::string_view("[]");
  };
  db_.get_connection().for_each_row(
      "SELECT event_id, chapter_number, tags, mutations FROM narrative_events WHERE novel_id = ? "
      "AND "
      "chapter_number <= ? ORDER BY chapter_number, rowid",
      nlohmann::json::array({novel_id, max_chapter}), [&](const RowView& row) {
        // Columns are addressed by position here, so these numbers must follow the order of the
        // SELECT: 0 id, 1 chapter, 2 tags, 3 mutations.
        visit({row.kind(0) == RowView::Kind::kText ? row.text(0) : std::string_view(),
               row.kind(1) == RowView::Kind::kInteger ? static_cast<int>(row.integer(1)) : 0,
               list_text(row, 2), list_text(row, 3)});
      });
}

std::vector<nlohmann::json> SqliteNarrativeEventRepository::list_with_tag_marker(
    const std::string& novel_id, int max_chapter, const std::vector<std::string>& markers) {
  std::vector<nlohmann::json> events;
  // No markers means no match. Going on would also build an empty "()" condition, which is not
  // valid SQL.
  if (markers.empty()) return events;
  std::string sql = std::string("SELECT ") + kEventColumns +
                    " FROM narrative_events WHERE novel_id = ? AND chapter_number <= ? AND (";
  nlohmann::json params = nlohmann::json::array({novel_id, max_chapter});
  // One placeholder per marker, in the order the values are pushed after the novel and chapter.
  // instr is a case-sensitive substring test on the raw JSON text, so the marker "arc" also finds
  // the tag "archive".
  for (std::size_t i = 0; i < markers.size(); ++i) {
    sql += i == 0 ? "instr(tags, ?) > 0" : " OR instr(tags, ?) > 0";
    params.push_back(markers[i]);
  }
  sql += ") ORDER BY chapter_number, rowid";
  for (const auto& row : db_.fetch_all(sql, params)) events.push_back(event_row(row));
  return events;
}

void SqliteNarrativeEventRepository::for_each_entity_mutation(
    const std::string& novel_id, const std::string& entity_id, int max_chapter,
    const std::function<void(domain::memory::EntityMutation&&)>& visit) {
  // Rows are stepped without building a row each and told apart on their
  // text; only the lists that may name the entity are parsed, and their
  // fields are moved out rather than copied.
  const auto take = [&](std::string_view text) {
    // The scan may say yes too often but must not say no to a list that applies, since a skipped
    // list is lost to the replay.
    if (!mutations_may_apply_to(text, entity_id)) return;
    // Parsing with exceptions off turns broken text into a discarded value, which is not an array
    // and ends here quietly.
    nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
    if (!list.is_array()) return;
    for (auto& mutation : list) {
      if (!mutation.is_object()) continue;
      const auto named = mutation.find("entity_id");
      // Checked again for each mutation, as one list can mix entities. A missing, empty or
      // non-string name lets the mutation through for every entity, the same rule as in the text
      // scan.
      if (named != mutation.end() && named->is_string() &&
          !named->get_ref<const std::string&>().empty() &&
          named->get_ref<const std::string&>() != entity_id) {
        continue;
      }
      const auto attribute = mutation.find("attribute");
      // Without an attribute name there is nothing to apply the value to.
      if (attribute == mutation.end() || !attribute->is_string() ||
          attribute->get_ref<const std::string&>().empty()) {
        continue;
      }
      domain::memory::EntityMutation step;
      // Moving out is fine because `list` is local and each mutation is visited once; the name was
      // compared before this point.
      step.attribute = std::move(attribute->get_ref<std::string&>());
      // A missing or non-string action leaves the default of `EntityMutation` in place.
      if (const auto action = mutation.find("action");
          action != mutation.end() && action->is_string()) {
        step.action = std::move(action->get_ref<std::string&>());
      }
      if (const auto value = mutation.find("value"); value != mutation.end())
        step.value = std::move(*value);
      // The visitor sees mutations by chapter, then insertion, then position in the list, so a
      // later one can override an earlier one.
      visit(std::move(step));
    }
  };
  db_.get_connection().for_each_row(
      "SELECT mutations FROM narrative_events WHERE novel_id = ? AND chapter_number <= ? ORDER BY "
      "chapter_number, rowid",
      nlohmann::json::array({novel_id, max_chapter}), [&](const RowView& row) {
        if (row.kind(0) == RowView::Kind::kText) take(row.text(0));
      });
}

// The new row sorts after the earlier events of its chapter in the readers above. Mutations that
// are not an array are stored as [], and the timestamp is left to the table.
std::string SqliteNarrativeEventRepository::append_event(const std::string& novel_id,
                                                         int chapter_number,
                                                         const std::string& event_summary,
                                                         const nlohmann::json& mutations,
                                                         const std::vector<std::string>& tags) {
  const std::string event_id = ids::uuid4();
  db_.execute_and_wait(
      "INSERT INTO narrative_events (event_id, novel_id, chapter_number, event_summary, mutations, "
      "tags) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      nlohmann::json::array(
          {event_id, novel_id, chapter_number, event_summary,
           json_text::dump_unescaped(mutations.is_array() ? mutations : nlohmann::json::array()),
           json_text::dump_unescaped(nlohmann::json(tags))}));
  VLOG_INFO(sqlite_narrative_memory_repository_log(), "Appended event {} for novel {} chapter {}",
            event_id, novel_id, chapter_number);
  return event_id;
}

std::optional<nlohmann::json> SqliteNarrativeEventRepository::get_event(
    const std::string& novel_id, const std::string& event_id) {
  auto row = db_.fetch_one(std::string("SELECT ") + kEventColumns +
                               " FROM narrative_events WHERE novel_id = ? AND event_id = ?",
                           nlohmann::json::array({novel_id, event_id}));
  if (!row) return std::nullopt;
  return event_row(*row);
}

// Changes only the summary and the tags. Mutations, chapter and position stay as appended, so an
// edit does not alter what a replay of the entity yields.
void SqliteNarrativeEventRepository::update_event(const std::string& novel_id,
                                                  const std::string& event_id,
                                                  const std::string& event_summary,
                                                  const std::vector<std::string>& tags) {
  db_.execute_and_wait(
      "UPDATE narrative_events SET event_summary = ?, tags = ? WHERE novel_id = ? AND event_id = ?",
      nlohmann::json::array(
          {event_summary, json_text::dump_unescaped(nlohmann::json(tags)), novel_id, event_id}));
  VLOG_INFO(sqlite_narrative_memory_repository_log(), "Updated event {} for novel {}", event_id,
            novel_id);
}

}  // namespace vellumor::persistence
