/*
 * Fills a fixed table of context slots for one chapter and trims them to a token budget. Content
 * comes from the slot sources in one batch, apart from two slots made here, and is then measured.
 * The top tier is reserved first up to a cap, and the other tiers share what it leaves, with
 * tokens unused by one passing on to the next. Cutting changes the slots in place, so anything
 * that needs their full text must read it before the tiers are fitted.
 */
#include "application/chapter_craft/services/context/context_budget_allocator.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "application/chapter_craft/rules/rule_parser.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft {

namespace {

auto& budget_allocator_log() {
  static auto log = logging::get_logger("application.engine.context.budget");
  return log;
}

// One row of the slot table: the slots of every allocation, in this order.
struct SlotRow {
  const char* key;
  const char* name;
  PriorityTier tier;
  int max_tokens;
  int priority;
  bool only_when_filled;  // added only when its content is not empty
};

constexpr PriorityTier kT0 = PriorityTier::kT0Critical;
constexpr PriorityTier kT1 = PriorityTier::kT1Compressible;

// Row order has effects beyond display. The T0 rows must stay in falling priority, because the cap
// is applied in table order without sorting. In the other tiers order settles ties: revealed_clues
// and storyline_context both have 72, and the former is served first because its row is earlier.
constexpr SlotRow kSlotTable[] = {
    {"lifecycle_directive", "⏳生命周期行为准则(SANDGLASS)", kT0, 600, 130, false},
    {"story_anchor", "全书主线锚点(ANCHOR)", kT0, 300, 125, false},
    {"narrative_promise", "叙事承诺锁(NARRATIVE_PROMISE)", kT0, 420, 123, false},
    {"narrative_contract", "创作契约(NARRATIVE_CONTRACT)", kT0, 1400, 122, false},
    {"fact_lock", "绝对事实边界(FACT_LOCK)", kT0, 1500, 120, false},
    {"character_anchors", "角色锚点", kT0, 1500, 110, false},
    {"context_brief", "编辑手记(CONTEXT_BRIEF)", kT0, 800, 100, false},
    {"evolution_presenter", "叙事状态锁(EVOLUTION_STATE)", kT0, 1200, 98, false},
    {"current_act_summary", "当前幕摘要", kT0, 600, 95, false},
    {"scars_and_motivations", "角色伤疤与执念(SCARS)", kT1, 800, 78, false},
    {"completed_beats", "已完成节拍(COMPLETED_BEATS)", kT1, 1000, 76, false},
    {"debt_due", "叙事备忘(DEBT_DUE)", kT1, 500, 74, false},
    {"revealed_clues", "已揭露线索(REVEALED_CLUES)", kT1, 800, 72, false},
    {"pending_foreshadowings", "待回收伏笔", kT1, 1000, 70, false},
    {"anti_ai_protocol", "Anti-AI 行为协议(ANTI_AI_PROTOCOL)", kT1, 1000, 69, false},
    {"graph_subnetwork", "图谱子网", kT1, 1500, 68, false},
    {"causal_chains", "未闭环因果链(CAUSAL_CHAINS)", kT1, 800, 67, false},
    {"diagnosis_breakpoints", "人设冲突提醒", kT1, 800, 65, false},
    {"recent_act_summaries", "近期幕摘要", kT1, 1500, 60, false},
    {"character_state_lock", "角色状态锁(CHARACTER_STATE_LOCK)", kT1, 600, 58, false},
    {"deferred_foreshadowings", "冗余伏笔参考(爽文GC降级)", kT1, 800, 55, false},
    {"recent_chapters", "最近章节", PriorityTier::kT2Dynamic, 8000, 50, false},
    {"vector_recall", "向量召回", PriorityTier::kT3Sacrificial, 5000, 40, false},
    {"storyline_context", "故事线上下文(STORYLINE_CONTEXT)", kT1, 1200, 72, true},
    {"worldbuilding_core", "世界核心规则(WORLD_RULES)", kT1, 600, 71, true},
    {"immersion_details", "世界沉浸感细节(IMMERSION)", kT1, 400, 66, true},
    {"key_props", "本章关键道具(KEY_PROPS)", kT1, 500, 64, true},
};

// Cuts `slot` to the tokens `granted`: ⌊granted × 1.5⌋ characters and "...".
void cut_slot(ContextSlot& slot, int granted) {
  // A grant of 101 tokens keeps floor(151.5) = 151 characters. `granted` has to be positive, as
  // both callers ensure; a negative value can't be converted to an unsigned length.
  const auto keep =
      static_cast<std::size_t>(std::floor(granted * ContextBudgetAllocator::CHARS_PER_TOKEN_ZH));
  slot.content = text::head(slot.content, keep) + "...";
  // The grant is recorded instead of a new estimate, so that the slot's count agrees with the
  // running total its caller keeps.
  slot.tokens = granted;
}

void empty_slot(ContextSlot& slot) {
  slot.content.clear();
  slot.tokens = 0;
}

std::string default_anti_ai_protocol() {
  try {
    return rules::get_rule_parser().build_behavior_protocol_block("", "default");
  } catch (const std::exception& error) {
    // A failure here costs only this slot's content; the allocation goes on with an empty string.
    VLOG_DEBUG(budget_allocator_log(), "Anti-AI 行为协议构建失败: {}", text::error_text(error));
    return "";
  }
}

// For example, 0.1234 becomes "12.3%".
std::string percent_one_decimal(double fraction) { return fmt::format("{:.1f}%", fraction * 100); }

// The slots the allocator fills itself; every other comes from the sources.
bool is_built_here(std::string_view key) {
  return key == "lifecycle_directive" || key == "anti_ai_protocol";
}

}  // namespace

