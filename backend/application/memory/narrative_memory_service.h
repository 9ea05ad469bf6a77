#pragma once

#include <optional>
#include <string>
#include <vector>

#include "application/ports/narrative_state_services.h"

namespace vellumor::persistence {
class SqliteNarrativeMemoryRepository;
}

namespace vellumor::application::memory {

// An atom as the routes and the projection show it.
nlohmann::ordered_json atom_to_map(const domain::memory::MemoryAtom& atom);

// The memory-atom ledger over the SQLite memory store. Store failures are
// thrown to the caller.
//
// Thread safety: one instance per request. `repository` must outlive it.
class NarrativeMemoryServiceImpl final : public ports::NarrativeMemoryService {
 public:
  explicit NarrativeMemoryServiceImpl(persistence::SqliteNarrativeMemoryRepository& repository)
      : repository_(repository) {}

  domain::memory::NarrativeEntity ensure_entity(const std::string& novel_id,
                                                const std::string& entity_id,
                                                const std::string& entity_type,
                                                const std::string& canonical_name,
                                                const std::vector<std::string>& aliases) override;
  domain::memory::MemoryAtom remember(const std::string& novel_id, const std::string& entity_id,
                                      const std::string& memory_type,
                                      const nlohmann::ordered_json& payload,
                                      const ports::RememberOptions& options) override;
  std::vector<nlohmann::ordered_json> atoms_for_entity(const std::string& novel_id,
                                                       const std::string& entity_id) override;
  std::vector<nlohmann::ordered_json> candidates_for_chapter(const std::string& novel_id,
                                                             int chapter_number) override;
  std::optional<nlohmann::ordered_json> update_status(const std::string& novel_id,
                                                      const std::string& atom_id,
                                                      const std::string& status,
                                                      const std::string& action,
                                                      const std::string& note) override;
  domain::memory::MemoryProjection save_projection(
      const domain::memory::MemoryProjection& projection) override;
  std::optional<domain::memory::MemoryProjection> get_projection(
      const std::string& novel_id, const std::string& entity_id,
      const std::string& projection_type) override;

  // The atoms of the given statuses (all when empty), in atom order.
  std::vector<domain::memory::MemoryAtom> atoms_with_status(
      const std::string& novel_id, const std::string& entity_id,
      const std::vector<std::string>& statuses);
  // Bounds the book's atoms after a chapter's extraction: merges the same
  // memory told again in other chapters and keeps the newest
  // kKeptCandidateAtoms candidates; an atom the author calibrated or a
  // stored projection shows always stays. Returns how many went.
  int trim_atoms(const std::string& novel_id);
  // Every chapter's extraction adds candidates: 62 MB of them after a
  // 200-chapter run.
  static constexpr int kKeptCandidateAtoms = 500;

  // Ids of the atoms the author calibrated (any recorded action).
  std::vector<std::string> calibrated_atom_ids(const std::string& novel_id,
                                               const std::string& entity_id);

 private:
  persistence::SqliteNarrativeMemoryRepository& repository_;
};

}  // namespace vellumor::application::memory
