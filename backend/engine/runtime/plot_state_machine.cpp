/*
 * Keeps a story's current phase and derives the writing rules from it. transition is the one
 * method that changes state: it asks can_transition, then updates the phase and the history
 * together. The other methods compute their answers from the phase on request, so nothing has to
 * be refreshed after a step. The convergence plan combines the phase with each thread's status
 * through get_foreshadow_action and orders the threads by emotional weight.
 */
#include "engine/runtime/plot_state_machine.h"

#include <algorithm>

#include "common/json/json_fields.h"
#include "common/json/json_numbers.h"
#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::engine {

namespace {

using Json = nlohmann::ordered_json;

// The logger is fetched once, on first use, not at program start.
auto plot_state_machine_log() {
  static auto instance = logging::get_logger("engine.plot_state_machine");
  return instance;
}

struct Budget {
  int tension_base;
  int tension_peak;
  // Share of everyday scenes as a fraction: 0.3 is the 30% named in the opening instruction.
  double daily_ratio;
};

Budget budget_of(StoryPhase phase) {
  switch (phase) {
    case StoryPhase::kOpening:
      return {40, 60, 0.3};
    case StoryPhase::kDevelopment:
      return {60, 85, 0.2};
    case StoryPhase::kConvergence:
      return {75, 95, 0.1};
    case StoryPhase::kFinale:
      return {90, 100, 0.0};
  }
  // Reached only for a value the switch does not list, which gets the opening budget.
  return {40, 60, 0.3};
}

// The tension ranges and everyday-scene shares in these texts repeat the numbers of budget_of, so
// change both together. The lists are static because a reference to them is returned.
const std::vector<std::string>& instruction_lines(StoryPhase phase) {
  static const std::vector<std::string> kOpening = {
      "【开局期写作指令】",           "- 铺陈悬念，建立世界观",
      "- 引入核心角色，建立读者认同", "- 埋设核心伏笔（emotional_weight > 0.8）",
      "- 张力控制在40-60，适度起伏",  "- 日常场景占比约30%"};
  static const std::vector<std::string> kDevelopment = {
      "【发展期写作指令】",          "- 激化矛盾，推进角色成长弧线",
      "- 引入支线角色和势力",        "- 持续埋设伏笔，已有伏笔适时提及",
      "- 张力控制在60-85，高潮起伏", "- 日常场景占比约20%（用于情感缓冲）"};
  static const std::vector<std::string> kConvergence = {
      "【收敛期写作指令 — 禁止开新坑】",
      "- 不再埋设新伏笔，所有伏笔进入唤醒/回收流程",
      "- 剧情密度大幅提升",
      "- 日常场景降至10%以下",
      "- 张力控制在75-95，持续高压",
      "- 核心伏笔必须安排回收计划"};
  static const std::vector<std::string> kFinale = {"【终局期写作指令 — 强制填坑】",
                                                   "- 所有未回收伏笔必须在3章内解决",
                                                   "- 终极对决，切断日常",
                                                   "- 张力90-100，全程高压",
                                                   "- 不允许日常场景",
                                                   "- 核心角色弧线必须完成"};
  switch (phase) {
    case StoryPhase::kDevelopment:
      return kDevelopment;
    case StoryPhase::kConvergence:
      return kConvergence;
    case StoryPhase::kFinale:
      return kFinale;
    case StoryPhase::kOpening:
      break;
  }
  return kOpening;
}

// A missing or non-numeric weight counts as 0.5, which puts the thread in neither must_resolve nor
// can_abandon.
double weight_of(const Json& thread) {
  auto found = thread.find("emotional_weight");
  if (found == thread.end() || !found->is_number()) return 0.5;
  return found->get<double>();
}

}  // namespace

// Staying in the same phase is refused as well as going back or skipping, for example from opening
// straight to convergence.
bool PlotStateMachine::can_transition(StoryPhase target) const {
  switch (current_phase_) {
    case StoryPhase::kOpening:
      return target == StoryPhase::kDevelopment;
    case StoryPhase::kDevelopment:
      return target == StoryPhase::kConvergence;
    case StoryPhase::kConvergence:
      return target == StoryPhase::kFinale;
    case StoryPhase::kFinale:
      return false;
  }
  return false;
}

