#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "common/ids/ids.h"
#include "common/text/unicode.h"
#include "domain/variables/variable_keys.h"
#include "domain/variables/variable_value_rules.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/free_pages.h"
#include "infrastructure/persistence/repositories/invocation_storage_support.h"

namespace vellumor::persistence {

namespace {

using domain::HubJson;
using nlohmann::json;

// The current rows of a key and its alias in the context keys of an
// expansion, most specific context first; within one context the most
// recently written row (between a key and its alias) wins. One statement
// per lookup, whatever the depth of the context key.
std::string current_value_sql(std::size_t context_count) {
  std::string sql =
      "SELECT variable_key, value_json, scope_key, source_session_id, source_node_key, "
      "version_number, "
      "CASE scope_key";
  for (std::size_t index = 0; index < context_count; ++index)
    sql += " WHEN ? THEN " + std::to_string(index);
  sql +=
      " END AS specificity FROM variable_values WHERE is_current = 1 AND variable_key IN (?, ?) "
      "AND scope_key IN (";
  for (std::size_t index = 0; index < context_count; ++index) sql += index == 0 ? "?" : ", ?";
  sql +=
      ") ORDER BY specificity, datetime(created_at) DESC, rowid DESC, version_number DESC LIMIT 1";
  return sql;
}

constexpr std::string_view kDimensionValueSql =
    "SELECT value_json, version_number FROM variable_values "
    "WHERE variable_key = ? AND scope_key = ? AND is_current = 1 ORDER BY version_number DESC "
    "LIMIT 1";

constexpr std::string_view kDefinitionSql =
    "SELECT display_name, value_type, required, default_value_json, description FROM "
    "variable_definitions "
    "WHERE variable_key = ? AND status = 'active'";

constexpr std::string_view kLatestVersionSql =
    "SELECT MAX(version_number) AS latest FROM variable_values "
    "WHERE variable_key = ? AND scope_level = ? AND scope_key = ?";

// A new definition takes the write's fields; an existing one keeps its id,
// flags, default, description, status and metadata and follows the latest
// write's type and scope level (its name only when the write names one).
constexpr std::string_view kUpsertDefinitionSql =
    "INSERT INTO variable_definitions (id, variable_key, display_name, value_type, scope_level, "
    "required, "
    "default_value_json, description, status, metadata_json, updated_at) "
    "VALUES (?, ?, ?, ?, ?, 0, NULL, '', 'active', ?, CURRENT_TIMESTAMP) "
    "ON CONFLICT(variable_key) DO UPDATE SET "
    "display_name = CASE WHEN excluded.display_name <> '' THEN excluded.display_name "
    "ELSE variable_definitions.display_name END, "
    "value_type = excluded.value_type, scope_level = excluded.scope_level, updated_at = "
    "CURRENT_TIMESTAMP";

constexpr std::string_view kSupersedeSql =
    "UPDATE variable_values SET is_current = 0 "
    "WHERE variable_key = ? AND scope_level = ? AND scope_key = ? AND is_current = 1";

// Nothing reads a superseded value (every lookup takes the current row, and
// the next version counts on from the current one), so it goes with its
// lineage once the new one is written: each chapter kept every draft, outline
// and report its calls had written, the chapter's whole text three times over.
constexpr std::string_view kDropSupersededLineageSql =
    "DELETE FROM variable_lineage WHERE variable_value_id IN (SELECT id FROM variable_values "
    "WHERE variable_key = ? AND scope_level = ? AND scope_key = ? AND is_current = 0)";
constexpr std::string_view kDropSupersededSql =
    "DELETE FROM variable_values WHERE variable_key = ? AND scope_level = ? AND scope_key = ? AND "
    "is_current = 0";

constexpr std::string_view kInsertValueSql =
    "INSERT INTO variable_values (id, variable_key, scope_level, scope_key, value_json, "
    "value_hash, version_number, "
    "is_current, source_session_id, source_attempt_id, source_trace_id, source_node_key, "
    "metadata_json) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?)";

constexpr std::string_view kBindingsSql =
    "SELECT alias, variable_key, required, default_value_json, source, enabled, metadata_json "
    "FROM prompt_variable_bindings WHERE binding_set_id = ? AND node_key = ? AND direction = ? "
    "ORDER BY alias";

constexpr std::string_view kBindingSetSql =
    "SELECT version_number, is_active FROM prompt_variable_binding_sets WHERE id = ?";

constexpr std::string_view kLatestSetVersionSql =
    "SELECT COUNT(*) AS sets, MAX(version_number) AS latest FROM prompt_variable_binding_sets "
    "WHERE node_key = ? AND direction = ?";

// A republished set keeps its version and active flag.
constexpr std::string_view kUpsertBindingSetSql =
    "INSERT INTO prompt_variable_binding_sets (id, node_key, direction, version_number, status, "
    "is_active, created_by) "
    "VALUES (?, ?, ?, ?, 'published', ?, 'system') "
    "ON CONFLICT(id) DO UPDATE SET status = 'published', is_active = excluded.is_active, "
    "updated_at = CURRENT_TIMESTAMP";

constexpr std::string_view kUpsertBindingSql =
    "INSERT INTO prompt_variable_bindings (id, binding_set_id, node_key, direction, alias, "
    "variable_key, required, "
    "default_value_json, source, enabled, metadata_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(binding_set_id, direction, alias) DO UPDATE SET variable_key = "
    "excluded.variable_key, "
    "required = excluded.required, default_value_json = excluded.default_value_json, source = "
    "excluded.source, "
    "enabled = excluded.enabled, metadata_json = excluded.metadata_json, updated_at = "
    "CURRENT_TIMESTAMP";

constexpr std::string_view kListContextSql =
    "SELECT v.variable_key, v.value_json, v.scope_level, v.scope_key, v.version_number, "
    "v.metadata_json AS value_metadata, d.id AS definition_id, d.display_name, d.value_type, "
    "d.scope_level AS definition_scope, d.metadata_json AS definition_metadata "
    "FROM variable_values v LEFT JOIN variable_definitions d ON d.variable_key = v.variable_key "
    "WHERE v.scope_key = ? AND v.is_current = 1 ORDER BY v.variable_key";

std::string canonical(const HubJson& value) { return json_dumps(json(value)); }

// Empty, NULL and unreadable columns read as `fallback`.
HubJson read_json_column(const json& column, const json& fallback = nullptr) {
  return HubJson(json_loads_column(column, fallback));
}

std::string text_column(const json& row, const char* column) {
  auto found = row.find(column);
  return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

int version_column(const json& row, const char* column) {
  auto found = row.find(column);
  if (found == row.end() || !found->is_number_integer()) return 1;
  const auto version = found->get<long long>();
  return version == 0 ? 1 : static_cast<int>(version);
}

// Runs `work` as one transaction on `connection`: an immediate one, so the
// write lock is held from the first read on. A transaction this thread left
// open (direct-mode statements not yet committed) already holds the write
// lock; the work joins it and commits it, as the handle's own transaction
// block would. A failure rolls everything back.
template <typename Work>
void in_write_transaction(SqliteConnection& connection, Work&& work) {
  if (!connection.in_transaction()) {
    Transaction transaction(connection, Transaction::Mode::kImmediate);
    work();
    transaction.commit();
    return;
  }
  try {
    work();
    connection.commit();
  } catch (...) {
    connection.rollback();
    throw;
  }
}

std::string metadata_text(const HubJson& metadata, const char* member, const char* fallback = "") {
  if (!metadata.is_object()) return fallback;
  auto found = metadata.find(member);
  if (found == metadata.end() || !found->is_string() ||
      found->get_ref<const std::string&>().empty())
    return fallback;
  return found->get<std::string>();
}

bool flag_column(const json& row, const char* column) {
  auto found = row.find(column);
  return found != row.end() && found->is_number() && found->get<double>() != 0;
}

// Binding sources are labelled by direction when the binding names none.
std::string stored_binding_source(const domain::VariableBinding& binding,
                                  const std::string& direction) {
  if (!binding.source.empty()) return binding.source;
  return direction == "output" ? "ai_invocation_output" : "library_template";
}

// The prose drafts a chapter's calls hand on to the next (its text so far,
// a beat's text). Once the chapter is stored its row holds that text, so a
// book keeps them only for its kDraftChaptersKept newest chapters written:
// each chapter of a long run kept its whole text twice more here.
constexpr std::array<std::string_view, 2> kChapterTextDrafts = {"chapter.prose.draft",
                                                                "beat.prose.draft"};
constexpr long long kDraftChaptersKept = 2;
constexpr std::string_view kChapterPart = "|chapter_number:";

// A chapter's context key ("novel_id:x|chapter_number:7", a beat's after it)
// read as the book's prefix up to the number and the number.
struct ChapterContext {
  std::string prefix;
  long long number = 0;
};

std::optional<ChapterContext> chapter_context(std::string_view context_key) {
  if (!context_key.starts_with("novel_id:")) return std::nullopt;
  const auto part = context_key.find(kChapterPart);
  if (part == std::string_view::npos) return std::nullopt;
  const std::size_t start = part + kChapterPart.size();
  const std::size_t end = std::min(context_key.find('|', start), context_key.size());
  long long number = 0;
  const auto [last, error] =
      std::from_chars(context_key.data() + start, context_key.data() + end, number);
  if (error != std::errc() || last != context_key.data() + end) return std::nullopt;
  return ChapterContext{std::string(context_key.substr(0, start)), number};
}

// Drops the book's drafts of `key` for chapters before its newest kept ones.
void drop_old_chapter_drafts(SqliteConnection& connection, const std::string& key,
                             const std::string& context_key) {
  if (std::find(kChapterTextDrafts.begin(), kChapterTextDrafts.end(), key) ==
      kChapterTextDrafts.end())
    return;
  const auto written = chapter_context(context_key);
  if (!written) return;
  std::vector<std::string> old;
  for (const auto& row :
       connection
           .execute("SELECT id, scope_key FROM variable_values WHERE variable_key = ?1 "
                    "AND substr(scope_key, 1, length(?2)) = ?2",
                    json::array({key, written->prefix}))
           .fetchall()) {
    const auto stored = chapter_context(text_column(row, "scope_key"));
    if (stored && stored->prefix == written->prefix &&
        stored->number <= written->number - kDraftChaptersKept) {
      old.push_back(text_column(row, "id"));
    }
  }
  for (const std::string& id : old) {
    connection.execute("DELETE FROM variable_lineage WHERE variable_value_id = ?",
                       json::array({id}));
    connection.execute("DELETE FROM variable_values WHERE id = ?", json::array({id}));
  }
}

// Every other value of a chapter (or of its beats: its outline, execution
// plan and micro-beats, the inputs its calls were given, their audit report
// and summary) is read only by later calls of that chapter, and once the
// chapter is written its rows hold what they produced (the text, the
// outline, the summary and state, the audit). A book keeps them for its
// chapters within kChapterValuesKept of its newest chapter written, the
// chapters with no text yet (an act plans its chapters ahead), the chapters
// being written to, and any chapter whose AI call still runs or awaits the
// author: past that, a hundred-chapter book kept thirteen rows a chapter,
// three times its text.
constexpr long long kChapterValuesKept = 3;

std::optional<long long> newest_written_chapter(SqliteConnection& connection,
                                                const std::string& novel_id) {
  const auto row = connection
                       .execute(
                           "SELECT max(number) AS newest FROM chapters WHERE novel_id = ? AND "
                           "content_length > 0",
                           json::array({novel_id}))
                       .fetchone();
  if (!row || !(*row)["newest"].is_number_integer()) return std::nullopt;
  return (*row)["newest"].get<long long>();
}

bool chapter_written(SqliteConnection& connection, const std::string& novel_id, long long number) {
  return connection
      .execute(
          "SELECT 1 AS written FROM chapters WHERE novel_id = ? AND number = ? AND content_length "
          "> 0 LIMIT 1",
          json::array({novel_id, number}))
      .fetchone()
      .has_value();
}

// The `member` ("chapter_number", "act_id") of the book's calls that still
// run or await the author, as text.
std::set<std::string> parts_of_open_calls(SqliteConnection& connection, const std::string& novel_id,
                                          const std::string& member) {
  std::set<std::string> open;
  for (const auto& row :
       connection
           .execute("SELECT CAST(json_extract(context_json, '$.' || ?) AS TEXT) AS part "
                    "FROM ai_invocation_sessions WHERE novel_id = ? AND status NOT IN "
                    "('completed', 'failed', 'cancelled') AND json_valid(context_json)",
                    json::array({member, novel_id}))
           .fetchall()) {
    if (row["part"].is_string()) open.insert(row["part"].get<std::string>());
  }
  return open;
}

// Drops the values of the book of `context_keys` for its old written
// chapters, but for the chapters those keys name; answers whether any went.
bool drop_old_chapter_values(SqliteConnection& connection,
                             const std::set<std::string>& context_keys) {
  std::map<std::string, std::set<long long>> written_to;  // book prefix → chapters written to now
  for (const std::string& context_key : context_keys) {
    if (const auto chapter = chapter_context(context_key))
      written_to[chapter->prefix].insert(chapter->number);
  }
  bool dropped = false;
  for (const auto& [prefix, current] : written_to) {
    // Only a book's own chapter keys ("novel_id:x|chapter_number:n"): an
    // act or another part between them is left as it is.
    constexpr std::string_view kBookPart = "novel_id:";
    const std::string novel_id =
        prefix.substr(kBookPart.size(), prefix.size() - kBookPart.size() - kChapterPart.size());
    if (novel_id.find('|') != std::string::npos) continue;
    const auto newest = newest_written_chapter(connection, novel_id);
    if (!newest) continue;
    // The book's chapter keys sort between its prefix and the prefix with
    // its last ':' raised to ';'.
    std::string past = prefix;
    past.back() = ';';
    std::vector<std::pair<std::string, long long>> due;
    for (const auto& row :
         connection
             .execute(
                 "SELECT id, scope_key FROM variable_values WHERE scope_key >= ? AND scope_key < ?",
                 json::array({prefix, past}))
             .fetchall()) {
      const auto stored = chapter_context(text_column(row, "scope_key"));
      if (stored && stored->prefix == prefix && stored->number <= *newest - kChapterValuesKept &&
          current.count(stored->number) == 0) {
        due.emplace_back(text_column(row, "id"), stored->number);
      }
    }
    if (due.empty()) continue;
    const std::set<std::string> open = parts_of_open_calls(connection, novel_id, "chapter_number");
    std::map<long long, bool> written;  // chapter → whether it has text
    for (const auto& [id, number] : due) {
      if (open.count(std::to_string(number)) != 0) continue;
      auto known = written.find(number);
      if (known == written.end())
        known = written.emplace(number, chapter_written(connection, novel_id, number)).first;
      if (!known->second) continue;
      connection.execute("DELETE FROM variable_lineage WHERE variable_value_id = ?",
                         json::array({id}));
      connection.execute("DELETE FROM variable_values WHERE id = ?", json::array({id}));
      dropped = true;
    }
  }
  return dropped;
}

// An act's values (the context and chapter count its planning call was
// given) are read only by that act's planning, which is given them again
// when the act is planned anew: a book keeps those of its kActsKept acts
// written to last, the acts being written to and those whose planning call
// still runs or awaits the author.
constexpr std::size_t kActsKept = 2;
constexpr std::string_view kActPart = "|act_id:";

// The act key ("novel_id:x|act_id:a") at the head of a context key, and the
// act's id; none for a key of no act.
std::optional<std::pair<std::string, std::string>> act_context(std::string_view context_key) {
  if (!context_key.starts_with("novel_id:")) return std::nullopt;
  const auto part = context_key.find(kActPart);
  if (part == std::string_view::npos ||
      context_key.substr(0, part).find('|') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t start = part + kActPart.size();
  const std::size_t end = std::min(context_key.find('|', start), context_key.size());
  if (end == start) return std::nullopt;
  return std::pair{std::string(context_key.substr(0, end)),
                   std::string(context_key.substr(start, end - start))};
}

bool drop_old_act_values(SqliteConnection& connection, const std::set<std::string>& context_keys) {
  std::map<std::string, std::set<std::string>>
      written_to;  // book's act prefix → act keys written to now
  for (const std::string& context_key : context_keys) {
    if (const auto act = act_context(context_key)) {
      written_to[act->first.substr(0, act->first.find(kActPart) + kActPart.size())].insert(
          act->first);
    }
  }
  bool dropped = false;
  for (const auto& [prefix, current] : written_to) {
    std::string past = prefix;
    past.back() = ';';
    std::map<std::string, long long> last_write;  // act key → its newest row
    std::map<std::string, std::vector<std::string>> rows;
    for (const auto& row :
         connection
             .execute("SELECT rowid AS position, id, scope_key FROM variable_values "
                      "WHERE scope_key >= ? AND scope_key < ?",
                      json::array({prefix, past}))
             .fetchall()) {
      const auto act = act_context(text_column(row, "scope_key"));
      if (!act || !act->first.starts_with(prefix)) continue;
      const long long position = row["position"].get<long long>();
      last_write[act->first] = std::max(last_write[act->first], position);
      rows[act->first].push_back(text_column(row, "id"));
    }
    if (last_write.size() <= kActsKept) continue;
    std::vector<std::pair<long long, std::string>> by_recency;
    for (const auto& [act, position] : last_write) by_recency.emplace_back(position, act);
    std::sort(by_recency.rbegin(), by_recency.rend());
    const std::string novel_id =
        prefix.substr(std::string_view("novel_id:").size(),
                      prefix.size() - std::string_view("novel_id:").size() - kActPart.size());
    const std::set<std::string> open = parts_of_open_calls(connection, novel_id, "act_id");
    for (std::size_t index = kActsKept; index < by_recency.size(); ++index) {
      const std::string& act = by_recency[index].second;
      if (current.count(act) != 0 || open.count(act.substr(prefix.size())) != 0) continue;
      for (const std::string& id : rows[act]) {
        connection.execute("DELETE FROM variable_lineage WHERE variable_value_id = ?",
                           json::array({id}));
        connection.execute("DELETE FROM variable_values WHERE id = ?", json::array({id}));
        dropped = true;
      }
    }
  }
  return dropped;
}

// The values of old chapters and acts go once a newer one is written to.
bool drop_old_part_values(SqliteConnection& connection, const std::set<std::string>& context_keys) {
  const bool chapters = drop_old_chapter_values(connection, context_keys);
  const bool acts = drop_old_act_values(connection, context_keys);
  return chapters || acts;
}

// A value's sources are its own row's columns, and the rest of its lineage
// goes into its metadata: a lineage row beside each value repeated those
// columns with an id and two index entries of its own, a third of the
// variables' bytes, and nothing read it.
HubJson value_metadata(const domain::VariableWrite& write) {
  HubJson metadata{{"source_commit_id", write.source_commit_id}, {"stage", write.stage}};
  if (write.lineage.is_object() && !write.lineage.empty()) metadata["lineage"] = write.lineage;
  return metadata;
}

std::string metadata_stage(const HubJson& metadata) {
  if (!metadata.is_object()) return {};
  auto stage = metadata.find("stage");
  return stage != metadata.end() && stage->is_string() ? stage->get<std::string>() : std::string();
}

// The dropped values' pages go back to the disk, unless this thread still
// holds a write of its own open (the pages go at its next trim).
void give_back_pages(SqliteConnection& connection) {
  if (WriteTurn::held_by_this_thread() || connection.in_transaction()) return;
  release_free_pages(connection);
}

}  // namespace

SqliteVariableHubRepository::SqliteVariableHubRepository(DatabaseConnection& db) : db_(db) {}

std::optional<domain::VariableValue> SqliteVariableHubRepository::get_value(
    const std::string& key, const std::string& context_key) {
  const std::vector<std::string> candidates = domain::variable_key_candidates(key);
  const std::string& alias = candidates.size() > 1 ? candidates[1] : candidates[0];
  const std::vector<std::string> contexts = domain::expand_context_keys(context_key);
  json params = json::array();
  for (const auto& context : contexts) params.push_back(context);
  params.push_back(candidates[0]);
  params.push_back(alias);
  for (const auto& context : contexts) params.push_back(context);
  auto row = db_.get_connection().execute(current_value_sql(contexts.size()), params).fetchone();
  const std::size_t found_at =
      row ? static_cast<std::size_t>((*row)["specificity"].get<long long>()) : contexts.size();

  // An aggregate composed from dimensions in a more specific context key
  // comes before a whole value stored in a broader one.
  if (key == "novel.worldbuilding" || key == "worldbuilding.content") {
    for (std::size_t index = 0; index < found_at; ++index) {
      if (auto composed = compose_worldbuilding(key, contexts[index])) return composed;
    }
  }
  if (!row) return std::nullopt;
  domain::VariableValue value;
  value.key = key;
  value.value = domain::sanitize_variable_value(text_column(*row, "variable_key"),
                                                read_json_column((*row)["value_json"]));
  value.context_key = text_column(*row, "scope_key");
  if (value.context_key.empty()) value.context_key = domain::kGlobalContextKey;
  value.source_ref = text_column(*row, "source_session_id");
  if (value.source_ref.empty()) value.source_ref = text_column(*row, "source_node_key");
  value.version_number = version_column(*row, "version_number");
  return value;
}

std::optional<domain::VariableValue> SqliteVariableHubRepository::compose_worldbuilding(
    const std::string& key, const std::string& context_key) {
  SqliteConnection& connection = db_.get_connection();
  HubJson aggregate = HubJson::object();
  int version = 1;
  for (std::string_view dimension : domain::kWorldBuildingDimensionKeys) {
    for (const std::string& candidate :
         domain::variable_key_candidates("worldbuilding." + std::string(dimension))) {
      auto row =
          connection.execute(kDimensionValueSql, json::array({candidate, context_key})).fetchone();
      if (!row) continue;
      HubJson value =
          domain::sanitize_variable_value(candidate, read_json_column((*row)["value_json"]));
      if (value.is_object()) {
        aggregate[std::string(dimension)] = std::move(value);
        version = std::max(version, version_column(*row, "version_number"));
      }
      break;  // the first stored candidate decides the dimension
    }
  }
  if (aggregate.empty()) return std::nullopt;
  return domain::VariableValue{key, std::move(aggregate), context_key,
                               "derived:worldbuilding_dimensions", version};
}

std::optional<domain::VariableDefinition> SqliteVariableHubRepository::get_definition(
    const std::string& key) {
  auto row = db_.get_connection().execute(kDefinitionSql, json::array({key})).fetchone();
  if (!row) return std::nullopt;
  domain::VariableDefinition definition;
  definition.key = key;
  definition.display_name = text_column(*row, "display_name");
  definition.value_type = text_column(*row, "value_type");
  if (definition.value_type.empty()) definition.value_type = "string";
  definition.required = (*row)["required"].is_number() && (*row)["required"].get<long long>() != 0;
  definition.default_value = read_json_column((*row)["default_value_json"]);
  definition.description = text_column(*row, "description");
  return definition;
}

std::optional<domain::VariableValue> SqliteVariableHubRepository::set_value(
    const domain::VariableWrite& write) {
  SqliteConnection& connection = db_.get_connection();
  std::optional<domain::VariableValue> stored;
  // The write lock is held from the version read on, so writers in either
  // process get distinct versions and leave one current row.
  bool dropped = false;
  in_write_transaction(connection, [&] {
    stored = write_value(connection, write);
    dropped = drop_old_part_values(connection, {stored->context_key});
  });
  if (dropped) give_back_pages(connection);
  return stored;
}

void SqliteVariableHubRepository::set_values(const std::vector<domain::VariableWrite>& writes) {
  if (writes.empty()) return;
  SqliteConnection& connection = db_.get_connection();
  bool dropped = false;
  in_write_transaction(connection, [&] {
    std::set<std::string> contexts;
    for (const domain::VariableWrite& write : writes)
      contexts.insert(write_value(connection, write).context_key);
    dropped = drop_old_part_values(connection, contexts);
  });
  if (dropped) give_back_pages(connection);
}

domain::VariableValue SqliteVariableHubRepository::write_value(SqliteConnection& connection,
                                                               const domain::VariableWrite& write) {
  const std::string context_key =
      text::strip(write.context_key).empty() ? domain::kGlobalContextKey : write.context_key;
  const std::string scope_level = domain::scope_level_for_context(context_key);
  const HubJson clean = domain::sanitize_variable_value(write.key, write.value);
  const std::string value_json = canonical(clean);
  // A digest: the canonical text itself here stored every value twice.
  const std::string value_hash = ids::sha256_hex(canonical(HubJson{{"value", clean}}));
  const std::string value_type = write.value_type.empty() ? "string" : write.value_type;
  const std::string value_id = new_id("var_value");

  auto latest =
      connection.execute(kLatestVersionSql, json::array({write.key, scope_level, context_key}))
          .fetchone();
  const json& latest_number = latest ? (*latest)["latest"] : json();
  const int version =
      (latest_number.is_number_integer() ? static_cast<int>(latest_number.get<long long>()) : 0) +
      1;
  connection.execute(
      kUpsertDefinitionSql,
      json::array({new_id("var_def"), write.key, write.display_name, value_type, scope_level,
                   canonical(HubJson{{"source", "ai_invocation"}, {"stage", write.stage}})}));
  connection.execute(kSupersedeSql, json::array({write.key, scope_level, context_key}));
  connection.execute(kDropSupersededLineageSql, json::array({write.key, scope_level, context_key}));
  connection.execute(kDropSupersededSql, json::array({write.key, scope_level, context_key}));
  connection.execute(
      kInsertValueSql,
      json::array({value_id, write.key, scope_level, context_key, value_json, value_hash, version,
                   write.source_session_id, write.source_attempt_id, write.source_trace_id,
                   write.source_node_key, canonical(value_metadata(write))}));
  drop_old_chapter_drafts(connection, write.key, context_key);

  std::string source_ref = !write.source_session_id.empty() ? write.source_session_id
                           : !write.source_node_key.empty() ? write.source_node_key
                                                            : write.source_trace_id;
  return domain::VariableValue{write.key, clean, context_key, std::move(source_ref), version};
}

std::vector<domain::HubListedValue> SqliteVariableHubRepository::list_current_values(
    const std::string& context_key) {
  SqliteConnection& connection = db_.get_connection();
  std::vector<domain::HubListedValue> listed;
  std::set<std::string> taken;
  for (const std::string& context : domain::expand_context_keys(context_key)) {
    for (const json& row : connection.execute(kListContextSql, json::array({context})).fetchall()) {
      const std::string key = text_column(row, "variable_key");
      if (!taken.insert(key).second) continue;
      domain::HubListedValue item;
      item.variable_key = key;
      item.display_name = text_column(row, "display_name");
      if (item.display_name.empty()) item.display_name = key;
      item.value = domain::sanitize_variable_value(key, read_json_column(row["value_json"]));
      item.value_type = text_column(row, "value_type");
      if (item.value_type.empty()) item.value_type = domain::infer_value_type(item.value);
      item.scope = text_column(row, "definition_scope");
      if (item.scope.empty()) item.scope = text_column(row, "scope_level");
      if (item.scope.empty()) item.scope = "global";
      item.stage = metadata_stage(read_json_column(row["definition_metadata"], json::object()));
      if (item.stage.empty())
        item.stage = metadata_stage(read_json_column(row["value_metadata"], json::object()));
      if (item.stage.empty() || item.stage == "runtime")
        item.stage = domain::hub_variable_stage(key);
      item.context_key = text_column(row, "scope_key");
      if (item.context_key.empty()) item.context_key = domain::kGlobalContextKey;
      item.version_number = version_column(row, "version_number");
      listed.push_back(std::move(item));
    }
  }
  return listed;
}

std::vector<domain::VariableBinding> SqliteVariableHubRepository::get_bindings(
    const std::string& binding_set_id, const std::string& node_key) {
  return read_bindings(binding_set_id, node_key, "input");
}

std::vector<domain::VariableBinding> SqliteVariableHubRepository::get_output_bindings(
    const std::string& binding_set_id, const std::string& node_key) {
  return read_bindings(binding_set_id, node_key, "output");
}

std::vector<domain::VariableBinding> SqliteVariableHubRepository::read_bindings(
    const std::string& binding_set_id, const std::string& node_key, const std::string& direction) {
  std::vector<domain::VariableBinding> bindings;
  if (binding_set_id.empty()) return bindings;
  const Rows rows = db_.get_connection()
                        .execute(kBindingsSql, json::array({binding_set_id, node_key, direction}))
                        .fetchall();
  for (const json& row : rows) {
    const HubJson metadata = read_json_column(row["metadata_json"], json::object());
    domain::VariableBinding binding;
    binding.alias = text_column(row, "alias");
    binding.variable_key = text_column(row, "variable_key");
    binding.required = flag_column(row, "required");
    // NULL is "no default"; stored JSON null is a default of null.
    if (const json& stored = row["default_value_json"];
        stored.is_string() && !stored.get_ref<const std::string&>().empty()) {
      json parsed =
          json::parse(stored.get_ref<const std::string&>(), nullptr, /*allow_exceptions=*/false);
      if (!parsed.is_discarded()) binding.default_value = std::move(parsed);
    }
    binding.source = text_column(row, "source");
    binding.enabled = flag_column(row, "enabled");
    binding.value_type = metadata_text(metadata, "value_type", "string");
    binding.scope = metadata_text(metadata, "scope", "runtime");
    binding.stage = metadata_text(metadata, "stage", "runtime");
    binding.display_name = metadata_text(metadata, "display_name");
    binding.source_path = metadata_text(metadata, "source_path");
    binding.projection_key = metadata_text(metadata, "projection_key");
    binding.render_mode = metadata_text(metadata, "render_mode", "raw");
    binding.preview_source = metadata_text(metadata, "preview_source");
    bindings.push_back(std::move(binding));
  }
  return bindings;
}

void SqliteVariableHubRepository::set_bindings(const std::string& binding_set_id,
                                               const std::string& node_key,
                                               const std::vector<domain::VariableBinding>& bindings,
                                               const std::string& direction) {
  if (binding_set_id.empty()) return;
  SqliteConnection& connection = db_.get_connection();
  // The identity read and the writes see one state of the sets.
  in_write_transaction(connection, [&] {
    int version = 1;
    int active = 1;
    if (auto existing =
            connection.execute(kBindingSetSql, json::array({binding_set_id})).fetchone()) {
      const json& stored_version = (*existing)["version_number"];
      version = stored_version.is_number_integer() && stored_version.get<long long>() != 0
                    ? static_cast<int>(stored_version.get<long long>())
                    : 1;
      active = flag_column(*existing, "is_active") ? 1 : 0;
    } else {
      auto siblings =
          connection.execute(kLatestSetVersionSql, json::array({node_key, direction})).fetchone();
      if (siblings && (*siblings)["sets"].get<long long>() > 0) {
        const json& latest = (*siblings)["latest"];
        version = (latest.is_number_integer() ? static_cast<int>(latest.get<long long>()) : 0) + 1;
        active = 0;
      }
    }

    // Stale bindings: every alias the new list does not name. The placeholders
    // follow the list's length; the aliases themselves are bound.
    std::string stale_sql =
        "DELETE FROM prompt_variable_bindings WHERE binding_set_id = ? AND node_key = ? AND "
        "direction = ?";
    json stale_params = json::array({binding_set_id, node_key, direction});
    if (!bindings.empty()) {
      stale_sql += " AND alias NOT IN (";
      for (std::size_t index = 0; index < bindings.size(); ++index) {
        stale_sql += index == 0 ? "?" : ", ?";
        stale_params.push_back(bindings[index].alias);
      }
      stale_sql += ")";
    }
    connection.execute(stale_sql, stale_params);
    connection.execute(kUpsertBindingSetSql,
                       json::array({binding_set_id, node_key, direction, version, active}));
    for (const auto& binding : bindings) {
      const HubJson metadata{{"display_name", binding.display_name},
                             {"value_type", binding.value_type},
                             {"scope", binding.scope},
                             {"stage", binding.stage},
                             {"source_path", binding.source_path},
                             {"projection_key", binding.projection_key},
                             {"render_mode", binding.render_mode},
                             {"preview_source", binding.preview_source}};
      const json default_json =
          binding.default_value ? json(canonical(HubJson(*binding.default_value))) : json(nullptr);
      connection.execute(
          kUpsertBindingSql,
          json::array({binding_set_id + ":" + binding.alias, binding_set_id, node_key, direction,
                       binding.alias, binding.variable_key, binding.required ? 1 : 0, default_json,
                       stored_binding_source(binding, direction), binding.enabled ? 1 : 0,
                       canonical(metadata)}));
    }
  });
}

}  // namespace vellumor::persistence
