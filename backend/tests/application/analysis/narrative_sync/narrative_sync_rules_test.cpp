/*
 * Checks the rules behind the chapter sync that need neither a database nor a model: shaping the
 * extraction bundle, matching foreshadows and storylines, choosing plot points, splitting
 * outlines, rendering the promise block and reading the lexicon files. The functions are called
 * directly with literal input, often from a table of cases, so a row shows both a threshold and
 * its result. The storyline fixture keeps a list of lines and a normalization profile that a test
 * changes between calls to match(). The lexicon tests read YAML, either written to a temporary
 * directory or taken from the source tree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "application/analysis/narrative_sync/extraction_bundle.h"
#include "application/analysis/narrative_sync/narrative_lexicon.h"
#include "application/analysis/narrative_sync/narrative_promise.h"
#include "application/analysis/narrative_sync/narrative_sync.h"
#include "application/analysis/narrative_sync/storyline_matching.h"
#include "application/analysis/narrative_sync/sync_extras.h"
#include "application/analysis/narrative_sync/sync_foreshadowing.h"
#include "support/temp_dir.h"

namespace vellumor::application::narrative {
namespace {

Json items(int count, const char* prefix) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) list.push_back(std::string(prefix) + std::to_string(i));
  return list;
}

TEST(ExtractionBundleTest, CapsAliasesAndWrapping) {
  Json triples = Json::array();
  for (int i = 0; i < 12; ++i)
    triples.push_back(
        {{"subject", "甲" + std::to_string(i)}, {"predicate", "认识"}, {"object", "乙"}});
  // Several inputs exceed a cap or have the wrong type: 12 triples are cut to 8, 6 foreshadows to
  // 4 and 14 dialogues to 10, while a string given for a list becomes an empty list and the number
  // 3 becomes text.
  const Json bundle =
      build_extraction_bundle({{"summary", "  林岚入城  "},
                               {"relation_triples", Json::array()},
                               {"triples", triples},
                               {"foreshadows", items(6, "伏笔")},
                               {"consumed", Json::array({"a", " ", "b", "", "c", "d", "e"})},
                               {"dialogues", items(14, "话")},
                               {"causal_edges", "not a list"},
                               {"key_events", 3}});
  EXPECT_EQ(bundle["summary"], "林岚入城");
  EXPECT_EQ(bundle["key_events"], "3");
  ASSERT_EQ(bundle["relation_triples"].size(), 8u);  // the alias, since the first key is empty
  // Triples come out wrapped, with a status beside a data object, so the subject is read one level
  // down. Index 7 is the last one kept.
  EXPECT_EQ(bundle["relation_triples"][0]["status"], "pending");
  EXPECT_EQ(bundle["relation_triples"][7]["data"]["subject"], "甲7");
  EXPECT_EQ(bundle["foreshadow_hints"].size(), 4u);
  EXPECT_EQ(bundle["consumed_foreshadows"],
            Json::array({"a", "b", "c"}));  // the first five, blanks dropped
  EXPECT_EQ(bundle["dialogues"].size(), 10u);
  EXPECT_EQ(bundle["dialogues"][0], "话0");  // unwrapped
  EXPECT_TRUE(bundle["causal_edges"].empty());
  EXPECT_EQ(bundle["_meta"]["extract_version"], "v9");
}

TEST(ExtractionBundleTest, ForeshadowBlockListsTheFirstFifteen) {
  std::vector<std::string> pending;
  for (int i = 0; i < 20; ++i) pending.push_back("伏笔" + std::to_string(i));
  const std::string block = foreshadow_context_block(pending);
  // rfind with position 0 can match at the very start alone, so this is a prefix check.
  EXPECT_EQ(block.rfind("\n【待回收伏笔清单】\n  - 伏笔0\n", 0), 0u);
  EXPECT_NE(block.find("  - 伏笔14\n\n请判断本章"), std::string::npos);
  EXPECT_EQ(block.find("伏笔15"), std::string::npos);
  EXPECT_EQ(foreshadow_context_block({}), "");
}

TEST(ForeshadowRulesTest, FuzzyConsumeMatch) {
  struct Case {
    const char* name;
    std::string consumed;
    std::vector<std::string> pending;
    std::optional<std::size_t> expected;
  };
  // The expected value is an index into pending. An exact match is preferred over the whole list
  // before containment counts, which is why 断剑 gives 1 and not 0. Scattered characters count
  // whatever their order: six of six match, while 青 and 铜 alone, two of six, do not.
  const Case kCases[] = {
      {"equal wins over an earlier containing entry", "断剑", {"井底的断剑", "断剑"}, 1},
      {"contained", "断剑", {"旧信", "井底藏着一柄断剑"}, 1},
      {"six of six characters scattered", "青铜钥匙来历", {"来自远方的青铜色旧钥匙历经"}, 0},
      {"two of six characters", "青铜钥匙来历", {"青色的旧铜门"}, std::nullopt},
      {"case and blanks", " Sword ", {"the SWORD"}, 0},
      {"empty text", "  ", {"旧信"}, std::nullopt},
      {"empty list", "旧信", {}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fuzzy_match_foreshadow(c.consumed, c.pending), c.expected);
  }
}

TEST(ForeshadowRulesTest, ResolveOffsets) {
  // Numbers are truncated and held between 2 and 30, so 7.9 gives 7, 1 and -4 give 2, and 100
  // gives 30. Numeric text is parsed, and text, null or NaN without a usable number gives 5.
  // Converting 1e300 or NaN straight to int is undefined in C++, so both have to be handled before
  // any such cast.
  const std::pair<Json, int> kCases[] = {{100, 30},   {1, 2},      {"abc", 5},
                                         {Json(), 5}, {7.9, 7},    {"12", 12},
                                         {-4, 2},     {1e300, 30}, {std::nan(""), 5}};
  for (const auto& [value, expected] : kCases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(foreshadow_resolve_offset(value), expected);
  }
}

TEST(PlotPointRuleTest, TypesAndDescriptions) {
  using T = domain::PlotPointType;
  struct Case {
    double previous, score;
    std::optional<T> type;
    const char* description;
  };
  // The starting level matters as much as the change: a rise of 10 is rising action from 20, a
  // turning point from 60 and a climax from 70. A rise of 8 counts from 60 to 68 but not from 70
  // to 78. Going down, a fall of 30 from 70 is falling action and a fall of 20 a resolution.
  const Case kCases[] = {
      {45, 60, T::kTurningPoint, "转折：张力从 45 上升至 60"},
      {70, 80, T::kClimax, "高潮：张力从 70 跃升至 80"},
      {70, 78, std::nullopt, ""},
      {60, 68, T::kClimax, "高峰：张力达到 68"},
      {60, 70, T::kTurningPoint, "转折：张力从 60 上升至 70"},
      {70, 40, T::kFallingAction, "回落：张力从 70 降至 40"},
      {70, 50, T::kResolution, "缓和：张力从 70 回落至 50"},
      {28, 25, T::kOpening, "持续低张：28→25（需注入冲突）"},
      {20, 30, T::kRisingAction, "升温：张力从 20 提升至 30"},
      {40.5, 52.5, T::kRisingAction, "升温：张力从 40 提升至 52"},  // halves to even
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.previous) + "->" + std::to_string(c.score));
    const auto decision = plot_point_for(c.previous, c.score);
    // Presence is compared first, so past the continue both optionals hold a value and can be
    // dereferenced.
    ASSERT_EQ(decision.has_value(), c.type.has_value());
    if (!decision) continue;
    EXPECT_EQ(decision->type, *c.type);
    EXPECT_EQ(decision->description, c.description);
  }
}

TEST(OutlineBeatSectionsTest, LinesElseSentences) {
  EXPECT_EQ(outline_beat_sections("入城。遇敌！脱身？"),
            (std::vector<std::string>{"入城", "遇敌", "脱身"}));
  // With several lines the split goes by line and drops blank ones, so the semicolon inside 三；仍是三
  // does not cut and the result is 4 sections.
  EXPECT_EQ(outline_beat_sections("一\n\n二\n三；仍是三\n四").size(), 4u);
  EXPECT_TRUE(outline_beat_sections("  ").empty());
  std::string long_outline;
  for (int i = 0; i < 40; ++i) long_outline += "第" + std::to_string(i) + "拍\n";
  // Forty lines go in and the list stops at 32.
  EXPECT_EQ(outline_beat_sections(long_outline).size(), 32u);
}

// Storyline matching against the novel's lines.
class StorylineMatchingTest : public ::testing::Test {
 protected:
  domain::Storyline line(const std::string& name, int last_active = 0, int start = 1,
                         const std::string& description = "") {
    domain::Storyline storyline("s" + std::to_string(lines.size()), domain::NovelId("n1"),
                                domain::StorylineType::kMainPlot, domain::StorylineStatus::kActive,
                                start, start + 20);
    storyline.name = name;
    storyline.description = description;
    storyline.last_active_chapter = last_active;
    return storyline;
  }
  // Answers with an index into lines, not a storyline id, using whatever lines and profile hold at
  // the time of the call.
  std::optional<std::size_t> match(const std::string& type, const std::string& label,
                                   const std::string& description) {
    return match_storyline_for_progress_item(lines, type, label, description, profile);
  }
  std::vector<domain::Storyline> lines;
  StorylineNormalizationProfile profile;
};

TEST_F(StorylineMatchingTest, StagesFromNamesToScores) {
  // The order here fixes the expected indexes 0 to 3. At this point one name alone holds 支线, which
  // lets the bare type choose it; adding 赵家支线 below ends that.
  lines = {line("复仇之路"), line("宗门大比"), line("林岚支线"), line("小说主线剧情")};
  EXPECT_EQ(match("主线", "复仇之路", "推进"), 0u);  // two main items keep their own lines
  EXPECT_EQ(match("主线", "宗门大比", "推进"), 1u);
  EXPECT_EQ(match("主线", "大比", "推进"), 1u);            // label inside a longer name
  EXPECT_EQ(match("支线", "", "推进"), 2u);                // the one name holding the type
  EXPECT_EQ(match("主线", "", "推进"), 3u);                // the one line named as the main plot
  EXPECT_EQ(match("", "", "本章推进了「宗门大比」"), 1u);  // a corner-bracket quote
  lines.push_back(line("赵家支线"));
  EXPECT_EQ(match("支线", "", "完全无关的描述文字"),
            std::nullopt);  // two side lines: no weak match
}

TEST_F(StorylineMatchingTest, DistinctiveTokenLowersTheBar) {
  lines = {line("血海复仇记")};
  const double score = storyline_similarity("血海复仇记", "", "复仇记之夜", "", profile);
  // These two checks pin the raw score to the band from 0.5 up to 0.66. It is too weak to match by
  // itself, yet enough once 复仇 is in both word lists. If the scoring moves out of the band, this
  // pair no longer shows the lowered bar.
  ASSERT_GE(score, 0.5);
  ASSERT_LT(score, 0.66);
  EXPECT_EQ(match("", "复仇记之夜", ""), std::nullopt);
  profile.alias_words = {"复仇"};
  profile.distinctive_tokens = {"复仇"};
  EXPECT_EQ(match("", "复仇记之夜", ""), 0u);
}

TEST_F(StorylineMatchingTest, EqualScoresPreferRecentThenEarlier) {
  // The names differ from the label in their last character alone, so the scores tie. Last
  // activity in chapters 3, 9 and 9 drops the first line, and start chapters 7 and 2 then decide
  // for the third, index 2.
  lines = {line("师门秘闻甲", 3, 5), line("师门秘闻乙", 9, 7), line("师门秘闻丙", 9, 2)};
  EXPECT_EQ(match("", "师门秘闻丁", ""), 2u);
}

TEST(StorylineMakingTest, LabelTableAndNameCut) {
  const auto romance = make_storyline_from_progress_item("n1", 4, "感情线", "", "两人和解");
  EXPECT_EQ(romance.name, "感情线");
  EXPECT_EQ(romance.role, domain::StorylineRole::kSub);
  EXPECT_EQ(romance.storyline_type, domain::StorylineType::kRomance);
  // Chapter 4 plus 12.
  EXPECT_EQ(romance.estimated_chapter_end, 16);
  EXPECT_EQ(romance.progress_summary, "在第4章引入");
  EXPECT_EQ(make_storyline_from_progress_item("n1", 1, "暗线", "", "").role,
            domain::StorylineRole::kDark);
  // The cut counts characters, not bytes: 90 three-byte characters become 77 and an ellipsis, 78
  // characters in all.
  std::string long_name;
  for (int i = 0; i < 90; ++i) long_name += "长";
  std::string cut;
  for (int i = 0; i < 77; ++i) cut += "长";
  EXPECT_EQ(make_storyline_from_progress_item("n1", 1, "主线", long_name, "").name, cut + "…");
  EXPECT_EQ(storyline_arc_label({{"arc_name", " 北境 "}}), "北境");
  // No label comes out here although 北境之战 is quoted, while the same quote standing alone in the
  // next description does give one.
  EXPECT_EQ(storyline_arc_label({{"description", "「一」与「北境之战」"}}), "");
  EXPECT_EQ(storyline_arc_label({{"description", "推进了「北境之战」"}}), "北境之战");
}

TEST(NarrativePromiseTest, BlockLines) {
  NarrativeLexicon none;
  // The value ends at the line break and loses the blanks after the colon. A premise without a
  // marker, as in the next call, renders as an empty block.
  const auto conflict_only =
      extract_narrative_promise("", "核心冲突：  家族与宗门的旧账\n其余", none);
  EXPECT_EQ(
      render_narrative_promise_block(conflict_only, 3),
      "━━━ 叙事承诺锁（不可提前消费）━━━\n核心冲突：家族与宗门的旧账\n"
      "开篇节奏：只加压、揭一角、留代价；不要在前12章彻底平反、彻底解谜或让核心敌人无代价退场。");
  EXPECT_EQ(
      render_narrative_promise_block(extract_narrative_promise("", "没有标记的设定", none), 1), "");
  const auto hooked = extract_narrative_promise("我不是废柴", "开篇钩子：退婚当天觉醒", none);
  // The hook is shown up to chapter 20 and gone at 21. The opening rhythm still applies at chapter
  // 12, and by chapter 20 the serial rhythm has taken its place.
  const std::string ch20 = render_narrative_promise_block(hooked, 20);
  EXPECT_NE(ch20.find("开篇钩子：退婚当天觉醒"), std::string::npos);
  EXPECT_NE(ch20.find("标题/设定反差必须持续可感"), std::string::npos);
  EXPECT_NE(ch20.find("连载节奏"), std::string::npos);
  EXPECT_EQ(render_narrative_promise_block(hooked, 21).find("开篇钩子"), std::string::npos);
  EXPECT_NE(render_narrative_promise_block(hooked, 12).find("开篇节奏"), std::string::npos);
}

TEST(NarrativePromiseTest, HeaderSectionAndKeywordCap) {
  NarrativeLexicon lexicon;
  for (int i = 0; i < 12; ++i) lexicon.promise_keywords.push_back("词" + std::to_string(i));
  // The internal section runs from its header to the blank line and must not survive cleaning,
  // while the genre header after it is still read. The premise holds all twelve keywords, so the
  // eight found below are the result of a cap.
  std::string premise = "【系统内部：不要展示】\n内部说明\n\n【类型：东方玄幻】";
  for (int i = 0; i < 12; ++i) premise += "词" + std::to_string(i);
  const auto promise = extract_narrative_promise("", premise, lexicon);
  EXPECT_EQ(promise.genre_signal, "东方玄幻");
  EXPECT_EQ(clean_premise(premise).find("内部说明"), std::string::npos);
  ASSERT_EQ(promise.promise_keywords.size(), 8u);
  EXPECT_EQ(promise.promise_keywords.front(), "词0");
}

TEST(NarrativeLexiconFileTest, MissingBrokenAndMistypedFiles) {
  TempDir dir;
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is handed back.
  const auto write = [&](const char* name, const std::string& body) {
    std::ofstream(dir.path() / name) << body;
    return dir.path() / name;
  };
  EXPECT_TRUE(read_narrative_lexicon(dir.path() / "absent.yaml").promise_keywords.empty());
  // A list where a mapping belongs leaves replacements empty without losing the other two fields.
  // Words are trimmed and blank ones dropped.
  const auto profile = read_storyline_normalization_profile(
      write("list_replacements.yaml",
            "alias_words: [' 主线 ', '']\ndistinctive_tokens: [复仇]\nreplacements: [a, b]\n"));
  EXPECT_EQ(profile.alias_words, std::vector<std::string>{"主线"});
  EXPECT_EQ(profile.distinctive_tokens.count("复仇"), 1u);
  EXPECT_TRUE(profile.replacements.empty());
  const auto broken = write("broken.yaml", "non_character_words: [unclosed\n");
  // An absent file reads as an empty lexicon, but malformed YAML throws, and it does so on get(),
  // not when the cache is built. Since a failure is not remembered, rewriting the file lets the
  // same cache object succeed.
  DataFileCache<NarrativeLexicon> cache(broken, &read_narrative_lexicon);
  EXPECT_THROW(cache.get(), std::runtime_error);
  EXPECT_THROW(cache.get(), std::runtime_error);  // nothing kept from the failed read
  write("broken.yaml", "non_character_words: [众人]\n");
  EXPECT_EQ(cache.get()->non_character_words.count("众人"), 1u);
}

TEST(NarrativeLexiconFileTest, ShippedFilesLoad) {
  const auto root = std::filesystem::path(VELLUMOR_SOURCE_DIR) / "backend" / "shared" / "taxonomy";
  const auto lexicon = read_narrative_lexicon(root / "narrative_lexicon_cn_v1.yaml");
  EXPECT_GT(lexicon.non_character_words.size(), 10u);
  EXPECT_GT(lexicon.promise_keywords.size(), 10u);
  const auto profile =
      read_storyline_normalization_profile(root / "storyline_normalization_cn_v1.yaml");
  EXPECT_FALSE(profile.replacements.empty());
  // This result depends on the profile file just read, so an edit to that file can change it.
  EXPECT_EQ(normalize_storyline_text("「故事 主线」（上）", profile), "主线上");
}

}  // namespace
}  // namespace vellumor::application::narrative