bool PlotStateMachine::transition(StoryPhase target, const std::string& reason) {
  if (!can_transition(target)) {
    VLOG_WARN(plot_state_machine_log(), "不允许的阶段转换: {} → {}",
              domain::to_text(current_phase_), domain::to_text(target));
    return false;
  }
  // The old phase is saved before the overwrite because both the history entry and the log line
  // need it.
  const StoryPhase from = current_phase_;
  current_phase_ = target;
  // Each inner pair starts with a string, so nlohmann builds an object here and not a nested
  // array.
  phase_history_.push_back({{"from", std::string(domain::to_text(from))},
                            {"to", std::string(domain::to_text(target))},
                            {"reason", reason}});
  VLOG_INFO(plot_state_machine_log(), "故事阶段转换: {} → {} ({})", domain::to_text(from),
            domain::to_text(target), reason);
  return true;
}

bool PlotStateMachine::is_new_foreshadow_allowed() const {
  return domain::allow_new_foreshadow(current_phase_);
}

std::string PlotStateMachine::get_foreshadow_action(ForeshadowStatus status) const {
  // Closed threads are ruled out first, so even finale asks nothing more of them. Finale then
  // resolves whatever is still open, while convergence takes two steps: an open thread is
  // awakened, and once awakening it is resolved.
  if (status == ForeshadowStatus::kResolved || status == ForeshadowStatus::kAbandoned) return "";
  if (current_phase_ == StoryPhase::kFinale) return "resolve";
  if (current_phase_ == StoryPhase::kConvergence)
    return status == ForeshadowStatus::kAwakening ? "resolve" : "awaken";
  return "";
}

Json PlotStateMachine::get_chapter_budget() const {
  const Budget budget = budget_of(current_phase_);
  return {{"tension_base", budget.tension_base},
          {"tension_peak", budget.tension_peak},
          {"daily_ratio", budget.daily_ratio}};
}

Json PlotStateMachine::generate_convergence_plan(const std::vector<Json>& threads) const {
  if (current_phase_ != StoryPhase::kConvergence && current_phase_ != StoryPhase::kFinale) {
    // This answer has no "plan" key, so callers must look at "status" before reading the lists.
    return {{"status", "not_in_convergence"}, {"message", "当前阶段不需要收敛计划"}};
  }
  // Every status is parsed before any entry is built: a bad one refuses the
  // whole plan.
  std::vector<std::pair<const Json*, ForeshadowStatus>> parsed;
  // The pairs point into threads instead of copying it, which holds because the caller's vector
  // outlives this call.
  parsed.reserve(threads.size());
  for (const auto& thread : threads) {
    // A missing or null status is treated as "planted".
    const bool has_status = thread.contains("status") && !thread["status"].is_null();
    const std::string status = has_status ? json_fields::field_text(thread, "status") : "planted";
    parsed.emplace_back(&thread, foreshadow_status_from_text(status));
  }
  // Heaviest first, with equal weights left in the caller's order; priority numbers follow from
  // this order.
  std::stable_sort(parsed.begin(), parsed.end(), [](const auto& left, const auto& right) {
    return weight_of(*left.first) > weight_of(*right.first);
  });
  Json plan = Json::array();
  Json must_resolve = Json::array();
  Json can_abandon = Json::array();
  int priority = 0;
  for (const auto& [thread, status] : parsed) {
    // Resolved and abandoned threads stay in the plan with a null action, and still use up a
    // priority number and count in the total.
    const std::string action = get_foreshadow_action(status);
    const double weight = weight_of(*thread);
    Json entry = {{"foreshadow_id", json_fields::field_text(*thread, "id")},
                  {"description", json_fields::field_text(*thread, "description")},
                  {"action", action.empty() ? Json() : Json(action)},
                  {"priority", ++priority},
                  {"emotional_weight", weight}};
    // Weights 0.5, 0.9 and 0.2 get priorities 2, 1 and 3; 0.9 also lands in must_resolve and 0.2
    // in can_abandon. Exactly 0.8 or 0.3 lands in neither. Both copies must be made before entry
    // is moved into plan.
    if (weight > 0.8) must_resolve.push_back(entry);
    if (weight < 0.3) can_abandon.push_back(entry);
    plan.push_back(std::move(entry));
  }
  return {{"status", "convergence_plan"},
          {"total_foreshadows", plan.size()},
          {"must_resolve", must_resolve},
          {"can_abandon", can_abandon},
          {"plan", plan}};
}

std::string PlotStateMachine::get_phase_instruction() const {
  return text::join(instruction_lines(current_phase_), "\n");
}

// The flag and the budget are recomputed from the current phase; only the phase and its history
// are stored state.
Json PlotStateMachine::to_dict() const {
  return {{"current_phase", std::string(domain::to_text(current_phase_))},
          {"is_new_foreshadow_allowed", is_new_foreshadow_allowed()},
          {"chapter_budget", get_chapter_budget()},
          {"phase_history", phase_history_}};
}

}  // namespace vellumor::engine
