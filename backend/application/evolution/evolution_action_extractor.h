#pragma once

#include <string>
#include <vector>

#include "application/ports/narrative_state_services.h"

namespace vellumor::application::evolution {

// Reads a chapter's ending from its last 500 characters: where the scene
// stands, an action left open, the emotional residue, and the chapter as a
// completed event. Rules only, no model.
class EvolutionActionExtractorImpl final : public ports::EvolutionActionExtractor {
 public:
  std::vector<domain::evolution::EvolutionAction> extract(const std::string& novel_id, int chapter_number,
                                                          const std::string& content,
                                                          const nlohmann::ordered_json& evidence) override;
};

// The rules alone, for their tables.
std::string extract_location(const std::string& tail);
std::vector<std::string> extract_unresolved_actions(const std::string& tail);
std::string extract_residue(const std::string& tail);

}  // namespace vellumor::application::evolution
