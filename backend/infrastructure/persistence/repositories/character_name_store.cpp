#include "infrastructure/persistence/repositories/character_name_store.h"

#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

namespace {

// Each statement takes ?1 the old name, ?2 the new name, ?3 the novel id, and
// touches only whole-name matches, except the story-node texts, which are
// prose and take the name wherever it occurs.
constexpr const char* kRenameStatements[] = {
    // Relationship rows of the bible's characters.
    "UPDATE unified_character_relationships SET target_name = ?2 WHERE novel_id = ?3 AND "
    "target_name = ?1",
    // Character rows other subsystems registered under the same name; the
    // bible's own rows already carry the new names from its save.
    "UPDATE unified_characters SET name = ?2 WHERE novel_id = ?3 AND name = ?1 AND bible_owned = 0",
    // The older character table keeps relationships as a JSON list of names
    // or {target, relation, description} maps.
    "UPDATE bible_characters SET relationships = ("
    " SELECT json_group_array(CASE"
    "  WHEN e.type = 'text' AND e.value = ?1 THEN ?2"
    "  WHEN e.type = 'text' THEN e.value"
    "  WHEN e.type = 'object' AND json_extract(e.value, '$.target') = ?1 THEN json_set(e.value, "
    "'$.target', ?2)"
    "  WHEN e.type IN ('object', 'array') THEN json(e.value)"
    "  WHEN e.type = 'true' THEN json('true') WHEN e.type = 'false' THEN json('false')"
    "  WHEN e.type = 'null' THEN json('null') ELSE e.value END)"
    " FROM json_each(bible_characters.relationships) AS e)"
    " WHERE novel_id = ?3 AND json_valid(relationships) AND json_type(relationships) = 'array'"
    " AND instr(relationships, ?1) > 0",
    "UPDATE bible_characters SET name = ?2 WHERE novel_id = ?3 AND name = ?1",
    // Knowledge triples: both relation graphs and the search read these.
    "UPDATE triples SET subject = ?2, updated_at = CURRENT_TIMESTAMP WHERE novel_id = ?3 AND "
    "subject = ?1",
    "UPDATE triples SET object = ?2, updated_at = CURRENT_TIMESTAMP WHERE novel_id = ?3 AND object "
    "= ?1",
    // Graph entities.
    "UPDATE narrative_entities SET canonical_name = ?2, updated_at = CURRENT_TIMESTAMP "
    "WHERE novel_id = ?3 AND canonical_name = ?1",
    "UPDATE narrative_entities SET aliases_json = ("
    " SELECT json_group_array(CASE WHEN e.type = 'text' AND e.value = ?1 THEN ?2"
    "  WHEN e.type IN ('object', 'array') THEN json(e.value) ELSE e.value END)"
    " FROM json_each(narrative_entities.aliases_json) AS e)"
    " WHERE novel_id = ?3 AND json_valid(aliases_json) AND json_type(aliases_json) = 'array'"
    " AND instr(aliases_json, ?1) > 0",
    "UPDATE entity_base SET name = ?2 WHERE novel_id = ?3 AND name = ?1",
    // Story-node texts (titles, descriptions, outlines). instr, not LIKE: a
    // name may hold "%" or "_".
    "UPDATE story_nodes SET title = REPLACE(title, ?1, ?2), description = REPLACE(description, ?1, "
    "?2), "
    "outline = REPLACE(outline, ?1, ?2) WHERE novel_id = ?3 AND (instr(title, ?1) > 0 "
    "OR instr(description, ?1) > 0 OR instr(outline, ?1) > 0)",
};

void run_rename_statements(StatementExecutor& executor, const std::string& novel_id,
                           const std::string& from, const std::string& to) {
  const nlohmann::json params = nlohmann::json::array({from, to, novel_id});
  for (const char* statement : kRenameStatements) executor.execute(statement, params);
}

}  // namespace

void CharacterNameStore::rename(const std::string& novel_id,
                                const std::vector<std::pair<std::string, std::string>>& renames) {
  // Every old name first becomes a token no text holds, then each token its
  // new name: a swap, or a chain 甲→乙→丙, never renames a row twice. The
  // token has no character JSON escapes, so the JSON columns keep it as
  // written and the second pass finds it.
  const std::string stem = "〔改名" + ids::uuid4_hex() + "-";
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    for (std::size_t index = 0; index < renames.size(); ++index) {
      run_rename_statements(executor, novel_id, renames[index].first,
                            stem + std::to_string(index) + "〕");
    }
    for (std::size_t index = 0; index < renames.size(); ++index) {
      run_rename_statements(executor, novel_id, stem + std::to_string(index) + "〕",
                            renames[index].second);
    }
  });
}

}  // namespace vellumor::persistence
