#include "engine/pipeline/beat_prompt.h"

#include <string>
#include <vector>

#include "common/text/unicode.h"
#include "engine/pipeline/pipeline_context.h"
#include "infrastructure/prompts/registry/prompt_utils.h"

namespace vellumor::engine::pipeline {
namespace {

using Json = nlohmann::ordered_json;

// The field as stored, or empty when missing or not a text.
std::string field_text(const Json& beat, const char* key) {
  if (!beat.is_object()) return "";
  const auto found = beat.find(key);
  if (found == beat.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// A list field's items, trimmed, blanks dropped; a non-blank text is one item.
std::vector<std::string> field_items(const Json& beat, const char* key) {
  std::vector<std::string> items;
  if (!beat.is_object()) return items;
  const auto found = beat.find(key);
  if (found == beat.end()) return items;
  if (found->is_array()) {
    for (const auto& item : *found) {
      std::string value = text::strip(item.is_string() ? item.get<std::string>() : item.dump());
      if (!value.empty()) items.push_back(std::move(value));
    }
  } else if (found->is_string() && !text::is_blank(found->get<std::string>())) {
    items.push_back(found->get<std::string>());
  }
  return items;
}

}  // namespace

std::string build_director_contract(const Json& beat) {
  std::vector<std::string> lines;
  const std::pair<const char*, const char*> kLabelled[] = {{"visible_action", "必须写出的可见行为"},
                                                          {"conflict", "冲突/阻碍"},
                                                          {"delta", "本拍局面变化"},
                                                          {"handoff_to_next", "交给下一拍"}};
  for (const auto& [key, label] : kLabelled) {
    const std::string value = field_text(beat, key);
    if (!text::is_blank(value)) lines.push_back(std::string(label) + "：" + value);
  }
  if (const auto must = field_items(beat, "must_include"); !must.empty()) {
    lines.push_back("必须包含：" + text::join(must, "；"));
  }
  if (const auto must_not = field_items(beat, "must_not_include"); !must_not.empty()) {
    lines.push_back("不得违背：" + text::join(must_not, "；"));
  }
  if (lines.empty()) return "";
  return std::string(kDirectorContractHeader) + "\n" + text::join(lines, "\n");
}

std::string build_generation_prompt(const PipelineContext& context, const Json& beat, int beat_index) {
  std::vector<std::string> sections;
  const bool has_description = beat.is_object() && beat.contains("description");
  const std::string description = has_description ? field_text(beat, "description") : beat.dump();
  const bool has_focus = beat.is_object() && beat.contains("focus");
  const std::string focus = has_focus ? field_text(beat, "focus") : "mixed";
  const auto subs = beat.is_object() ? beat.find("subbeat_descriptions") : beat.end();
  const bool package = beat.is_object() && subs != beat.end() && subs->is_array() && subs->size() > 1;
  sections.push_back("【" + std::string(package ? "当前写作包" : "当前节拍") + " " + std::to_string(beat_index + 1) +
                     "/" + std::to_string(context.beats.size()) + "】" + description + "（焦点：" + focus + "）");
  if (std::string contract = build_director_contract(beat); !contract.empty()) sections.push_back(std::move(contract));
  if (std::string card = field_text(beat, "card_prompt_block"); !card.empty()) sections.push_back(std::move(card));
  if (!context.outline.empty()) {
    sections.push_back("【章节大纲（只取与本拍相关的一句，勿整段复述）】\n" + context.outline);
  }
  if (!context.voice_anchors.empty()) sections.push_back(context.voice_anchors);
  if (context.bundle && context.bundle->is_object()) {
    Json genre = Json::object();
    bool any = false;
    for (const char* key : {"genre_opening_profile", "genre_reader_contract", "genre_rhythm_constraints"}) {
      const auto found = context.bundle->find(key);
      genre[key] = found != context.bundle->end() && !found->is_null() ? *found : Json::object();
      if (!genre[key].empty()) any = true;
    }
    if (any) sections.push_back("【类型开篇画像 / 读者契约 / 节奏约束】\n" + genre.dump(2));
  }
  if (!context.context_text.empty()) {
    sections.push_back("【参考背景（勿复述设定与已写情节，只服务本拍动作）】\n" + context.context_text);
  }
  return text::join(sections, "\n\n");
}

domain::Prompt make_prompt(const std::string& text) {
  return domain::Prompt(infrastructure::prompts::get_required_prompt_system(kAutopilotStreamBeatNode), text);
}

}  // namespace vellumor::engine::pipeline
