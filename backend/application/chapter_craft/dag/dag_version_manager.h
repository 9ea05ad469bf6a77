#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/workflow/dag_version_repository.h"

// A novel's graph history on top of the version store: latest, save, list,
// rollback (stored as a new version), the default graph as first version,
// and pruning to the newest versions. Only the graph runner uses it; the
// graph routes keep graphs in memory.
namespace vellumor::application::chapter_craft::dag {

class DAGVersionManager {
 public:
  // Null `repository`: the SQLite store over the process's database.
  explicit DAGVersionManager(std::shared_ptr<domain::DAGVersionRepository> repository = nullptr);

  std::optional<domain::DAGDefinition> load_latest(const std::string& novel_id);
  int save_version(const std::string& novel_id, domain::DAGDefinition& dag);
  std::vector<domain::DAGVersionSummary> list_versions(const std::string& novel_id);
  // Throws domain::EntityNotFoundError "版本 v<target> 不存在: novel=<id>".
  domain::DAGDefinition rollback(const std::string& novel_id, int target_version);
  // The latest graph, or the default graph stored as version 1 with the id
  // "dag_" + novel id.
  domain::DAGDefinition init_default_dag(const std::string& novel_id);
  int cleanup_old_versions(const std::string& novel_id, int keep = 10);

 private:
  std::shared_ptr<domain::DAGVersionRepository> repository_;
};

}  // namespace vellumor::application::chapter_craft::dag
