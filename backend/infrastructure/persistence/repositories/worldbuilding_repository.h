#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/bible/worldbuilding.h"

namespace vellumor::persistence {

// A novel's worldbuilding, one row per novel in `worldbuilding` (created by
// the schema script; older tables gain `schema_version` and `dimensions`
// through tracked migrations, so construction runs no DDL). Every operation
// takes the process's handle of the database path. Writes follow the
// single-writer rule: a read right after a queued save may see the old row.
//
// Thread safety: any thread.
class WorldbuildingRepository {
 public:
  // `contract`: the field keys per dimension that a save's fallback blocks
  // follow; it must outlive the repository. nullptr: the process's contract
  // file (worldbuilding_contract()).
  explicit WorldbuildingRepository(std::string db_path,
                                   const domain::bible::DimensionFields* contract = nullptr);

  // Scalars with null as empty text; schema_version 1 when null, 0 or
  // missing; a dimension document that cannot be decoded reads as empty.
  std::optional<domain::bible::Worldbuilding> get_by_novel_id(const std::string& novel_id);
  // Replaces the novel's row (a new id for a novel that has a row replaces
  // it); the dimension document is the entity's normalized dimensions;
  // schema_version 0 or less is stored as 2; updated_at is now.
  void save(const domain::bible::Worldbuilding& worldbuilding);
  // save() that returns once the row is committed, so the next read sees it;
  // the writer's error (an unknown novel, ...) reaches the caller.
  void save_and_wait(const domain::bible::Worldbuilding& worldbuilding);
  void delete_by_novel_id(const std::string& novel_id);

  // The stored dimension document as kept blocks: objects only, fields whose
  // text is not blank, dimensions with at least one field left.
  static nlohmann::ordered_json decode_dimensions(const std::string& stored);

 private:
  nlohmann::json save_params(const domain::bible::Worldbuilding& worldbuilding) const;

  std::string db_path_;
  const domain::bible::DimensionFields* contract_;
};

}  // namespace vellumor::persistence
