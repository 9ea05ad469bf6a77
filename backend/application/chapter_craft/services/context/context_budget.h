#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/novel/story_phase.h"

// The records of one token-budgeted context allocation: tiers, slots and the
// allocation with its final text. Plain values; safe on any thread.
namespace vellumor::application::chapter_craft {

// How a slot is treated when the budget is tight; outer tiers go first.
enum class PriorityTier {
  kT0Critical,      // "t0_critical": reserved before all others, cut only above the T0 cap
  kT1Compressible,  // "t1_compressible": a fixed share of what T0 leaves, compressed by priority
  kT2Dynamic,       // "t2_dynamic": the recent chapters
  kT3Sacrificial,   // "t3_sacrificial": recalled passages, given up first
};
std::string_view to_text(PriorityTier tier);

// One named piece of context, created fresh for every allocation.
struct ContextSlot {
  std::string name;  // the heading of the slot's section
  PriorityTier tier = PriorityTier::kT3Sacrificial;
  std::string content;
  int tokens = 0;                 // estimate of `content`; after a cut, the tokens granted
  std::optional<int> max_tokens;  // not a cap: a positive value marks the slot compressible
  int min_tokens = 0;             // a slot is compressed only into a remainder above this
  int priority = 0;               // higher first within a tier

  bool is_mandatory() const { return tier == PriorityTier::kT0Critical; }
};

// The result of one allocation; owned by the caller.
struct BudgetAllocation {
  std::vector<std::pair<std::string, ContextSlot>> slots;  // by key, in slot-table order
  int total_budget = 35000;
  int used_tokens = 0;
  int remaining_tokens = 0;
  int t0_reserved = 0;
  int t1_allocated = 0;
  int t2_allocated = 0;
  int t3_allocated = 0;
  bool compression_applied = false;
  std::vector<std::string> compression_log;      // one entry per cut
  std::vector<std::string> expired_foreshadows;  // overdue items the text orders resolved
  double progress = 0.0;                         // chapter / estimated total, 4 places
  domain::StoryPhase phase = domain::StoryPhase::kOpening;
  int total_chapters = 0;

  // The slot of `key`, or null.
  const ContextSlot* slot(std::string_view key) const;

  // The sections of every non-blank slot, tier by tier (T0..T3), each tier by
  // falling priority (ties in table order), then the forced-resolution
  // section when items are overdue. Empty when there is nothing to say.
  std::string get_final_context() const;
};

// (Chinese characters U+4E00..U+9FFF / 1.5) × their share + (other characters
// / 4.0) × the other share, rounded half up; one decoding pass. 0 for "".
int estimate_tokens(std::string_view text);

// A slot's heading as the prompt shows it: its Latin letters upper-cased.
std::string slot_heading(std::string_view name);

}  // namespace vellumor::application::chapter_craft
