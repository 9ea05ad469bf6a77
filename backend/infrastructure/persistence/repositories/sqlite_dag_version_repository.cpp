/*
 * Keeps numbered versions of each novel's graph in `dag_versions` and rebuilds graphs from the
 * stored rows. A save first compares fingerprints with the latest version, then lets one insert on
 * the writer choose the next number, and finally reads its row back by id to learn whether it was
 * written. Reads share one select prefix and one row converter, which throws on a row that does
 * not build; only the listing catches that and goes on. Numbering continues from the highest
 * version left after old ones are pruned.
 */
#include "infrastructure/persistence/repositories/sqlite_dag_version_repository.h"

#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::persistence {
namespace {

using domain::WorkflowJson;

// Created on first use and shared afterwards; a static local is initialised once even when several
// threads arrive together.
const auto& dag_version_log() {
  static const auto log = logging::get_logger("infrastructure.persistence.dag_versions");
  return log;
}

// A missing, null or non-text column reads as an empty string, so callers need only one test for a
// value that is not there.
std::string dag_row_text(const Row& row, const char* column) {
  const auto found = row.find(column);
  return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Throws the records' validation error for a row that no longer builds.
domain::DAGDefinition dag_from_row(const Row& row) {
  const std::string created_at = dag_row_text(row, "created_at");
  const std::string updated_at = dag_row_text(row, "updated_at");
  // The select carries no creator column, so the creator is fixed here. A time the row lacks is
  // left out of the metadata rather than passed on as empty text.
  WorkflowJson metadata = {{"created_by", "system"}};
  if (!created_at.empty()) metadata["created_at"] = created_at;
  if (!updated_at.empty()) metadata["updated_at"] = updated_at;
  // The nodes and edges have no fallback: parsing empty text throws, so a null column ends in an
  // error and not in a graph without nodes.
  const WorkflowJson value = {{"id", dag_row_text(row, "dag_id")},
                              {"name", dag_row_text(row, "name")},
                              {"version", row.value("version", 1)},
                              {"description", dag_row_text(row, "description")},
                              {"nodes", WorkflowJson::parse(dag_row_text(row, "nodes_json"))},
                              {"edges", WorkflowJson::parse(dag_row_text(row, "edges_json"))},
                              {"metadata", std::move(metadata)}};
  return domain::DAGDefinition::from_json(value);
}

// Ends inside the WHERE clause with a space, so callers append `AND ...` or `ORDER BY ...`; the
// novel id is therefore the first parameter.
constexpr const char* kSelectVersion =
    "SELECT id, version, dag_id, name, description, nodes_json, edges_json, fingerprint, "
    "created_at, updated_at "
    "FROM dag_versions WHERE novel_id = ? ";

}  // namespace

SqliteDAGVersionRepository::SqliteDAGVersionRepository(DatabaseConnection& db) : db_(db) {}

std::optional<domain::DAGDefinition> SqliteDAGVersionRepository::get_latest(
    const std::string& novel_id) {
  const auto row =
      db_.fetch_one(std::string(kSelectVersion) + "ORDER BY version DESC LIMIT 1", {novel_id});
  if (!row) return std::nullopt;
  // No row gives nullopt, while a row that exists but does not build throws to the caller.
  return dag_from_row(*row);
}

std::optional<domain::DAGDefinition> SqliteDAGVersionRepository::get_by_version(
    const std::string& novel_id, int version) {
  const auto row =
      db_.fetch_one(std::string(kSelectVersion) + "AND version = ? ORDER BY version DESC LIMIT 1",
                    {novel_id, version});
  if (!row) return std::nullopt;
  return dag_from_row(*row);
}

// Returns the number under which the structure is stored, whether or not a row was written. `dag`
// gets its new version and update time only when this call inserted the row.
int SqliteDAGVersionRepository::save(const std::string& novel_id, domain::DAGDefinition& dag) {
  const std::string fingerprint = dag.fingerprint();
  const auto latest = db_.fetch_one(
      "SELECT version, fingerprint FROM dag_versions WHERE novel_id = ? ORDER BY version DESC "
      "LIMIT 1",
      {novel_id});
  // Saves a writer transaction when nothing changed. Only the latest version is compared: saving
  // structures A, B and A again gives three versions, because the third save is held against B.
  if (latest && latest->value("fingerprint", std::string()) == fingerprint) {
    VLOG_DEBUG(dag_version_log(), "DAG 无结构变化，跳过版本保存 novel={}", novel_id);
    return latest->value("version", 1);
  }
  // A fresh id for each call is what lets the read after the insert tell this call's row from one
  // that another save wrote.
  const std::string row_id = ids::uuid4();
  const std::string saved_at = timestamps::iso_utc_with_offset();
  // A graph that already has a creation time carries it into the new version; the update time is
  // that of this save.
  const std::string created_at =
      dag.metadata.created_at.empty() ? saved_at : dag.metadata.created_at;
  // Numbered by the writer in the same statement that inserts, and skipped
  // there when a save that landed meanwhile stored this structure already.
  const nlohmann::json params = {row_id,
                                 novel_id,
                                 dag.id,
                                 dag.name,
                                 dag.description,
                                 json_text::dump_unescaped(domain::nodes_to_json(dag.nodes)),
                                 json_text::dump_unescaped(domain::edges_to_json(dag.edges)),
                                 fingerprint,
                                 created_at,
                                 saved_at,
                                 novel_id,
                                 novel_id,
                                 fingerprint};
  db_.transaction_and_wait([&](StatementExecutor& executor) {
    // MAX without GROUP BY yields one row even for a novel with no versions: null becomes 0 and
    // the first number is 1, while a highest version of 4 gives 5. HAVING then drops that row if
    // the latest fingerprint equals the new one, so nothing is inserted. The parameters follow the
    // placeholders: ten column values, the novel id twice, then the fingerprint.
    executor.execute(
        "INSERT INTO dag_versions (id, novel_id, version, dag_id, name, description, nodes_json, "
        "edges_json, "
        "fingerprint, created_at, updated_at) "
        "SELECT ?, ?, COALESCE(MAX(version), 0) + 1, ?, ?, ?, ?, ?, ?, ?, ? FROM dag_versions "
        "WHERE novel_id = ? "
        "HAVING COALESCE((SELECT fingerprint FROM dag_versions WHERE novel_id = ? ORDER BY version "
        "DESC LIMIT 1), '') "
        "<> ?",
        params);
  });
  // The number was chosen inside the insert, so it has to be read back; finding the row also
  // proves that the insert was not skipped.
  if (const auto stored =
          db_.fetch_one("SELECT version FROM dag_versions WHERE id = ?", {row_id})) {
    const int number = stored->value("version", 1);
    dag.version = number;
    dag.metadata.updated_at = saved_at;
    VLOG_INFO(dag_version_log(), "DAG 版本保存成功: novel={}, version={}", novel_id, number);
    return number;
  }
  // The insert was skipped because the latest version already held this structure, so the answer
  // is the novel's highest number.
  const auto current = db_.fetch_one(
      "SELECT MAX(version) AS version FROM dag_versions WHERE novel_id = ?", {novel_id});
  return current ? current->value("version", 1) : 1;
}

std::vector<domain::DAGVersionSummary> SqliteDAGVersionRepository::list_versions(
    const std::string& novel_id) {
  std::vector<domain::DAGVersionSummary> summaries;
  for (const auto& row :
       db_.fetch_all(std::string(kSelectVersion) + "ORDER BY version DESC", {novel_id})) {
    domain::DAGVersionSummary summary;
    summary.version = row.value("version", 0);
    summary.name = dag_row_text(row, "name");
    summary.updated_at = dag_row_text(row, "updated_at");
    // The whole graph is built just to count nodes and edges. A row that fails stays in the list
    // with its number, name and time, so one bad version does not hide the others.
    try {
      const auto dag = dag_from_row(row);
      summary.node_count = static_cast<int>(dag.nodes.size());
      summary.edge_count = static_cast<int>(dag.edges.size());
    } catch (const std::exception& failure) {
      VLOG_WARN(dag_version_log(), "DAG 版本无法读取 novel={} version={}: {}", novel_id,
                summary.version, failure.what());
    }
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

int SqliteDAGVersionRepository::delete_old_versions(const std::string& novel_id, int keep) {
  const int total = get_version_count(novel_id);
  // With 12 versions and `keep` 5 this is 7; with 5 versions or fewer it is 0 and no write is
  // made.
  const int count = total > keep ? total - keep : 0;
  if (count == 0) return 0;
  // SQLite takes OFFSET only after a LIMIT, and -1 means no limit: the newest `keep` rows are
  // skipped and the rest deleted. The returned count was worked out beforehand, not taken from
  // this statement.
  db_.execute_and_wait(
      "DELETE FROM dag_versions WHERE id IN (SELECT id FROM dag_versions WHERE novel_id = ? "
      "ORDER BY version DESC LIMIT -1 OFFSET ?)",
      {novel_id, keep});
  VLOG_INFO(dag_version_log(), "清理 {} 个旧版本: novel={}", count, novel_id);
  return count;
}

int SqliteDAGVersionRepository::get_version_count(const std::string& novel_id) {
  const auto row =
      db_.fetch_one("SELECT COUNT(*) AS total FROM dag_versions WHERE novel_id = ?", {novel_id});
  return row ? row->value("total", 0) : 0;
}

}  // namespace vellumor::persistence
