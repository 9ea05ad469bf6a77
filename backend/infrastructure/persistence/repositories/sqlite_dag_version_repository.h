#pragma once

#include "domain/workflow/dag_version_repository.h"

namespace vellumor::persistence {

class DatabaseConnection;

// A novel's graph versions in `dag_versions`. A save numbers and inserts its
// row in one writer transaction (the number is the novel's highest plus one,
// and no row is written when the latest version has the same fingerprint),
// then waits for it: two saves never share a number, and a read after a
// save sees it.
//
// Thread safety: any thread; holds only the handle.
class SqliteDAGVersionRepository final : public domain::DAGVersionRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteDAGVersionRepository(DatabaseConnection& db);

  std::optional<domain::DAGDefinition> get_latest(const std::string& novel_id) override;
  std::optional<domain::DAGDefinition> get_by_version(const std::string& novel_id,
                                                      int version) override;
  int save(const std::string& novel_id, domain::DAGDefinition& dag) override;
  std::vector<domain::DAGVersionSummary> list_versions(const std::string& novel_id) override;
  int delete_old_versions(const std::string& novel_id, int keep) override;
  int get_version_count(const std::string& novel_id) override;

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
