/*
 * Turns planning data into runtime beats and back into plain maps. The main path walks the atoms
 * of a plan twice: once to add up the weights, and once to build a beat from each non-blank
 * intent, giving it a share of the chapter's words and filling its contract from the atom's
 * loosely typed extensions. The small helpers reduce missing, null or blank extension values to an
 * empty result, and the fall-back chains rely on testing for that. Apart from a cached logger and
 * a cached null, the code holds no state.
 */
#include "application/chapter_craft/services/beat_projection.h"

#include <algorithm>
#include <cmath>

#include "application/chapter_craft/services/beat_focus.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "domain/beats/beat_sheet.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application::chapter_craft {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kSummarySeparatorMinPosition = 8;
constexpr std::size_t kSummaryMaxLength = 48;
constexpr int kDefaultSceneWords = 600;

// Returns a reference to avoid copying the extension, so the atom must outlive the result. The
// static null gives a missing key or a non-object something lasting to refer to, which makes
// absence look the same as an explicit null.
const Json& projection_extension(const Json& extensions, const char* key) {
  static const Json kNull;
  if (!extensions.is_object()) return kNull;
  const auto found = extensions.find(key);
  return found == extensions.end() ? kNull : *found;
}

// Null, an empty list or an empty map give ""; anything else its text, trimmed.
std::string projection_string_value(const Json& value) {
  if (value.is_null()) return "";
  if ((value.is_array() || value.is_object()) && value.empty()) return "";
  return text::strip(text::str(value));
}

// A list gives its items as trimmed texts without blanks; a non-blank text a
// one-item list; anything else nothing.
std::vector<std::string> projection_string_list(const Json& value) {
  // Items keep their order and duplicates stay in.
  std::vector<std::string> items;
  if (value.is_array()) {
    for (const auto& item : value) {
      std::string entry = text::strip(text::str(item));
      if (!entry.empty()) items.push_back(std::move(entry));
    }
  } else if (value.is_string()) {
    std::string entry = text::strip(value.get_ref<const std::string&>());
    if (!entry.empty()) items.push_back(std::move(entry));
  }
  return items;
}

// Stricter than projection_string_value: a number, list or map gives "" and not its text, so it
// can't end up as a focus or a location id.
std::string projection_nonblank_text(const Json& value) {
  return value.is_string() ? text::strip(value.get_ref<const std::string&>()) : std::string();
}

// An unset text is written as null, so each scene entry carries the same keys whichever of its
// optional fields are set.
Json optional_scene_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

const auto& projection_log() {
  static const auto log = logging::get_logger("application.engine.services.beat_projection");
  return log;
}

}  // namespace

std::string beat_intent_summary(std::string_view intent) {
  std::string text = text::strip(intent);
  if (text.empty()) return "";
  const std::u32string code_points = text::to_u32(text);
  // The order of this list decides, not the position in the text: with "！" at 10 and "。" at 20 the
  // cut falls after the "。". Only the first occurrence of each separator is looked at, so a "。" at
  // 3 and another at 30 rule "。" out and the search moves on to "！".
  for (char32_t separator : {U'。', U'！', U'？', U'；', U';', U'\n'}) {
    const std::size_t at = code_points.find(separator);
    if (at != std::u32string::npos && at >= kSummarySeparatorMinPosition) {
      // The separator itself is kept: one found at position 8 leaves nine code points.
      text = text::to_utf8(code_points.substr(0, at + 1));
      break;
    }
  }
  text = text::strip(text);
  // Length is counted in code points, not bytes, as a Chinese character takes three bytes in UTF-8
  // and a byte cut could split one.
  if (text::code_point_length(text) > kSummaryMaxLength) {
    // Trailing "，。；;" and blanks go, in any mix.
    std::u32string cut = text::to_u32(text::head(text, kSummaryMaxLength));
    // Without this a cut right after a stop would read "。…". "！" and "？" are left in place. The
    // ellipsis is added on top of the 48 characters, so a cut summary can reach 49.
    while (!cut.empty() && (cut.back() == U'，' || cut.back() == U'。' || cut.back() == U'；' ||
                            cut.back() == U';' || text::is_space(cut.back()))) {
      cut.pop_back();
    }
    text = text::to_utf8(cut) + "…";
  }
  return text;
}

std::optional<Json> beat_sheet_to_plan_json(const domain::BeatSheet* beat_sheet) {
  if (beat_sheet == nullptr || beat_sheet->scenes.empty()) return std::nullopt;
  Json scenes = Json::array();
  for (const auto& scene : beat_sheet->scenes) {
    Json entry = Json::object();
    entry["title"] = scene.title;
    entry["goal"] = scene.goal;
    entry["estimated_words"] =
        scene.estimated_words != 0 ? scene.estimated_words : kDefaultSceneWords;
    entry["pov_character"] = scene.pov_character;
    entry["location"] = optional_scene_text(scene.location);
    entry["tone"] = optional_scene_text(scene.tone);
    entry["transition_from_prev"] = optional_scene_text(scene.transition_from_prev);
    scenes.push_back(std::move(entry));
  }
  // The double braces make an object: nlohmann::json reads a list of string-first pairs as key and
  // value.
  return Json{{"scenes", std::move(scenes)}};
}

