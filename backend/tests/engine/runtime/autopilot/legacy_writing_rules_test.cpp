// The beat writer's pure decisions: length thresholds, the calm-down chapter,
// the outline wrappers, where a pass resumes, when a chapter is complete,
// how a stopped draft is cut and the plan adopted from a reviewed answer.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "engine/runtime/autopilot/legacy_writing_rules.h"

namespace vellumor::engine::autopilot {
namespace {

using Json = nlohmann::ordered_json;

TEST(LegacyWritingRulesTest, ThresholdsOfATwentyFiveHundredWordChapter) {
  // For a target of 2500 these come to 72 %, 88 %, 62 % and 70 %. The two tables below use the
  // same target: ResumePositions turns on 1750, CompletionTable on 1550, 1800 and 2200.
  const ChapterLengthThresholds limits = chapter_length_thresholds(2500);
  EXPECT_EQ(limits.minimum, 1800);
  EXPECT_EQ(limits.good, 2200);
  EXPECT_EQ(limits.floor, 1550);
  EXPECT_EQ(limits.resume, 1750);
}

// The audit stores tension on 0..100: a flat chapter (10) is no climax.
TEST(LegacyWritingRulesTest, BufferChapterReadsTheStoredTensionOnItsOwnScale) {
  // 79 and 80 pin the limit from both sides. The small values guard the scale: 8 would be a climax
  // if tension were read as 0..10.
  const std::pair<int, bool> kCases[] = {{80, true},  {100, true}, {79, false}, {11, false},
                                         {10, false}, {8, false},  {0, false}};
  for (const auto& [tension, buffer] : kCases)
    EXPECT_EQ(is_buffer_chapter(tension), buffer) << tension;
}

TEST(LegacyWritingRulesTest, OutlineWrappers) {
  // The outline comes first, then the description, then the title. An empty string is passed over
  // just like an absent value.
  EXPECT_EQ(chapter_outline_text(std::string("大纲"), std::string("描述"), "标题"), "大纲");
  EXPECT_EQ(chapter_outline_text(std::string(""), std::string("描述"), "标题"), "描述");
  EXPECT_EQ(chapter_outline_text(std::nullopt, std::nullopt, "标题"), "标题");

  // Empty sections are dropped before joining, so they leave no blank lines between the beats.
  EXPECT_EQ(wrap_with_beat_sections("渡口相遇", {"", "起：雨夜", "", "合：分别"}),
            "【分章叙事节拍】\n起：雨夜\n合：分别\n\n【章节大纲】\n渡口相遇");
  // Without one section holding visible text the outline comes back bare, with neither heading.
  // Whitespace alone does not count as text.
  for (const std::vector<std::string>& empty :
       {std::vector<std::string>{}, std::vector<std::string>{"", ""},
        std::vector<std::string>{" ", "\n"}}) {
    EXPECT_EQ(wrap_with_beat_sections("渡口相遇", empty), "渡口相遇");
  }
  // The calm-down paragraph is the system's own text: frozen here.
  EXPECT_EQ(wrap_as_buffer_chapter("决战之后"),
            "【余韵章：高潮余波】决战之后。本章是高潮之后的余韵章：节奏放缓，但叙事的推进力不能断。"
            "写人物如何消化刚刚发生的巨大冲击——震惊、失去或收获；写周围各方势力对主角的态度看得见地"
            "发生变化；"
            "在余波之中浮出新的暗线、线索或威胁，让读者继续期待下一步，而不是落入闲坐聊天、喝茶叙旧"
            "式的断裂。");
}

TEST(LegacyWritingRulesTest, CleanEndsAndStopTruncation) {
  // Closing quotes and brackets count as clean ends too, and whitespace after the last mark is
  // ignored.
  for (const char* clean : {"雨停了。", "走吧！", "真的？", "然后……", "（完）", "】", "》", "\"",
                            "'", "』", "」  \n"}) {
    EXPECT_TRUE(has_clean_sentence_end(clean)) << clean;
  }
  // A comma, a missing mark, an empty text and a blank one all count as unfinished.
  for (const char* open : {"雨停了，", "他说", "", "  "})
    EXPECT_FALSE(has_clean_sentence_end(open)) << open;

  struct Case {
    const char* text;
    const char* kept;
  };
  // Measured in characters, the first text has its last 。 at 15 of 17, about 88 %, and loses only
  // the two characters after it. The second has it at 2 of 19, about 11 %, where a cut would throw
  // away nearly the whole draft.
  const Case kCases[] = {
      // The last 。 lies beyond 40 %: cut right after it.
      {"他推开门，看见院子里站满了人。有人", "他推开门，看见院子里站满了人。"},
      // Within the first 40 %: kept whole.
      {"好。他推开门看见院子里站满了人有人在喊", "好。他推开门看见院子里站满了人有人在喊"},
      // Already clean, or no ender at all: trimmed only.
      {"  雨停了。\n", "雨停了。"},
      {"没有句号的一段话", "没有句号的一段话"},
  };
  for (const auto& row : kCases) EXPECT_EQ(truncate_stopped_draft(row.text), row.kept) << row.text;
}

TEST(LegacyWritingRulesTest, ResumePositions) {
  struct Case {
    const char* label;
    ResumeInput input;
    ResumeAction action;
    int start;
    int index;
    bool beats_completed;
  };
  // The target is fixed at 2500, so 1750 stored words is the 70 % mark in every row; 1749 is just
  // below it.
  const auto in = [](int index, bool done, int count, int length, const char* status,
                     bool audited) {
    ResumeInput input;
    input.current_beat_index = index;
    input.beats_completed = done;
    input.beat_count = count;
    input.stored_length = length;
    input.row_status = status;
    input.already_audited = audited;
    input.target_words = 2500;
    return input;
  };
  // A completed row is settled by its audit state. From 70 % on, the stored text is completed only
  // if no beats are left: 4 of 6 still writes, 6 of 6 does not. The remaining rows bound the index
  // by the beat count, so 9 of 6 becomes 6. An index of 8 without the flag also becomes 6 when
  // there is text, but 0 when there is none, since nothing exists to continue from.
  const Case kCases[] = {
      {"completed and audited", in(0, false, 6, 2400, "completed", true),
       ResumeAction::kDoneAudited, 0, 0, false},
      {"completed, not audited", in(0, false, 6, 2400, "completed", false), ResumeAction::kToAudit,
       0, 0, false},
      {"audited but still draft", in(6, false, 6, 1800, "draft", true),
       ResumeAction::kForceCompletedRow, 6, 6, false},
      {"≥ 70 % with beats left", in(4, false, 6, 1750, "draft", false), ResumeAction::kWrite, 4, 4,
       false},
      {"≥ 70 % without beats", in(0, false, 0, 1750, "draft", false),
       ResumeAction::kCompleteStoredText, 0, 0, false},
      {"≥ 70 % all beats done", in(6, false, 6, 1800, "draft", false),
       ResumeAction::kCompleteStoredText, 6, 6, false},
      {"below 70 %", in(2, false, 6, 1749, "draft", false), ResumeAction::kWrite, 2, 2, false},
      {"beats_completed keeps the index", in(4, true, 6, 900, "draft", false), ResumeAction::kWrite,
       4, 4, false},
      {"beats_completed at 0 starts at the count", in(0, true, 6, 900, "draft", false),
       ResumeAction::kWrite, 6, 6, false},
      {"beats_completed above the count", in(9, true, 6, 900, "draft", false), ResumeAction::kWrite,
       6, 6, false},
      {"index past the count with text", in(8, false, 6, 900, "draft", false), ResumeAction::kWrite,
       6, 6, false},
      {"index past the count without text", in(8, false, 6, 0, "", false), ResumeAction::kWrite, 0,
       0, false},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.label);
    const ResumeDecision decision = decide_resume(row.input);
    EXPECT_EQ(decision.action, row.action);
    // Positions matter only when writing goes on, so the numbers in rows with another action are
    // not compared.
    if (row.action != ResumeAction::kWrite) continue;
    EXPECT_EQ(decision.start_beat, row.start);
    EXPECT_EQ(decision.beat_index, row.index);
    // False in every row that writes, even where the input flag was set: a pass that resumes
    // writing starts with the flag cleared.
    EXPECT_EQ(decision.beats_completed, row.beats_completed);
  }
}

TEST(LegacyWritingRulesTest, CompletionTable) {
  struct Case {
    const char* label;
    int length;
    int beats;
    int done;
    bool clean;
    bool exhausted;
    int restarts;
    CompletionAction action;
    const char* rule;
    bool high_energy = false;
    bool suspense = false;
  };
  using A = CompletionAction;
  // From 2200 words a chapter needs only its beats; from 1800 it also needs a clean end; from 1550
  // to 1799 all beats and a clean end make the exception. An exhausted short chapter restarts
  // twice, and the third pass is forced through only from a third of the target: 834 × 3 = 2502
  // reaches 2500, 833 × 3 = 2499 does not, clean end or not. An empty text stays a draft even when
  // exhausted.
  const Case kCases[] = {
      {"good length, 5 of 6 beats", 2300, 6, 5, true, false, 0, A::kStayDraft, "beats_missing"},
      {"good length, 6 of 6 beats", 2300, 6, 6, true, false, 0, A::kComplete, "good"},
      {"good length, no beats", 2300, 0, 0, false, false, 0, A::kComplete, "good"},
      {"exception: all beats, clean end", 1700, 6, 6, true, false, 0, A::kComplete, "exception"},
      {"exception refused mid-sentence", 1700, 6, 6, false, false, 0, A::kStayDraft, "short"},
      {"below the floor", 1549, 6, 6, true, false, 0, A::kStayDraft, "short"},
      {"at the floor", 1550, 6, 6, true, false, 0, A::kComplete, "exception"},
      {"exhausted, first restart", 900, 6, 6, false, true, 0, A::kRestart, "restart"},
      {"exhausted, second restart", 900, 6, 6, false, true, 1, A::kRestart, "restart"},
      {"exhausted, third pass forced", 900, 6, 6, false, true, 2, A::kComplete, "forced"},
      {"exhausted, third pass at the length floor", 834, 6, 6, false, true, 2, A::kComplete,
       "forced"},
      {"exhausted, third pass under the length floor", 833, 6, 6, true, true, 2, A::kFail,
       "far_below_target"},
      {"exhausted but empty", 0, 6, 6, false, true, 0, A::kStayDraft, "short"},
      {"minimum, no beats, clean", 1800, 0, 0, true, false, 0, A::kComplete, "no_beats"},
      {"minimum, high energy", 1900, 6, 6, true, false, 0, A::kComplete, "high_energy", true},
      {"minimum, suspense ending", 1900, 6, 6, true, false, 0, A::kComplete, "suspense", false,
       true},
      {"minimum, elastic", 1900, 6, 6, true, false, 0, A::kComplete, "elastic"},
      {"minimum, a beat missing", 1900, 6, 5, true, false, 0, A::kStayDraft, "unmet"},
      {"minimum, open end", 1900, 6, 6, false, false, 0, A::kStayDraft, "unmet"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.label);
    CompletionInput input;
    input.length = row.length;
    // Both measures get the same number, so each row stands for one chapter length.
    input.words = row.length;
    input.target_words = 2500;
    input.beat_count = row.beats;
    input.beats_done = row.done;
    input.clean_end = row.clean;
    input.exhausted = row.exhausted;
    input.restarts_so_far = row.restarts;
    input.high_energy_beat = row.high_energy;
    input.suspense_ending = row.suspense;
    const CompletionDecision decision = decide_completion(input);
    EXPECT_EQ(decision.action, row.action);
    // The rule is compared as well because several rows share an action. The high_energy, suspense
    // and elastic rows differ only in their two flags, so the flags must be looked at before the
    // elastic rule.
    EXPECT_EQ(decision.rule, row.rule);
  }
}

TEST(LegacyWritingRulesTest, AdoptedPlanNormalisesTheAtoms) {
  // Four entries, two usable: the empty string and the number are dropped, the text is trimmed,
  // and the object gives its summary as the intent.
  const Json payload = {{"atoms", Json::array({"", "  雨夜渡口相遇 ",
                                               Json{{"summary", "两人争执"},
                                                    {"focus", "dialogue"},
                                                    {"pov", ""},
                                                    {"cast_refs", Json::array()}},
                                               42})}};
  const auto plan = build_adopted_chapter_plan(payload, " 渡口 ", 2500, "n1", 3);
  // Asserted before the atoms are indexed below.
  ASSERT_EQ(plan.atoms.size(), 2u);
  // Ids follow the position in the payload, not among the kept atoms: the second and third entries
  // become b2 and b3, and the gap left by the first stays.
  EXPECT_EQ(plan.atoms[0].id, "b2");
  EXPECT_EQ(plan.atoms[0].intent, "雨夜渡口相遇");
  EXPECT_EQ(plan.atoms[0].extensions, (Json{{"decomposition_mode", "autopilot_invocation"}}));
  EXPECT_EQ(plan.atoms[1].id, "b3");
  EXPECT_EQ(plan.atoms[1].intent, "两人争执");
  // Only fields with content are carried over; the empty pov and the empty cast_refs leave no key
  // behind.
  EXPECT_EQ(plan.atoms[1].extensions,
            (Json{{"focus", "dialogue"}, {"decomposition_mode", "autopilot_invocation"}}));
  // The outline is trimmed before hashing, so the spaces around it do not change the hash. The
  // first 16 hex digits of the SHA-256 are kept.
  EXPECT_EQ(plan.envelope.source_outline_hash, ids::sha256_hex("渡口").substr(0, 16));
  EXPECT_EQ(plan.envelope.chapter_number, 3);
  // atom_count counts the atoms kept, 2, not the four entries given.
  EXPECT_EQ(plan.provenance, (Json{{"node_hint", "autopilot_outline_partition"},
                                   {"mode", "autopilot_invocation_adopted"},
                                   {"atom_count", 2}}));

  // Micro-beats stand in for atoms; nothing usable gives one atom with the outline.
  EXPECT_EQ(
      build_adopted_chapter_plan({{"micro_beats", {"甲"}}}, "大纲", 2500, "n1", 1).atoms[0].intent,
      "甲");
  // Three ways of having nothing to use: no atoms key, atoms that are not a list, and a list whose
  // entries give no intent, since goal is not taken as one. The fallback atom carries its own
  // decomposition_mode, which tells it apart from an adopted one.
  for (const Json& unusable :
       {Json::object(), Json{{"atoms", "不是列表"}}, Json{{"atoms", {"", Json{{"goal", "无"}}}}}}) {
    const auto fallback = build_adopted_chapter_plan(unusable, "  大纲  ", 2500, "n1", 1);
    ASSERT_EQ(fallback.atoms.size(), 1u) << unusable.dump();
    EXPECT_EQ(fallback.atoms[0].id, "b1");
    EXPECT_EQ(fallback.atoms[0].intent, "大纲");
    EXPECT_EQ(fallback.atoms[0].extensions["decomposition_mode"],
              "autopilot_invocation_empty_fallback");
  }
  // With the outline blank as well, a fixed sentence becomes the intent, so the atom is not left
  // without one.
  EXPECT_EQ(build_adopted_chapter_plan(Json::object(), " ", 2500, "n1", 1).atoms[0].intent,
            "按本章大纲推进");

  // A whole valid plan is kept as it is.
  const Json whole = {
      {"schema_version", "vellumor.chapter_plan.v1"},
      {"envelope", {{"novel_id", "n1"}, {"chapter_number", 3}, {"target_chapter_words", 2500}}},
      {"atoms", {{{"id", "x1"}, {"intent", "整份计划"}, {"weight", 2.0}}}},
      {"provenance", {{"mode", "reviewed"}}}};
  // The arguments agree with the plan's envelope in book, chapter and target. The atom keeps its
  // id x1 instead of becoming b1, and the provenance stays "reviewed" instead of being marked as
  // adopted.
  const auto kept = build_adopted_chapter_plan(whole, "大纲", 2500, "n1", 3);
  ASSERT_EQ(kept.atoms.size(), 1u);
  EXPECT_EQ(kept.atoms[0].id, "x1");
  EXPECT_EQ(kept.provenance["mode"], "reviewed");
}

}  // namespace
}  // namespace vellumor::engine::autopilot
