#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/beats/beat_sheet.h"

namespace vellumor::domain::cast {
class CastRepository;
}
namespace vellumor::domain {
class ChapterRepository;
class LLMService;
class StorylineRepository;
}  // namespace vellumor::domain
namespace vellumor::infrastructure::prompts {
class PromptRegistry;
}

namespace vellumor::application {

// The model's answer gave no usable scenes. The text is "Failed to parse
// beat sheet response: " followed by the reason.
class BeatSheetParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the beat-sheet prompt is told besides the outline. The previous
// chapter, foreshadowing, locations and timeline have no source wired yet;
// their slots and block formats stand ready.
struct BeatSheetContext {
  struct Character {
    std::string name, role, brief;
  };
  struct StorylineItem {
    std::string name, type, progress;
  };
  struct PreviousChapter {
    int number = 0;
    std::string title, summary;
  };
  struct ForeshadowingItem {
    std::string description;
    int chapter = 0;
  };
  struct Location {
    std::string name, description;
  };
  struct TimelineEvent {
    std::string description, time_type;
    int chapter = 0;
  };
  std::vector<Character> characters;
  std::vector<StorylineItem> storylines;
  std::optional<PreviousChapter> previous_chapter;
  std::vector<ForeshadowingItem> foreshadowings;
  std::vector<Location> locations;
  std::vector<TimelineEvent> timeline_events;

  // Characters divided by 1.5 over every item's JSON text, fractions dropped.
  int estimate_tokens() const;
  // Drops duplicates, then shortens to `max_tokens`: locations, timeline,
  // foreshadowing, storylines (never the last), the previous summary to
  // 100 characters; characters are never cut.
  void fit_to_budget(int max_tokens);
  // The seven prompt variables ("outline" included).
  nlohmann::ordered_json prompt_variables(const std::string& outline) const;
};

// Breaks one chapter outline into 3 to 5 scenes with the model, and keeps
// one beat sheet per chapter id.
//
// Thread safety: one instance per request. Blocks on the model call.
class BeatSheetService {
 public:
  static constexpr int kContextTokenBudget = 3000;

  // The references must outlive the service; the pointers may be null (that
  // context source is then skipped). `has_vector_store` / `has_bible` only
  // decide which skipped vector searches are logged.
  BeatSheetService(domain::BeatSheetRepository& beat_sheets, domain::ChapterRepository& chapters,
                   domain::LLMService& llm_service,
                   domain::StorylineRepository* storylines = nullptr,
                   domain::cast::CastRepository* cast = nullptr,
                   infrastructure::prompts::PromptRegistry* registry = nullptr,
                   bool has_vector_store = false, bool has_bible = false);

  // Generates, stores (replacing the chapter's earlier one) and returns it.
  // Throws BeatSheetParseError, the prompt library's error or the model's.
  domain::BeatSheet generate_beat_sheet(const std::string& chapter_id, const std::string& outline);
  std::optional<domain::BeatSheet> get_beat_sheet(const std::string& chapter_id);
  // Whether the chapter had one to delete.
  bool delete_beat_sheet(const std::string& chapter_id);

  BeatSheetContext gather_context(const std::string& chapter_id, const std::string& outline);
  // The scenes of an answer. Throws BeatSheetParseError.
  static std::vector<domain::Scene> parse_scenes(const std::string& answer);

 private:
  domain::BeatSheetRepository& beat_sheets_;
  domain::ChapterRepository& chapters_;
  domain::LLMService& llm_service_;
  domain::StorylineRepository* storylines_;
  domain::cast::CastRepository* cast_;
  infrastructure::prompts::PromptRegistry* registry_;
  const bool has_vector_store_;
  const bool has_bible_;
};

// The route form: {"id", "chapter_id", "scenes", "total_scenes",
// "total_estimated_words"}.
nlohmann::ordered_json beat_sheet_to_json(const domain::BeatSheet& beat_sheet);

}  // namespace vellumor::application
