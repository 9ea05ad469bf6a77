/*
 * Lists four node types that build a story world, either in one step with world_bible_all or piece
 * by piece. In the second way world_worldbuilding turns a premise into the world texts, and
 * world_characters and world_locations take those texts as inputs. The hand-over rests on equal
 * key names: worldbuilding_full, core_rules, geography, society, culture and daily_life are
 * spelled alike as outputs of the first and inputs of the other two. Renaming one of them means
 * changing all three entries.
 */
#include "application/chapter_craft/dag/catalogue/catalogue_entry.h"

namespace vellumor::application::chapter_craft::dag {

std::vector<CatalogueEntry> world_node_types() {
  using domain::NodeCategory;
  // A caller that passes inputs directly may also give the whole
  // worldbuilding under `worldbuilding`, which is no port of these types.
  const auto worldbuilding = InputRule::non_empty({"worldbuilding_full", "worldbuilding"});
  // The two rules differ in strictness. The types that start from a premise ask for the key alone,
  // so {"premise": ""} passes. The two that start from the world texts want a value under at least
  // one of two keys: {"worldbuilding_full": "", "worldbuilding": {"a": 1}} passes through the
  // second key, while {"worldbuilding_full": ""} fails.
  return {
      catalogue_entry({"world_bible_all",
                       "BibleAllNode",
                       "完整Bible生成",
                       NodeCategory::kWorld,
                       "#15803d",
                       "bible-all",
                       120,
                       false,
                       true,
                       {"world_worldbuilding", "world_characters"},
                       {"premise", "genre"},
                       "一键构建具备内生矛盾与自驱力的五维度世界体系与人物群像"},
                      {"premise:text!", "genre:text"}, {"bible_json:json"},
                      InputRule::present("premise")),
      catalogue_entry(
          {"world_worldbuilding",
           "WorldbuildingNode",
           "世界观生成",
           NodeCategory::kWorld,
           "#059669",
           "bible-worldbuilding",
           120,
           true,
           true,
           {"world_characters", "world_locations"},
           {"premise", "novel_title", "genre_major", "genre_theme", "genre_label", "world_preset",
            "target_chapters", "target_words_per_chapter", "novel_setup"},
           "生成避免悬浮感、具有厚重社会生态的5维度世界观体系"},
          {"premise:text!", "novel_title:text", "genre_major:text", "genre_theme:text",
           "genre_label:text", "world_preset:text", "target_chapters:score",
           "target_words_per_chapter:score", "novel_setup:text"},
          {"worldbuilding_json:json", "worldbuilding_full:text", "core_rules:text",
           "geography:text", "society:text", "culture:text", "daily_life:text"},
          InputRule::present("premise")),
      catalogue_entry(
          {"world_characters",
           "CharactersNode",
           "人物群像生成",
           NodeCategory::kWorld,
           "#0d9488",
           "bible-characters",
           120,
           true,
           true,
           {"world_locations"},
           {"worldbuilding_full", "core_rules", "geography", "society", "culture", "daily_life",
            "style_guide", "existing_characters"},
           "根据社会生态孵化具有内源性冲突和错综羁绊的立体人物"},
          {"worldbuilding_full:text!", "core_rules:text", "geography:text", "society:text",
           "culture:text", "daily_life:text", "style_guide:text", "existing_characters:text"},
          {"characters_json:json"}, worldbuilding),
      catalogue_entry(
          {"world_locations",
           "LocationsNode",
           "地点地图生成",
           NodeCategory::kWorld,
           "#65a30d",
           "bible-locations",
           120,
           true,
           true,
           {"exec_planning"},
           {"worldbuilding_full", "core_rules", "geography", "society", "culture", "daily_life",
            "existing_locations", "characters", "protagonist", "character_context"},
           "构建具有叙事功能的地缘拓扑网络"},
          {"worldbuilding_full:text!", "core_rules:text", "geography:text", "society:text",
           "culture:text", "daily_life:text", "existing_locations:text", "characters:text",
           "protagonist:text", "character_context:text"},
          {"locations_json:json"}, worldbuilding),
  };
}

}  // namespace vellumor::application::chapter_craft::dag
