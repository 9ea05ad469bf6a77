/*
 * Calls go through to a version repository, with two operations adding logic of their own. Rolling
 * back copies an old graph to the top of the history instead of removing newer ones, and
 * initialising stores a default graph only when the novel has none. The only state is the shared
 * repository pointer, which the constructor makes non-null.
 */
#include "application/chapter_craft/dag/dag_version_manager.h"

#include "application/chapter_craft/dag/default_dag.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_dag_version_repository.h"

namespace vellumor::application::chapter_craft::dag {
namespace {

const auto& version_manager_log() {
  static const auto log = logging::get_logger("application.engine.dag.versions");
  return log;
}

// Private to this file, so callers catch it as EntityNotFoundError.
class MissingVersion final : public domain::EntityNotFoundError {
 public:
  MissingVersion(const std::string& novel_id, int version)
      : domain::EntityNotFoundError(
            "DAGVersion", novel_id,
            "版本 v" + std::to_string(version) + " 不存在: novel=" + novel_id) {}
};

}  // namespace

// The process's database is asked for only when no repository is given.
DAGVersionManager::DAGVersionManager(std::shared_ptr<domain::DAGVersionRepository> repository)
    : repository_(repository ? std::move(repository)
                             : std::make_shared<persistence::SqliteDAGVersionRepository>(
                                   persistence::get_database())) {}

std::optional<domain::DAGDefinition> DAGVersionManager::load_latest(const std::string& novel_id) {
  return repository_->get_latest(novel_id);
}

int DAGVersionManager::save_version(const std::string& novel_id, domain::DAGDefinition& dag) {
  return repository_->save(novel_id, dag);
}

std::vector<domain::DAGVersionSummary> DAGVersionManager::list_versions(
    const std::string& novel_id) {
  return repository_->list_versions(novel_id);
}

domain::DAGDefinition DAGVersionManager::rollback(const std::string& novel_id, int target_version) {
  auto target = repository_->get_by_version(novel_id, target_version);
  // Thrown before anything is saved, so a failed rollback leaves the history as it was.
  if (!target) throw MissingVersion(novel_id, target_version);
  const int stored = repository_->save(novel_id, *target);
  VLOG_INFO(version_manager_log(), "DAG 版本回滚: novel={}, target=v{}, new_version=v{}", novel_id,
            target_version, stored);
  // The save has landed (the store waits for its write), so this reads it.
  auto latest = repository_->get_latest(novel_id);
  // The copy in hand is the fallback should the store return no latest graph.
  return latest ? std::move(*latest) : std::move(*target);
}

domain::DAGDefinition DAGVersionManager::init_default_dag(const std::string& novel_id) {
  if (auto latest = repository_->get_latest(novel_id)) return std::move(*latest);
  domain::DAGDefinition dag = get_default_dag();
  // Replaces the shared id "dag_default_single_act" before the save, so the stored graph and the
  // returned one carry the same novel-specific id.
  dag.id = "dag_" + novel_id;
  repository_->save(novel_id, dag);
  return dag;
}

int DAGVersionManager::cleanup_old_versions(const std::string& novel_id, int keep) {
  return repository_->delete_old_versions(novel_id, keep);
}

}  // namespace vellumor::application::chapter_craft::dag
