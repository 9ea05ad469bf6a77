/*
 * Tests the way from recorded story events to a diagnosis and its repair. The scanner compares
 * event tags with the tags that conflict with a character trait and yields breakpoints. Character
 * state can turn such a breakpoint from ooc into a triggered scar or a breakout. The diagnosis
 * service stores the breakpoints with a context patch built from them, and the applier changes an
 * event's tags and summary. Events are appended through the real repository, and the tests call
 * idle() between writing and reading.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "application/analysis/analysis_fixture.h"
#include "application/analysis/macro_diagnosis_service.h"
#include "application/analysis/macro_refactor_scanner.h"
#include "application/analysis/macro_refactor_services.h"
#include "common/json/json_text.h"
#include "domain/character_state/character_state.h"
#include "infrastructure/persistence/repositories/sqlite_macro_diagnosis_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_memory_repository.h"

namespace vellumor::application {
namespace {

using nlohmann::json;
using ports::LogicBreakpoint;

class MacroRefactorTest : public AnalysisTest {
 protected:
  // The base has to run first: the repository is built on the database it sets up.
  void SetUp() override {
    AnalysisTest::SetUp();
    events_ = std::make_unique<persistence::SqliteNarrativeEventRepository>(*db_);
  }
  // Appends an event to book n1 and returns its id, which the mutation test needs to address it.
  std::string event(int chapter, const std::vector<std::string>& tags,
                    const json& mutations = json::array()) {
    return events_->append_event("n1", chapter, "事件" + std::to_string(chapter), mutations, tags);
  }
  // Without tags the scanner uses its own table for the trait; a given list, even an empty one,
  // takes the table's place.
  std::vector<LogicBreakpoint> scan(const std::string& trait,
                                    std::optional<std::vector<std::string>> tags = {}) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(idle());
    return MacroRefactorScannerImpl(*events_).scan_breakpoints("n1", trait, tags);
  }
  std::unique_ptr<persistence::SqliteNarrativeEventRepository> events_;
};

TEST_F(MacroRefactorTest, ScanFindsConflictingTagsInTheEventsOwnOrder) {
  // Fault: the conflicting tags were a set intersection "in undefined order".
  event(2, {"情绪:激动", "无关", "情绪:愤怒"});
  // Appended after chapter 2, yet expected first: results follow the chapter number, not the order
  // of writing.
  event(1, {"情绪:愤怒", "地点:渡口"});
  event(3, {"地点:渡口"});
  const auto found = scan("冷酷");
  // Chapter 3 holds only a place tag and yields no breakpoint.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].chapter, 1);
  EXPECT_EQ(found[0].reason, "人设 '冷酷' 与事件标签 [情绪:愤怒] 冲突（无合理原因的偏离）");
  EXPECT_EQ(found[0].breakpoint_type, "ooc");
  // The unrelated tag between the two is dropped, and the others keep the order they had in the
  // event.
  EXPECT_EQ(found[1].tags, (std::vector<std::string>{"情绪:激动", "情绪:愤怒"}));
  EXPECT_EQ(found[1].reason,
            "人设 '冷酷' 与事件标签 [情绪:激动、情绪:愤怒] 冲突（无合理原因的偏离）");
}

TEST_F(MacroRefactorTest, OnePassOverTheEventsServesEveryTraitAndReadsEscapedTags) {
  // The pass skips events whose tag text cannot hold a target: a tag stored
  // with \u escapes, or a longer tag holding a target's text, must not fool it.
  event(1, {"情绪:愤怒值"});
  // Inserted as raw text, so that the escapes stay in the row exactly as written.
  db_->execute(
      "INSERT INTO narrative_events (event_id, novel_id, chapter_number, event_summary, mutations, "
      "tags) "
      "VALUES ('escaped', 'n1', 2, 'x', '[]', ?)",
      json::array({R"(["\u60c5\u7eea:\u6124\u6012"])"}));
  db_->commit();
  event(3, {"行为:鲁莽"});
  ASSERT_TRUE(idle());
  const auto found =
      MacroRefactorScannerImpl(*events_).scan_traits("n1", {"冷酷", "未知", "谨慎", "温和"});
  // The lists stand in the order of the traits asked for, with an empty one for an unknown trait.
  // 冷酷 matches chapters 2 and 3, 谨慎 only the reckless act in 3, 温和 only the anger in 2. The tag
  // 情绪:愤怒值 in chapter 1 matches none of them, because tags are compared whole.
  ASSERT_EQ(found.size(), 4u);
  ASSERT_EQ(found[0].size(), 2u);
  EXPECT_EQ(found[0][0].event_id, "escaped");
  EXPECT_EQ(found[0][0].tags, std::vector<std::string>{"情绪:愤怒"});
  EXPECT_EQ(found[0][1].chapter, 3);
  EXPECT_TRUE(found[1].empty());
  ASSERT_EQ(found[2].size(), 1u);
  EXPECT_EQ(found[2][0].reason, "人设 '谨慎' 与事件标签 [行为:鲁莽] 冲突（无合理原因的偏离）");
  ASSERT_EQ(found[3].size(), 1u);
  EXPECT_EQ(found[3][0].event_id, "escaped");
}

// The text writer must give the same bytes as dumping the maps, so any field added to one has to
// be added to the other.
TEST(MacroBreakpointTextTest, StoredTextIsTheDumpOfTheFullMaps) {
  LogicBreakpoint plain;
  plain.event_id = "e1";
  plain.chapter = 12;
  plain.reason = "人设 '冷酷' 与事件标签 [情绪:愤怒] 冲突";
  plain.tags = {"情绪:愤怒", "行为:鲁莽"};
  LogicBreakpoint escaped = plain;
  // A quote, a backslash, a line break, a tab and a bare control character, all of which JSON must
  // escape.
  escaped.reason = "引号\"反斜杠\\换行\n制表\t\x01";
  escaped.tags = {};
  escaped.breakpoint_type = "scar_triggered";
  escaped.related_scar_id = "s1";
  escaped.breakout_reason = "旧伤";
  escaped.character_id = "c1";
  // An empty list, one entry and two entries, so that the brackets and the separator are covered.
  // The first entry leaves the optional fields unset, the second sets them.
  for (const auto& list :
       std::vector<std::vector<LogicBreakpoint>>{{}, {plain}, {plain, escaped}}) {
    nlohmann::ordered_json maps = nlohmann::ordered_json::array();
    for (const auto& breakpoint : list) maps.push_back(breakpoint_json(breakpoint));
    EXPECT_EQ(breakpoints_json_text(list), json_text::dump_unescaped(maps));
  }
}

// No list and an empty list mean different things: the first looks the trait up in the table, the
// second replaces the table with nothing.
TEST_F(MacroRefactorTest, TargetTagsComeFromTheRuleOrTheCustomList) {
  event(1, {"行为:偷袭"});
  event(2, {"情绪:愤怒"});
  struct Row {
    const char* name;
    const char* trait;
    std::optional<std::vector<std::string>> tags;
    std::size_t found;
  };
  const Row kRows[] = {
      {"a trait outside the table finds nothing", "贪婪", std::nullopt, 0},
      {"custom tags replace the table", "贪婪", std::vector<std::string>{"行为:偷袭"}, 1},
      {"an empty custom list finds nothing", "冷酷", std::vector<std::string>{}, 0},
      {"the table rule", "温和", std::nullopt, 1},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(scan(row.trait, row.tags).size(), row.found);
  }
}

TEST_F(MacroRefactorTest, CharacterStatesTellScarsAndBreakoutsFromOoc) {
  // Answers the same state whatever ids it is asked for, so the test alone decides what the
  // scanner sees.
  struct FakeStates : domain::CharacterStateRepository {
    std::optional<domain::CharacterState> state;
    void save(const domain::CharacterState&) override {}
    std::optional<domain::CharacterState> get(std::string_view, std::string_view) override {
      return state;
    }
    std::vector<domain::CharacterState> get_by_novel(std::string_view) override { return {}; }
    std::vector<domain::CharacterState> get_characters_with_active_scars(
        std::string_view) override {
      return {};
    }
    bool delete_(std::string_view, std::string_view) override { return false; }
  } states;
  // The first mutation has an empty entity id, and the expected character is c1, so blank ids must
  // be passed over in the search for the character.
  event(4, {"情绪:愤怒"}, json::array({json{{"entity_id", ""}}, json{{"entity_id", "c1"}}}));
  ASSERT_TRUE(idle());
  domain::CharacterState state;
  state.character_id = "c1";
  state.novel_id = "n1";
  // At strength 10 this motivation alone would make a breakout. The result is still
  // scar_triggered, which shows that a scar takes precedence.
  state.add_motivation(domain::Motivation("m1", "复仇", "灭门", 1, 10));
  state.add_scar(domain::Scar("s1", "灭门", 1, "失去至亲", {"情绪:愤怒"}));
  states.state = state;
  auto found =
      MacroRefactorScannerImpl(*events_, &states).scan_breakpoints("n1", "冷酷", std::nullopt);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].breakpoint_type, "scar_triggered");
  EXPECT_EQ(found[0].related_scar_id.value_or(""), "s1");
  EXPECT_EQ(found[0].character_id.value_or(""), "c1");
  EXPECT_EQ(found[0].breakout_reason.value_or(""), "角色伤疤'失去至亲'被触发（来源：第1章 灭门）");

  state.scars.clear();
  // Strength 7 is just too weak and stays ooc; 8, further down, is the first that counts as a
  // breakout.
  state.motivations = {domain::Motivation("m7", "守护", "初遇", 2, 7)};
  // The fake holds a copy of the state, so every change has to be assigned again before the next
  // scan.
  states.state = state;
  found = MacroRefactorScannerImpl(*events_, &states).scan_breakpoints("n1", "冷酷", std::nullopt);
  EXPECT_EQ(found[0].breakpoint_type, "ooc");
  state.motivations = {domain::Motivation("m8", "守护", "初遇", 2, 8)};
  states.state = state;
  found = MacroRefactorScannerImpl(*events_, &states).scan_breakpoints("n1", "冷酷", std::nullopt);
  EXPECT_EQ(found[0].breakpoint_type, "breakout");
}

// Builds a breakpoint with only the fields the context patch is tested on.
LogicBreakpoint breakpoint(const char* type, std::string reason, std::vector<std::string> tags,
                           std::optional<std::string> breakout = std::nullopt) {
  LogicBreakpoint made;
  made.breakpoint_type = type;
  made.reason = std::move(reason);
  made.tags = std::move(tags);
  made.breakout_reason = std::move(breakout);
  return made;
}

TEST(MacroContextPatchTest, PatchLinesFollowTheBreakpointTypes) {
  std::vector<LogicBreakpoint> ten;
  for (int index = 0; index < 10; ++index) {
    // Index modulo 9 gives the tenth entry 标签0 again. The patch takes the reasons of the first
    // three and the tags 标签0 to 标签7, leaving out 标签8.
    ten.push_back(
        breakpoint("ooc", "原因" + std::to_string(index), {"标签" + std::to_string(index % 9)}));
  }
  struct Row {
    const char* name;
    std::vector<LogicBreakpoint> breakpoints;
    const char* trait;
    std::string patch;
  };
  // Only ooc entries use reason and tags, and a blank reason drops the line even if tags exist.
  // Without tags the trait itself is named. Breakout and scar entries show their breakout_reason
  // instead, never the "r", and each kind gets its own line.
  const Row kRows[] = {
      {"no breakpoints", {}, "冷酷", ""},
      {"ten ooc: three reasons, tags of the first eight", ten, "冷酷",
       "【系统叙事校准】注意：原因0；原因1；原因2。后续生成须强化「标签0、标签1、标签2、标签3、标签"
       "4、标签5、标签6、标签7」"
       "所要求的行为倾向，避免继续偏离预设标签。"},
      {"blank reasons give no ooc line", {breakpoint("ooc", "  ", {"情绪:愤怒"})}, "冷酷", ""},
      {"no tags name the trait",
       {breakpoint("ooc", "原因", {})},
       "冷酷",
       "【系统叙事校准】注意：原因。后续生成须强化「冷酷」所要求的行为倾向，避免继续偏离预设标签"
       "。"},
      {"a breakout without a reason adds no line",
       {breakpoint("breakout", "r", {}), breakpoint("breakout", "r", {}, "执念"),
        breakpoint("scar_triggered", "r", {}, "旧伤")},
       "冷酷",
       "【人物突破时刻】执念——这是高光时刻，保持情绪张力，不要强行拉回原人设。角色的改变是成长的证"
       "明。\n"
       "【伤疤触发】旧伤——此行为是角色伤疤的应激反应，应延续情绪强度，不要立即恢复冷静。"},
  };
  for (const Row& row : kRows) {
    // Names the row in a failure message, since all rows share the one check below.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(build_silent_context_patch(row.breakpoints, row.trait), row.patch);
  }
}

TEST_F(MacroRefactorTest, DiagnosisRunsAreStoredAndResolvedOnlyWhenTheyExist) {
  add_novel("n2");
  event(1, {"情绪:愤怒"});
  ASSERT_TRUE(idle());
  persistence::SqliteMacroDiagnosisRepository store(*db_);
  MacroRefactorScannerImpl scanner(*events_);
  MacroDiagnosisServiceImpl service(store, scanner);

  const auto run = service.run_full_diagnosis("n1", "手动触发", {"温和", "理性"});
  EXPECT_EQ(run.trait, "温和,理性");
  EXPECT_EQ(run.breakpoints.size(), 1u);
  // An empty trait list means all traits of the table, and the run stores their names joined by
  // commas.
  const auto empty = service.run_full_diagnosis("n2", "手动触发", {});
  EXPECT_EQ(empty.trait, "冷酷,理性,谨慎,温和");
  ASSERT_TRUE(idle());

  const auto latest = service.get_latest_result("n1");
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ((*latest)["status"], "completed");
  EXPECT_EQ((*latest)["breakpoint_count"], 1);
  EXPECT_EQ((*latest)["breakpoints"][0]["breakpoint_type"], "ooc");
  EXPECT_EQ((*latest)["resolved"], false);
  // A run without breakpoints is stored too, with NULL and not an empty text as its patch.
  EXPECT_EQ(count("SELECT COUNT(*) FROM macro_diagnosis_results WHERE novel_id = 'n2' AND "
                  "context_patch IS NULL "
                  "AND breakpoint_count = 0"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM macro_diagnosis_results WHERE novel_id = 'n1' AND "
                  "context_patch LIKE "
                  "'【系统叙事校准】%'"),
            1);

  // Fault: an id naming no row of the novel answered true.
  EXPECT_FALSE(service.mark_resolved("n1", "no-such-run"));
  // The run exists but belongs to n1. The novel id has to match as well, or one book could resolve
  // another's run.
  EXPECT_FALSE(service.mark_resolved("n2", run.id));
  EXPECT_TRUE(service.mark_resolved("n1", run.id));
  ASSERT_TRUE(idle());
  EXPECT_FALSE(service.get_latest_unresolved_result("n1").has_value());
  // No name was passed to mark_resolved, so "manual" is its default.
  EXPECT_EQ(service.list_results("n1", 10)[0]["resolved_by"], "manual");
}

TEST_F(MacroRefactorTest, MutationRules) {
  const std::string id = event(1, {"情绪:愤怒", "地点:渡口"});
  ASSERT_TRUE(idle());
  MutationApplierImpl applier(*events_);
  // Mixes useful changes with a repeated tag, a tag that is not there, an empty summary and an
  // unknown type. None of these may make the call fail.
  const json mutations = json::array(
      {json{{"type", "add_tag"}, {"tag", "动机:复仇"}},
       json{{"type", "add_tag"}, {"tag", "动机:复仇"}},
       json{{"type", "remove_tag"}, {"tag", "不存在"}},
       json{{"type", "remove_tag"}, {"tag", "情绪:愤怒"}},
       json{{"type", "replace_summary"}, {"new_summary", ""}},
       json{{"type", "replace_summary"}, {"new_summary", "冷静复仇"}}, json{{"type", "rename"}}});
  const json answer =
      applier.apply_mutations("n1", id, mutations.get<std::vector<json>>(), "作者调整");
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["applied_mutations"].size(), 4u);
  // The tag is there once although it was added twice, and it stands after the tag that was kept.
  EXPECT_EQ(answer["updated_event"]["tags"], json::array({"地点:渡口", "动机:复仇"}));
  EXPECT_EQ(answer["updated_event"]["event_summary"], "冷静复仇");
  ASSERT_TRUE(idle());
  // Read again from the repository, so the change is shown to be stored and not just part of the
  // answer.
  EXPECT_EQ((*events_->get_event("n1", id))["event_summary"], "冷静复仇");

  // No mutations is a valid request and answers an empty array, not null.
  EXPECT_EQ(applier.apply_mutations("n1", id, {}, std::nullopt)["applied_mutations"],
            json::array());
  // Caught by hand because the message itself is checked, which EXPECT_THROW does not do. FAIL is
  // reached only if nothing was thrown.
  try {
    applier.apply_mutations("n1", "missing", {}, std::nullopt);
    FAIL();
  } catch (const ports::EventNotFound& error) {
    EXPECT_STREQ(error.what(), "事件“missing”不存在，可能已被删除，请刷新后重试");
  }
}

}  // namespace
}  // namespace vellumor::application
