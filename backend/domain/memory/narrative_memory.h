#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// What happens to a story's entities over the chapters: tracked entities,
// remembered items (atoms) awaiting or past the author's calibration, derived
// projections, and the calibration steps. Plain records; no I/O.
namespace vellumor::domain::memory {

struct NarrativeEntity {
  std::string id;  // empty: the store gives a fresh UUID
  std::string novel_id;
  std::string entity_type = "character";
  std::string canonical_name;
  std::vector<std::string> aliases;
  std::string lifecycle_status = "active";
};

struct MemoryAtom {
  std::string id;  // empty: the store gives a fresh UUID
  std::string novel_id;
  std::string entity_id;
  std::string entity_type = "character";
  std::string memory_type = "fact";  // "state", "emotion", "scar", "motivation", ...
  std::string scope = "global";
  std::string source = "manual";     // "chapter_extract", "triple_extract", ...
  std::string status = "candidate";  // "candidate", "confirmed", "rejected"
  nlohmann::json payload = nlohmann::json::object();
  std::optional<int> chapter_number;
  std::string text_span;
  double confidence = 0.5;
};

struct MemoryProjection {
  std::string novel_id;
  std::string entity_id;
  std::string entity_type = "character";
  std::string projection_type = "character";
  int version = 1;
  nlohmann::json data = nlohmann::json::object();
};

struct MemoryCalibrationAction {
  std::string id;
  std::string novel_id;
  std::string atom_id;
  std::string action = "confirm";  // "confirm", "reject", "promote"
  std::string note;
};

}  // namespace vellumor::domain::memory
