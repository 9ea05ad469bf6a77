/*
 * Builds the fixed tree of parts, volumes and acts for a precise macro plan, folds model answers
 * into it and prepares the prompt variables. Node ids such as A1_2_3 hold it together: the
 * skeleton carries them, the prompt lists the same ones, and the merge finds its target by them,
 * so an answer can fill nodes but not add or remove any. Acts still lacking required fields are
 * collected as records, which the repair variables turn into prompt lines. Rebalancing rewrites
 * the chapter estimates of all acts in tree order.
 */
#include "application/planning/precise_skeleton.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "common/text/unicode.h"
#include "common/text/value_text.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;

constexpr const char* kActTexts[] = {"narrative_goal", "emotional_arc"};
// Merged as whole lists. The last two are optional: find_incomplete_precise_acts does not ask for
// them.
constexpr const char* kActLists[] = {"plot_points", "key_characters", "key_locations", "setup_for",
                                     "payoff_from"};

// Three parts of two volumes with three acts each give 18. The floor of 1 keeps the average's
// division valid when one of the counts is 0, although the skeleton then has no acts.
int total_acts(const StructurePreference& preference) {
  return std::max(preference.parts_or_default() * preference.volumes_per_part_or_default() *
                      preference.acts_per_volume_or_default(),
                  1);
}

// Null counts as blank, and other non-string values are turned into text first, so a number given
// as a title or id is still usable.
std::string trimmed_text(const ordered_json& value) {
  if (value.is_null()) return "";
  return text::strip(value.is_string() ? value.get<std::string>() : text::str(value));
}

// Visits each parent before its children. The non-const operator[] inserts null for a missing
// list, which then iterates as empty; a node that is neither an object nor null makes it throw.
template <typename Visit>
void for_each_node(ordered_json& skeleton, Visit visit) {
  for (ordered_json& part : skeleton["parts"]) {
    visit(part);
    for (ordered_json& volume : part["volumes"]) {
      visit(volume);
      for (ordered_json& act : volume["acts"]) visit(act);
    }
  }
}

bool blank_text(const ordered_json& act, const char* key) {
  const auto it = act.find(key);
  return it == act.end() || trimmed_text(*it).empty();
}

// A value that is not a list counts as empty. Items are not inspected here, because the merge
// already leaves out blank ones.
bool empty_list(const ordered_json& act, const char* key) {
  const auto it = act.find(key);
  return it == act.end() || !it->is_array() || it->empty();
}

std::string pacing_guide(const StructurePreference& preference, int target_chapters) {
  const int parts = preference.parts_or_default();
  // Asks for at least one share, so a part count of 0 is still planned as a single part.
  const std::vector<int> shares =
      calculate_chapter_distribution(target_chapters, std::max(parts, 1));
  std::string guide = "<PACING_GUIDE>";
  for (int index = 1; index <= static_cast<int>(shares.size()); ++index) {
    const char* role = "发展/深渊";
    const char* demand = "扩大容量、多线叙事、推动主角重大转变";
    // Tested before the last-part case, so a plan with a single part gets the opening role, not
    // the finale.
    if (index == 1) {
      role = "起源";
      demand = "紧凑、抛出核心悬念、建立主角目标";
    } else if (index == static_cast<int>(shares.size())) {
      role = "决战";
      demand = "收束主线、终极对决、完成情绪兑现";
    }
    guide += fmt::format("\n- 第{}部（{}）：分配 {} 章；情节要求：{}。", index, role,
                         shares[static_cast<std::size_t>(index - 1)], demand);
  }
  guide += fmt::format(
      "\n</PACING_GUIDE>\n<ACT_PACING>\n- 总幕数：{} 幕\n- 平均每幕：约 {} 章\n"
      "- 节奏建议：前 1/3 铺垫，中 1/3 发展并设置小高潮，后 1/3 爆发并收束。\n</ACT_PACING>",
      total_acts(preference), average_chapters_per_act(preference, target_chapters));
  return guide;
}

// The ids written here must keep the same format as in build_precise_skeleton. The model copies
// them into its updates, and an id that differs is ignored by the merge.
std::string skeleton_block(const StructurePreference& preference, int target_chapters) {
  const int average = average_chapters_per_act(preference, target_chapters);
  std::string block = "【固定结构骨架】";
  for (int part = 1; part <= preference.parts_or_default(); ++part) {
    block += fmt::format("\n- P{}: 第{}部", part, part);
    for (int volume = 1; volume <= preference.volumes_per_part_or_default(); ++volume) {
      block += fmt::format("\n  - V{}_{}: 第{}部第{}卷", part, volume, part, volume);
      for (int act = 1; act <= preference.acts_per_volume_or_default(); ++act) {
        block += fmt::format("\n    - A{}_{}_{}: 第{}部第{}卷第{}幕，参考 {} 章", part, volume, act,
                             part, volume, act, average);
      }
    }
  }
  return block;
}

