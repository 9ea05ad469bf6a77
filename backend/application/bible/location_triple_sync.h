#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::persistence {
class SqliteTripleRepository;
}

namespace vellumor::application {

// Projects a bible's location forest onto the novel's triples: one "位于"
// triple from each non-root location to its parent and one "地图地点" anchor
// per location, under ids derived from the novel and location ids, so a
// second run rewrites the same rows. Triples of locations that left the
// bible are removed; a containment triple another source owns is left alone.
//
// Thread safety: any thread; build one per use over a repository that
// outlives it.
class BibleLocationTripleSyncService {
 public:
  explicit BibleLocationTripleSyncService(persistence::SqliteTripleRepository& triples)
      : triples_(triples) {}

  // `locations`: maps with "id", "name", "parent_id" and "type" (or
  // "location_type"). Throws the forest's std::invalid_argument before any
  // write when the list is not a forest.
  void sync_from_locations(const std::string& novel_id, const nlohmann::ordered_json& locations);

 private:
  persistence::SqliteTripleRepository& triples_;
};

// UUIDv5 (URL namespace) of "vellumor/{novel}/bible_location/{location}/位于"
// and ".../地图地点"; stored ids depend on these texts.
std::string stable_containment_triple_id(const std::string& novel_id,
                                         const std::string& location_id);
std::string stable_anchor_triple_id(const std::string& novel_id, const std::string& location_id);

// "city", "region", "building", "faction" or "realm" for a location type text.
std::string location_kind(const std::string& location_type);

}  // namespace vellumor::application
