/*
 * Builds the flat set of prompt variables for a reviewed chapter from the outline, the prepared
 * bundle and the target length. The bundle is read through two tolerant helpers, so a missing or
 * wrongly typed member becomes empty text or an empty object and never an exception. Text blocks
 * get their heading only when they have content, except the genre block, which is written every
 * time. The genre members appear twice in the result, once as objects and once rendered into that
 * block.
 */
#include "interfaces/api/generation/chapter_variable_snapshot.h"

#include <vector>

#include "common/text/unicode.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;

// Placeholders the workflow writes when it has nothing; they are no constraint.
constexpr const char* kNoStorylineContext = "Storyline context unavailable";
constexpr const char* kNoPlotTension = "Plot tension unavailable";
constexpr const char* kNoPlotArc = "No plot arc defined";

// A bundle that is no object, a missing key and a non-text value all give "", so callers need only
// one test for emptiness.
std::string member_text(const Json& bundle, const char* key) {
  if (!bundle.is_object()) return "";
  const auto found = bundle.find(key);
  return found != bundle.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Falls back to {} rather than null, so the snapshot's genre members are objects in every case.
Json member_object(const Json& bundle, const char* key) {
  if (!bundle.is_object()) return Json::object();
  const auto found = bundle.find(key);
  return found != bundle.end() && found->is_object() && !found->empty() ? *found : Json::object();
}

// Stripping comes first, so anchors made only of whitespace produce no heading.
std::string voice_block(const Json& bundle) {
  const std::string anchors = text::strip(member_text(bundle, "voice_anchors"));
  if (anchors.empty()) return "";
  return "\n【角色声线与肢体语言（Bible 锚点，必须遵守）】\n" + anchors + "\n\n";
}

std::string genre_profile_block(const Json& opening, const Json& reader, const Json& rhythm) {
  const Json profile{{"genre_opening_profile", opening},
                     {"genre_reader_contract", reader},
                     {"genre_rhythm_constraints", rhythm}};
  return "【类型开篇画像 / 读者契约 / 节奏约束】\n" + profile.dump(2, ' ', /*ensure_ascii=*/false) +
         "\n\n";
}

std::string length_rule(int target_words) {
  return "7. 【章节字数指引】本章目标约 " + std::to_string(target_words) +
         " 字。完整覆盖下方大纲的所有要点，字数不足时优先补充对话与场景细节，禁止重复情节水字；用完"
         "整句收束，不要戛然而止。";
}

}  // namespace

std::string planning_section(const Json& bundle) {
  std::vector<std::string> blocks;
  const std::string storyline = text::strip(member_text(bundle, "storyline_context"));
  if (!storyline.empty() && storyline != kNoStorylineContext)
    blocks.push_back("【故事线 / 里程碑】\n" + storyline);
  const std::string tension = text::strip(member_text(bundle, "plot_tension"));
  // Compared as a whole after stripping: the bare placeholder "No plot arc defined" is dropped,
  // but a longer text that contains it is kept.
  if (!tension.empty() && tension != kNoPlotTension && tension != kNoPlotArc) {
    blocks.push_back("【情节节奏 / 张力控制（必须遵守）】\n" + tension);
  }
  const std::string style = text::strip(member_text(bundle, "style_summary"));
  if (!style.empty()) blocks.push_back("【风格约束】\n" + style);
  // Without this return the closing sentence would stand alone and point to constraints that are
  // not there.
  if (blocks.empty()) return "";
  return text::join(blocks, "\n") +
         "\n\n以上约束须与本章大纲及后文 Bible/摘要一致；不得与之矛盾。\n";
}

Json build_chapter_variable_snapshot(const std::string& outline, const Json& bundle,
                                     int target_words) {
  const Json opening = member_object(bundle, "genre_opening_profile");
  const Json reader = member_object(bundle, "genre_reader_contract");
  const Json rhythm = member_object(bundle, "genre_rhythm_constraints");
  Json snapshot{{"outline", outline},
                {"context", member_text(bundle, "context")},
                {"planning_section", planning_section(bundle)},
                {"voice_block", voice_block(bundle)},
                {"genre_profile_block", genre_profile_block(opening, reader, rhythm)},
                {"genre_opening_profile", opening},
                {"genre_reader_contract", reader},
                {"genre_rhythm_constraints", rhythm},
                {"length_rule", length_rule(target_words)}};
  // These keys are set to empty text rather than left out, so the snapshot has the same keys for
  // every chapter.
  for (const char* empty : {"beat_extra", "beat_section", "fact_lock", "behavior_protocol",
                            "character_state_lock", "allowlist_block", "nervous_habits"}) {
    snapshot[empty] = "";
  }
  return snapshot;
}

}  // namespace vellumor::interfaces
