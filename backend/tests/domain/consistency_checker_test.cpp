/*
 * Checks a chapter's extracted state against what the story already knows and looks at the issues
 * reported. The fixture holds one known character and three registered foreshadowings, and passes
 * them to the checker in a context together with an empty timeline, graph and arc. Loose model
 * output is normalised first, chapter numbers and foreshadowing references each by their own
 * function, and the full check then builds on both.
 */
#include <string>

#include <gtest/gtest.h>

#include "domain/consistency/consistency_checker.h"

namespace vellumor::domain {
namespace {

using Json = nlohmann::ordered_json;

class ConsistencyCheckerTest : public ::testing::Test {
 protected:
  ConsistencyCheckerTest() {
    bible_.add_character(bible::Character(CharacterId("c1"), "林风", "主角"));
    // The texts of f2 and f3 both contain 旧伤, so a search for that fragment cannot settle on one
    // of them.
    for (const auto& [id, text] : std::vector<std::pair<const char*, const char*>>{
             {"f1", "玉佩的来历"}, {"f2", "师父的旧伤"}, {"f3", "师父的旧伤疤"}}) {
      hooks_.register_(Foreshadowing(id, 1, text, ImportanceLevel::kHigh));
    }
  }
  ConsistencyContext context() const { return {bible_, registry_, hooks_, arc_, graph_, events_}; }

  bible::Bible bible_{"b1", NovelId("n1")};
  bible::CharacterRegistry registry_{"cr", "n1"};
  ForeshadowingRegistry hooks_{"fr", NovelId("n1")};
  PlotArc arc_{"a1", NovelId("n1")};
  bible::RelationshipGraph graph_;
  EventTimeline events_;
};

TEST_F(ConsistencyCheckerTest, ChapterNumbersWrittenByModels) {
  // Null, booleans, zero, negatives and text without digits all become 1. A fraction is cut, so
  // 3.9 gives 3, and digits are found inside text, full-width ones included.
  const std::pair<Json, int> rows[] = {
      {Json(), 1},  {true, 1},     {0, 1},       {-3, 1},         {3.9, 3},
      {"第7章", 7}, {"第７章", 7}, {" 12 ", 12}, {"当前章节", 1}, {"第12章下", 12},
  };
  for (const auto& [value, expected] : rows)
    EXPECT_EQ(chapter_number_of(value), expected) << value.dump();
}

TEST_F(ConsistencyCheckerTest, ForeshadowingReferencesResolveExactNearOrAmbiguous) {
  const auto ctx = context();
  // A registered id decides before the description is looked at. An id that is not registered is
  // handed back unchanged when nothing matches, while an ambiguous description gives an empty
  // string.
  const std::pair<Json, const char*> rows[] = {
      {{{"description", "  玉佩的来历 "}}, "f1"},  // exact, ignoring blanks
      {{{"foreshadowing_id", "f2"}, {"description", "玉佩的来历"}}, "f2"},  // a known id wins
      {{{"resolved_foreshadowing", "玉佩"}}, "f1"},                         // one near match
      {{{"description", "旧伤"}}, ""},       // contained in two: ambiguous
      {{{"foreshadowing_id", "zz"}}, "zz"},  // nothing matches
  };
  for (const auto& [record, expected] : rows) {
    EXPECT_EQ(ConsistencyChecker::resolve_foreshadowing_reference(record, ctx), expected)
        << record.dump();
  }
}

TEST_F(ConsistencyCheckerTest, WholeCheckCollectsIssuesInOrder) {
  ChapterState state;
  state.character_actions = {{{"character_id", "c1"}, {"action", "拔剑"}},
                             {{"character_id", "c9"}, {"action", "x"}}};
  state.relationship_changes = {{{"char1", "c7"}, {"char2", "c8"}, {"new_type", "敌对"}}};
  // This event names its own chapter, so its issue is placed at 7, while the records without one
  // are placed at 1.
  state.events = {{{"chapter", "第７章"}, {"involved_characters", {"c1", "c5"}}}};
  // The first entry resolves to f1 and raises nothing. The second is ambiguous, so its empty id
  // shows up in the message as ''.
  state.foreshadowing_resolved = {{{"description", "玉佩的来历"}}, {{"description", "旧伤"}}};
  const auto report = ConsistencyChecker::check_all(state, context());
  std::vector<std::string> described;
  for (const auto& issue : report.issues)
    described.push_back(issue.description + "@" + std::to_string(issue.location));
  EXPECT_EQ(described, (std::vector<std::string>{
                           "Character 'c9' not found in Bible@1",
                           "Character 'c7' not found in Bible@1",
                           "Character 'c8' not found in Bible@1",
                           "Event involves unknown character 'c5'@7",
                           "Foreshadowing '' not found in registry@1",
                       }));
  EXPECT_TRUE(report.has_critical_issues());
  EXPECT_EQ(report.get_issues_by_severity(Severity::kImportant).size(), 1u);
  EXPECT_EQ(report.to_dict()["issues"][3]["type"], "event_logic_error");

  ChapterState bad;
  // A blank character id is refused with an exception and does not become an issue in the report.
  bad.character_actions = {{{"character_id", " "}, {"action", "x"}}};
  EXPECT_THROW(ConsistencyChecker::check_all(bad, context()), std::invalid_argument);
  EXPECT_FALSE(ConsistencyChecker::check_all(ChapterState{}, context()).has_critical_issues());
  EXPECT_THROW(Issue(IssueType::kTimelineError, Severity::kMinor, "x", 0), std::invalid_argument);
  EXPECT_THROW(Issue(IssueType::kTimelineError, Severity::kMinor, " ", 1), std::invalid_argument);
}

}  // namespace
}  // namespace vellumor::domain
