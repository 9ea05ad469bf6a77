#pragma once

#include <optional>

#include "domain/cast/cast_graph.h"

namespace vellumor::persistence {

class DatabaseConnection;

// One cast graph per novel as a JSON document in `cast_snapshots` (created by
// the schema script). Saves and deletes write on the calling thread's own
// connection and commit before they return; `version` counts the saves.
//
// Thread safety: any thread.
class SqliteCastRepository final : public domain::cast::CastRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteCastRepository(DatabaseConnection& db);

  void save(const domain::cast::CastGraph& graph) override;
  // nullopt when none is stored, and (with a warning) when the stored
  // document cannot be read. Database errors pass on.
  std::optional<domain::cast::CastGraph> get_by_novel_id(const domain::NovelId& novel_id) override;
  void delete_(const domain::NovelId& novel_id) override;
  bool exists(const domain::NovelId& novel_id) override;

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
