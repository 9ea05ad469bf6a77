#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/narrative_state_services.h"

namespace vellumor::domain {
class StorylineRepository;
}
namespace vellumor::persistence {
class DatabaseConnection;
class SqliteGovernanceRepository;
}  // namespace vellumor::persistence

namespace vellumor::application::governance {

// Book-level governance with fixed rules: the novel's contract, the canonical
// storylines, the budget before a chapter and the evaluation after it. Every
// step appends a governance event; an event that cannot be written never
// fails the caller. Holds no state; build one per use.
class NarrativeGovernanceServiceImpl final : public ports::NarrativeGovernanceService {
 public:
  struct Collaborators {
    persistence::SqliteGovernanceRepository* governance = nullptr;  // required
    domain::StorylineRepository* planning_storylines = nullptr;     // back-fill source, optional
    persistence::DatabaseConnection* db = nullptr;  // novel row, chapter numbers, pause
    // Called after the stored row was paused, so the process's shared record
    // and the running autopilot learn it too. Its failures are ignored.
    std::function<void(const std::string& novel_id)> on_paused;
  };
  explicit NarrativeGovernanceServiceImpl(Collaborators collaborators);

  nlohmann::ordered_json get_state(const std::string& novel_id) override;
  domain::governance::NarrativeContract get_or_create_contract(
      const std::string& novel_id) override;
  domain::governance::NarrativeContract update_contract(
      const std::string& novel_id, const nlohmann::ordered_json& payload) override;
  nlohmann::ordered_json prepare_chapter(const std::string& novel_id,
                                         std::optional<int> chapter_number) override;
  nlohmann::ordered_json preview_chapter_budget(const std::string& novel_id,
                                                std::optional<int> chapter_number) override;
  domain::governance::GovernanceReport commit_chapter(
      const std::string& novel_id, int chapter_number, const std::string& content,
      const nlohmann::ordered_json& metadata) override;
  domain::governance::GovernanceReport evaluate_after_chapter(
      const std::string& novel_id, int chapter_number, const std::string& content,
      const nlohmann::ordered_json* sync_flags);
  domain::governance::CanonicalStoryline merge_storylines(
      const std::string& novel_id, const nlohmann::ordered_json& payload) override;
  nlohmann::ordered_json review_action(const std::string& novel_id,
                                       const nlohmann::ordered_json& payload) override;
  // Stores the canonical lines that the book's storylines fill in.
  void backfill_canonical_storylines(const std::string& novel_id);

 private:
  struct NovelFacts {
    bool found = false;
    std::string title;
    std::string premise;
    int target_chapters = 0;
  };
  NovelFacts load_novel(const std::string& novel_id);
  // The contract made from the book's title and premise; nothing stored.
  domain::governance::NarrativeContract contract_from_novel(const std::string& novel_id);
  domain::governance::NarrativeContract stored_or_first_contract(const std::string& novel_id);
  nlohmann::ordered_json chapter_budget(const std::string& novel_id,
                                        std::optional<int> chapter_number,
                                        const domain::governance::NarrativeContract& contract);
  // The stored canonical lines, followed by those the book's storylines
  // fill in (not stored).
  std::vector<domain::governance::CanonicalStoryline> canonical_storylines(
      const std::string& novel_id);
  // The lines the book's storylines fill in that `stored` lacks.
  std::vector<domain::governance::CanonicalStoryline> unstored_canonical_storylines(
      const std::string& novel_id,
      const std::vector<domain::governance::CanonicalStoryline>& stored);
  int next_chapter_number(const std::string& novel_id);
  void record(const std::string& novel_id, const char* type, std::optional<int> chapter,
              const nlohmann::ordered_json& payload);
  void pause_autopilot(const std::string& novel_id);

  Collaborators parts_;
};

// Fixed rules, for their tables.
int severity_rank(const std::string& severity);
// "opening", "development", "convergence" or "finale"; `target` ≤ 0 means 80.
std::string story_stage(int chapter_number, int target_chapters);
double story_progress(int chapter_number, int target_chapters);
double promise_hit_rate(const std::string& content,
                        const domain::governance::NarrativeContract& contract);

}  // namespace vellumor::application::governance
