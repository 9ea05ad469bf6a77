/*
 * Turns outline text or beat-sheet JSON into plan atoms by fixed rules, with no model call. An
 * outline goes through segment_structured_outline, and its pieces then go to atoms_from_segments;
 * a beat sheet goes scene by scene through scene_atom. Both roads end in limit_plan_atoms, so the
 * cap is applied in one place. Nullopt means a strategy found nothing, which lets the caller try
 * its next one. The only shared state is the pattern set, built on first use and constant
 * afterwards.
 */
#include "application/chapter_craft/dag/plan/outline_structure.h"

#include <algorithm>
#include <utility>

#include "common/ids/ids.h"
#include "common/json/json_fields.h"
#include "common/json/json_numbers.h"
#include "common/json/json_text.h"
#include "common/text/code_points.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kMinSegmentWeight = 12;
constexpr int kMaxSegmentWeight = 100;
constexpr std::size_t kSceneJsonIntentLength = 240;

struct OutlinePatterns {
  // This is only the gate for the numbered road and is looser than numbered_split, which also
  // wants white space after the mark. A line starting "2.5" passes the gate but is not a place to
  // split.
  text::Regex numbered_line{R"((?m)^\s*\d+[.、．)])"};
  // The lookahead consumes just the line break, so each number stays at the head of its own piece.
  text::Regex numbered_split{R"(\n(?=\s*\d+[.、．)]\s))"};
  text::Regex bullet_line{R"((?m)^\s*[-*•]\s+\S)"};
  text::Regex bullet_split{R"(\n(?=\s*[-*•]\s))"};
  text::Regex paragraph_split{R"(\n\s*\n+)"};
};

const OutlinePatterns& outline_patterns() {
  static const OutlinePatterns kPatterns;
  return kPatterns;
}

// The trimmed non-empty pieces between the matches of `separator`.
std::vector<std::string> split_outline_pieces(const std::string& text,
                                              const text::Regex& separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Reads `start` by reference, so it takes the text from the end of the last separator up to
  // `end`.
  auto keep = [&](std::size_t end) {
    std::string piece = text::strip(std::string_view(text).substr(start, end - start));
    if (!piece.empty()) pieces.push_back(std::move(piece));
  };
  for (const auto& span : separator.find_spans(text)) {
    keep(span.begin);
    start = span.end;
  }
  // The tail after the last separator. With no match at all this is the whole text as one piece,
  // which is why callers ask for at least two.
  keep(text.size());
  return pieces;
}

// The first present (non-null, non-blank once trimmed) of `keys`, trimmed.
std::string first_scene_text(const Json& scene, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::string value = text::strip(json_fields::field_text(scene, key));
    if (!value.empty()) return value;
  }
  return "";
}

// Zero and false count as present; null, empty text and empty containers do not.
bool scene_value_present(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// The id comes from the scene's place in the sheet, not from the atoms made so far, so a skipped
// second scene leaves b1 and b3.
std::optional<PlanAtomSpec> scene_atom(const Json& scene, std::size_t index) {
  const std::string id = "b" + std::to_string(index + 1);
  Json extensions = {{"decomposition_mode", "beat_sheet"}, {"scene_index", index}};
  if (scene.is_string()) {
    std::string intent = text::strip(scene.get_ref<const std::string&>());
    if (intent.empty()) return std::nullopt;
    return PlanAtomSpec(id, std::move(intent), 1.0, std::nullopt, std::move(extensions));
  }
  if (!scene.is_object()) return std::nullopt;
  const std::string title = first_scene_text(scene, {"title", "name"});
  const std::string goal = first_scene_text(scene, {"goal", "summary", "description", "beat"});
  std::string intent;
  if (!title.empty() && !goal.empty()) {
    // Colons are stripped from the joined text so that a goal ending in one leaves no stray mark.
    intent = text::strip(text::strip_chars(title + "：" + goal, "："));
  } else if (!title.empty() || !goal.empty()) {
    intent = title.empty() ? goal : title;
  } else {
    // A scene with neither text still gets an intent, taken from the start of its own JSON.
    intent = text::head(json_text::dump_unescaped(scene), kSceneJsonIntentLength);
  }
  intent = text::strip(intent);
  if (text::code_point_length(intent) < 2) return std::nullopt;
  // The default weight stays when the estimate is absent, not a number, zero or negative; a number
  // written as text is ignored too.
  double weight = 1.0;
  if (const auto found = scene.find("estimated_words");
      found != scene.end() && found->is_number() && !found->is_boolean()) {
    const double estimate = found->get<double>();
    if (estimate > 0) weight = std::clamp(estimate, kMinAtomWeight, kMaxAtomWeight);
  }
  for (const char* key : {"pov_character", "location", "tone", "transition_from_prev"}) {
    if (const auto found = scene.find(key); found != scene.end() && scene_value_present(*found))
      extensions[key] = *found;
  }
  return PlanAtomSpec(id, std::move(intent), weight, std::nullopt, std::move(extensions));
}

}  // namespace

