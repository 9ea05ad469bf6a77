#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "application/chapter_craft/services/context/context_budget.h"
#include "application/chapter_craft/services/context/lifecycle_phases.h"

namespace vellumor::domain {
class StoryNodeRepository;
}
namespace vellumor::infrastructure::prompts {
class PromptRegistry;
}

namespace vellumor::application::chapter_craft {

// What the slot sources are told about the chapter being assembled.
struct SlotRequest {
  std::string novel_id;
  int chapter_number = 1;
  std::string outline;
  const nlohmann::ordered_json* scene_director = nullptr;  // the coerced analysis map, or null
  int current_beat_index = 0;
};

// The content of the story slots (anchor, promises, cast, foreshadowing,
// recent chapters, recalled passages, ...). Implemented by the context
// sources; the allocator asks once per allocation for every slot key of the
// table. An empty answer leaves the slot empty. Implementations catch and
// log their own failures.
class ContextSlotSource {
 public:
  virtual ~ContextSlotSource() = default;
  virtual std::string slot_content(std::string_view slot_key, const SlotRequest& request) = 0;
  // The contents of `keys` for one allocation, in their order. A source whose
  // slots read the same records may read them once for all; by default each
  // key is asked on its own.
  virtual std::vector<std::string> slot_contents(const std::vector<std::string_view>& keys,
                                                 const SlotRequest& request);
};

struct ContextBudgetCollaborators {
  std::shared_ptr<domain::StoryNodeRepository> story_nodes;  // null: the book counts 100 chapters
  std::shared_ptr<ContextSlotSource> slot_sources;           // null: the story slots stay empty
  std::optional<PhaseThresholds> phase_thresholds;  // nullopt: read once from the prompt library
  infrastructure::prompts::PromptRegistry* registry = nullptr;  // null: the process-wide library
  // The anti-machine-prose behaviour protocol; empty: the rules layer's
  // default protocol block.
  std::function<std::string()> anti_ai_protocol;
};

// Fits every slot of a chapter's context into one token budget: T0 first
// (capped at 40 % of the budget), then T1, T2 and T3 shares of what is left,
// each tier compressed by priority. Holds only its collaborators; `allocate`
// may run on several threads at once.
class ContextBudgetAllocator {
 public:
  static constexpr double CHARS_PER_TOKEN_ZH = 1.5;
  static constexpr double CHARS_PER_TOKEN_EN = 4.0;
  static constexpr double T1_BUDGET_RATIO = 0.30;
  static constexpr double T2_BUDGET_RATIO = 0.35;
  static constexpr double T3_BUDGET_RATIO = 0.15;
  static constexpr double T0_CAP_RATIO = 0.40;
  static constexpr int kDefaultBudget = 35000;

  explicit ContextBudgetAllocator(ContextBudgetCollaborators collaborators = {});

  // One allocation. `scene_director` is the coerced analysis map or null.
  // Throws what the life-cycle directive's prompt reads throw.
  BudgetAllocation allocate(const std::string& novel_id, int chapter_number,
                            const std::string& outline, int total_budget = kDefaultBudget,
                            const nlohmann::ordered_json* scene_director = nullptr,
                            int current_beat_index = 0) const;

  static int estimate_tokens(std::string_view text) { return chapter_craft::estimate_tokens(text); }

  const PhaseThresholds& phase_thresholds() const { return thresholds_; }

 private:
  ContextBudgetCollaborators collaborators_;
  PhaseThresholds thresholds_;
};

// The steps of an allocation, exposed for their tests. Each cuts the slots in
// place and appends its log entries.

// Keeps T0 slots in table order while they fit `cap`; the first that does not
// is cut to the rest ("..." appended) and every later one emptied. Returns
// the tokens kept.
int cut_t0_to_cap(BudgetAllocation& allocation, int cap);

// Fits one tier's slots into `budget` by falling priority (ties in table
// order): whole while they fit, then one compression, then drops. Returns the
// tokens granted.
int allocate_tier(BudgetAllocation& allocation, PriorityTier tier, int budget);

// Splits what T0 leaves among T1, T2 and T3 and records the grants and totals.
void allocate_outer_tiers(BudgetAllocation& allocation, int t0_total);

// The overdue items of a pending-foreshadowing text: per line holding "已过期",
// the trimmed text after its first ":", or the whole trimmed line.
std::vector<std::string> overdue_foreshadow_items(std::string_view pending_text);

}  // namespace vellumor::application::chapter_craft