// Asks for the slots one at a time. Results are matched by position, contents[i] for keys[i], and
// `allocate` relies on that, so an empty answer must still take its place.
std::vector<std::string> ContextSlotSource::slot_contents(const std::vector<std::string_view>& keys,
                                                          const SlotRequest& request) {
  std::vector<std::string> contents;
  contents.reserve(keys.size());
  for (const std::string_view key : keys) contents.push_back(slot_content(key, request));
  return contents;
}

// The thresholds are read from the member because the parameter has already been moved from.
// Members are initialised in declaration order, so `collaborators_` must be declared before
// `thresholds_`.
ContextBudgetAllocator::ContextBudgetAllocator(ContextBudgetCollaborators collaborators)
    : collaborators_(std::move(collaborators)),
      thresholds_(collaborators_.phase_thresholds
                      ? *collaborators_.phase_thresholds
                      : load_phase_thresholds(collaborators_.registry)) {}

// Runs in a fixed order: story progress, slot contents, overdue items, the T0 cap, then the outer
// tiers. The outer tiers depend on the T0 total, and the overdue items depend on text that is
// still uncut.
BudgetAllocation ContextBudgetAllocator::allocate(const std::string& novel_id, int chapter_number,
                                                  const std::string& outline, int total_budget,
                                                  const nlohmann::ordered_json* scene_director,
                                                  int current_beat_index) const {
  BudgetAllocation allocation;
  allocation.total_budget = total_budget;

  domain::StoryNodeRepository* story_nodes = collaborators_.story_nodes.get();
  const int total_chapters = estimate_total_chapters(story_nodes, novel_id);
  // The lower bound of 1 avoids a division by zero when the estimate is 0.
  const double progress = static_cast<double>(chapter_number) / std::max(total_chapters, 1);
  // Only the stored figure is rounded: chapter 7 of 30 is kept as 0.2333, while the phase is
  // classified from the unrounded value.
  allocation.progress = std::round(progress * 10000.0) / 10000.0;
  allocation.phase = classify_phase(progress, thresholds_);
  allocation.total_chapters = total_chapters;
  VLOG_INFO(budget_allocator_log(), "[沙漏 V7] 进度: {}/{} = {} | 阶段: {}", chapter_number,
            total_chapters, percent_one_decimal(progress), domain::to_text(allocation.phase));

  const SlotRequest request{novel_id, chapter_number, outline, scene_director, current_beat_index};
  // The story slots in one request: the sources read what several slots
  // share (the bible, the acts, the registry, ...) once per allocation.
  std::vector<std::string_view> source_keys;
  for (const SlotRow& row : kSlotTable) {
    if (!is_built_here(row.key)) source_keys.emplace_back(row.key);
  }
  std::vector<std::string> sourced;
  if (collaborators_.slot_sources)
    sourced = collaborators_.slot_sources->slot_contents(source_keys, request);
  // Pads with empty strings when there is no source or it returned too few entries, so the
  // indexing below stays in range.
  sourced.resize(source_keys.size());
  std::size_t next_sourced = 0;
  for (const SlotRow& row : kSlotTable) {
    std::string content;
    const std::string_view key = row.key;
    if (!is_built_here(key)) {
      // The index must advance for every sourced row, including those skipped just below for being
      // empty; otherwise later slots would get their neighbour's text.
      content = std::move(sourced[next_sourced++]);
    } else if (key == "lifecycle_directive") {
      LifecycleDirectiveRequest lifecycle;
      lifecycle.story_nodes = story_nodes;
      lifecycle.novel_id = novel_id;
      lifecycle.chapter_number = chapter_number;
      lifecycle.thresholds = thresholds_;
      lifecycle.registry = collaborators_.registry;
      // Hands over the total already estimated above, so the directive is given the same figure as
      // the progress.
      lifecycle.known_total_chapters = total_chapters;
      content = build_lifecycle_directive(lifecycle);
    } else {
      content = collaborators_.anti_ai_protocol ? collaborators_.anti_ai_protocol()
                                                : default_anti_ai_protocol();
    }
    // Only the optional rows vanish when empty. The others stay as empty slots, so a lookup by key
    // still finds them.
    if (row.only_when_filled && content.empty()) continue;
    ContextSlot slot;
    slot.name = row.name;
    slot.tier = row.tier;
    // The estimate has to come before the move on the next line, which leaves `content`
    // unspecified.
    slot.tokens = chapter_craft::estimate_tokens(content);
    slot.content = std::move(content);
    slot.max_tokens = row.max_tokens;
    slot.priority = row.priority;
    allocation.slots.emplace_back(row.key, std::move(slot));
  }

  // Must happen before any tier is fitted: cutting or emptying this slot could remove the very
  // lines that name overdue items.
  if (const ContextSlot* pending = allocation.slot("pending_foreshadowings")) {
    allocation.expired_foreshadows = overdue_foreshadow_items(pending->content);
  }

  int t0_total = 0;
  for (const auto& entry : allocation.slots) {
    if (entry.second.tier == PriorityTier::kT0Critical) t0_total += entry.second.tokens;
  }
  // At the 40% named in the log message, a budget of 35000 allows T0 14000 tokens.
  const int t0_max = static_cast<int>(std::floor(total_budget * T0_CAP_RATIO));
  if (t0_total > t0_max) {
    VLOG_WARN(budget_allocator_log(),
              "T0 内容 {} tokens 超出动态阈值 {} (40% 总预算)，触发 T0 截断保护", t0_total, t0_max);
    t0_total = cut_t0_to_cap(allocation, t0_max);
    allocation.compression_log.push_back("T0 动态阈值保护：截断至 40% 总预算");
  }
  // Has to be set before the call below, which adds this field into the used total.
  allocation.t0_reserved = t0_total;
  allocate_outer_tiers(allocation, t0_total);
  return allocation;
}

