/*
 * Turns a nested tree of parts, volumes and acts into flat node maps, tests whether a tree has
 * volumes at all, and builds a placeholder tree of a computed size. Flattening goes depth-first
 * through one Flattener, whose counters and order index run across the whole tree, so an id
 * follows from the novel id and the node's position. It also writes the numbers back into the
 * caller's tree. The placeholder tree carries no numbers or ids; flattening supplies them.
 */
#include "application/planning/macro_structure.h"

#include <algorithm>

#include <fmt/format.h>

#include "application/planning/planning_log.h"
#include "application/planning/structure_params.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;

// Indexed with act - 1 in build_minimal_macro_structure, whose limit of 10 must match the length
// of this list.
constexpr const char* kPlaceholderActTitles[] = {
    "开端 · 世界建立",   "发展 · 冲突升级", "转折 · 陷入深渊", "高潮 · 终极对决",
    "收尾 · 新世界",     "过渡 · 力量积蓄", "阴谋 · 暗流涌动", "觉醒 · 真相大白",
    "抉择 · 牺牲与重生", "终局 · 一切归零"};

// The state of one walk; use a new one for each structure. Because ids come from the counters,
// putting a volume at the front shifts the ids of all volumes behind it.
struct Flattener {
  std::string novel_id;
  std::vector<ordered_json> nodes;
  int counters[3] = {0, 0, 0};  // parts, volumes, acts of the whole book
  int order_index = 0;

  // Emits the node and answers its id.
  std::string emit(ordered_json& map, int kind, const char* type, const ordered_json& parent_id) {
    if (!map.is_object())
      throw MacroStructureError(fmt::format("macro structure {} is not a map", type));
    // Values are copied before "number" is written: an insert into an
    // ordered map moves its members.
    const ordered_json title = map.value("title", ordered_json());
    // A missing and a null title both end here, while an empty string passes. The counter is not
    // raised yet, hence the + 1 in the message.
    if (title.is_null()) {
      throw MacroStructureError(
          fmt::format("macro structure {} {} has no title", type, counters[kind] + 1));
    }
    const ordered_json description = map.value("description", ordered_json());
    // Volumes and acts do not restart under a new parent: if part 1 has three volumes, the second
    // volume of part 2 gets number 5.
    const int number = ++counters[kind];
    map["number"] = number;
    const std::string id = fmt::format("{}-{}-{}", type, novel_id, number);
    // The order index is shared by all three kinds: a part gets 0, its first volume 1, that
    // volume's acts 2 and 3, the next volume 4. A title that is not a string is stored as its JSON
    // text.
    nodes.push_back({{"id", id},
                     {"novel_id", novel_id},
                     {"parent_id", parent_id},
                     {"node_type", type},
                     {"number", number},
                     {"title", title.is_string() ? title : ordered_json(title.dump())},
                     {"description", description.is_null() ? ordered_json("") : description},
                     {"order_index", order_index++}});
    // An act keeps the chapter count the plan showed for it (the skeleton's
    // estimate, else the model's suggestion): act planning makes as many
    // chapters as the preview said, not the engine's own default.
    if (kind == 2) {
      if (const auto count = act_chapter_count(map))
        nodes.back()["suggested_chapter_count"] = *count;
    }
    return id;
  }
};

// Answers null for a missing key and for a value that is no list, so a node without children is
// simply a leaf.
ordered_json* list_in(ordered_json& map, const char* key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

std::optional<int> act_chapter_count(const ordered_json& act) {
  if (!act.is_object()) return std::nullopt;
  // The order is the precedence. An unusable value does not end the search: an estimate of 0 with
  // a suggestion of 12 gives 12.
  for (const char* key : {"estimated_chapters", "suggested_chapter_count"}) {
    const auto count = act.find(key);
    if (count == act.end() || !count->is_number()) continue;
    const double value = count->get<double>();
    // The range is tested before the cast, since converting a double that does not fit an int is
    // undefined. 12.0 passes as 12; 12.5 fails the comparison.
    if (value >= 1 && value <= 100000 && value == static_cast<double>(static_cast<int>(value)))
      return static_cast<int>(value);
  }
  return std::nullopt;
}

std::vector<ordered_json> flatten_structure_to_nodes(std::string_view novel_id,
                                                     ordered_json& structure) {
  Flattener flat{std::string(novel_id), {}};
  if (!structure.is_array()) return {};
  for (ordered_json& part : structure) {
    const std::string part_id = flat.emit(part, 0, "part", nullptr);
    // Looked up only after emit, because writing "number" can move the map's members and would
    // leave an earlier pointer dangling.
    ordered_json* volumes = list_in(part, "volumes");
    if (volumes == nullptr) continue;
    for (ordered_json& volume : *volumes) {
      const std::string volume_id = flat.emit(volume, 1, "volume", part_id);
      ordered_json* acts = list_in(volume, "acts");
      if (acts == nullptr) continue;
      for (ordered_json& act : *acts) flat.emit(act, 2, "act", volume_id);
    }
  }
  // A member of a local object is not moved implicitly, so without std::move the whole vector
  // would be copied.
  return std::move(flat.nodes);
}

// One part with volumes is enough, and acts are not looked at. An empty or non-list structure
// fails without the warning.
bool validate_macro_structure_completeness(const ordered_json& structure) {
  if (!structure.is_array() || structure.empty()) return false;
  for (const ordered_json& part : structure) {
    if (!part.is_object()) continue;
    const auto volumes = part.find("volumes");
    if (volumes != part.end() && volumes->is_array() && !volumes->empty()) return true;
  }
  VLOG_WARN(planning_log(),
            "Macro structure validation failed: structure has parts but no volumes. This will "
            "cause act planning to "
            "fail.");
  return false;
}

ordered_json build_minimal_macro_structure(int target_chapters,
                                           std::string_view placeholder_description) {
  // 0 becomes 30, and a negative target such as -5 becomes 1.
  const int target = std::max(target_chapters == 0 ? 30 : target_chapters, 1);
  const StructureParams params = calculate_structure_params(target);
  VLOG_INFO(planning_log(), "[MinimalFallback] target={} → {}部×{}卷×{}幕, 每幕~{}章 ({})", target,
            params.parts, params.volumes_per_part, params.acts_per_volume, params.chapters_per_act,
            params.reasoning);
  ordered_json parts = ordered_json::array();
  for (int part = 1; part <= params.parts; ++part) {
    ordered_json volumes = ordered_json::array();
    for (int volume = 1; volume <= params.volumes_per_part; ++volume) {
      ordered_json acts = ordered_json::array();
      for (int act = 1; act <= params.acts_per_volume; ++act) {
        // Acts beyond the tenth have no fixed title and repeat their number instead of reading
        // past the list.
        const std::string title =
            act <= 10 ? fmt::format("第{}幕 · {}", act, kPlaceholderActTitles[act - 1])
                      : fmt::format("第{}幕 · 第{}幕", act, act);
        // The count goes under a key that act_chapter_count reads, so flattening carries it into
        // the act's node.
        acts.push_back(
            {{"title", title},
             {"description", fmt::format("第{}部-第{}卷-第{}幕叙事单元", part, volume, act)},
             {"suggested_chapter_count", params.chapters_per_act}});
      }
      volumes.push_back({{"title", fmt::format("第{}卷", volume)},
                         {"description", ""},
                         {"acts", std::move(acts)}});
    }
    parts.push_back({{"title", fmt::format("第{}部", part)},
                     {"description", placeholder_description},
                     {"volumes", std::move(volumes)}});
  }
  return parts;
}

}  // namespace vellumor::application
