/*
 * Lists five review node types that all read chapter_content and differ in what they compare it
 * with. The lists of type names form two groups: review_timeline leads to review_foreshadowing,
 * review_improvement and then gw_review, while review_character and review_storyline name each
 * other. Drawn as edges in both directions, that pair would be a cycle, and
 * DAGEngine::build_layers would place neither node.
 */
#include "application/chapter_craft/dag/catalogue/catalogue_entry.h"

namespace vellumor::application::chapter_craft::dag {

std::vector<CatalogueEntry> review_node_types() {
  using domain::NodeCategory;
  // One rule serves all five entries, so a change here changes when each of them accepts its
  // inputs. It asks for the chapter_content key and nothing else: inputs without character_profile
  // still meet the rule of review_character.
  const auto chapter = InputRule::present("chapter_content");
  // review_timeline alone passes two more arguments after the rule, a prompt mode and a symbol;
  // the other entries take the defaults of catalogue_entry for both.
  return {
      catalogue_entry({"review_character", "CharacterReviewNode", "人物OOC检测", NodeCategory::kReview, "#b45309",
                       "review-character-consistency", 60, true, true, {"review_storyline"},
                       {"character_name", "character_profile", "chapter_content"}, "OOC检测 + AI味检测双刀审稿"},
                      {"character_name:text!", "character_profile:json!", "chapter_content:text!"},
                      {"inconsistencies:list", "ooc_score:score"}, chapter),
      catalogue_entry({"review_timeline", "TimelineReviewNode", "⏰ 时间线检查", NodeCategory::kReview, "#92400e",
                       "review-timeline-consistency", 60, true, true, {"review_foreshadowing"},
                       {"current_events", "previous_events", "chapter_content"}, "时间穿帮纠错，审查物理空间与时间的硬伤"},
                      {"current_events:text!", "previous_events:text", "chapter_content:text!"},
                      {"conflicts:list", "timeline_score:score"}, chapter, domain::PromptMode::kLibraryFirst, "⏰"),
      catalogue_entry({"review_storyline", "StorylineReviewNode", "故事线检查", NodeCategory::kReview, "#78350f",
                       "review-storyline-consistency", 60, true, true, {"review_character"},
                       {"active_storylines", "chapter_content"}, "避免挖坑不填和主线偏移，维持多线叙事的紧凑感"},
                      {"active_storylines:text!", "chapter_content:text!"}, {"gaps:list", "storyline_progress:score"},
                      chapter),
      catalogue_entry({"review_foreshadowing", "ForeshadowingReviewNode", "伏笔使用检查", NodeCategory::kReview,
                       "#a16207", "review-foreshadowing-usage", 60, true, true, {"review_improvement"},
                       {"foreshadowings", "chapter_content"}, "检查并促成'契诃夫的枪'在最佳时机开火"},
                      {"foreshadowings:text!", "chapter_content:text!"}, {"missed_opportunities:list"}, chapter),
      catalogue_entry({"review_improvement", "ImprovementReviewNode", "改进建议", NodeCategory::kReview, "#ca8a04",
                       "workflow-review-improvement", 60, true, true, {"gw_review"},
                       {"chapter_content", "review_reports"}, "基于审稿报告给出可操作的改进建议"},
                      {"chapter_content:text!", "review_reports:json"}, {"suggestions:list", "priority:text"}, chapter),
  };
}

}  // namespace vellumor::application::chapter_craft::dag
