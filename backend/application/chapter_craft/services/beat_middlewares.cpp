/*
 * Wraps the writing of a beat in a chain of steps: before it, they extend the prompt and may raise
 * the word target; after it, they record what later beats need. Prompt and target pass from one
 * step to the next, while state carried between beats lives in the shared context. For each beat
 * the pre chain must run before the post chain, which stores values the pre steps have set. A step
 * that throws a std::exception is logged and skipped, and the rest still run.
 */
#include "application/chapter_craft/services/beat_middlewares.h"

#include <exception>
#include <functional>

#include "application/chapter_craft/services/beat_focus.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "domain/tension/plot_arc.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft {
namespace {

// Limits the trend to the end of a beat, so a fight early in a long beat does not count against
// its calm close.
constexpr std::size_t kTrendTailLength = 500;

const auto& middleware_log() {
  static const auto log = logging::get_logger("application.engine.services.beat_middlewares");
  return log;
}

struct FocusPairTransition {
  std::string_view previous;
  std::string_view current;
  std::string_view text;
};

// Pairs are directional: dialogue to action and action to dialogue have rows of their own. A pair
// without a row, such as emotion to sensory, is left to the general rules of beat_transition_text.
constexpr FocusPairTransition kFocusPairTransitions[] = {
    {"dialogue", "action", "对话中断/决裂 → 动作爆发（情绪升级驱动行动）"},
    {"dialogue", "sensory", "对话中的某个细节引发注意 → 感官聚焦"},
    {"dialogue", "emotion", "对话引发内心波澜 → 转入心理描写"},
    {"dialogue", "suspense", "对话中透露关键信息 → 悬念开始"},
    {"dialogue", "power_reveal", "对话中的挑衅/轻视 → 实力揭露"},
    {"dialogue", "identity_reveal", "对话中的质疑 → 身份揭露"},
    {"action", "dialogue", "动作暂停/对峙 → 对话交锋"},
    {"action", "sensory", "动作后的环境破坏/变化 → 感官描写"},
    {"action", "emotion", "动作完成后的情绪释放 → 心理余波"},
    {"action", "suspense", "动作中的意外发现 → 悬念转折"},
    {"action", "power_reveal", "战斗中展露底牌 → 实力爆发"},
    {"sensory", "dialogue", "环境中的声响/动静 → 角色对话"},
    {"sensory", "action", "氛围酝酿到极点 → 动作爆发"},
    {"sensory", "emotion", "感官细节触发回忆/情绪 → 心理描写"},
    {"sensory", "suspense", "环境中的异常 → 悬念开始"},
    {"sensory", "power_reveal", "压抑的氛围 → 突然的实力展现"},
    {"emotion", "action", "情绪积累到极点 → 化为行动"},
    {"emotion", "dialogue", "内心感受驱动 → 说出口"},
    {"emotion", "suspense", "不安/疑虑 → 发现线索"},
    {"emotion", "power_reveal", "被逼到绝境 → 底牌爆发"},
    {"suspense", "action", "悬念揭晓 → 行动开始"},
    {"suspense", "dialogue", "发现线索 → 质问/对峙"},
    {"suspense", "power_reveal", "悬念指向 → 实力揭露"},
    {"power_reveal", "emotion", "实力展现后 → 众人反应/内心感受"},
    {"power_reveal", "suspense", "爽点之后 → 新的悬念/更大挑战"},
    {"power_reveal", "dialogue", "实力展现后 → 对话收场"},
    {"identity_reveal", "emotion", "身份揭露后 → 众人震惊"},
    {"identity_reveal", "suspense", "身份揭露后 → 新的谜团"},
};

// Narrower than is_high_energy_focus: "cultivation" belongs to neither group here, so a change to
// or from it gets the neutral text.
bool is_transition_high(std::string_view focus) {
  return focus == "hook" || focus == "action" || focus == "power_reveal" ||
         focus == "identity_reveal";
}

bool is_transition_low(std::string_view focus) {
  return focus == "emotion" || focus == "sensory" || focus == "suspense";
}

struct StepPhaseInstruction {
  std::string_view phase;
  std::string_view text;
};

constexpr StepPhaseInstruction kStepInstructions[] = {
    {"daily",
     "【日常节奏】当前处于日常蓄力阶段。用轻快的笔触铺陈：\n"
     "- 写日常互动、轻松的幽默与生活细节\n"
     "- 在一句随口的话或一个意味深长的眼神里埋下冲突的种子\n"
     "- 节奏舒缓但暗含张力，绝不拖沓乏味\n"
     "- 不要大段交代背景，用动作与对话往前走"},
    {"provocation",
     "【挑衅升温】当前处于挑衅升温阶段。节奏开始收紧：\n"
     "- 主角被质疑、轻视或冤枉，但暂且隐忍\n"
     "- 用细节写出对手的傲慢\n"
     "- 写出旁观者的态度：同情、冷眼或幸灾乐祸\n"
     "- 压抑感层层累积，让读者期待爆发"},
    {"eruption",
     "【爆发高潮】当前处于核心爽点爆发阶段！必须全力以赴：\n"
     "- 主角以最有冲击力的方式亮出底牌、实力或身份\n"
     "- 短句、快节奏、镜头快速切换\n"
     "- 用旁观者从轻视到震撼的反应放大爽感\n"
     "- 反派的脸色要有具体的变化\n"
     "- 每一句既推动爽感，也刻画人物"},
    {"aftermath",
     "【余韵回落】当前处于爆发后的余韵阶段：\n"
     "- 写爆发后场面的变化：狼藉、鸦雀无声、众人震惊\n"
     "- 关键人物用内心独白消化刚刚发生的事\n"
     "- 写出态度转变的具体迹象，比如嘲笑者低下了头\n"
     "- 不要着急，让读者细细回味"},
    {"settlement",
     "【收尾结算】当前处于章节收尾阶段：\n"
     "- 确认新的秩序或关系\n"
     "- 主角保持平静、云淡风轻，形成反差\n"
     "- 以暗示更大挑战的画面或台词收尾\n"
     "- 简短有力"},
};

std::string_view step_instruction(std::string_view phase) {
  for (const auto& row : kStepInstructions) {
    if (row.phase == phase) return row.text;
  }
  return {};
}

// Counts how many listed words occur, not how often: 冲 three times still counts 1. Overlapping
// words count separately, so 震惊 also scores for 震.
std::size_t count_present_words(std::string_view text,
                                std::initializer_list<std::string_view> words) {
  std::size_t present = 0;
  for (std::string_view word : words) {
    if (text::find_text(text, word) != std::string_view::npos) ++present;
  }
  return present;
}

}  // namespace