std::vector<Beat> beats_from_execution_plan(const ChapterExecutionPlan& plan,
                                            const BeatProjectionOptions& options) {
  std::vector<Beat> beats;
  if (plan.atoms.empty()) return beats;
  // The sum covers blank atoms too, which get no beat below, so the targets may add up to less
  // than the chapter's. With weights 1, 1, 2 and 2500 words the shares are 625, 625 and 1250; if
  // the third intent is blank, only 1250 words are handed out. The weight floor also keeps the
  // divisor above zero.
  double total_weight = 0;
  for (const auto& atom : plan.atoms) total_weight += std::max(kMinAtomWeight, atom.weight);
  // Read for the log line only. The type check comes first because value() throws on anything but
  // an object.
  const std::string mode = plan.provenance.is_object()
                               ? projection_string_value(plan.provenance.value("mode", Json()))
                               : std::string();
  VLOG_INFO(
      projection_log(),
      "节拍投影（ChapterExecutionPlan）：{} 拍，provenance_mode={} outline≈{} 字，整章目标 {} 字",
      plan.atoms.size(), mode, text::code_point_length(text::strip(options.outline)),
      options.target_chapter_words);
  for (const auto& atom : plan.atoms) {
    const std::string intent = text::strip(atom.intent);
    if (intent.empty()) continue;
    const Json& ext = atom.extensions;
    Beat beat;
    const double share =
        options.target_chapter_words * std::max(kMinAtomWeight, atom.weight) / total_weight;
    // The fraction is dropped, so a tiny share would become 0 without the lower bound. Weights 0
    // and 5 with 500 words give the first atom 500 × 0.01 / 5.01 ≈ 0.998, which is raised to 1.
    beat.target_words = std::max(1, static_cast<int>(std::trunc(share)));
    // Focus is settled first, from "focus", then "type", then inference on the intent, because the
    // default function and the expansion hints below both depend on it.
    std::string focus = projection_nonblank_text(projection_extension(ext, "focus"));
    if (focus.empty()) focus = projection_nonblank_text(projection_extension(ext, "type"));
    if (focus.empty())
      focus = options.infer_focus ? options.infer_focus(intent) : infer_focus_from_outline(intent);
    beat.focus = focus;
    beat.function = projection_string_value(projection_extension(ext, "function"));
    if (beat.function.empty()) beat.function = default_beat_function(intent, focus);
    const Json& transition = projection_extension(ext, "transition_from_prev");
    beat.transition_from_prev = transition.is_null() ? "" : text::strip(text::str(transition));
    beat.location_refs = projection_string_list(projection_extension(ext, "location_refs"));
    beat.location_id = projection_nonblank_text(projection_extension(ext, "location_id"));
    // The first location reference stands in for a missing id, so location_refs has to be filled
    // before this point.
    if (beat.location_id.empty() && !beat.location_refs.empty())
      beat.location_id = beat.location_refs.front();
    beat.pov = projection_string_value(projection_extension(ext, "pov"));
    beat.conflict = projection_string_value(projection_extension(ext, "conflict"));
    beat.handoff_to_next = projection_string_value(projection_extension(ext, "handoff_to_next"));
    beat.cast_refs = projection_string_list(projection_extension(ext, "cast_refs"));
    beat.prop_refs = projection_string_list(projection_extension(ext, "prop_refs"));
    beat.knowledge_refs = projection_string_list(projection_extension(ext, "knowledge_refs"));
    beat.must_include = projection_string_list(projection_extension(ext, "must_include"));
    beat.must_not_include = projection_string_list(projection_extension(ext, "must_not_include"));
    const std::string summary = beat_intent_summary(intent);
    beat.visible_action = projection_string_value(projection_extension(ext, "visible_action"));
    // A second key is tried before a sentence is made up from the intent summary; the change below
    // follows the same three steps with "delta" and "required_delta".
    if (beat.visible_action.empty())
      beat.visible_action = projection_string_value(projection_extension(ext, "active_action"));
    if (beat.visible_action.empty()) {
      beat.visible_action = summary.empty() ? "用可见动作、对白或选择落实本拍意图"
                                            : "用可见动作、对白或选择落实：" + summary;
    }
    beat.delta = projection_string_value(projection_extension(ext, "delta"));
    if (beat.delta.empty())
      beat.delta = projection_string_value(projection_extension(ext, "required_delta"));
    if (beat.delta.empty()) {
      beat.delta = summary.empty() ? "本拍结束时，读者必须看到局势发生明确变化"
                                   : "本拍结束时，局势须因「" + summary + "」出现可感变化";
    }
    beat.description = intent;
    beat.scene_goal = intent;
    // Calling an empty std::function throws, hence the test. The callback receives the final focus
    // and word target, so it has to run after both are set.
    if (options.build_expansion_hints)
      beat.expansion_hints = options.build_expansion_hints(focus, beat.target_words);
    beats.push_back(std::move(beat));
  }
  return beats;
}

// Both overloads go through the same serializer name, so a change to the snapshot's shape belongs
// there and not here.
Json planned_micro_beats_from_beats(const std::vector<Beat>& beats) {
  return serialize_beats_for_shared_state(beats);
}

Json planned_micro_beats_from_beats(const std::vector<BeatRef>& beats) {
  return serialize_beats_for_shared_state(beats);
}

}  // namespace vellumor::application::chapter_craft
