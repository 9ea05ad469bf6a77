#pragma once

#include <optional>
#include <string>
#include <vector>

#include "application/memory/narrative_memory_service.h"

namespace vellumor::domain {
struct CharacterState;
}

namespace vellumor::application::memory {

// Mirrors character-state records and chapter-extraction items into memory
// atoms; mirroring the same item again updates its one atom. An atom the
// author calibrated keeps the status the author gave it when a character
// state is mirrored again.
//
// Thread safety: one instance per request. `memory` must outlive it.
class LegacyMemoryImporter {
 public:
  explicit LegacyMemoryImporter(NarrativeMemoryServiceImpl& memory) : memory_(memory) {}

  // Scars, motivations, emotional arc nodes (inactive ones too) and a
  // non-empty summary, each a "legacy_character_state" atom.
  void import_character_state(const std::string& novel_id, const std::string& character_id,
                              const domain::CharacterState& state, const std::string& name = "");
  // The character's atoms as they would read after import_character_state,
  // made in memory from `stored` (the entity's atoms of every status, as the
  // store orders them) without writing anything: each mirrored atom replaces
  // the stored one of its identity and keeps its id (a new one has none) and
  // the status the author gave it, and a mirrored atom comes before the
  // stored ones of its chapter, as one just written does.
  std::vector<domain::memory::MemoryAtom> with_character_state(
      const std::string& novel_id, const std::string& character_id,
      const domain::CharacterState& state, std::vector<domain::memory::MemoryAtom> stored);
  // One extraction item; the text span is the first non-empty of the
  // payload's source_event, content, description, mental_state, predicate,
  // cut to 240 characters.
  domain::memory::MemoryAtom remember_bundle_item(
      const std::string& novel_id, const std::string& character_id, const std::string& memory_type,
      const nlohmann::ordered_json& payload, std::optional<int> chapter_number,
      const std::string& name = "", const std::string& source = "chapter_extract",
      const std::string& status = "candidate", double confidence = 0.5);

 private:
  NarrativeMemoryServiceImpl& memory_;
};

}  // namespace vellumor::application::memory
