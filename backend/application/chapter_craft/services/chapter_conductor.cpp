/*
 * Steers a chapter's length by handing out a word target for each beat and learning afterwards how
 * much was written. The expected cycle is allocate_beat, which appends a record, then
 * report_actual, which completes that record and advances the used total and the beat index.
 * Phase, debt and remaining beats are not stored but worked out from those three on every call, so
 * the order of calls matters. Signals, urgency hints and status are read-only views of the same
 * state.
 */
#include "application/chapter_craft/services/chapter_conductor.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "application/chapter_craft/services/beat_focus.h"
#include "common/text/value_text.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft {
namespace {

// The first three texts belong to one phase each and are picked by phase_instruction;
// kFinalBeatHint and kConvergeUrgency are added separately, by get_signal and get_urgency_hint.
constexpr char kUnfurlInstruction[] =
    "【铺陈阶段】本章还有充足的篇幅空间。尽情展开：冲突要充分碰撞，对话要你来我往，感官细节要细腻。"
    "不要急于推进下一个情节点——让当前场景充分发酵。";
constexpr char kConvergeInstruction[] =
    "【收束阶段】本章字数池已消耗过半。开始收紧节奏：\n"
    "• 场景切换加快：用一个眼神或一句话完成转场，不再整段铺陈\n"
    "• 对话精炼：只留下推进信息的台词，删去寒暄与重复\n"
    "• 叙述紧凑：用一两个精准细节代替全景描写\n"
    "• 主线优先：支线细节一笔带过，除非它在本章内收束\n"
    "• 与上一节拍的衔接保持自然\n"
    "• 收紧不等于碎片化：同一动作链、同一视觉焦点的句子留在同一段，每段两到三句成为有机整体，"
    "绝不一句一行写成分镜";
constexpr char kLandInstruction[] =
    "【着陆阶段】本章即将结束，必须立即收住！\n"
    "• 用最后一个完整的场景画面收束：一个动作、一个表情或一句有分量的话\n"
    "• 不开启新场景，也不展开新一轮对话\n"
    "• 下一章的钩子只用一句暗示性的短句\n"
    "• 结尾必须是以句号等标点收住的完整句子，绝不停在半句\n"
    "• 与上一节拍形成完整的弧线\n"
    "• 段落保持完整：同一画面的动作、感官与心理写在同一段";
constexpr char kFinalBeatHint[] =
    "这是本章最后一个节拍！章节必须在此结束：\n"
    "1. 写出完整的段落收尾，让读者感到本章已经讲完\n"
    "2. 留下悬念钩子，不要强行总结\n"
    "3. 以一个画面收尾\n"
    "4. 不留悬而未决的对话或动作";
constexpr char kConvergeUrgency[] =
    "【收束提示】：本章字数池已消耗较多，当前节拍请适度控制篇幅，场景转换加快，对话简洁有力。";

const auto& conductor_log() {
  static const auto log = logging::get_logger("application.engine.services.chapter_conductor");
  return log;
}

// Floor division, as the budget rules count: -5 // 2 is -3.
int floor_div(int numerator, int denominator) {
  // C++ division rounds toward zero, so a negative quotient with a remainder is lowered by one.
  // This matters once the budget is overspent: -500 over 3 beats gives -167, not -166. The
  // denominator must not be 0.
  int quotient = numerator / denominator;
  if ((numerator % denominator != 0) && ((numerator < 0) != (denominator < 0))) --quotient;
  return quotient;
}

const char* phase_instruction(ConductorPhase phase) {
  switch (phase) {
    case ConductorPhase::kUnfurl:
      return kUnfurlInstruction;
    case ConductorPhase::kConverge:
      return kConvergeInstruction;
    case ConductorPhase::kLand:
      return kLandInstruction;
  }
  // Reached only by a value outside the enumeration; without it the function would end with no
  // return value.
  return kUnfurlInstruction;
}

std::string fixed_places(double value, int places) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", places, value);
  return buffer;
}

}  // namespace

std::string_view to_text(ConductorPhase phase) {
  switch (phase) {
    case ConductorPhase::kUnfurl:
      return "unfurl";
    case ConductorPhase::kConverge:
      return "converge";
    case ConductorPhase::kLand:
      return "land";
  }
  return "unfurl";
}

// An exact, case-sensitive match. A beat with an empty or unlisted focus takes no share of the
// high-energy debt.
bool is_compressible_focus(std::string_view focus) {
  return focus == "emotion" || focus == "sensory" || focus == "dialogue" ||
         focus == "inner_monologue";
}

