#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/novel/novel.h"
#include "domain/novel/novel_stage.h"
#include "domain/shared/identifiers.h"

namespace vellumor::domain {

// Store of the novel aggregates. Chapters are not part of what it keeps: a
// novel read back has no chapters, stage "planning" and no checkpoint head.
class NovelRepository {
 public:
  virtual ~NovelRepository() = default;

  // Inserts the novel or updates every column of its row; the creation time
  // survives later saves.
  virtual void save(const Novel& novel) = 0;

  // Updates only the named columns of the novel's row. `fields` is an object
  // from column name to value, applied in its key order: enumerations as
  // their texts, booleans stored as 1 / 0, maps and lists as JSON text. An
  // empty object changes nothing. Throws std::invalid_argument for a name
  // that is not a column of the novel.
  virtual void patch(const NovelId& novel_id, const nlohmann::ordered_json& fields) = 0;

  // The same as save; kept under its own name for the autopilot worker.
  virtual void async_save(const Novel& novel) { save(novel); }

  // The novel, or nullopt when no row has this id.
  virtual std::optional<Novel> get_by_id(const NovelId& novel_id) = 0;
  virtual std::vector<Novel> list_all() = 0;
  virtual std::vector<Novel> find_by_autopilot_status(AutopilotStatus status) = 0;
  // Removes the novel; its rows in other tables go with it.
  virtual void delete_(const NovelId& novel_id) = 0;
  virtual bool exists(const NovelId& novel_id) = 0;
};

}  // namespace vellumor::domain
