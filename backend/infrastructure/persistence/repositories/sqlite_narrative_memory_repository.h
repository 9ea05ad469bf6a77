#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/memory/narrative_events.h"
#include "domain/memory/narrative_memory.h"

namespace vellumor::persistence {

class DatabaseConnection;

// Narrative entities, memory atoms (one row per content identity: novel,
// entity, memory type, source, chapter with null as -1, text span; a unique
// index on a digest of the span holds it), the author's calibration steps and memory projections.
// Writes return once committed.
// Thread safety: any thread; build one per use. `db` must outlive it.
class SqliteNarrativeMemoryRepository {
 public:
  explicit SqliteNarrativeMemoryRepository(DatabaseConnection& db) : db_(db) {}

  domain::memory::NarrativeEntity upsert_entity(domain::memory::NarrativeEntity entity);
  // The atom, its id replaced by the stored one of the same content identity.
  // A stored atom the author calibrated keeps its status (returned as the
  // atom's); every other field takes the new atom's.
  domain::memory::MemoryAtom upsert_atom(domain::memory::MemoryAtom atom);
  // Drops at most kAtomTrimBatch of the book's free candidates (no
  // calibration step, not shown by a stored projection): each one whose text
  // span another atom of its entity, type and source holds in a later
  // chapter or holds calibrated, and those past the newest
  // `kept_candidates`. Hands the freed pages back to the disk. Returns how
  // many were chosen.
  int trim_atoms(const std::string& novel_id, int kept_candidates);
  // A book that kept every atom gives them up over several trims.
  static constexpr int kAtomTrimBatch = 256;
  // Empty `statuses`: every status. By chapter (null as 0) descending, then newest.
  std::vector<domain::memory::MemoryAtom> get_atoms_for_entity(
      const std::string& novel_id, const std::string& entity_id,
      const std::vector<std::string>& statuses = {});
  std::vector<domain::memory::MemoryAtom> get_candidates_for_chapter(const std::string& novel_id,
                                                                     int chapter_number);
  std::optional<domain::memory::MemoryAtom> get_atom(const std::string& novel_id,
                                                     const std::string& atom_id);
  // Records the calibration step when `action` is given, even for an unknown
  // atom, and keeps the book's steps within their budget: the newest
  // kKeptCalibrationSteps, and past them the newest step of each atom still
  // stored (which keeps its status and keeps it from being trimmed); the
  // older steps of an atom and those of atoms no longer stored go.
  std::optional<domain::memory::MemoryAtom> update_atom_status(
      const std::string& novel_id, const std::string& atom_id, const std::string& status,
      const std::optional<std::string>& action = std::nullopt, const std::string& note = "");
  static constexpr int kKeptCalibrationSteps = 200;
  // Ids of the entity's atoms that carry at least one calibration step.
  std::vector<std::string> get_calibrated_atom_ids(const std::string& novel_id,
                                                   const std::string& entity_id);
  domain::memory::MemoryProjection save_projection(domain::memory::MemoryProjection projection);
  std::optional<domain::memory::MemoryProjection> get_projection(
      const std::string& novel_id, const std::string& entity_id,
      const std::string& projection_type = "character");

 private:
  DatabaseConnection& db_;
};

class SqliteEntityBaseRepository final : public domain::memory::EntityBaseRepository {
 public:
  explicit SqliteEntityBaseRepository(DatabaseConnection& db) : db_(db) {}
  std::optional<nlohmann::json> get_by_id(const std::string& entity_id) override;
  std::string create(const std::string& novel_id, const std::string& entity_type,
                     const std::string& name, const nlohmann::json& core_attributes) override;

 private:
  DatabaseConnection& db_;
};

// Events come back by chapter and, within a chapter, in append order, so a
// replay over them gives the same state every time.
class SqliteNarrativeEventRepository final : public domain::memory::NarrativeEventRepository {
 public:
  explicit SqliteNarrativeEventRepository(DatabaseConnection& db) : db_(db) {}
  std::vector<nlohmann::json> list_up_to_chapter(const std::string& novel_id,
                                                 int max_chapter) override;
  void for_each_event_tags(
      const std::string& novel_id, int max_chapter,
      const std::function<void(const domain::memory::EventTagsView&)>& visit) override;
  // As list_up_to_chapter, only the events whose tag list text contains one
  // of `markers` (compared as literal text): a narrow read for one kind of
  // event, such as the dialogue lines.
  std::vector<nlohmann::json> list_with_tag_marker(const std::string& novel_id, int max_chapter,
                                                   const std::vector<std::string>& markers);
  void for_each_entity_mutation(
      const std::string& novel_id, const std::string& entity_id, int max_chapter,
      const std::function<void(domain::memory::EntityMutation&&)>& visit) override;
  std::string append_event(const std::string& novel_id, int chapter_number,
                           const std::string& event_summary, const nlohmann::json& mutations,
                           const std::vector<std::string>& tags = {}) override;
  std::optional<nlohmann::json> get_event(const std::string& novel_id,
                                          const std::string& event_id) override;
  void update_event(const std::string& novel_id, const std::string& event_id,
                    const std::string& event_summary,
                    const std::vector<std::string>& tags) override;

 private:
  DatabaseConnection& db_;
};

}  // namespace vellumor::persistence
