// The planner's rule-based roads: an outline's explicit structure, the beat
// sheet's scenes, the 12-atom limit and the fingerprint.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/dag/plan/outline_planner.h"
#include "application/chapter_craft/dag/plan/outline_structure.h"
#include "common/ids/ids.h"
#include "common/text/code_points.h"

namespace vellumor::application::chapter_craft {
namespace {

using Json = nlohmann::ordered_json;

// Repeats a whole unit, so for a one-character Chinese unit the count is in characters, not in
// UTF-8 bytes.
std::string repeat_text(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Flattens the result for easy comparison. "(none)" marks a missing result, which stays distinct
// from an empty list, since that gives an empty string.
std::string joined_segments(const std::optional<std::vector<std::string>>& segments) {
  if (!segments) return "(none)";
  std::string out;
  for (const auto& segment : *segments) out += (out.empty() ? "" : "|") + segment;
  return out;
}

TEST(OutlinePlannerTest, ExplicitStructureSplitsOnlyWhereTheOutlineMarksIt) {
  struct Case {
    const char* name;
    std::string outline;
    const char* segments;
  };
  // A number needs its point and then a blank: "1.渡口相遇" is not an item, while the full-width form
  // counts once an ideographic space follows. Indentation before a mark is trimmed from the
  // segment. A line holding only a space still separates paragraphs, but sentence ends never split
  // the text.
  const Case cases[] = {
      {"numbered with blanks", "1. 渡口相遇\n2. 雨夜追逐", "1. 渡口相遇|2. 雨夜追逐"},
      {"numbered without blanks", "1.渡口相遇\n2.雨夜追逐", "(none)"},
      {"full-width digit and point", "１．渡口相遇\n２．雨夜追逐", "(none)"},
      {"full-width digit, point and ideographic space", "１．　渡口相遇\n２．　雨夜追逐",
       "１．　渡口相遇|２．　雨夜追逐"},
      {"Chinese comma marks", "1、 渡口相遇\n  2、 雨夜追逐", "1、 渡口相遇|2、 雨夜追逐"},
      {"bullets", "- 渡口相遇\n* 雨夜追逐\n• 天明分别", "- 渡口相遇|* 雨夜追逐|• 天明分别"},
      {"blank-line paragraphs", "渡口相遇，两人对峙。\n \n\n雨夜追逐，林羽负伤。",
       "渡口相遇，两人对峙。|雨夜追逐，林羽负伤。"},
      {"one prose paragraph", "渡口相遇。两人对峙！雨夜追逐？林羽负伤；天明分别。", "(none)"},
      {"blank outline", " \n\t　", "(none)"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_EQ(joined_segments(segment_structured_outline(test_case.outline)), test_case.segments);
  }
}

TEST(OutlinePlannerTest, SegmentAtomsWeighTheirLengthWithinTwelveAndAHundred) {
  // The first segment has 4 characters and is raised to the minimum of 12. The last has 3 + 148 =
  // 151 and is cut to 100.
  const auto atoms = atoms_from_segments({"1. 甲", "", "2. " + repeat_text("长", 148)});
  ASSERT_EQ(atoms.size(), 2u);
  EXPECT_EQ(atoms[0].id, "b1");
  EXPECT_EQ(atoms[0].weight, 12.0);
  EXPECT_EQ(atoms[1].id, "b3");  // the position counts the skipped blank
  EXPECT_EQ(atoms[1].weight, 100.0);
  EXPECT_EQ(atoms[1].extensions, (Json{{"decomposition_mode", "structured_outline"}}));
}

TEST(OutlinePlannerTest, ThirteenItemsMergeTheOverflowIntoTheTwelfth) {
  std::string outline;
  // Builds thirteen numbered lines, one more than the limit of 12 atoms.
  for (int item = 1; item <= 13; ++item)
    outline += std::to_string(item) + ". 第" + std::to_string(item) + "件事\n";
  const auto plan = build_chapter_execution_plan_sync(outline);
  ASSERT_EQ(plan.atoms.size(), 12u);
  EXPECT_EQ(plan.atoms[10].id, "b11");
  const auto& merged = plan.atoms[11];
  EXPECT_EQ(merged.id, "b12");
  // The overflow isn't dropped: its text is appended to the twelfth item on a new line.
  EXPECT_EQ(merged.intent, "12. 第12件事\n13. 第13件事");
  // Each of the two texts has 9 characters and so weighs the minimum of 12 by itself; the merged
  // atom carries the sum, 12 + 12 = 24.
  EXPECT_EQ(merged.weight, 24.0);
  EXPECT_EQ(merged.source_hint, std::nullopt);
  // The merged atom's extensions are replaced, not extended, so decomposition_mode is gone here.
  EXPECT_EQ(merged.extensions, (Json{{"merged_from_overflow", true}}));
  // atom_count is taken after the merge, hence 12 and not 13.
  EXPECT_EQ(plan.provenance, (Json{{"node_hint", "context_builder_sync"},
                                   {"mode", "structured_outline"},
                                   {"atom_count", 12}}));
}

TEST(OutlinePlannerTest, BeatSheetScenesBecomeAtoms) {
  // Has neither title, goal nor summary, so the scene's own JSON text must serve as the intent.
  // The 300 characters make that text longer than the intent limit.
  const Json untitled = {{"pov_character", "林羽"}, {"mood", repeat_text("雨", 300)}};
  const Json sheet = {{"scenes", Json::array({
                                     {{"title", "渡口"},
                                      {"goal", "两人相遇"},
                                      {"estimated_words", 600},
                                      {"location", "渡口"},
                                      {"tone", ""},
                                      {"transition_from_prev", nullptr}},
                                     {{"summary", "：雨夜追逐："}, {"estimated_words", 50}},
                                     {{"title", "短"}},
                                     "  天明分别  ",
                                     42,
                                     untitled,
                                 })}};
  const auto atoms = atoms_from_beat_sheet_dict(sheet);
  ASSERT_TRUE(atoms.has_value());
  ASSERT_EQ(atoms->size(), 4u);
  EXPECT_EQ((*atoms)[0].intent, "渡口：两人相遇");
  // The estimated 600 words are cut to 100, while the 50 of the next scene stay as they are.
  EXPECT_EQ((*atoms)[0].weight, 100.0);
  // The empty tone and the null transition leave no keys; only fields with content are carried
  // over.
  EXPECT_EQ((*atoms)[0].extensions,
            (Json{{"decomposition_mode", "beat_sheet"}, {"scene_index", 0}, {"location", "渡口"}}));
  EXPECT_EQ((*atoms)[1].intent, "：雨夜追逐：");  // the goal alone keeps its colons
  EXPECT_EQ((*atoms)[1].weight, 50.0);
  // Ids follow the place in the scene list, counting dropped entries. The one-character title was
  // third, so this text scene is b4; the number 42 was fifth, so the next atom is b6.
  EXPECT_EQ((*atoms)[2].id, "b4");
  EXPECT_EQ((*atoms)[2].intent, "天明分别");
  EXPECT_EQ((*atoms)[3].id, "b6");
  // The limit of 240 counts code points, so the cut can't split a Chinese character.
  EXPECT_EQ(text::code_point_length((*atoms)[3].intent), 240u);
  // rfind with position 0 matches only at the start. The expected prefix fixes the text form too:
  // a blank after each colon and comma, and Chinese characters left unescaped.
  EXPECT_EQ((*atoms)[3].intent.rfind(R"({"pov_character": "林羽", "mood": "雨)", 0), 0u);

  // A sheet without a usable scene gives nullopt instead of an empty list, whether it has no
  // scenes or its only scene is dropped.
  EXPECT_EQ(atoms_from_beat_sheet_dict({{"scenes", Json::array()}}), std::nullopt);
  EXPECT_EQ(atoms_from_beat_sheet_dict({{"scenes", Json::array({{{"title", "短"}}})}}),
            std::nullopt);
}

TEST(OutlinePlannerTest, EmptyOutlineWithABeatSheetDiffersBetweenTheBuilders) {
  PlanRequest request;
  request.beat_sheet_json = Json{{"scenes", Json::array({{{"title", "渡口"}, {"goal", "相遇"}}})}};
  // The sync builder still consults the beat sheet when the outline is blank. The plan has an
  // atom, but no source hash, as there is no outline text to fingerprint.
  const auto sync_plan = build_chapter_execution_plan_sync(" \n", request);
  ASSERT_EQ(sync_plan.atoms.size(), 1u);
  EXPECT_EQ(sync_plan.provenance["mode"], "beat_sheet");
  EXPECT_EQ(sync_plan.envelope.source_outline_hash, std::nullopt);

  request.use_llm = false;
  // The async builder stops at the blank outline and ignores the same beat sheet. Its provenance
  // has no atom_count, whereas the sync builder reports 0 for an empty plan.
  const auto async_plan = build_chapter_execution_plan_async(" \n", request);
  EXPECT_TRUE(async_plan.atoms.empty());
  EXPECT_EQ(async_plan.provenance,
            (Json{{"node_hint", "planning_outline_partition"}, {"mode", "empty_outline"}}));

  const auto empty = build_chapter_execution_plan_sync("");
  EXPECT_EQ(
      empty.provenance,
      (Json{{"node_hint", "context_builder_sync"}, {"mode", "empty_outline"}, {"atom_count", 0}}));
}

TEST(OutlinePlannerTest, ProseOutlineIsOneAtomWithItsFingerprint) {
  const std::string outline = "  渡口相遇。两人对峙！  ";
  PlanRequest request;
  request.novel_id = "n1";
  request.chapter_number = 4;
  request.use_llm = false;
  // Both builders must agree on prose when the model is switched off, so one set of checks runs
  // over the two plans.
  for (const auto& plan : {build_chapter_execution_plan_sync(outline, request),
                           build_chapter_execution_plan_async(outline, request)}) {
    ASSERT_EQ(plan.atoms.size(), 1u);
    EXPECT_EQ(plan.atoms[0].intent, "渡口相遇。两人对峙！");
    EXPECT_EQ(plan.atoms[0].extensions["decomposition_mode"], "raw_outline_single");
    EXPECT_EQ(plan.provenance["mode"], "raw_outline_single");
    // The fingerprint is the first 16 of the 64 hex digits of SHA-256, taken over the trimmed
    // outline. Blanks around the text therefore don't change it.
    EXPECT_EQ(plan.envelope.source_outline_hash,
              ids::sha256_hex("渡口相遇。两人对峙！").substr(0, 16));
    EXPECT_EQ(plan.envelope.novel_id, "n1");
  }
  EXPECT_EQ(outline_fingerprint(outline).size(), 16u);
}

TEST(OutlinePlannerTest, AnEnvelopeThatBreaksItsRuleIsRefused) {
  PlanRequest request;
  request.target_chapter_words = 100001;
  EXPECT_THROW(build_chapter_execution_plan_sync("1. 甲", request), PlanValidationError);
  // An empty outline would otherwise return a plan without atoms, so this shows that the envelope
  // is checked on that early road as well.
  EXPECT_THROW(build_chapter_execution_plan_async("", request), PlanValidationError);
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