// Goes from the specific to the general: an exact pair, then equal focuses, then a fall or rise in
// energy, then a neutral text. "hook" to "emotion" has no row and gets the fall text.
std::string beat_transition_text(std::string_view previous_focus, std::string_view current_focus) {
  for (const auto& row : kFocusPairTransitions) {
    if (row.previous == previous_focus && row.current == current_focus)
      return std::string(row.text);
  }
  if (previous_focus == current_focus) return "延续同一节奏，加深描写力度";
  if (is_transition_high(previous_focus) && is_transition_low(current_focus))
    return "高潮余波 → 节奏放缓，消化冲击";
  if (is_transition_low(previous_focus) && is_transition_high(current_focus))
    return "积蓄势能 → 爆发突破";
  return "自然过渡，保持叙事流畅";
}

std::string emotion_trend_of(std::string_view beat_text) {
  const std::string tail = text::tail(beat_text, kTrendTailLength);
  const std::size_t rising = count_present_words(
      tail, {"冲", "怒", "震", "反击", "底牌", "怒吼", "揭露", "暴露", "爆发", "逆转", "震惊"});
  const std::size_t peak =
      count_present_words(tail, {"一击", "巅峰", "最强", "极限", "终极", "绝境", "致命"});
  const std::size_t falling =
      count_present_words(tail, {"叹", "缓", "退", "余波", "平息", "收场", "沉默", "结束"});
  // Peak is tested first, so it wins however many falling words occur. Past this line rising is 0
  // or 1: 1 against 0 falling words is "rising", 1 against 1 is "stable", 1 against 2 is
  // "falling".
  if (peak > 0 || rising >= 2) return "peak";
  if (rising > falling) return "rising";
  if (falling > rising) return "falling";
  return "stable";
}

std::pair<std::string, int> CoherenceMiddleware::pre_beat(std::string prompt, int adjusted_target,
                                                          BeatMiddlewareContext& context) {
  // The stored context comes from an earlier post_beat. Without one there is nothing to connect
  // to, and the optional must not be dereferenced below.
  if (context.beat_index == 0 || !context.prev_beat_context)
    return {std::move(prompt), adjusted_target};
  const std::string instructions = enhancer_.generate_coherence_instructions(
      context.prev_beat_content,
      context.beat != nullptr ? context.beat->description : std::string(),
      *context.prev_beat_context, context.beat_index, context.total_beats);
  if (text::is_blank(instructions)) return {std::move(prompt), adjusted_target};
  return {instructions + "\n\n" + prompt, adjusted_target};
}