ordered_json grid_variables(const StructurePreference& preference, int target_chapters,
                            const std::string& story_context) {
  // Each inner pair begins with a string, which makes nlohmann build an object and not a list of
  // lists.
  return {{"story_context", story_context},
          {"target_chapters", target_chapters},
          {"parts", preference.parts_or_default()},
          {"volumes_per_part", preference.volumes_per_part_or_default()},
          {"acts_per_volume", preference.acts_per_volume_or_default()}};
}

}  // namespace

// Whole-number division: 100 chapters over 18 acts give 5 and the remaining 10 are dropped here,
// while 10 chapters over 18 acts would give 0 and are raised to 1. The acts' sum can therefore
// miss the target until the estimates are rebalanced.
int average_chapters_per_act(const StructurePreference& preference, int target_chapters) {
  return std::max(target_chapters / total_acts(preference), 1);
}

ordered_json build_precise_skeleton(const StructurePreference& preference, int target_chapters) {
  const int average = average_chapters_per_act(preference, target_chapters);
  ordered_json parts = ordered_json::array();
  for (int part = 1; part <= preference.parts_or_default(); ++part) {
    ordered_json volumes = ordered_json::array();
    for (int volume = 1; volume <= preference.volumes_per_part_or_default(); ++volume) {
      ordered_json acts = ordered_json::array();
      for (int act = 1; act <= preference.acts_per_volume_or_default(); ++act) {
        // Acts start with every field present but blank. Blank texts and empty lists are what
        // find_incomplete_precise_acts looks for, and estimated_chapters is what marks a node as
        // an act in apply_precise_node_update, so parts and volumes must not carry it.
        acts.push_back({{"node_id", fmt::format("A{}_{}_{}", part, volume, act)},
                        {"title", fmt::format("第{}幕", act)},
                        {"description", ""},
                        {"estimated_chapters", average},
                        {"narrative_goal", ""},
                        {"plot_points", ordered_json::array()},
                        {"key_characters", ordered_json::array()},
                        {"key_locations", ordered_json::array()},
                        {"emotional_arc", ""},
                        {"setup_for", ordered_json::array()},
                        {"payoff_from", ordered_json::array()}});
      }
      volumes.push_back({{"node_id", fmt::format("V{}_{}", part, volume)},
                         {"title", fmt::format("第{}卷", volume)},
                         {"description", ""},
                         {"acts", std::move(acts)}});
    }
    parts.push_back({{"node_id", fmt::format("P{}", part)},
                     {"title", fmt::format("第{}部", part)},
                     {"description", ""},
                     {"volumes", std::move(volumes)}});
  }
  return {{"parts", std::move(parts)}};
}

// The pointers lead into `skeleton`, in tree order. Adding or removing parts, volumes or acts
// afterwards can leave them dangling.
std::vector<ordered_json*> skeleton_acts(ordered_json& skeleton) {
  std::vector<ordered_json*> acts;
  for (ordered_json& part : skeleton["parts"]) {
    for (ordered_json& volume : part["volumes"]) {
      for (ordered_json& act : volume["acts"]) acts.push_back(&act);
    }
  }
  return acts;
}

void apply_precise_node_update(ordered_json& node, const ordered_json& update) {
  for (const char* key : {"title", "description"}) {
    if (const auto it = update.find(key); it != update.end()) {
      std::string value = trimmed_text(*it);
      // A blank value keeps the old text, so an update cannot erase a title or description.
      if (!value.empty()) node[key] = std::move(value);
    }
  }
  // Parts and volumes stop here: they take only a title and a description, and any act fields sent
  // for them are ignored.
  if (!node.contains("estimated_chapters")) return;
  if (const auto it = update.find("estimated_chapters"); it != update.end()) {
    // An estimate that cannot be read keeps the present one; a negative one becomes 0.
    if (const auto estimate = loose_whole_number(*it))
      node["estimated_chapters"] = std::max(*estimate, 0);
  }
  for (const char* key : kActTexts) {
    if (const auto it = update.find(key); it != update.end()) {
      std::string value = trimmed_text(*it);
      if (!value.empty()) node[key] = std::move(value);
    }
  }
  for (const char* key : kActLists) {
    const auto it = update.find(key);
    // Unlike the texts, a list replaces the old one even when it is empty, so [] clears the field.
    // A value that is not a list changes nothing.
    if (it == update.end() || !it->is_array()) continue;
    ordered_json items = ordered_json::array();
    for (const ordered_json& item : *it) {
      std::string value = trimmed_text(item);
      // Blank and null items are left out: ["a", " ", null] is stored as ["a"].
      if (!value.empty()) items.push_back(std::move(value));
    }
    node[key] = std::move(items);
  }
}

