#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "application/ai/variables/backfill_sources.h"
#include "domain/bible/worldbuilding.h"

namespace vellumor::persistence {
class DatabaseConnection;
}

// The bible and worldbuilding stores as the Variable Hub backfill reads them.
namespace vellumor::application {

// A novel's bible from the bible store: characters and locations in their
// stored map form, style notes as category and content.
// Thread safety: any thread (each call builds its light repository).
class StoreBibleFacts final : public BibleFactSource {
 public:
  // `db` must outlive the source; nullptr asks the process's database handle.
  explicit StoreBibleFacts(persistence::DatabaseConnection* db = nullptr) : db_(db) {}
  std::optional<BibleFacts> find_bible(const std::string& novel_id) override;

 private:
  persistence::DatabaseConnection* db_;
};

// A novel's normalised worldbuilding dimensions from the worldbuilding store.
// Thread safety: any thread.
class StoreWorldbuildingFacts final : public WorldbuildingFactSource {
 public:
  // `db`: as above. `contract`: the field keys of the fallback blocks, which
  // must outlive the source; nullptr: the process's contract file.
  explicit StoreWorldbuildingFacts(persistence::DatabaseConnection* db = nullptr,
                                   const domain::bible::DimensionFields* contract = nullptr)
      : db_(db), contract_(contract) {}
  std::optional<nlohmann::ordered_json> find_dimensions(const std::string& novel_id) override;

 private:
  persistence::DatabaseConnection* db_;
  const domain::bible::DimensionFields* contract_;
};

}  // namespace vellumor::application
