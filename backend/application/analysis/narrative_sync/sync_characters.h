#pragma once

#include <map>
#include <string>

#include "application/analysis/narrative_sync/sync_values.h"
#include "domain/bible/bible_repository.h"
#include "domain/causality/causal_edge.h"
#include "domain/character_state/character_state.h"

namespace vellumor::application::memory {
class NarrativeMemoryServiceImpl;
}

// The bundle's causal edges (and the closing of earlier ones), character
// scars, motivations, emotional-arc nodes and end states, and the candidate
// memory atoms mirrored from the same items.
namespace vellumor::application::narrative {

// The bible's character names mapped to their ids; a name the bible does not
// know is its own id. An unreadable bible gives the empty map, logged at
// debug level with `failure_line` ("…: {}").
std::map<std::string, std::string> character_ids_by_name(const std::string& novel_id,
                                                         domain::bible::BibleRepository* bibles,
                                                         const char* failure_line);

// Stores each complete edge, then resolves the novel's earlier unresolved
// edges whose target the chapter's summary, key events and open threads
// reach. Returns how many edges were stored.
int persist_causal_edges(const std::string& novel_id, int chapter_number, const Json& bundle,
                         domain::CausalEdgeRepository& edges);

// The character states the two character steps change, loaded once and
// carried from the mutations to the end states, so neither reads a state back
// from a write still on its way to the writer.
class CharacterStateWork {
 public:
  CharacterStateWork(std::string novel_id, domain::CharacterStateRepository& states,
                     domain::bible::BibleRepository* bibles)
      : novel_id_(std::move(novel_id)), states_(states), bibles_(bibles) {}

  // Returns how many mutations were stored.
  int persist_mutations(int chapter_number, const Json& bundle);
  // Returns how many end states were stored.
  int persist_end_states(int chapter_number, const Json& bundle);

 private:
  domain::CharacterState& state_of(const std::string& character_id, bool with_bible_traits,
                                   int chapter_number);

  const std::string novel_id_;
  domain::CharacterStateRepository& states_;
  domain::bible::BibleRepository* bibles_;
  std::map<std::string, domain::CharacterState> loaded_;
};

// "伤疤: …" and "执念: …" joined by " | "; "" without active scars and motivations.
std::string character_state_summary(const domain::CharacterState& state);

// Mirrors the bundle's items into candidate memory atoms. Without a memory
// service: debug "memory substrate unavailable: …" and 0. The first failing
// atom ends the step with its error (earlier atoms stay).
int persist_bundle_memory_atoms(const std::string& novel_id, int chapter_number, const Json& bundle,
                                domain::bible::BibleRepository* bibles,
                                memory::NarrativeMemoryServiceImpl* memory);

}  // namespace vellumor::application::narrative
