/*
 * Shapes data between callers and the SQLite memory repository. On the way in, separate arguments
 * become entities and atoms that the repository upserts; on the way out, atoms become ordered maps
 * for display, except where a caller asks for the atoms themselves. The class keeps no cache, so
 * each read goes to the repository and sees earlier writes made through it.
 */
#include "application/memory/narrative_memory_service.h"

#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"

namespace vellumor::application::memory {

using domain::memory::MemoryAtom;
using nlohmann::ordered_json;

// The payload is reparsed from text because it has to sit inside an ordered map. This keeps the
// key order the stored payload has, but cannot bring back the order it was first written in. A
// missing chapter becomes null, which keeps it distinct from chapter 0.
ordered_json atom_to_map(const MemoryAtom& atom) {
  ordered_json payload = ordered_json::parse(atom.payload.dump());
  return ordered_json{
      {"id", atom.id},
      {"novel_id", atom.novel_id},
      {"entity_id", atom.entity_id},
      {"entity_type", atom.entity_type},
      {"memory_type", atom.memory_type},
      {"scope", atom.scope},
      {"source", atom.source},
      {"status", atom.status},
      {"payload", std::move(payload)},
      {"chapter_number", atom.chapter_number ? ordered_json(*atom.chapter_number) : ordered_json()},
      {"text_span", atom.text_span},
      {"confidence", atom.confidence}};
}

// The caller chooses the entity id, and atoms refer to the entity by that same id. The result is
// what the repository returns from the upsert, not the value built here.
domain::memory::NarrativeEntity NarrativeMemoryServiceImpl::ensure_entity(
    const std::string& novel_id, const std::string& entity_id, const std::string& entity_type,
    const std::string& canonical_name, const std::vector<std::string>& aliases) {
  domain::memory::NarrativeEntity entity;
  entity.id = entity_id;
  entity.novel_id = novel_id;
  entity.entity_type = entity_type;
  entity.canonical_name = canonical_name;
  entity.aliases = aliases;
  return repository_.upsert_entity(std::move(entity));
}

// No id is set on the atom, so the repository settles which row it belongs to. Callers that need
// the id must take it from the returned atom.
MemoryAtom NarrativeMemoryServiceImpl::remember(const std::string& novel_id,
                                                const std::string& entity_id,
                                                const std::string& memory_type,
                                                const ordered_json& payload,
                                                const ports::RememberOptions& options) {
  MemoryAtom atom;
  atom.novel_id = novel_id;
  atom.entity_id = entity_id;
  atom.entity_type = options.entity_type;
  atom.memory_type = memory_type;
  atom.scope = options.scope;
  atom.source = options.source;
  atom.status = options.status;
  // The dump throws on text that is not valid UTF-8, and does so before anything is written.
  atom.payload = nlohmann::json::parse(payload.dump());
  atom.chapter_number = options.chapter_number;
  atom.text_span = options.text_span;
  atom.confidence = options.confidence;
  return repository_.upsert_atom(std::move(atom));
}

// Returns atoms rather than maps, for callers that go on to compare or merge them.
std::vector<MemoryAtom> NarrativeMemoryServiceImpl::atoms_with_status(
    const std::string& novel_id, const std::string& entity_id,
    const std::vector<std::string>& statuses) {
  return repository_.get_atoms_for_entity(novel_id, entity_id, statuses);
}

int NarrativeMemoryServiceImpl::trim_atoms(const std::string& novel_id) {
  // The cap is handed over with the novel id, so it applies to the book as a whole and not to each
  // entity.
  return repository_.trim_atoms(novel_id, kKeptCandidateAtoms);
}

std::vector<std::string> NarrativeMemoryServiceImpl::calibrated_atom_ids(
    const std::string& novel_id, const std::string& entity_id) {
  return repository_.get_calibrated_atom_ids(novel_id, entity_id);
}

std::vector<ordered_json> NarrativeMemoryServiceImpl::atoms_for_entity(
    const std::string& novel_id, const std::string& entity_id) {
  std::vector<ordered_json> maps;
  // The maps keep the order in which the repository returns the atoms; an entity without atoms
  // gives an empty list.
  for (const auto& atom : repository_.get_atoms_for_entity(novel_id, entity_id))
    maps.push_back(atom_to_map(atom));
  return maps;
}

std::vector<ordered_json> NarrativeMemoryServiceImpl::candidates_for_chapter(
    const std::string& novel_id, int chapter_number) {
  std::vector<ordered_json> maps;
  for (const auto& atom : repository_.get_candidates_for_chapter(novel_id, chapter_number))
    maps.push_back(atom_to_map(atom));
  return maps;
}

std::optional<ordered_json> NarrativeMemoryServiceImpl::update_status(const std::string& novel_id,
                                                                      const std::string& atom_id,
                                                                      const std::string& status,
                                                                      const std::string& action,
                                                                      const std::string& note) {
  // An atom the novel lacks gets no calibration row either.
  if (!repository_.get_atom(novel_id, atom_id)) return std::nullopt;
  // An empty action is passed as no action at all, so the repository can tell a plain status
  // change from one with a named action. The note is passed on even when it is empty.
  const auto updated = repository_.update_atom_status(
      novel_id, atom_id, status, action.empty() ? std::nullopt : std::optional<std::string>(action),
      note);
  // The atom was found above, but the update reports its own result, and an empty one is given to
  // the caller in the same way as an unknown atom.
  if (!updated) return std::nullopt;
  return atom_to_map(*updated);
}

domain::memory::MemoryProjection NarrativeMemoryServiceImpl::save_projection(
    const domain::memory::MemoryProjection& projection) {
  return repository_.save_projection(projection);
}

std::optional<domain::memory::MemoryProjection> NarrativeMemoryServiceImpl::get_projection(
    const std::string& novel_id, const std::string& entity_id, const std::string& projection_type) {
  return repository_.get_projection(novel_id, entity_id, projection_type);
}

}  // namespace vellumor::application::memory
