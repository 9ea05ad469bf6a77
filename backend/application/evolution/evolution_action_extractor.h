#pragma once

#include <functional>
#include <string>
#include <vector>

#include "application/ports/narrative_state_services.h"

namespace vellumor::application::evolution {

// One character of the book as the extractor looks for it: its id and name.
struct CastMember {
  std::string id;
  std::string name;
};

// Reads a chapter's ending from its last 500 characters: where the scene
// stands, an action left open, the emotional residue, and the chapter as a
// completed event; and, with a cast source, each of the book's characters the
// chapter names (a NOTE_CHARACTER action, which records the character
// without changing its status). Rules only, no model.
class EvolutionActionExtractorImpl final : public ports::EvolutionActionExtractor {
 public:
  // The book's characters; may throw (the chapter is then read without them).
  using CastSource = std::function<std::vector<CastMember>(const std::string& novel_id)>;

  EvolutionActionExtractorImpl() = default;
  explicit EvolutionActionExtractorImpl(CastSource cast) : cast_(std::move(cast)) {}

  std::vector<domain::evolution::EvolutionAction> extract(
      const std::string& novel_id, int chapter_number, const std::string& content,
      const nlohmann::ordered_json& evidence) override;

 private:
  CastSource cast_;
};

// The rules alone, for their tables.
std::string extract_location(const std::string& tail);
std::vector<std::string> extract_unresolved_actions(const std::string& tail);
std::string extract_residue(const std::string& tail);

}  // namespace vellumor::application::evolution
