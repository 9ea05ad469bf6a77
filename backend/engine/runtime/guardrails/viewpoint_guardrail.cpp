/*
 * Tests a scene for a poorly chosen viewpoint, leaked thoughts and weakly bound foreshadowing, and
 * separately ranks characters as viewpoint candidates. In check the three tests run independently
 * and append to one violation list, whose severities are summed into the score at the end. JSON
 * input is read leniently: a missing or mistyped number, list or map falls back to a default or
 * switches off the test that needs it. recommend_viewpoint works from the character maps alone,
 * and neither method keeps state between calls.
 */
#include "engine/runtime/guardrails/viewpoint_guardrail.h"

#include <algorithm>
#include <map>

#include "common/json/json_fields.h"
#include "common/text/value_text.h"
#include "engine/runtime/guardrails/guardrail_text.h"

namespace vellumor::engine::guardrails {
namespace {

const Alternatives kOtherMindKeywords = {"心里想", "心想", "暗想", "暗自", "思忖", "盘算",
                                         "思量",   "心中", "心下", "内心", "心底"};

// Items that are not strings are kept in text form, so positions match the array. A missing key or
// a non-array gives an empty list, which switches off both viewpoint tests in check.
std::vector<std::string> names_of(const nlohmann::json& map, const char* key) {
  std::vector<std::string> names;
  if (!map.is_object()) return names;
  auto found = map.find(key);
  if (found == map.end() || !found->is_array()) return names;
  for (const auto& item : *found)
    names.push_back(item.is_string() ? item.get<std::string>() : text::str(item));
  return names;
}

// Only JSON numbers count: a string such as "0.9" yields the fallback.
double number_of(const nlohmann::json& map, const char* key, double fallback) {
  if (!map.is_object()) return fallback;
  auto found = map.find(key);
  return found != map.end() && found->is_number() ? found->get<double>() : fallback;
}

std::string binding_name(const nlohmann::json& level) {
  // Whole-number floats are accepted, so 3.0 is labelled like 3, while 2.5 gets the unknown label.
  if (level.is_number() &&
      level.get<double>() == static_cast<double>(static_cast<long long>(level.get<double>()))) {
    switch (static_cast<long long>(level.get<double>())) {
      case 1:
        return "角色";
      case 2:
        return "势力";
      case 3:
        return "事件";
      case 4:
        return "世界";
      default:
        break;
    }
  }
  return "未知";
}

}  // namespace

std::string ViewpointViolation::type_name() const {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"suboptimal_viewpoint", "非最佳视角"},
      {"weak_binding", "伏笔绑定层级不足"},
      {"viewpoint_leak", "视角泄露"}};
  auto found = kNames.find(violation_type);
  // A type without a translation is returned as its raw key.
  return found == kNames.end() ? violation_type : found->second;
}

