/*
 * Connects the story pipeline to the theme agent of one genre. initialize() finds the agent
 * through a registry and wraps it in a new ThemeAwarePromptBuilder; the build methods then fetch
 * the current builder and let it format persona, rules and beat text. The mutex guards the swap of
 * the builder pointer, and text is built after it is released. Before initialization, or for a
 * genre without an agent, an agentless builder answers, so callers need no special case. A
 * process-wide instance is available through get_theme_integrator().
 */
#include "application/chapter_craft/theme/theme_integrator.h"

#include <algorithm>
#include <exception>

#include "application/chapter_craft/theme/battle_trigger.h"
#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft {
namespace {

auto theme_integrator_log() {
  static auto instance = logging::get_logger("application.engine.theme.integrator");
  return instance;
}

}  // namespace

ThemeAwarePromptBuilder::ThemeAwarePromptBuilder(std::shared_ptr<const ThemeAgent> agent) {
  set_agent(std::move(agent));
}

// Agent and orchestrator are replaced together so that the skills in use belong to the current
// agent; without an agent the orchestrator is null. The skill list is taken once here, so a later
// change in what get_skills() returns has no effect until the agent is set again.
void ThemeAwarePromptBuilder::set_agent(std::shared_ptr<const ThemeAgent> agent) {
  agent_ = std::move(agent);
  orchestrator_ =
      agent_ != nullptr ? std::make_unique<SkillOrchestrator>(agent_->get_skills()) : nullptr;
}

std::string ThemeAwarePromptBuilder::build_system_persona(std::string_view) const {
  if (agent_ == nullptr) return {};
  try {
    const std::string persona = agent_->get_effective_system_persona();
    // A persona of blanks alone would otherwise leave a heading with nothing under it. A persona
    // that passes is inserted as it came, not stripped.
    if (text::is_blank(persona)) return {};
    return "\n【作家风格】\n" + persona + "\n";
  } catch (const std::exception& error) {
    VLOG_DEBUG(theme_integrator_log(), "[ThemeIntegrator] 获取系统人设失败: {}", error.what());
    return {};
  }
}

std::string ThemeAwarePromptBuilder::build_writing_rules(std::string_view) const {
  if (agent_ == nullptr) return {};
  try {
    const auto rules = agent_->get_effective_writing_rules();
    if (rules.empty()) return {};
    std::vector<std::string> lines;
    // Rules "a" and "b" come out as "\n【题材专项规则】\n- a\n- b\n"; the outer line feeds set the block
    // apart from the text around it.
    for (const auto& rule : rules) lines.push_back("- " + rule);
    return "\n【题材专项规则】\n" + text::join(lines, "\n") + "\n";
  } catch (const std::exception& error) {
    VLOG_DEBUG(theme_integrator_log(), "[ThemeIntegrator] 获取写作规则失败: {}", error.what());
    return {};
  }
}

std::string ThemeAwarePromptBuilder::build_beat_enhancement(const std::string& beat_description,
                                                            const std::string& beat_focus,
                                                            int chapter_number,
                                                            const std::string& outline) const {
  std::vector<std::string> parts;
  // This check does not depend on the agent, so a battle beat gets its prompt even when no theme
  // is loaded. It comes first, which puts the battle text ahead of the skills' text.
  if (BattleTrigger::should_inject_battle_skill(outline, beat_description, beat_focus)) {
    parts.push_back(BattleTrigger::get_battle_enhancement_prompt(beat_focus));
  }
  if (orchestrator_ != nullptr) {
    std::string skills =
        orchestrator_->invoke_beat_enhance(beat_description, beat_focus, chapter_number, outline);
    if (!skills.empty()) parts.push_back(std::move(skills));
  }
  return text::join(parts, "\n\n");
}

// Fixed text, the same for every genre. Adjacent literals join with nothing between them, so only
// a written "\n" breaks a line; the splits inside a rule are invisible in the result.
std::string ThemeAwarePromptBuilder::build_format_rules() {
  return "【分段与段落法则（必须遵守）】\n"
         "1. "
         "段落是意义单元而非一句一行：同一视觉焦点、同一串动作或同一次心念转折的句子留在同一段，用"
         "句号衔接而不是换行。\n"
         "2. 段落长度要有呼吸：叙述段落以 2～5 句（约 80～200 "
         "字）为宜；单句成段只用于冲突点燃、重大揭示或情绪转折的瞬间，"
         "全章单句段不超过 15%。\n"
         "3. 连续的短促对白（一问一答在 3 句以内）合成一个对话段落，不要一句一行。\n"
         "4. 场景切换用一个空行标示；同一场景中的动作、观察与心理归拢在同一段落。\n"
         "5. 适配手机阅读：单段不超过 250 "
         "字，但不要为了留白把有机的整体拆成碎片——留白来自段落之间的空行，而非段内的强行断行。";
}

