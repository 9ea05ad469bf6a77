#pragma once

#include <optional>
#include <string>
#include <vector>

// The few columns of a novel's facts that the knowledge search and the
// triple index read, without loading the whole knowledge (a long book holds
// tens of thousands of facts with their side tables).
namespace vellumor::persistence {

class DatabaseConnection;

struct FactSearchRow {
  std::string id;
  std::string subject, predicate, object;
  std::string description;  // empty when absent
  std::optional<int> chapter_number;
  std::optional<int> first_appearance;
  std::optional<std::string> entity_type;
  std::optional<std::string> importance;
  std::optional<double> confidence;
  std::optional<std::string> subject_entity_id, object_entity_id;
};

// The novel's facts whose subject, predicate, object or description contain
// `needle` ignoring ASCII letter case (a superset of what the caller's own
// case folding then keeps), oldest first. An empty needle gives every fact.
std::vector<FactSearchRow> find_facts_containing(DatabaseConnection& db,
                                                 const std::string& novel_id,
                                                 const std::string& needle);

// The novel's facts whose subject is one of `subjects` exactly, oldest
// first (an index lookup, not a scan).
std::vector<FactSearchRow> find_facts_by_subject(DatabaseConnection& db,
                                                 const std::string& novel_id,
                                                 const std::vector<std::string>& subjects);

// The novel's facts with these ids (all of them when `ids` is nullopt),
// oldest first; ids without a fact are left out.
std::vector<FactSearchRow> list_facts_for_index(DatabaseConnection& db, const std::string& novel_id,
                                                const std::optional<std::vector<std::string>>& ids);

}  // namespace vellumor::persistence
