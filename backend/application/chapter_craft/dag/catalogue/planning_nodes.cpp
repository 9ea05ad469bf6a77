/*
 * Lists three planning node types, each with its texts, its input and output port strings and the
 * rule its inputs must meet. The lists of type names link them: planning_quick_macro names
 * planning_act, while planning_act and planning_beat_sheet both name exec_beat. Data is matched by
 * key, so beat_sheet_json, an output here, is spelled exactly like the input of
 * planning_outline_partition.
 */
#include "application/chapter_craft/dag/catalogue/catalogue_entry.h"

namespace vellumor::application::chapter_craft::dag {

std::vector<CatalogueEntry> planning_node_types() {
  using domain::NodeCategory;
  // Each rule names one input: outline, premise or context. The key alone is tested, so
  // {"premise": ""} meets the rule of planning_quick_macro while {"worldview": "x"} does not. The
  // rules do not look at the other inputs, two of which carry a value in their port string: 100
  // for target_chapters and 5 for chapter_count.
  return {
      catalogue_entry({"planning_beat_sheet",
                       "BeatSheetNode",
                       "节拍表拆解",
                       NodeCategory::kPlanning,
                       "#6d28d9",
                       "beat-sheet-decomposition",
                       60,
                       true,
                       true,
                       {"exec_beat"},
                       {"outline", "characters_block", "storylines_block", "previous_chapter_block",
                        "foreshadowings_block", "locations_block", "timeline_block"},
                       "将章纲拆解为实战可写的场景/续场(Scene & Sequel)结构"},
                      {"outline:text!", "characters_block:text", "storylines_block:text",
                       "previous_chapter_block:text", "foreshadowings_block:text",
                       "locations_block:text", "timeline_block:text"},
                      {"beat_sheet_json:json"}, InputRule::present("outline")),
      catalogue_entry(
          {"planning_quick_macro",
           "QuickMacroNode",
           "极速宏观规划",
           NodeCategory::kPlanning,
           "#7c3aed",
           "planning-quick-macro",
           120,
           true,
           true,
           {"planning_act"},
           {"premise", "target_chapters", "worldview", "characters"},
           "极速模式：源设定优先，按题材赛道放大爽点与长线钩子"},
          {"premise:text!", "target_chapters:score=100", "worldview:text", "characters:text"},
          {"macro_plan_json:json"}, InputRule::present("premise")),
      catalogue_entry({"planning_act",
                       "ActPlanningNode",
                       "幕级规划",
                       NodeCategory::kPlanning,
                       "#8b5cf6",
                       "planning-act",
                       120,
                       true,
                       true,
                       {"exec_beat"},
                       {"context", "chapter_count"},
                       "将抽象的幕大纲落地为充满递进张力的章纲序列"},
                      {"context:text!", "chapter_count:score!=5"}, {"act_chapters_json:json"},
                      InputRule::present("context")),
  };
}

}  // namespace vellumor::application::chapter_craft::dag