// The agentless builder created here means builder() has an object to return before initialize()
// runs, which is why the forwarding methods dereference it unchecked.
ThemeIntegrator::ThemeIntegrator(std::shared_ptr<const ThemeAgentRegistry> registry)
    : registry_(std::move(registry)), builder_(std::make_shared<const ThemeAwarePromptBuilder>()) {}

// Only the first successful call counts: later ones return true without looking at their genre.
// The lock is held throughout, so threads arriving together wait for one setup instead of each
// running discovery.
bool ThemeIntegrator::initialize(std::optional<std::string_view> genre) {
  std::lock_guard lock(mu_);
  if (initialized_) return true;
  try {
    std::shared_ptr<const ThemeAgentRegistry> registry = registry_;
    // The registry built here stays local and is dropped on return; the chosen agent lives on
    // through the builder's shared_ptr.
    if (registry == nullptr) {
      auto discovered = make_theme_agent_registry();
      discovered->auto_discover();
      registry = std::move(discovered);
    }
    std::shared_ptr<const ThemeAgent> agent = genre ? registry->get(*genre) : nullptr;
    if (agent != nullptr) {
      // A fresh builder is swapped in rather than the old one changed, because other threads may
      // still be using the one they fetched earlier.
      builder_ = std::make_shared<const ThemeAwarePromptBuilder>(agent);
      VLOG_INFO(theme_integrator_log(), "[ThemeIntegrator] 已初始化 Theme Agent: {}",
                agent->class_name());
    }
    // Also reached when the genre is absent or has no agent, which settles on the agentless
    // builder for good. An exception skips this line, so the next call tries again.
    initialized_ = true;
    return true;
  } catch (const std::exception& error) {
    VLOG_WARN(theme_integrator_log(), "[ThemeIntegrator] 初始化失败: {}", error.what());
    return false;
  }
}

// The lock covers only the copy of the pointer. The caller's copy keeps that builder alive even if
// initialize() replaces it meanwhile.
std::shared_ptr<const ThemeAwarePromptBuilder> ThemeIntegrator::builder() const {
  std::lock_guard lock(mu_);
  return builder_;
}

std::shared_ptr<const ThemeAgent> ThemeIntegrator::get_theme_agent() const {
  return builder()->agent();
}

std::shared_ptr<const ThemeAwarePromptBuilder> ThemeIntegrator::get_prompt_builder() const {
  return builder();
}

std::string ThemeIntegrator::build_system_persona() const {
  return builder()->build_system_persona();
}

std::string ThemeIntegrator::build_writing_rules() const {
  return builder()->build_writing_rules();
}

std::string ThemeIntegrator::build_beat_enhancement(const std::string& beat_description,
                                                    const std::string& beat_focus,
                                                    int chapter_number,
                                                    const std::string& outline) const {
  return builder()->build_beat_enhancement(beat_description, beat_focus, chapter_number, outline);
}

std::vector<nlohmann::ordered_json> ThemeIntegrator::get_beat_templates(
    int, const std::string& outline) const {
  const auto agent = get_theme_agent();
  if (agent == nullptr) return {};
  try {
    auto templates = agent->get_beat_templates();
    // The sort is stable, so templates of equal priority keep the agent's order: priorities 50,
    // 80, 50 are tried as 80, first 50, second 50.
    std::stable_sort(templates.begin(), templates.end(),
                     [](const BeatTemplate& left, const BeatTemplate& right) {
                       return left.priority > right.priority;
                     });
    for (const auto& beat_template : templates) {
      // A template without keywords can't match, since any_of over an empty list is false.
      const bool matches = std::any_of(
          beat_template.keywords.begin(), beat_template.keywords.end(),
          [&](const std::string& word) { return outline.find(word) != std::string::npos; });
      if (!matches) continue;
      std::vector<nlohmann::ordered_json> beats;
      for (const auto& beat : beat_template.beats) {
        // ordered_json keeps the keys in the order written here. `expansion_hints` is an empty
        // array for every beat, as TemplateBeat has no such field.
        beats.push_back({{"description", beat.description},
                         {"target_words", beat.target_words},
                         {"focus", beat.focus},
                         {"expansion_hints", nlohmann::ordered_json::array()}});
      }
      // The first match ends the search even if its beat list is empty; lower priorities are not
      // consulted.
      return beats;
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(theme_integrator_log(), "[ThemeIntegrator] 获取节拍模板失败: {}", error.what());
  }
  // No match and a caught error both end here, so an empty list does not tell the caller which one
  // happened.
  return {};
}

ThemeIntegrator& get_theme_integrator() {
  // Created exactly once even when several threads ask at the same moment.
  static ThemeIntegrator instance;
  return instance;
}

ThemeIntegrator& initialize_theme(std::optional<std::string_view> genre) {
  ThemeIntegrator& integrator = get_theme_integrator();
  // The success flag is dropped: after a failure the caller still gets a working integrator, only
  // without a theme, and may call again to retry.
  integrator.initialize(genre);
  return integrator;
}

}  // namespace vellumor::application::chapter_craft
