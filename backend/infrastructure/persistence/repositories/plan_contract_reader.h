#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "domain/plan_contract/narrative_plan_contract.h"
#include "infrastructure/persistence/database/sqlite_connection.h"

namespace vellumor::persistence {

class DatabaseConnection;

// The database side of a chapter's plan contract: where its micro beats come
// from, what the stored characters, props and locations say, the state lock
// and the preflight report. Reads only; the older bible tables may be missing
// and then count as holding no row.
//
// Thread safety: any thread; holds only the handle.
class PlanContractReader {
 public:
  using Contract = domain::plan::NarrativePlanContract;
  using Entity = domain::plan::ContractEntity;

  // `db` must outlive the reader.
  explicit PlanContractReader(DatabaseConnection& db);

  // Caller beats (even an empty list) first, then the chapter summary's micro
  // beats, then the planning deltas. No chapter given (or 0): the latest
  // planned chapter; none at all gives an empty contract for chapter 0.
  Contract load_plan_contract(
      std::string_view novel_id, std::optional<int> chapter_number = std::nullopt,
      const std::optional<nlohmann::ordered_json>& micro_beats = std::nullopt);
  // A prop's lifecycle state or a character's mental state; nullopt otherwise.
  std::optional<std::string> current_entity_state(std::string_view novel_id, const Entity& entity,
                                                  std::string_view key);
  bool entity_exists(std::string_view novel_id, const Entity& entity);
  std::string build_state_lock_section(std::string_view novel_id,
                                       std::optional<int> chapter_number = std::nullopt);
  // The contract for the novel and chapter and every issue found in it.
  nlohmann::ordered_json preflight_plan_contract(std::string_view novel_id,
                                                 std::optional<int> chapter_number = std::nullopt);

  // The state lock of a contract already loaded.
  std::string state_lock_of(const Contract& contract);
  // The preflight report of a contract already loaded.
  nlohmann::ordered_json preflight_of(const Contract& contract);

 private:
  struct Lookups;  // what one report has already asked the database

  std::optional<int> latest_planned_chapter(std::string_view novel_id);
  std::optional<std::string> cached_state(Lookups& cache, const Contract& contract,
                                          const Entity& entity, const std::string& key);
  std::string state_lock_of(const Contract& contract, Lookups& cache);
  // nullopt when the query fails (a table that no longer exists).
  std::optional<Row> tolerant_row(std::string_view sql, const nlohmann::json& params);

  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
