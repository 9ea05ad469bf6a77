#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// What the Variable Hub backfill reads besides the novel: the story bible and
// the worldbuilding of a novel. Their stores belong to the bible subsystem,
// which implements these sources; without one the backfill leaves those
// facts out and says so in the log.
namespace vellumor::application {

// A novel's bible as the backfill needs it.
struct BibleFacts {
  struct StyleNote {
    std::string category;
    std::string content;
  };
  std::vector<nlohmann::ordered_json> characters;  // each the stored character as a map
  std::vector<nlohmann::ordered_json> locations;   // each the stored location as a map
  std::vector<StyleNote> style_notes;
};

class BibleFactSource {
 public:
  virtual ~BibleFactSource() = default;
  // The novel's bible, or nullopt when it has none. Throws on a read failure.
  virtual std::optional<BibleFacts> find_bible(const std::string& novel_id) = 0;
};

class WorldbuildingFactSource {
 public:
  virtual ~WorldbuildingFactSource() = default;
  // The novel's normalised worldbuilding dimensions (a map of the five
  // dimension keys to maps of field to text), or nullopt when it has no
  // worldbuilding record. Throws on a read failure.
  virtual std::optional<nlohmann::ordered_json> find_dimensions(const std::string& novel_id) = 0;
};

}  // namespace vellumor::application
