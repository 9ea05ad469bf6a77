#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "application/planning/planning_context.h"

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::application {

// The story bible that the planning prompts describe, from the bible store.
// Thread safety: any thread (each call builds its light repository).
class StorePlanningBible final : public PlanningBibleSource {
 public:
  // `db` must outlive the source; nullptr asks the process's database handle.
  explicit StorePlanningBible(persistence::DatabaseConnection* db = nullptr) : db_(db) {}
  std::optional<nlohmann::ordered_json> get_bible_by_novel(const std::string& novel_id) override;

 private:
  persistence::DatabaseConnection* db_;
};

// Installs StorePlanningBible as the planning's bible port; each process
// calls it once at start-up.
void install_planning_bible();

}  // namespace vellumor::application
