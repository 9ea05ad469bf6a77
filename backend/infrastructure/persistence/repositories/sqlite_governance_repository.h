#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/governance/governance_records.h"

namespace vellumor::persistence {

class DatabaseConnection;

// Book-level narrative governance: contracts, canonical storylines, chapter
// reports and the event log, in four tables of the schema script. Writes go
// through the single writer and have committed when the call returns.
//
// Thread safety: any thread; holds only the handle.
class SqliteGovernanceRepository {
 public:
  using NarrativeContract = domain::governance::NarrativeContract;
  using CanonicalStoryline = domain::governance::CanonicalStoryline;
  using GovernanceReport = domain::governance::GovernanceReport;

  // `db` must outlive the repository.
  explicit SqliteGovernanceRepository(DatabaseConnection& db);

  std::optional<NarrativeContract> get_contract(std::string_view novel_id);
  void save_contract(const NarrativeContract& contract);
  // By status, then title.
  std::vector<CanonicalStoryline> list_storylines(std::string_view novel_id);
  // A new id with a key the novel already uses fails with the unique key's error.
  void upsert_storyline(const CanonicalStoryline& storyline);
  std::optional<CanonicalStoryline> get_storyline(std::string_view canonical_id);
  void delete_storyline(std::string_view canonical_id);
  // A second save of a report id keeps its place and creation time.
  void save_report(const GovernanceReport& report);
  // The highest chapter's report, the newest among equals.
  std::optional<GovernanceReport> latest_report(std::string_view novel_id);
  void update_report_status(std::string_view novel_id, std::string_view report_id,
                            std::string_view status);
  void append_event(std::string_view event_id, std::string_view novel_id,
                    std::string_view event_type, std::optional<int> chapter_number,
                    const nlohmann::json& payload);
  // The novel's narrative debts still to be paid (no resolved chapter), the
  // earliest due first, those without a due chapter last, newer before older
  // among equals; [] when the query fails.
  std::vector<nlohmann::json> list_open_debts(std::string_view novel_id, int limit = 50);

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
