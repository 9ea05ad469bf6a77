/*
 * Builds the user text for one beat as a list of sections joined by blank lines, and pairs a
 * finished text with the node's system prompt. The beat heading is always present and comes first;
 * contract, card, outline, voice anchors, genre data and background follow in that order, each
 * skipped when empty so that it leaves no gap.
 */
#include "engine/pipeline/beat_prompt.h"

#include <string>
#include <vector>

#include "application/chapter_craft/services/director_contract.h"
#include "common/json/json_fields.h"
#include "common/text/unicode.h"
#include "engine/pipeline/pipeline_context.h"
#include "infrastructure/prompts/registry/prompt_utils.h"

namespace vellumor::engine::pipeline {
namespace {

using application::chapter_craft::build_director_contract;

using Json = nlohmann::ordered_json;

}  // namespace

std::string build_generation_prompt(const PipelineContext& context, const Json& beat,
                                    int beat_index) {
  std::vector<std::string> sections;
  const bool has_description = beat.is_object() && beat.contains("description");
  // A beat with no description, or one that is not an object, appears as its raw JSON instead.
  const std::string description =
      has_description ? json_fields::field_text(beat, "description") : beat.dump();
  const bool has_focus = beat.is_object() && beat.contains("focus");
  const std::string focus = has_focus ? json_fields::field_text(beat, "focus") : "mixed";
  const auto subs = beat.is_object() ? beat.find("subbeat_descriptions") : beat.end();
  // Only two or more sub-beats make a package; a single entry keeps the plain beat label.
  const bool package =
      beat.is_object() && subs != beat.end() && subs->is_array() && subs->size() > 1;
  // The index is shown from 1: beat_index 0 of 12 beats gives "1/12".
  sections.push_back("【" + std::string(package ? "当前写作包" : "当前节拍") + " " +
                     std::to_string(beat_index + 1) + "/" + std::to_string(context.beats.size()) +
                     "】" + description + "（焦点：" + focus + "）");
  if (std::string contract = build_director_contract(beat); !contract.empty())
    sections.push_back(std::move(contract));
  if (std::string card = json_fields::field_text(beat, "card_prompt_block"); !card.empty())
    sections.push_back(std::move(card));
  if (!context.outline.empty()) {
    sections.push_back("【章节大纲（只取与本拍相关的一句，勿整段复述）】\n" + context.outline);
  }
  if (!context.voice_anchors.empty()) sections.push_back(context.voice_anchors);
  if (context.bundle && context.bundle->is_object()) {
    Json genre = Json::object();
    bool any = false;
    for (const char* key :
         {"genre_opening_profile", "genre_reader_contract", "genre_rhythm_constraints"}) {
      const auto found = context.bundle->find(key);
      // A missing or null key becomes {}, so the dump lists all three keys in this order once any
      // of them has content.
      genre[key] = found != context.bundle->end() && !found->is_null() ? *found : Json::object();
      if (!genre[key].empty()) any = true;
    }
    if (any) sections.push_back("【类型开篇画像 / 读者契约 / 节奏约束】\n" + genre.dump(2));
  }
  if (!context.context_text.empty()) {
    sections.push_back("【参考背景（勿复述设定与已写情节，只服务本拍动作）】\n" +
                       context.context_text);
  }
  return text::join(sections, "\n\n");
}

domain::Prompt make_prompt(const std::string& text) {
  return domain::Prompt(
      infrastructure::prompts::get_required_prompt_system(kAutopilotStreamBeatNode), text);
}

}  // namespace vellumor::engine::pipeline
