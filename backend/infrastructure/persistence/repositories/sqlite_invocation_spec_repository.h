#pragma once

#include <optional>
#include <string>

#include "domain/invocation/invocation_spec_repository.h"

namespace vellumor::persistence {

class DatabaseConnection;

// Options of one spec upsert.
struct SpecUpsertOptions {
  std::optional<std::string> spec_id;  // absent: a new "spec" id
  int spec_version = 1;
  std::string status = "published";   // only "published" rows are read
};

// Published specs in `invocation_specs`, one row per operation, node key and
// version. A light object: build one where needed. Writes run in one
// transaction of the handle (queued off the writer unless a bypass is held).
class SqliteInvocationSpecRepository final : public domain::InvocationSpecRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteInvocationSpecRepository(DatabaseConnection& db);

  // Inserts the row, or for an existing (operation, node key, version)
  // replaces every other column but keeps the first id. Returns the id it
  // tried to insert with.
  std::string upsert(const domain::InvocationSpec& spec, const SpecUpsertOptions& options = {});

  // The published row of the pair with the highest version. Throws
  // std::invalid_argument for a stored policy that is no member.
  std::optional<domain::InvocationSpec> get(const std::string& operation, const std::string& node_key) override;

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
