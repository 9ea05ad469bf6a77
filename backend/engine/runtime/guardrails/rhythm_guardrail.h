#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Pace: the scene rhythm of a fight, a revelation, a major event or a
// general scene, and the book-level pacing of resolutions and secrets.
namespace vellumor::engine::guardrails {

struct RhythmViolation {
  std::string violation_type;  // "action_bloat", "reveal_rush", "event_detour", "general_pacing"
  double severity = 0.0;
  std::string description;
  std::string suggestion;

  std::string type_name() const;
};

struct RhythmResult {
  double score = 1.0;
  std::vector<RhythmViolation> violations;
};

class RhythmGuardrail {
 public:
  // `scene_type`: "auto" (detected), "action", "reveal", "major_event", any
  // other value a general scene. The chapter budget plays no part.
  RhythmResult check(std::string_view text, std::string_view scene_type = "auto",
                     std::optional<int> chapter_budget = std::nullopt) const;
  // "action", "reveal", "major_event" or "default".
  static std::string detect_scene_type(std::string_view text);
};

// Codes only; the guardrail passes the code as the violation's type.
struct MacroPacingViolation {
  std::string violation_type;  // "early_full_resolution", "reveal_overload",
                               // "antagonist_exits_too_cleanly", "macro_payoff_congestion"
  double severity = 0.0;
  std::string description;
  std::string suggestion;
};

struct MacroPacingResult {
  double score = 1.0;  // 0.64 to 1
  std::vector<MacroPacingViolation> violations;
};

class MacroPacingGuardrail {
 public:
  static constexpr int EARLY_CHAPTER_LIMIT = 12;

  MacroPacingResult check(std::string_view text, std::string_view chapter_goal = {},
                          const nlohmann::json& scene_info = nullptr) const;
  // From scene_info "chapter_number", "chapter", "number", else 第N章 in the
  // goal; saturates instead of overflowing.
  static std::optional<long long> chapter_number(std::string_view chapter_goal,
                                                 const nlohmann::json& scene_info);
};

}  // namespace vellumor::engine::guardrails
