#pragma once

#include <optional>
#include <string>

#include "domain/invocation/invocation_definition_repository.h"

namespace vellumor::persistence {

class DatabaseConnection;

// Options of one definition upsert.
struct DefinitionUpsertOptions {
  std::optional<std::string> definition_id{};  // absent: a new id with the stored prefix
  int version = 1;
  std::string status = "published";  // only "published" rows are read
};

// Published definitions in `invocation_specs`, one row per operation, node key and
// version. A light object: build one where needed. Writes run in one
// transaction of the handle (queued off the writer unless a bypass is held).
class SqliteInvocationDefinitionRepository final : public domain::InvocationDefinitionRepository {
 public:
  // `db` must outlive the repository.
  explicit SqliteInvocationDefinitionRepository(DatabaseConnection& db);

  // Inserts the row, or for an existing (operation, node key, version)
  // replaces every other column but keeps the first id. Returns the id it
  // tried to insert with.
  std::string upsert(const domain::InvocationDefinition& definition,
                     const DefinitionUpsertOptions& options = {});

  // The published row of the pair with the highest version. Throws
  // std::invalid_argument for a stored policy that is no member.
  std::optional<domain::InvocationDefinition> get(const std::string& operation,
                                                  const std::string& node_key) override;

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