// Gives T1 a fixed share of the remainder, then divides what T1 really left between T2 and T3.
// With 26000 remaining and T1 using 5000, T2 gets its share of 21000; if T2 uses 8000, T3 may
// spend the other 13000. A short T1 thus widens the later tiers.
void allocate_outer_tiers(BudgetAllocation& allocation, int t0_total) {
  using A = ContextBudgetAllocator;
  const int remaining = allocation.total_budget - t0_total;
  // Double precision in this order (multiply, divide, floor), so that each
  // tier's share is exactly what the figures of the design give.
  const int t1_budget =
      static_cast<int>(std::floor(remaining * A::T1_BUDGET_RATIO /
                                  (A::T1_BUDGET_RATIO + A::T2_BUDGET_RATIO + A::T3_BUDGET_RATIO)));
  allocation.t1_allocated = allocate_tier(allocation, PriorityTier::kT1Compressible, t1_budget);
  // Subtracts the tokens T1 used, not its budget; this is how unused T1 tokens reach the later
  // tiers.
  const int left = remaining - allocation.t1_allocated;
  const int t2_budget = static_cast<int>(
      std::floor(left * A::T2_BUDGET_RATIO / (A::T2_BUDGET_RATIO + A::T3_BUDGET_RATIO)));
  allocation.t2_allocated = allocate_tier(allocation, PriorityTier::kT2Dynamic, t2_budget);
  allocation.t3_allocated =
      allocate_tier(allocation, PriorityTier::kT3Sacrificial, left - allocation.t2_allocated);

  allocation.used_tokens = allocation.t0_reserved + allocation.t1_allocated +
                           allocation.t2_allocated + allocation.t3_allocated;
  allocation.remaining_tokens = allocation.total_budget - allocation.used_tokens;
  // The log may already hold the T0 entry from `allocate`, so the flag covers cuts in any tier.
  if (!allocation.compression_log.empty()) {
    allocation.compression_applied = true;
    VLOG_INFO(budget_allocator_log(), "[BudgetAllocator] 压缩日志: {}",
              text::join(allocation.compression_log, "; "));
  }
  VLOG_INFO(budget_allocator_log(),
            "[BudgetAllocator] 分配完成: T0={}, T1={}, T2={}, T3={}, 总使用={}/{}",
            allocation.t0_reserved, allocation.t1_allocated, allocation.t2_allocated,
            allocation.t3_allocated, allocation.used_tokens, allocation.total_budget);
}