BeatMiddlewareContext& CoherenceMiddleware::post_beat(const std::string& beat_text,
                                                      BeatMiddlewareContext& context) {
  // A blank beat keeps the record of the last written one, so the next beat connects to real text.
  if (text::is_blank(beat_text)) return context;
  const std::string focus = context.current_focus();
  context.prev_beat_context = enhancer_.analyze_beat_context(beat_text, focus);
  context.prev_beat_content = beat_text;
  context.prev_beat_focus = focus;
  return context;
}

std::pair<std::string, int> TransitionMiddleware::pre_beat(std::string prompt, int adjusted_target,
                                                           BeatMiddlewareContext& context) {
  if (context.beat_index == 0) return {std::move(prompt), adjusted_target};
  const std::string previous =
      context.prev_beat_focus.empty() ? std::string("sensory") : context.prev_beat_focus;
  const std::string transition = beat_transition_text(previous, context.current_focus());
  return {"\n【本节拍过渡方式】" + transition +
              "\n→ 你的第一句话必须遵循此过渡方式与前节拍衔接\n\n" + prompt,
          adjusted_target};
}

BeatMiddlewareContext& TransitionMiddleware::post_beat(const std::string&,
                                                       BeatMiddlewareContext& context) {
  // Written here as well as by CoherenceMiddleware, so transitions still work when that one is
  // disabled.
  context.prev_beat_focus = context.current_focus();
  return context;
}

std::pair<std::string, int> EnergyImmunityMiddleware::pre_beat(std::string prompt,
                                                               int adjusted_target,
                                                               BeatMiddlewareContext& context) {
  const std::string focus = context.current_focus();
  const bool late = context.phase == "converge" || context.phase == "land";
  const int own_target = context.beat != nullptr ? context.beat->target_words : adjusted_target;
  // Protection only raises the target: an action beat planned at 900 but cut to 600 in phase
  // "land" goes back to 900, while one adjusted up from 900 to 1000 keeps 1000.
  if (!is_high_energy_focus(focus) || !late || own_target <= adjusted_target)
    return {std::move(prompt), adjusted_target};
  VLOG_INFO(middleware_log(), "[EnergyImmunity] 节拍 {} ({}) 字数保护：{} → {}（相位 {}）",
            context.beat_index + 1, focus, adjusted_target, own_target, context.phase);
  return {prompt +
              "\n\n【能量免疫】本节拍为高能爽点，已获得字数保护。请全力展开，不要因为字数压力而压缩"
              "冲击力。"
              "完整展现实力/身份/反转的每一个细节！",
          own_target};
}

BeatMiddlewareContext& EnergyImmunityMiddleware::post_beat(const std::string& beat_text,
                                                           BeatMiddlewareContext& context) {
  if (text::is_blank(beat_text)) return context;
  // StepTensionMiddleware queues this value in its own post_beat, so this middleware has to stand
  // before it in the chain; otherwise the queued trend would be that of an earlier beat.
  context.emotion_trend = emotion_trend_of(beat_text);
  return context;
}

std::pair<std::string, int> StepTensionMiddleware::pre_beat(std::string prompt, int adjusted_target,
                                                            BeatMiddlewareContext& context) {
  std::string phase = "daily";
  int tension = 10;
  if (plot_arc_ != nullptr) {
    tension = plot_arc_->get_step_tension_for_beat(context.chapter_number, context.beat_index,
                                                   context.total_beats);
    // The phase is found by matching the beat's tension against the chapter's profile. The first
    // step with an equal value wins; with no match the phase stays "daily" beside the arc's
    // tension.
    for (const auto& step : plot_arc_->get_step_tension_profile(context.chapter_number)) {
      if (step.tension_pct == tension) {
        phase = step.phase;
        break;
      }
    }
  } else if (context.total_beats > 0) {
    // The cast avoids integer division, which would give 0 for an index below the total. With 4
    // beats the values are 0, 0.25, 0.5 and 0.75: daily, provocation, eruption, aftermath. With 10
    // beats, index 9 gives 0.9 and settlement.
    const double progress = static_cast<double>(context.beat_index) / context.total_beats;
    if (progress < 0.15) {
      phase = "daily", tension = 10;
    } else if (progress < 0.35) {
      phase = "provocation", tension = 30;
    } else if (progress < 0.7) {
      phase = "eruption", tension = 80;
    } else if (progress < 0.85) {
      phase = "aftermath", tension = 40;
    } else {
      phase = "settlement", tension = 20;
    }
  }
  // Stored before the instruction lookup, because post_beat queues both even when the phase has no
  // text.
  context.step_phase = phase;
  context.step_tension_pct = tension;
  const std::string_view instruction = step_instruction(phase);
  if (instruction.empty()) return {std::move(prompt), adjusted_target};
  return {"\n【STEP阶跃张力=" + std::to_string(tension) + "% | 阶段=" + phase + "】\n" +
              std::string(instruction) + "\n\n" + prompt,
          adjusted_target};
}