ViewpointResult ViewpointGuardrail::check(std::string_view text, const nlohmann::json& scene_info,
                                          const nlohmann::json& foreshadows) const {
  ViewpointResult result;
  auto& out = result.violations;
  std::string viewpoint = json_fields::string_field(scene_info, "viewpoint_character");
  auto present = names_of(scene_info, "characters_present");

  // The contains test has to precede the const operator[] below, which cannot insert and must not
  // be used with a missing key.
  if (!viewpoint.empty() && !present.empty() && scene_info.contains("information_asymmetry")) {
    const auto& asymmetry = scene_info["information_asymmetry"];
    if (asymmetry.is_object() && !asymmetry.empty()) {
      std::string least;
      std::size_t fewest = 0;
      bool first = true;
      for (const auto& name : present) {
        // A character with no entry, or no known_facts list, counts as knowing 0 facts and so can
        // become the least informed.
        std::size_t known = 0;
        auto entry = asymmetry.find(name);
        if (entry != asymmetry.end() && entry->is_object()) {
          auto facts = entry->find("known_facts");
          if (facts != entry->end() && facts->is_array()) known = facts->size();
        }
        // The strict comparison lets the first listed character win a tie, so the order of
        // characters_present matters.
        if (first || known < fewest) {
          least = name;
          fewest = known;
          first = false;
        }
      }
      if (least != viewpoint) {
        out.push_back(
            {"suboptimal_viewpoint", 0.4,
             "当前视角为" + viewpoint + "，但" + least + "掌握最少信息，用TA的视角信息差更大",
             "考虑切换到" + least + "的视角，制造更多悬念"});
      }
    }
  }

  if (!viewpoint.empty() && present.size() >= 2) {
    for (const auto& other : present) {
      if (other == viewpoint) continue;
      for (auto keyword : kOtherMindKeywords) {
        if (name_followed_by(text, other, 4, {keyword})) {
          out.push_back(
              {"viewpoint_leak", 0.8,
               "视角泄露：以" + viewpoint + "的限制性视角，不应知道" + other + "的内心活动",
               "改为通过" + other + "的外在表现来暗示其想法，而非直接描写内心"});
          // One matching keyword is enough, so an entry of present adds at most one leak.
          break;
        }
      }
    }
  }

  if (foreshadows.is_array()) {
    for (const auto& foreshadow : foreshadows) {
      double weight = number_of(foreshadow, "emotional_weight", 0.5);
      nlohmann::json level = foreshadow.is_object() && foreshadow.contains("binding_level")
                                 ? foreshadow["binding_level"]
                                 : nlohmann::json(1);
      // A level that is present but not a number compares as 1, yet the message labels it unknown
      // because binding_name gets the original value.
      double level_value = level.is_number() ? level.get<double>() : 1.0;
      // Both bounds are strict: weight 0.8 passes, and so does level 3. An entry that is not an
      // object has weight 0.5 and never gets past this test.
      if (weight > 0.8 && level_value < 3) {
        std::string description = foreshadow.is_object() && foreshadow.contains("description")
                                      ? json_fields::string_field(foreshadow, "description")
                                      : "未知伏笔";
        out.push_back({"weak_binding", 0.7,
                       "核心伏笔'" + description + "'(权重" + text::float_text(weight) +
                           ")仅绑定到" + binding_name(level) + "层级，格局不够大",
                       "核心伏笔应绑定到'事件'或'世界'层级，提升叙事格局"});
      }
    }
  }

  double severities = 0.0;
  for (const auto& violation : out) severities += violation.severity;
  // One leak (0.8) and one weak binding (0.7) sum to 1.5, giving 1 - 0.15 * 1.5 = 0.775. The floor
  // of 0 matters once the severities exceed about 6.67.
  result.score = out.empty() ? 1.0 : std::max(0.0, 1.0 - 0.15 * severities);
  return result;
}

nlohmann::ordered_json ViewpointGuardrail::recommend_viewpoint(const nlohmann::json& characters,
                                                               std::string_view) const {
  nlohmann::ordered_json result;
  // Here "reasoning" is a string, whereas the ranked result below stores a list, so readers must
  // accept both.
  if (!characters.is_array() || characters.empty()) {
    result["recommended"] = nullptr;
    result["reasoning"] = "无角色信息";
    result["alternatives"] = nlohmann::ordered_json::array();
    return result;
  }
  struct Ranked {
    std::string name;
    double score;
    std::vector<std::string> reasons;
  };
  std::vector<Ranked> ranked;
  for (const auto& character : characters) {
    std::string name = json_fields::string_field(character, "name");
    double knowledge = number_of(character, "knowledge_level", 0.5);
    double power = number_of(character, "power_level", 0.5);
    double involvement = number_of(character, "involvement", 0.5);
    // Ignorance weighs most. Knowledge 0.2, power 0.2 and involvement 0.8 give 2.4 + 1.6 + 1.6 =
    // 5.6; a character with all three fields missing gets 3.5.
    Ranked entry{name, 3 * (1 - knowledge) + 2 * (1 - power) + 2 * involvement, {}};
    if (knowledge < 0.3) entry.reasons.push_back(name + "对真相最不知情，信息差最大");
    if (power < 0.3) entry.reasons.push_back(name + "处于弱势，读者代入感更强");
    if (involvement > 0.7) entry.reasons.push_back(name + "是核心当事人");
    ranked.push_back(std::move(entry));
  }
  // Equal scores keep their input order. The early return above guarantees that ranked[0] exists.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  result["recommended"] = ranked[0].name;
  result["reasoning"] = ranked[0].reasons;
  result["alternatives"] = nlohmann::ordered_json::array();
  // Takes at most two runners-up, at index 1 and 2.
  for (std::size_t index = 1; index < ranked.size() && index < 3; ++index)
    result["alternatives"].push_back(ranked[index].name);
  return result;
}

}  // namespace vellumor::engine::guardrails
