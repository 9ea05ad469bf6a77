#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::application {
class CastService;
}  // namespace vellumor::application
namespace vellumor::domain::bible {
class Character;
}  // namespace vellumor::domain::bible
namespace vellumor::engine {
struct CharacterMask;
}  // namespace vellumor::engine
namespace vellumor::engine::guardrails {
class QualityGuardrail;
struct QualityReport;
}  // namespace vellumor::engine::guardrails

// A chapter text through the rule-based quality guardrail with inputs taken
// from the novel's cast, answered in the one shape the UI shows as a
// chapter's quality check (and stores as its guardrail snapshot).
namespace vellumor::engine::analysis {

struct GuardrailRunRequest {
  std::string novel_id;
  std::string text;
  std::string chapter_goal;
  std::optional<std::vector<std::string>>
      character_names;  // absent: the cast names found in the text
  std::string era = "ancient";
  std::string scene_type = "auto";
  std::string mode = "advise";  // "enforce" blocks below the pass mark; anything else advises
};

class GuardrailRun {
 public:
  using GuardrailFactory = std::function<std::shared_ptr<guardrails::QualityGuardrail>()>;
  // The novel's bible characters as masks (their profiles); throws when the
  // store fails (logged, read as none).
  using ProfileSource = std::function<std::vector<CharacterMask>(const std::string& novel_id)>;

  // The masks are the bible characters' profiles, then a name-only mask for
  // each cast member the bible lacks. Without `profiles` every mask holds
  // only a name.
  GuardrailRun(std::shared_ptr<application::CastService> cast_service,
               GuardrailFactory guardrail_factory, ProfileSource profiles = {});

  // The result map {overall_score, passed, dimensions, violations}. Enforce
  // below the pass mark answers passed false with no dimensions; any other
  // failure is logged and thrown.
  nlohmann::ordered_json run_guardrail_sync(const GuardrailRunRequest& request) const;
  nlohmann::ordered_json run_guardrail_advise_sync(
      const std::string& novel_id, const std::string& text, const std::string& chapter_goal,
      std::optional<std::vector<std::string>> character_names = std::nullopt,
      const std::string& era = "ancient", const std::string& scene_type = "auto") const;

 private:
  std::shared_ptr<application::CastService> cast_service_;
  GuardrailFactory guardrail_factory_;
  ProfileSource profiles_;
};

// The mask the guardrail reads from a bible character at chapter 0: name,
// core belief, taboos, voice style ("style", else "voice_style") and sentence
// pattern, and the wounds (description, trigger, effect).
CharacterMask mask_of_bible_character(const domain::bible::Character& character);

// A guardrail report as the result map: six display dimensions (no macro
// pacing row), scores rounded half to even to three decimals, severities as
// labels.
nlohmann::ordered_json quality_report_to_snapshot_dict(const guardrails::QualityReport& report);

}  // namespace vellumor::engine::analysis