BeatMiddlewareContext& StepTensionMiddleware::post_beat(const std::string&,
                                                        BeatMiddlewareContext& context) {
  if (context.novel_id.empty() || context.chapter_number <= 0) return context;
  // The beat index is part of the key, so each beat keeps its own entry and a rewritten beat
  // replaces its earlier one.
  context.queue_persist("step_tension_beat_" + std::to_string(context.beat_index),
                        nlohmann::ordered_json{{"step_phase", context.step_phase},
                                               {"tension_pct", context.step_tension_pct},
                                               {"emotion_trend", context.emotion_trend}});
  return context;
}

// Mounting order is the calling order in both chains. Three middlewares put their text in front of
// the prompt, so with all enabled and adding text the result reads step tension, transition,
// coherence, the caller's prompt, and the energy text last.
BeatMiddlewareChain init_beat_middlewares(const BeatMiddlewareOptions& options) {
  BeatMiddlewareChain chain;
  auto mount = [&](bool enabled, const char* class_name, const char* mounted,
                   const std::function<std::unique_ptr<BeatMiddleware>()>& build) {
    if (!enabled) return;
    try {
      chain.push_back(build());
      VLOG_INFO(middleware_log(), "{}", mounted);
    } catch (const std::exception& error) {
      VLOG_WARN(middleware_log(), "{} 挂载失败: {}", class_name, error.what());
    }
  };
  mount(options.enable_coherence, "CoherenceMiddleware", "CoherenceMiddleware 已挂载",
        [] { return std::make_unique<CoherenceMiddleware>(); });
  mount(options.enable_transition, "TransitionMiddleware", "TransitionMiddleware 已挂载",
        [] { return std::make_unique<TransitionMiddleware>(); });
  mount(options.enable_energy_immunity, "EnergyImmunityMiddleware",
        "EnergyImmunityMiddleware 已挂载",
        [] { return std::make_unique<EnergyImmunityMiddleware>(); });
  mount(options.enable_step_tension, "StepTensionMiddleware",
        "StepTensionMiddleware 已挂载（爽文引擎）",
        [&] { return std::make_unique<StepTensionMiddleware>(options.plot_arc); });
  return chain;
}

std::pair<std::string, int> run_pre_beat_chain(const BeatMiddlewareChain& chain, std::string prompt,
                                               int adjusted_target,
                                               BeatMiddlewareContext& context) {
  for (const auto& middleware : chain) {
    try {
      // The prompt is copied, not moved, so that after a throw the untouched text and target go on
      // to the next middleware. Changes already made to the context stay.
      auto [next_prompt, next_target] = middleware->pre_beat(prompt, adjusted_target, context);
      prompt = std::move(next_prompt);
      adjusted_target = next_target;
    } catch (const std::exception& error) {
      VLOG_DEBUG(middleware_log(), "{} pre_beat 失败（跳过）: {}", middleware->name(),
                 error.what());
    }
  }
  return {std::move(prompt), adjusted_target};
}

void run_post_beat_chain(const BeatMiddlewareChain& chain, std::string_view beat_text,
                         BeatMiddlewareContext& context) {
  const std::string trimmed = text::strip(beat_text);
  if (trimmed.empty()) return;
  // Set here too, so the previous text is kept even with CoherenceMiddleware disabled. A blank
  // beat has already returned, leaving the context as it was.
  context.prev_beat_content = trimmed;
  for (const auto& middleware : chain) {
    try {
      middleware->post_beat(trimmed, context);
    } catch (const std::exception& error) {
      VLOG_DEBUG(middleware_log(), "{} post_beat 失败（跳过）: {}", middleware->name(),
                 error.what());
    }
  }
}

}  // namespace vellumor::application::chapter_craft