ChapterConductor::ChapterConductor(int total_budget, int total_beats,
                                   std::optional<double> converge_threshold,
                                   std::optional<double> land_threshold)
    : converge_threshold_(converge_threshold.value_or(CONVERGE_THRESHOLD)),
      land_threshold_(land_threshold.value_or(LAND_THRESHOLD)),
      total_budget_(total_budget),
      total_beats_(total_beats) {
  // The pair is judged as a whole after defaults are filled in. Passing only a converge threshold
  // of 0.95 pairs it with 0.92 for land, which fails the last test, and both revert. A NaN fails
  // too, as its comparisons are false.
  const bool valid = converge_threshold_ > 0 && converge_threshold_ < 1 && land_threshold_ > 0 &&
                     land_threshold_ <= 1 && converge_threshold_ < land_threshold_;
  if (!valid) {
    // Logged before the fields are overwritten, so that the message shows the rejected values.
    VLOG_WARN(conductor_log(), "[章节指挥] 相位阈值无效（{}, {}），回退内置 {} / {}",
              fixed_places(converge_threshold_, 4), fixed_places(land_threshold_, 4),
              fixed_places(CONVERGE_THRESHOLD, 2), fixed_places(LAND_THRESHOLD, 2));
    converge_threshold_ = CONVERGE_THRESHOLD;
    land_threshold_ = LAND_THRESHOLD;
  }
}

ConductorPhase ChapterConductor::phase() const {
  if (total_budget_ <= 0) return ConductorPhase::kLand;
  // Looks at the latest record, which is the previous beat when allocate_beat asks, since it calls
  // this before appending its own. Immunity is only granted in converge or land, so a high-energy
  // beat allocated right after an immune one sees unfurl and is not immune itself; the beat after
  // that is judged by the ratio again.
  if (!records_.empty() && records_.back().is_immune &&
      is_high_energy_focus(records_.back().focus)) {
    return ConductorPhase::kUnfurl;
  }
  const double ratio = static_cast<double>(used_) / total_budget_;
  // A ratio equal to a threshold already belongs to the later phase. With the default thresholds
  // and a budget of 2000, converge starts at 1500 used and land at 1840.
  if (ratio < converge_threshold_) return ConductorPhase::kUnfurl;
  if (ratio < land_threshold_) return ConductorPhase::kConverge;
  return ConductorPhase::kLand;
}

int ChapterConductor::estimated_remaining_beats() const {
  // The index advances only in report_actual, so a beat being allocated still counts as remaining.
  // The result is 0 once the planned number of beats has been reported.
  if (total_beats_ > 0) return std::max(0, total_beats_ - current_index_);
  // With no planned count, 4 is assumed until a beat exists; after that the budget left is divided
  // by the mean planned target. 1500 left at a mean of 600 gives 2.
  if (records_.empty()) return 4;
  double sum = 0;
  for (const auto& record : records_) sum += record.original_target;
  const double mean = sum / static_cast<double>(records_.size());
  if (mean <= 0) return 2;
  return std::max(1, static_cast<int>(std::trunc(remaining_budget() / mean)));
}

int ChapterConductor::estimated_remaining_compressible_beats() const {
  // Later focuses aren't known here, so half of the beats left are taken to be compressible: 7
  // left give 3. The minimum of 1 keeps the debt share's divisor above zero.
  if (total_beats_ <= 0) return 2;
  return std::max(1, floor_div(total_beats_ - current_index_, 2));
}

int ChapterConductor::high_energy_debt() const {
  // Only overruns of immune beats count, and one that came in short doesn't offset another. A
  // record still waiting for report_actual has an actual of 0 and so adds nothing to a positive
  // target.
  int debt = 0;
  for (const auto& record : records_) {
    if (record.is_immune && record.actual > record.adjusted_target)
      debt += record.actual - record.adjusted_target;
  }
  return debt;
}

ConductorSignal ChapterConductor::get_signal(int beat_index) const {
  ConductorSignal signal;
  signal.phase = phase();
  signal.remaining_budget = remaining_budget();
  signal.budget_used_ratio = total_budget_ > 0 ? static_cast<double>(used_) / total_budget_ : 1.0;
  // Uses the caller's zero-based beat_index when the count is known, not the conductor's own
  // index, so a signal can be asked for any beat.
  signal.beats_remaining =
      total_beats_ > 0 ? std::max(0, total_beats_ - beat_index) : estimated_remaining_beats();
  signal.is_final_beat =
      total_beats_ > 0 ? beat_index == total_beats_ - 1 : signal.beats_remaining <= 1;
  signal.beat_instruction = phase_instruction(signal.phase);
  // The last beat must land even with plenty of budget left, so the phase found above is
  // overridden; the budget figures stay as they are.
  if (signal.is_final_beat) {
    signal.phase = ConductorPhase::kLand;
    signal.beat_instruction = kLandInstruction;
    signal.chapter_ending_hint = kFinalBeatHint;
  }
  // The hint can be negative when the budget is overspent: -100 over 3 beats gives -34. The
  // 200-word minimum applies only when no beats remain.
  signal.max_words_hint = signal.beats_remaining > 0
                              ? floor_div(signal.remaining_budget, signal.beats_remaining)
                              : std::max(MIN_BEAT_WORDS, signal.remaining_budget);
  return signal;
}

