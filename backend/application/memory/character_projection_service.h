#pragma once

#include <string>

#include "application/memory/character_context_compiler.h"
#include "application/memory/legacy_memory_importer.h"
#include "application/memory/narrative_memory_service.h"

namespace vellumor::domain {
class CharacterStateRepository;
class NarrativeDebtRepository;
namespace unified {
class CharacterRepository;
}
}  // namespace vellumor::domain

namespace vellumor::persistence {
class SqliteTripleRepository;
}

namespace vellumor::application::memory {

// Rebuilds, stores and answers a character's projection: its constitution,
// state, confirmed and candidate atoms, relationships, voice and open debts,
// with the compiled T0/T1/T2 locks. Missing collaborators and failed
// unified-character, triple or debt reads give empty values; a failed state
// or memory read is thrown.
//
// Thread safety: one instance per request; every pointer must outlive it.
class CharacterProjectionServiceImpl final : public ports::CharacterProjectionService {
 public:
  struct Collaborators {
    NarrativeMemoryServiceImpl* memory = nullptr;  // required
    domain::unified::CharacterRepository* unified_characters = nullptr;
    domain::CharacterStateRepository* character_states = nullptr;
    persistence::SqliteTripleRepository* triples = nullptr;
    domain::NarrativeDebtRepository* debts = nullptr;
  };

  explicit CharacterProjectionServiceImpl(Collaborators collaborators);

  nlohmann::ordered_json get_projection(const std::string& novel_id,
                                        const std::string& character_id, bool rebuild) override;
  nlohmann::ordered_json read_projection(const std::string& novel_id,
                                         const std::string& character_id) override;
  domain::memory::MemoryProjection rebuild_projection(const std::string& novel_id,
                                                      const std::string& character_id) override;

 private:
  enum class Storing { kStore, kReadOnly };
  // The rebuilt data map in its key order (the stored copy keeps its keys
  // but not their order). kStore mirrors the character state into atoms and
  // stores the entity and the projection; kReadOnly makes the same map from
  // what is stored and writes nothing.
  nlohmann::ordered_json rebuild_data(const std::string& novel_id, const std::string& character_id,
                                      Storing storing);

  Collaborators c_;
  CharacterContextCompiler compiler_;
  LegacyMemoryImporter importer_;
};

}  // namespace vellumor::application::memory
