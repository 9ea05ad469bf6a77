#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/workflow/dag_definition.h"

// The store of a novel's graph versions. A version is stored only when the
// graph's structure changed (its fingerprint differs from the latest's).
namespace vellumor::domain {

struct DAGVersionSummary {
  int version = 0;
  std::string name;
  std::string updated_at;
  int node_count = 0;  // 0 when the version cannot be loaded
  int edge_count = 0;
};

class DAGVersionRepository {
 public:
  virtual ~DAGVersionRepository() = default;
  // The graph of the highest version, or nullopt.
  virtual std::optional<DAGDefinition> get_latest(const std::string& novel_id) = 0;
  virtual std::optional<DAGDefinition> get_by_version(const std::string& novel_id, int version) = 0;
  // The number of the stored graph: a new one, or the latest's when the
  // structure did not change. Sets `dag.version` and `dag.metadata.updated_at`
  // when it stores a row.
  virtual int save(const std::string& novel_id, DAGDefinition& dag) = 0;
  // Newest first.
  virtual std::vector<DAGVersionSummary> list_versions(const std::string& novel_id) = 0;
  // Deletes all but the `keep` newest; returns how many went.
  virtual int delete_old_versions(const std::string& novel_id, int keep) = 0;
  virtual int get_version_count(const std::string& novel_id) = 0;
};

}  // namespace vellumor::domain