std::string outline_fingerprint(std::string_view outline) {
  return ids::sha256_hex(text::strip(outline)).substr(0, 16);
}

std::optional<std::vector<std::string>> segment_structured_outline(std::string_view outline) {
  const std::string text = text::strip(outline);
  if (text.empty()) return std::nullopt;
  const OutlinePatterns& patterns = outline_patterns();
  // A failed attempt falls through to the next rule. "Intro", "1. a" and "2. b" on three lines
  // give three pieces, since text before the first number is kept as a piece of its own.
  if (patterns.numbered_line.matches_anywhere(text)) {
    if (auto pieces = split_outline_pieces(text, patterns.numbered_split); pieces.size() >= 2)
      return pieces;
  }
  if (patterns.bullet_line.matches_anywhere(text)) {
    if (auto pieces = split_outline_pieces(text, patterns.bullet_split); pieces.size() >= 2)
      return pieces;
  }
  if (auto pieces = split_outline_pieces(text, patterns.paragraph_split); pieces.size() >= 2)
    return pieces;
  return std::nullopt;
}

std::vector<PlanAtomSpec> atoms_from_segments(const std::vector<std::string>& segments) {
  std::vector<PlanAtomSpec> atoms;
  for (std::size_t index = 0; index < segments.size(); ++index) {
    std::string intent = text::strip(segments[index]);
    if (intent.empty()) continue;
    // Measured before the intent is moved into the atom. A length of 5 gives weight 12, 40 gives
    // 40 and 300 gives 100.
    const int length = static_cast<int>(text::code_point_length(intent));
    const double weight = std::clamp(length, kMinSegmentWeight, kMaxSegmentWeight);
    atoms.emplace_back("b" + std::to_string(index + 1), std::move(intent), weight, std::nullopt,
                       Json{{"decomposition_mode", "structured_outline"}});
  }
  return limit_plan_atoms(std::move(atoms));
}

std::optional<std::vector<PlanAtomSpec>> atoms_from_beat_sheet_dict(const Json& beat_sheet) {
  if (!beat_sheet.is_object()) return std::nullopt;
  const auto scenes = beat_sheet.find("scenes");
  if (scenes == beat_sheet.end() || !scenes->is_array() || scenes->empty()) return std::nullopt;
  std::vector<PlanAtomSpec> atoms;
  for (std::size_t index = 0; index < scenes->size(); ++index) {
    if (auto atom = scene_atom((*scenes)[index], index)) atoms.push_back(std::move(*atom));
  }
  if (atoms.empty()) return std::nullopt;
  return limit_plan_atoms(std::move(atoms));
}

// Fifteen atoms become twelve: indexes 0 to 10 stay as they are, and 11 to 14 are merged under the
// id of index 11.
std::vector<PlanAtomSpec> limit_plan_atoms(std::vector<PlanAtomSpec> atoms) {
  if (atoms.size() <= kMaxPlanAtoms) return atoms;
  std::vector<std::string> intents;
  double weight = 0;
  for (std::size_t index = kMaxPlanAtoms - 1; index < atoms.size(); ++index) {
    intents.push_back(atoms[index].intent);
    weight += atoms[index].weight;
  }
  // Built before the erase below, because it reads the id of an atom that the erase removes. The
  // extensions of the merged atoms are not carried over.
  PlanAtomSpec merged(atoms[kMaxPlanAtoms - 1].id, text::join(intents, "\n"),
                      std::min(weight, kMaxAtomWeight), std::nullopt,
                      Json{{"merged_from_overflow", true}});
  atoms.erase(atoms.begin() + (kMaxPlanAtoms - 1), atoms.end());
  atoms.push_back(std::move(merged));
  return atoms;
}

}  // namespace vellumor::application::chapter_craft