// Walks the T0 slots in table order and returns the tokens kept. The first slot that does not fit
// is cut to the rest and all T0 slots after it are emptied, even small ones. With a cap of 1000
// and slots of 600, 700 and 100, the result is 600, 400 and 0.
int cut_t0_to_cap(BudgetAllocation& allocation, int cap) {
  int running = 0;
  bool crossed = false;
  for (auto& [key, slot] : allocation.slots) {
    if (slot.tier != PriorityTier::kT0Critical) continue;
    if (crossed) {
      empty_slot(slot);
      continue;
    }
    if (running + slot.tokens <= cap) {
      running += slot.tokens;
      continue;
    }
    crossed = true;
    const int rest = cap - running;
    // When earlier slots fill the cap exactly, nothing is left to grant, so the slot is emptied
    // instead of being reduced to bare dots.
    if (rest > 0) {
      cut_slot(slot, rest);
      running = cap;
    } else {
      empty_slot(slot);
    }
  }
  return running;
}

// Serves the slots of one tier by falling priority and returns the tokens used, which stay within
// a non-negative budget. Unlike the T0 cut, it carries on after a slot fails to fit, so a smaller
// one further down may still be kept.
int allocate_tier(BudgetAllocation& allocation, PriorityTier tier, int budget) {
  // Sorting pointers leaves `allocation.slots` in table order, which rendering and later ties
  // depend on.
  std::vector<std::pair<std::string, ContextSlot>*> in_tier;
  for (auto& entry : allocation.slots) {
    if (entry.second.tier == tier) in_tier.push_back(&entry);
  }
  std::stable_sort(in_tier.begin(), in_tier.end(), [](const auto* a, const auto* b) {
    return a->second.priority > b->second.priority;
  });
  int running = 0;
  for (auto* entry : in_tier) {
    ContextSlot& slot = entry->second;
    if (running + slot.tokens <= budget) {
      running += slot.tokens;
      continue;
    }
    const int rest = budget - running;
    // With a budget of 800 and slots of 600, 500 (minimum 300) and 150, the second is dropped
    // because only 200 is left, and the third still fits for a total of 750. With a minimum of 0,
    // any positive rest is used up by the cut.
    if (rest > slot.min_tokens) {
      // Saved first because `cut_slot` overwrites the count that the log entry reports.
      const int original = slot.tokens;
      cut_slot(slot, rest);
      running += rest;
      allocation.compression_log.push_back(
          fmt::format("压缩 {}: {} → {} tokens", entry->first, original, rest));
    } else {
      empty_slot(slot);
      allocation.compression_log.push_back(fmt::format("舍弃 {}（预算不足）", entry->first));
    }
  }
  return running;
}

// Picks the lines that contain the expiry mark and returns the text after the first ASCII colon,
// or the whole line without one. For example, "已过期 第3章: 红伞" yields "红伞". Later colons stay in the
// item, and a full-width colon does not split.
std::vector<std::string> overdue_foreshadow_items(std::string_view pending_text) {
  std::vector<std::string> items;
  for (const auto& line : text::split(pending_text, "\n")) {
    if (line.find("已过期") == std::string::npos) continue;
    const auto colon = line.find(':');
    items.push_back(text::strip(colon == std::string::npos
                                    ? std::string_view(line)
                                    : std::string_view(line).substr(colon + 1)));
  }
  return items;
}

}  // namespace vellumor::application::chapter_craft
