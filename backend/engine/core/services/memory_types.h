#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/shared/identifiers.h"

namespace vellumor::engine {

// One traumatic event for a CharacterEngine.
struct TraumaticEvent {
  domain::CharacterId character_id;
  int trigger_chapter = 0;
  std::string trigger_event;
  std::optional<std::string> new_belief;
  std::optional<std::string> new_taboo;
  std::optional<nlohmann::ordered_json> new_wound;     // description, trigger, effect
  std::optional<nlohmann::ordered_json> voice_change;  // voice fields
};

struct SceneContext {
  std::string scene_type = "default";
  std::string emotional_tone;
  std::vector<nlohmann::ordered_json> characters_present;
  std::vector<nlohmann::ordered_json> key_events;
};

// Token limits of the four memory layers: T0 semantic memory (settings,
// character fact locks, foreshadowing state; never cut), T1 episodic memory
// (the emotion ledger), T2 working memory (the latest chapters' text), T3
// recall (early passages). The defaults give them 20 %, 30 %, 35 % and 15 %.
struct TokenBudget {
  int total = 35000;
  int t0_max = 7000;
  int t1_max = 10500;
  int t2_max = 12250;
  int t3_max = 5250;
};

struct ContextAssembly {
  std::string t0_content;
  std::string t1_content;
  std::string t2_content;
  std::string t3_content;
  int total_tokens = 0;
  std::optional<TokenBudget> budget;

  // Each non-empty layer under its header line, T0 to T3, joined by "\n\n";
  // "" when every layer is empty.
  std::string get_final_context() const;
};

// The action names of MemoryOrchestrator::manage_foreshadow.
enum class ForeshadowAction { kPlant, kReference, kAwaken, kResolve, kAbandon };

std::string_view to_text(ForeshadowAction action);
// nullopt for a text that names no action.
std::optional<ForeshadowAction> foreshadow_action_from_text(std::string_view text);

}  // namespace vellumor::engine