int ChapterConductor::allocate_beat(int original_target, std::string_view focus) {
  // These readings are taken before the new record is appended, as it would alter the phase and,
  // with no planned count, the estimate of remaining beats.
  const ConductorPhase current = phase();
  const int remaining = remaining_budget();
  const int beats_left = estimated_remaining_beats();
  int planned = original_target;
  // A debt of 300 with 6 beats left is split over 3, so a dialogue beat planned at 800 drops to
  // 700. The minimum also lifts a smaller plan: 150 becomes 200.
  if (const int debt = high_energy_debt(); is_compressible_focus(focus) && debt > 0) {
    if (const int compressible = estimated_remaining_compressible_beats(); compressible > 0) {
      const int share = floor_div(debt, compressible);
      planned = std::max(MIN_BEAT_WORDS, planned - share);
      VLOG_INFO(conductor_log(),
                "[章节指挥] 高能债务转移：{} 节拍分担 {} 字（总债务 {}，剩余可压缩节拍 {}）", focus,
                share, debt, compressible);
    }
  }
  const bool high_energy = is_high_energy_focus(focus);
  bool immune = false;
  int adjusted = planned;
  // With no beats or budget left, high-energy beats get no immunity either. A plan of 900 with
  // nothing left gives min(300, 0), raised to 200. Handling this first also keeps the division
  // below from meeting zero beats.
  if (beats_left <= 0 || remaining <= 0) {
    adjusted = std::max(MIN_BEAT_WORDS, std::min(floor_div(planned, 3), remaining));
  } else {
    const int average = floor_div(remaining, beats_left);
    switch (current) {
      case ConductorPhase::kUnfurl:
        // Unfurl trims by 15% at most. For a plan of 1000, an average of 900 gives 900, while 600
        // gives 850.
        if (average >= planned) {
          adjusted = planned;
        } else if (average >= 0.85 * planned) {
          adjusted = average;
        } else {
          adjusted = std::max(MIN_BEAT_WORDS, static_cast<int>(0.85 * planned));
        }
        break;
      case ConductorPhase::kConverge:
        if (high_energy) {
          // The target stays at the full plan, and the flag makes any overrun count as debt and
          // holds the next phase query in unfurl.
          immune = true;
        } else {
          // Half the plan is the lower limit here. For a plan of 1000, an average of 600 gives
          // min(850, 660) = 660, while 300 gives 330, raised to 500.
          adjusted = std::max(std::max(MIN_BEAT_WORDS, floor_div(planned, 2)),
                              static_cast<int>(std::min(0.85 * planned, 1.1 * average)));
        }
        break;
      case ConductorPhase::kLand:
        if (high_energy) {
          immune = true;
        } else {
          // Same shape as converge with tighter factors: a plan of 1000 and an average of 500 give
          // min(700, 525) = 525.
          adjusted = std::max(std::max(MIN_BEAT_WORDS, floor_div(planned, 2)),
                              static_cast<int>(std::min(0.7 * planned, 1.05 * average)));
        }
        break;
    }
  }
  records_.push_back(BeatRecord{.index = current_index_,
                                .original_target = planned,
                                .adjusted_target = adjusted,
                                .phase = current,
                                .focus = std::string(focus),
                                .is_immune = immune});
  return adjusted;
}

int ChapterConductor::report_actual(int actual_words) {
  if (records_.empty()) return 0;
  // Always completes the latest record, so call this once per allocated beat: a second call would
  // overwrite the actual length but add to the used total and the index again.
  BeatRecord& record = records_.back();
  record.actual = actual_words;
  record.deviation = actual_words - record.adjusted_target;
  used_ += actual_words;
  ++current_index_;
  if (record.deviation > 0) {
    VLOG_INFO(conductor_log(), "[章节指挥] 节拍 {} 超出 {} 字（目标 {}，实际 {}）",
              record.index + 1, record.deviation, record.adjusted_target, actual_words);
  }
  return record.deviation;
}

std::optional<std::string> ChapterConductor::get_urgency_hint() const {
  // A resumed chapter whose used total is already past a threshold still gets no hint until its
  // first beat is allocated.
  if (records_.empty()) return std::nullopt;
  switch (phase()) {
    case ConductorPhase::kLand:
      return "【着陆指令】：本章即将结束！剩余预算仅 " + std::to_string(remaining_budget()) +
             " 字。必须立即收束场景，用一个完整的句子结束本节拍，绝不开启新场景！";
    case ConductorPhase::kConverge:
      return std::string(kConvergeUrgency);
    case ConductorPhase::kUnfurl:
      return std::nullopt;
  }
  return std::nullopt;
}

nlohmann::ordered_json ChapterConductor::get_status() const {
  int total_deviation = 0;
  // Short beats cancel long ones here: +200 and -150 leave 50.
  for (const auto& record : records_) total_deviation += record.deviation;
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["total_budget"] = total_budget_;
  status["used"] = used_;
  status["remaining"] = remaining_budget();
  status["phase"] = to_text(phase());
  status["budget_used_ratio"] =
      total_budget_ > 0 ? text::round_half_even(static_cast<double>(used_) / total_budget_, 2)
                        : 1.0;
  status["beats_completed"] = records_.size();
  status["total_deviation"] = total_deviation;
  // The margin is 15% of the budget either way: under 300 words for a budget of 2000. With a
  // budget of 0 or less the strict comparison is false even for no deviation.
  status["on_track"] = std::abs(total_deviation) < 0.15 * total_budget_;
  return status;
}

}  // namespace vellumor::application::chapter_craft
