// The chapter prompt of one prose call.

#include <set>

#include "application/chapter_craft/services/memory/memory_engine.h"
#include "application/chapter_craft/theme/theme_integrator.h"
#include "application/workflows/auto_novel_generation_workflow.h"
#include "application/workflows/beat_continuation.h"
#include "application/workflows/chapter_prompt_texts.h"
#include "application/workflows/prose_discipline.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "infrastructure/prompts/template/prompt_template_engine.h"

namespace vellumor::application::workflows {

namespace {

auto& chapter_prompt_log() {
  static auto log = logging::get_logger("application.workflows.chapter_prompt");
  return log;
}

// Both halves of the node, system and user text, are looked up under this key, whether the texts
// come from the node_texts hook or from the prompt registry.
constexpr const char* kChapterNode = "chapter-generation-main";

// Looks just for an opening delimiter, anywhere in the text. One {{ or {% is enough to send both
// templates of the node through the library's engine instead of safe_format.
bool uses_library_syntax(std::string_view text) {
  return text.find("{{") != std::string_view::npos || text.find("{%") != std::string_view::npos;
}

// A node written in the prompt library's syntax is rendered by the library's
// engine; a name the workflow does not fill becomes empty text, never a raw
// placeholder in the prompt.
std::pair<std::string, std::string> render_library_templates(const std::string& system_template,
                                                             const std::string& user_template,
                                                             const TemplateValues& values) {
  auto& engine = infrastructure::prompts::get_template_engine();
  nlohmann::ordered_json variables = nlohmann::ordered_json::object();
  for (const auto& [name, value] : values) variables[name] = value;
  // The names of both templates are pooled, because one variables object serves the two renders.
  // Names that already have a value are left alone in the loop below; the rest are set to empty
  // text.
  std::set<std::string> names = engine.extract_variables(system_template);
  names.merge(engine.extract_variables(user_template));
  for (const std::string& name : names) {
    if (!variables.contains(name)) variables[name] = "";
  }
  const auto result = engine.render(system_template, user_template, variables);
  return {result.system, result.user};
}

// Storyline and tension steer a whole chapter, so they are left out in beat mode, while the style
// constraint stays in both modes.
std::string planning_section(const ports::ChapterPromptRequest& request, bool beat_mode) {
  const std::string storyline = text::strip(request.storyline_context);
  const std::string tension = text::strip(request.plot_tension);
  const std::string style = text::strip(request.style_summary);
  std::vector<std::string> items;
  if (!beat_mode && !storyline.empty() && storyline != "Storyline context unavailable") {
    items.push_back("【故事线 / 里程碑】\n" + storyline);
  }
  if (!beat_mode && !tension.empty() && tension != "Plot tension unavailable" &&
      tension != "No plot arc defined") {
    items.push_back("【情节节奏 / 张力控制（必须遵守）】\n" + tension);
  }
  if (!style.empty()) items.push_back("【风格约束】\n" + style);
  // With no items the closing sentence is dropped too, since it would refer to constraints that
  // are not there.
  if (items.empty()) return "";
  return text::join(items, "\n") +
         "\n\n以上约束须与本章大纲及后文 Bible/摘要一致；不得与之矛盾。\n";
}

// Word counts of 0 stand for none given.
std::string length_rule(bool beat_mode, int beat_words, int chapter_words) {
  // A beat word count wins over everything else, even when beat_mode is false: 800 gives a rule of
  // about 800 字. Next comes the beat rule without a number, then the chapter count, and last the
  // fixed range, which also covers a negative chapter count.
  if (beat_words != 0) {
    return "7. 【字数指引】本节拍约 " + std::to_string(beat_words) +
           " 字。用有信息量的对白、动作与因果把篇幅写足，不靠反复描写同一种震惊或情绪凑字数；以完整"
           "的句子收束，不要戛然而止。";
  }
  if (beat_mode) return "7. 按下方节拍说明控制篇幅，勿写章节标题";
  if (chapter_words > 0) return "7. 章节长度：约 " + std::to_string(chapter_words) + " 字";
  return "7. 章节长度：3000-4000字";
}

// Trailing blanks go first, so that exactly one empty line separates the block from the text
// before it.
std::string append_block(std::string text, const std::string& block) {
  return text::rstrip(text) + "\n\n" + block;
}

}  // namespace

// Gathers the optional blocks, picks the templates, fills them, then appends the beat material to
// the user text. Memory, theme and template lookups may throw a std::exception; each failure is
// logged and the prompt is built without that part or from the built-in templates.
ports::ChapterPrompt AutoNovelGenerationWorkflow::build_chapter_prompt(
    const ports::ChapterPromptRequest& request) {
  // The theme texts follow the book this prompt is for.
  use_book_genre(request.novel_id);
  // A beat prompt of blanks counts as none, so the request is then treated as a whole chapter.
  const bool beat_mode = request.beat_prompt && !text::is_blank(*request.beat_prompt);
  const std::string beat_prompt = beat_mode ? text::strip(*request.beat_prompt) : std::string();
  const std::string anchors = text::strip(request.voice_anchors);
  // The line breaks belong to the block, so a request without anchors leaves no heading and no gap
  // where the placeholder stood.
  const std::string voice_block =
      anchors.empty() ? ""
                      : "\n【角色声线与肢体语言（Bible 锚点，必须遵守）】\n" + anchors + "\n\n";
  // Shortened once and reused for the beat rule, the quoted draft and both anchors below. Outside
  // beat mode the result is not put into the prompt.
  const std::string prior_text = format_prior_draft_for_prompt(request.chapter_draft_so_far);

  std::string beat_extra;
  // The index counts from 0 and is shown from 1: index 2 of 5 reads 3/5. Without an index or a
  // positive total the rule is left out.
  if (beat_mode && request.beat_index && request.total_beats && *request.total_beats > 0) {
    beat_extra =
        "\n9. 本章第 " + std::to_string(*request.beat_index + 1) + "/" +
        std::to_string(*request.total_beats) + " 段：" +
        (prior_text.empty() ? std::string("与前后节拍保持连贯，避免在章内重复铺垫或重复对白。")
                            : std::string("用户消息里「本章上文」是已经写好的正文，请紧接其后自然续"
                                          "写，不要复述或改写其中的对白与事件。")) +
        "\n";
  }

  std::string fact_lock;
  if (parts_.memory_engine) {
    try {
      std::vector<std::string> sections;
      // The three sections are all built before the loop body runs, so one that throws leaves the
      // whole fact lock empty, even if the others succeeded.
      for (std::string section :
           {parts_.memory_engine->build_fact_lock_section(request.novel_id, request.chapter_number),
            parts_.memory_engine->get_completed_beats_section(request.novel_id),
            parts_.memory_engine->get_revealed_clues_section(request.novel_id)}) {
        if (!text::is_blank(section)) sections.push_back(std::move(section));
      }
      fact_lock = text::join(sections, "\n\n");
    } catch (const std::exception& error) {
      VLOG_WARN(chapter_prompt_log(), "MemoryEngine fact_lock 构建失败: {}",
                text::error_text(error));
      fact_lock.clear();
    }
  }

  std::string theme_persona, theme_rules, format_rules, beat_enhancement;
  if (theme_) {
    // Unlike the fact lock, these texts are assigned one by one. If build_format_rules throws, the
    // persona and the writing rules already built are kept, and the format rules and beat
    // enhancement stay empty.
    try {
      theme_persona = theme_->build_system_persona();
      theme_rules = theme_->build_writing_rules();
      format_rules = theme_->build_format_rules();
      if (beat_mode) {
        beat_enhancement = theme_->build_beat_enhancement(beat_prompt, "", request.chapter_number,
                                                          request.outline);
      }
    } catch (const std::exception& error) {
      VLOG_DEBUG(chapter_prompt_log(), "Theme 增强构建失败: {}", text::error_text(error));
    }
  }

  const std::string directive =
      shuangwen_directive(request.chapter_number, request.beat_prompt, request.outline,
                          request.beat_index, request.total_beats);
  // Kept in a variable because it has two uses: as a template value, and as the block appended
  // later when the rendered system text lacks its marker.
  const std::string discipline = build_prose_discipline_block(beat_mode, request.beat_target_words);
  const std::string length = length_rule(beat_mode, request.beat_target_words.value_or(0),
                                         request.chapter_target_words.value_or(0));

  std::string system_template;
  std::string user_template;
  try {
    if (parts_.node_texts) {
      std::tie(system_template, user_template) = parts_.node_texts(kChapterNode);
    } else {
      auto& registry = infrastructure::prompts::get_prompt_registry();
      system_template = registry.get_system(kChapterNode);
      user_template = registry.get_user_template(kChapterNode);
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(chapter_prompt_log(), "chapter-generation-main 不可用，使用内置模板: {}",
               text::error_text(error));
    // Both halves are cleared, since the system text may have been read before the user lookup
    // threw. A failed lookup thus yields the built-in pair, not a mix.
    system_template.clear();
    user_template.clear();
  }
  // Each blank half is replaced by itself, so a node that supplies just a system text is paired
  // with the built-in user text.
  if (text::is_blank(system_template))
    system_template = std::string(builtin_chapter_system_template());
  if (text::is_blank(user_template)) user_template = std::string(builtin_chapter_user_template());

  const TemplateValues system_values{{"theme_persona", theme_persona},
                                     {"theme_rules", theme_rules},
                                     {"planning_section", planning_section(request, beat_mode)},
                                     {"voice_block", voice_block},
                                     {"context", request.context},
                                     {"fact_lock", fact_lock},
                                     {"shuangwen_directive", directive},
                                     {"prose_discipline", discipline},
                                     {"length_rule", length},
                                     {"beat_extra", beat_extra},
                                     {"format_rules", format_rules}};
  // The beat placeholder is filled with nothing because the beat text is appended in code further
  // down; filling it here as well would state the beat twice.
  const TemplateValues user_values{{"outline", request.outline}, {"beat_section", ""}};

  std::string system;
  std::string user;
  if (uses_library_syntax(system_template) || uses_library_syntax(user_template)) {
    // The engine renders both templates from one set of values, so the two maps are merged. They
    // share no names, so the insert drops nothing.
    TemplateValues all = system_values;
    all.insert(user_values.begin(), user_values.end());
    std::tie(system, user) = render_library_templates(system_template, user_template, all);
  } else {
    system = safe_format(system_template, system_values);
    user = safe_format(user_template, user_values);
  }
  // A template without the matching placeholder still gets the discipline and the name rule. The
  // marker is searched in the rendered text, so a template that did place them does not get a
  // second copy.
  if (system.find(kProseDisciplineMarker) == std::string::npos)
    system = append_block(std::move(system), discipline);
  if (system.find(kNameRuleMarker) == std::string::npos)
    system = append_block(std::move(system), name_rule_block());

  // The draft is added after rendering, so braces in the prose are not read as placeholders.
  if (beat_mode && !prior_text.empty()) {
    user +=
        "\n\n【本章上文（近期全文精确衔接 + "
        "远期回溯避免重复；禁止复述、改写或重复已交代的情节与对白；勿写章节标题）】\n" +
        prior_text + "\n\n【🔗 连贯性要求（基于上文尾部状态动态生成）】\n";
    // The shortened draft still ends with the newest prose, which is the end the anchor reads.
    const BeatTailAnchor anchor = extract_beat_tail_anchor(prior_text);
    user += continuity_rules(&anchor) + "\n";
  }
  if (beat_mode) {
    // A beat without position data is shown as 1/1.
    const int index = request.beat_index.value_or(0);
    const int total = request.total_beats.value_or(1);
    user += "\n\n【节拍 " + std::to_string(index + 1) + "/" + std::to_string(total) + "】\n" +
            beat_prompt + "\n\n" +
            (prior_text.empty() ? "本段只写该节拍对应正文，与全章其它节拍情节连贯。"
                                : "本段只写该节拍对应正文，紧接上文已写正文之后继续，衔接自然。");
    // The transition directive speaks of a previous beat, so it needs a known index above 0 as
    // well as written text. A first beat that follows existing prose gets the continuity rules
    // alone.
    if (!prior_text.empty() && request.beat_index && *request.beat_index > 0) {
      const BeatTailAnchor anchor = extract_beat_tail_anchor(prior_text);
      user += "\n\n" +
              build_beat_transition_directive(anchor, index, total, text::head(beat_prompt, 80));
    }
    if (!beat_enhancement.empty()) user += "\n\n" + beat_enhancement;
  }
  // Must stay behind every block appended above, so that the message ends with the call to write.
  user += "\n\n开始撰写：";
  return ports::ChapterPrompt{std::move(system), std::move(user)};
}

}  // namespace vellumor::application::workflows