// Answers of the wrong shape are passed over without an error, leaving the skeleton as it was.
void merge_precise_structure_updates(ordered_json& skeleton, const ordered_json& reply) {
  if (!reply.is_object()) return;
  const auto updates = reply.find("node_updates");
  if (updates == reply.end() || !updates->is_array()) return;
  std::unordered_map<std::string, ordered_json*> by_id;
  // Every node needs a string node_id, or get throws. The pointers stay usable through the loop
  // below because updates write fields and do not resize the part, volume or act lists.
  for_each_node(skeleton,
                [&](ordered_json& node) { by_id[node["node_id"].get<std::string>()] = &node; });
  for (const ordered_json& update : *updates) {
    if (!update.is_object()) continue;
    const auto id = update.find("node_id");
    if (id == update.end()) continue;
    // Unknown ids are skipped. Several updates for one id apply in reply order, so a later
    // non-blank text wins over an earlier one.
    const auto node = by_id.find(trimmed_text(*id));
    if (node != by_id.end()) apply_precise_node_update(*node->second, update);
  }
}

// Reads with at(), so a skeleton without one of its lists throws here, whereas the mutable walks
// would insert null. Missing fields are listed in a fixed order, which the repair prompt repeats.
std::vector<IncompleteAct> find_incomplete_precise_acts(const ordered_json& skeleton) {
  std::vector<IncompleteAct> incomplete;
  for (const ordered_json& part : skeleton.at("parts")) {
    for (const ordered_json& volume : part.at("volumes")) {
      for (const ordered_json& act : volume.at("acts")) {
        std::vector<std::string> missing;
        if (blank_text(act, "narrative_goal")) missing.emplace_back("narrative_goal");
        if (blank_text(act, "emotional_arc")) missing.emplace_back("emotional_arc");
        for (const char* key : {"plot_points", "key_characters", "key_locations"}) {
          if (empty_list(act, key)) missing.emplace_back(key);
        }
        if (missing.empty()) continue;
        // The null default turns into an empty string, so an absent id, title or description does
        // not fail.
        incomplete.push_back({trimmed_text(act.value("node_id", ordered_json())),
                              trimmed_text(act.value("title", ordered_json())),
                              trimmed_text(act.value("description", ordered_json())),
                              std::move(missing)});
      }
    }
  }
  return incomplete;
}

void rebalance_skeleton_acts(ordered_json& skeleton, int target_chapters) {
  std::vector<ordered_json*> acts = skeleton_acts(skeleton);
  std::vector<int> estimates;
  estimates.reserve(acts.size());
  // A missing or unreadable estimate enters the balancing as 0.
  for (const ordered_json* act : acts)
    estimates.push_back(
        loose_whole_number(act->value("estimated_chapters", ordered_json())).value_or(0));
  // Results are written back by position, so this must return one number per act, in the order
  // given.
  const std::vector<int> balanced = rebalance_chapter_estimates(estimates, target_chapters);
  for (std::size_t index = 0; index < acts.size(); ++index)
    (*acts[index])["estimated_chapters"] = balanced[index];
}

// All figures come from the same preference and target, so the average quoted in the guide, the
// skeleton block and the variable agree.
ordered_json precise_macro_variables(const StructurePreference& preference, int target_chapters,
                                     const std::string& story_context) {
  ordered_json variables = grid_variables(preference, target_chapters, story_context);
  variables["total_acts"] = total_acts(preference);
  variables["avg_chapters_per_act"] = average_chapters_per_act(preference, target_chapters);
  variables["pacing_guide"] = pacing_guide(preference, target_chapters);
  variables["skeleton_block"] = skeleton_block(preference, target_chapters);
  return variables;
}

// Leaves out the pacing guide and the skeleton block, and describes only the acts passed in.
ordered_json precise_repair_variables(const StructurePreference& preference, int target_chapters,
                                      const std::string& story_context,
                                      const std::vector<IncompleteAct>& incomplete) {
  ordered_json variables = grid_variables(preference, target_chapters, story_context);
  variables["avg_chapters_per_act"] = average_chapters_per_act(preference, target_chapters);
  std::vector<std::string> lines;
  for (const IncompleteAct& act : incomplete) {
    // An act without plot points reads "- A1_1_2: 标题《第2幕》；简介《》；缺失字段：plot_points". The id lets the
    // answer go through the same merge, and an empty `incomplete` gives an empty block.
    lines.push_back("- " + act.node_id + ": 标题《" + act.title + "》；简介《" + act.description +
                    "》；缺失字段：" + text::join(act.missing_fields, ", "));
  }
  variables["incomplete_acts_block"] = text::join(lines, "\n");
  return variables;
}

}  // namespace vellumor::application
