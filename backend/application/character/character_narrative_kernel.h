#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/ports/narrative_state_services.h"

namespace vellumor::domain {
class ChapterElementRepository;
class StoryNodeRepository;
class CharacterStateRepository;
class NarrativeDebtRepository;
namespace bible {
class BibleRepository;
}
namespace unified {
class CharacterRepository;
}
}  // namespace vellumor::domain

namespace vellumor::persistence {
class DatabaseConnection;
class SqliteTripleRepository;
}  // namespace vellumor::persistence

namespace vellumor::application {
class BibleService;
}

namespace vellumor::application::character {

// The story bible as the kernel reads it: character maps (bible record form)
// and location names. Absent bible: both empty.
struct KernelBible {
  std::vector<nlohmann::ordered_json> characters;
  std::vector<std::string> location_names;
};

// Stored texts and id of a bible character map.
std::string kernel_character_id(const nlohmann::ordered_json& character);
std::string kernel_text(const nlohmann::ordered_json& map, const char* key);

// The scene direction's `characters` names, or nullopt when it has no list.
std::optional<std::vector<std::string>> scene_characters_of(
    const nlohmann::ordered_json& scene_director);

// The character narrative kernel: cast planning, slots, locks, new-character
// candidates and their admission, the after-chapter reconciliation and the
// character profile. Every collaborator may be null, which switches off what
// needs it. The non-character words are read once at construction.
//
// Thread safety: one instance per request; it holds no state between calls.
class CharacterNarrativeKernelImpl final : public ports::CharacterNarrativeKernel {
 public:
  static constexpr int kMaxCast = 7;
  static constexpr int kActivityWindow = 5;
  static constexpr int kMaxCandidates = 10;

  // Every pointer borrows and must outlive the kernel. `db` answers the cast
  // history and dialogue-sample reads of the profile.
  struct Collaborators {
    BibleService* bible_service = nullptr;
    domain::bible::BibleRepository* bible_repository = nullptr;
    domain::ChapterElementRepository* chapter_elements = nullptr;
    domain::StoryNodeRepository* story_nodes = nullptr;
    persistence::SqliteTripleRepository* triples = nullptr;
    domain::CharacterStateRepository* character_states = nullptr;
    domain::NarrativeDebtRepository* debts = nullptr;
    domain::unified::CharacterRepository* unified_characters = nullptr;
    persistence::DatabaseConnection* db = nullptr;
  };

  explicit CharacterNarrativeKernelImpl(Collaborators collaborators);

  ChapterCastPlan plan_cast(const std::string& novel_id, int chapter_number,
                            const std::string& outline,
                            const ports::CastPlanOptions& options) override;
  ChapterCastPlan& apply_cast_plan(ChapterCastPlan& plan, bool create_new_characters) override;
  std::vector<CastSlot> get_cast_slots(const std::string& novel_id, int chapter_number) override;
  CharacterContextLocks build_context_locks(const std::string& novel_id, int chapter_number,
                                            const ChapterCastPlan* plan) override;
  std::string get_chapter_node_id(const std::string& novel_id, int chapter_number) override;
  nlohmann::ordered_json reconcile_after_chapter(const std::string& novel_id, int chapter_number,
                                                 const std::string& chapter_text) override;
  nlohmann::ordered_json get_character_narrative_profile(const std::string& novel_id,
                                                         const std::string& character_id) override;

  // At most kMaxCandidates names of the outline and scene direction that
  // `known_names` lacks, in code-point order, each with its recommendation.
  std::vector<NewCharacterCandidate> detect_new_character_candidates(
      const std::string& novel_id, int chapter_number, const std::string& outline,
      const std::vector<std::string>& known_names,
      const std::optional<std::vector<std::string>>& scene_characters);

  // The derived ids of admitted characters.
  static std::string walk_on_id(int chapter_number, const std::string& name);
  static std::string admitted_character_id(const std::string& novel_id, const std::string& name);
  // The id of an admitted character's triple: the same for the same novel,
  // character and predicate, so admitting twice writes no second triple.
  static std::string admitted_triple_id(const std::string& novel_id,
                                        const std::string& character_id,
                                        const std::string& predicate);

 private:
  KernelBible read_bible(const std::string& novel_id);
  std::vector<CastSlot> slots_of_node(const std::string& node_id, const KernelBible& bible);
  CharacterContextLocks locks_of(const ChapterCastPlan& plan, const KernelBible& bible) const;
  std::vector<NewCharacterCandidate> detect_with_bible(
      const std::string& outline, const std::vector<std::string>& known_names,
      const std::vector<std::string>& location_names,
      const std::optional<std::vector<std::string>>& scene_characters);
  void admit_candidates(ChapterCastPlan& plan);
  void admit_bible_character(ChapterCastPlan& plan, const NewCharacterCandidate& candidate);
  void copy_states_onto_unified(const std::string& novel_id, int chapter_number);

  Collaborators c_;
  std::shared_ptr<const std::set<std::string>> non_character_words_;
};

}  // namespace vellumor::application::character
