/*
 * Describes further generation node types: a basic chapter, a dialogue and a scene. All three name
 * val_style in their default edges and output a text with its word_count, though the dialogue type
 * calls its text dialogue_text instead of content. In each row the prompt variables repeat the
 * input port names one for one, so a port and its variable must be renamed together.
 */
#include "application/chapter_craft/dag/catalogue/catalogue_entry.h"

namespace vellumor::application::chapter_craft::dag {

std::vector<CatalogueEntry> gen_supplement_node_types() {
  using domain::NodeCategory;
  // Rules differ by row. The basic chapter runs once outline is present and the dialogue once
  // scene_description is, while the scene type has no required port and keeps the always rule. The
  // basic row also marks novel_title as required, but that mark sits on the port and its rule
  // looks at outline alone. "estimated_words:score=800" gives the scene type a numeric default of
  // 800.
  return {
      catalogue_entry({"gen_chapter_basic",
                       "ChapterBasicNode",
                       "基础章节生成",
                       NodeCategory::kExecution,
                       "#4338ca",
                       "chapter-generation-basic",
                       300,
                       true,
                       true,
                       {"val_style"},
                       {"novel_title", "chapter_number", "outline", "characters_section",
                        "world_settings_section"},
                       "引擎层基础章节生成，注入 Bible 人物和世界设定"},
                      {"novel_title:text!", "chapter_number:score", "outline:text!",
                       "characters_section:text", "world_settings_section:text"},
                      {"content:text", "word_count:score"}, InputRule::present("outline")),
      catalogue_entry(
          {"gen_dialogue",
           "DialogueNode",
           "对白生成",
           NodeCategory::kExecution,
           "#6d28d9",
           "workflow-dialogue-scene",
           120,
           true,
           true,
           {"val_style"},
           {"context", "scene_description", "characters", "tension_level"},
           "双人或多角色对白场景生成，追求弦外之音和潜台词"},
          {"context:text", "scene_description:text!", "characters:text", "tension_level:text"},
          {"dialogue_text:text", "word_count:score"}, InputRule::present("scene_description")),
      catalogue_entry({"gen_scene",
                       "SceneGenNode",
                       "场景正文生成",
                       NodeCategory::kExecution,
                       "#7c3aed",
                       "scene-generation",
                       180,
                       true,
                       true,
                       {"val_style"},
                       {"title", "goal", "pov_character", "location", "tone", "estimated_words",
                        "analysis_block", "previous_scenes_block", "foreshadowing_block"},
                       "v2沉浸式反AI场景生成：MRU理论+POV限制视角"},
                      {"title:text", "goal:text", "pov_character:text", "location:text",
                       "tone:text", "estimated_words:score=800", "analysis_block:text",
                       "previous_scenes_block:text", "foreshadowing_block:text"},
                      {"content:text", "word_count:score"}),
  };
}

}  // namespace vellumor::application::chapter_craft::dag
