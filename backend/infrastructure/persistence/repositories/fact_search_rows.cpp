/*
 * Runs the fact queries and turns their rows into FactSearchRow values. A query either scans a
 * novel's facts with kColumns and kOrder, or looks up listed values through facts_listed_by;
 * rows_of then converts both kinds. The two SELECT lists must name the same columns, because
 * rows_of finds them by name and a column left out would read as absent. No state is kept between
 * calls.
 */
#include "infrastructure/persistence/repositories/fact_search_rows.h"

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sql_text.h"
#include "infrastructure/persistence/repositories/row_values.h"

namespace vellumor::persistence {

namespace {

constexpr const char* kColumns =
    "SELECT id, subject, predicate, object, description, chapter_number, first_appearance, "
    "entity_type, importance, "
    "confidence, subject_entity_id, object_entity_id FROM triples ";
// Facts with the same created_at fall back to rowid, so their order does not vary between calls.
constexpr const char* kOrder = " ORDER BY created_at, rowid";

// The facts of a novel whose `column` is one of the JSON list `?2`, in the
// same order. The listed values lead the join: with the order left to the
// planner it walks the novel's whole date index (to spare a sort of a few
// rows) and reads every fact of a long book, twice per knowledge search.
std::string facts_listed_by(const char* column) {
  // `column` is spliced into the SQL and must be a fixed name from this code, while the values
  // travel as one JSON parameter, whatever their number. DISTINCT keeps a value listed twice from
  // returning its facts twice, and SQLite never reorders the tables of a CROSS JOIN, which is what
  // holds `wanted` in front.
  return std::string(
             "SELECT t.id, t.subject, t.predicate, t.object, t.description, t.chapter_number, "
             "t.first_appearance, "
             "t.entity_type, t.importance, t.confidence, t.subject_entity_id, t.object_entity_id "
             "FROM (SELECT DISTINCT value FROM json_each(?2)) AS wanted CROSS JOIN triples AS t "
             "WHERE t.novel_id = ?1 AND t.") +
         column + " = wanted.value ORDER BY t.created_at, t.rowid";
}

std::optional<int> optional_int(const nlohmann::json& row, const char* key) {
  auto found = row.find(key);
  if (found == row.end() || !found->is_number()) return std::nullopt;
  // Going through double accepts both integer and real columns; a fraction is cut toward zero, so
  // 3.7 gives 3.
  return static_cast<int>(found->get<double>());
}

std::vector<FactSearchRow> rows_of(const Rows& rows) {
  std::vector<FactSearchRow> facts;
  facts.reserve(rows.size());
  for (const auto& row : rows) {
    FactSearchRow fact;
    fact.id = text_or_empty(row, "id");
    fact.subject = text_or_empty(row, "subject");
    fact.predicate = text_or_empty(row, "predicate");
    fact.object = text_or_empty(row, "object");
    fact.description = text_or_empty(row, "description");
    fact.chapter_number = optional_int(row, "chapter_number");
    fact.first_appearance = optional_int(row, "first_appearance");
    fact.entity_type = optional_text(row, "entity_type");
    fact.importance = optional_text(row, "importance");
    // A null or non-numeric confidence leaves the field unset, so callers can tell it from a real
    // 0.
    if (auto confidence = row.find("confidence");
        confidence != row.end() && confidence->is_number()) {
      fact.confidence = confidence->get<double>();
    }
    fact.subject_entity_id = optional_text(row, "subject_entity_id");
    fact.object_entity_id = optional_text(row, "object_entity_id");
    facts.push_back(std::move(fact));
  }
  return facts;
}

}  // namespace

std::vector<FactSearchRow> find_facts_containing(DatabaseConnection& db,
                                                 const std::string& novel_id,
                                                 const std::string& needle) {
  // The ESCAPE character in the query has to be the one escape_like puts before wildcards. An
  // empty needle makes "%%", which matches any text that is not null.
  const std::string pattern = "%" + escape_like(needle) + "%";
  // The numbered ?2 lets one bound pattern serve all four comparisons.
  return rows_of(db.fetch_all(
      std::string(kColumns) +
          "WHERE novel_id = ?1 AND (subject LIKE ?2 ESCAPE '\\' OR predicate LIKE ?2 ESCAPE '\\' "
          "OR object LIKE ?2 ESCAPE '\\' OR COALESCE(description, '') LIKE ?2 ESCAPE '\\')" +
          kOrder,
      nlohmann::json::array({novel_id, pattern})));
}

std::vector<FactSearchRow> find_facts_by_subject(DatabaseConnection& db,
                                                 const std::string& novel_id,
                                                 const std::vector<std::string>& subjects) {
  // An empty list could match nothing, so the database is not asked.
  if (subjects.empty()) return {};
  // dump() throws on text that is not valid UTF-8, so the subjects must be valid.
  return rows_of(db.fetch_all(facts_listed_by("subject"),
                              nlohmann::json::array({novel_id, nlohmann::json(subjects).dump()})));
}

std::vector<FactSearchRow> list_facts_for_index(
    DatabaseConnection& db, const std::string& novel_id,
    const std::optional<std::vector<std::string>>& ids) {
  // No list and an empty list mean opposite things here: nullopt reads the whole novel, an empty
  // vector reads nothing.
  if (!ids)
    return rows_of(db.fetch_all(std::string(kColumns) + "WHERE novel_id = ?" + kOrder,
                                nlohmann::json::array({novel_id})));
  if (ids->empty()) return {};
  return rows_of(db.fetch_all(facts_listed_by("id"),
                              nlohmann::json::array({novel_id, nlohmann::json(*ids).dump()})));
}

}  // namespace vellumor::persistence
