#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "application/ports/analysis_services.h"

namespace vellumor::domain {
class CharacterStateRepository;
}

namespace vellumor::domain::memory {
class NarrativeEventRepository;
}

namespace vellumor::application {

// Finds the narrative events whose tags contradict a character trait. With a
// character-state store it tells a deviation the character's scars or strong
// motivations explain ("scar_triggered", "breakout") from a plain one
// ("ooc"); without one every breakpoint is "ooc".
//
// Thread safety: keeps no state between calls; built per request.
class MacroRefactorScannerImpl final : public ports::MacroRefactorScanner {
 public:
  // Both stores must outlive the scanner; `states` may be null.
  explicit MacroRefactorScannerImpl(domain::memory::NarrativeEventRepository& events,
                                    domain::CharacterStateRepository* states = nullptr);

  std::vector<ports::LogicBreakpoint> scan_breakpoints(
      const std::string& novel_id, const std::string& trait,
      const std::optional<std::vector<std::string>>& conflict_tags) override;
  std::vector<std::vector<ports::LogicBreakpoint>> scan_traits(
      const std::string& novel_id, const std::vector<std::string>& traits) override;

 private:
  struct TraitTargets {
    std::string trait;
    std::vector<std::string> targets;
  };
  // The breakpoints of each rule, in one pass over the book's events.
  std::vector<std::vector<ports::LogicBreakpoint>> scan_rules(
      const std::string& novel_id, const std::vector<TraitTargets>& rules);

  domain::memory::NarrativeEventRepository& events_;
  domain::CharacterStateRepository* const states_;
};

// The built-in conflicting tags of a trait ("冷酷", "理性", "谨慎", "温和"),
// or nullopt for a trait outside the table.
std::optional<std::vector<std::string>> trait_conflict_rule(const std::string& trait);

// The event's tags that are target tags, in the event's own order (each once).
std::vector<std::string> conflicting_tags(const nlohmann::json& event,
                                          const std::vector<std::string>& target_tags);

// As conflicting_tags, over an event's tag list.
std::vector<std::string> conflicting_tags_of(const nlohmann::json& tags,
                                             const std::vector<std::string>& target_tags);

// The full map of a breakpoint (all eight keys).
nlohmann::ordered_json breakpoint_json(const ports::LogicBreakpoint& breakpoint);
// The raw-UTF-8 JSON text of the list of their full maps, as stored.
std::string breakpoints_json_text(const std::vector<ports::LogicBreakpoint>& breakpoints);

}  // namespace vellumor::application
