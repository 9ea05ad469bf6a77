/*
 * Checks how a model's suggestions for the main plot become exactly three complete options. Parsed
 * data or raw text is cut, typed and filled in from the planning context, and input that cannot
 * give three options is refused with a fixed message. The last test covers streaming, where
 * finished options are lifted out of a reply that is still arriving, once by a function that
 * rescans a buffer and once by an extractor that keeps its own state. Both ways must give the same
 * options in the same order.
 */
#include "application/planning/setup/main_plot_options.h"

#include <random>

#include <gtest/gtest.h>

using namespace vellumor::application::planning::setup;
using Json = nlohmann::ordered_json;

namespace {

// An empty id or title leaves the key out altogether, so the normaliser has to supply it. The
// conflict text carries the id, which makes it traceable in generated sentences.
Json option(const std::string& id, const std::string& title = "") {
  Json value = Json{{"core_conflict", "冲突" + id}};
  if (!id.empty()) value["id"] = id;
  if (!title.empty()) value["title"] = title;
  return value;
}

// The target is JSON and not an int so that a test can pass a value that is no number.
Json ctx(Json target, Json axis = Json::object()) {
  return Json{{"target_chapters", std::move(target)}, {"fusion_axis", std::move(axis)}};
}

TEST(MainPlotOptionsTest, NormalisationCutsDefaultsAndTypes) {
  // Five options: the first three come back, all completed by place.
  Json five = Json::array();
  for (int i = 0; i < 5; ++i) five.push_back(option("o" + std::to_string(i)));
  const Json kept = normalize_main_plot_options_data(Json{{"plot_options", five}}, ctx(100));
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[2]["id"], "o2");

  // Missing ids and titles by place; a non-object entry still counts.
  const Json defaults =
      normalize_main_plot_options_data(Json::array({option(""), option(""), option("")}), ctx(100));
  EXPECT_EQ(defaults[0]["id"], "option_a");
  EXPECT_EQ(defaults[2]["id"], "option_c");
  EXPECT_EQ(defaults[1]["title"], "主线方案 2");
  // The string is dropped but still uses up the first letter, so the three objects become b, c and
  // d.
  const Json shifted = normalize_main_plot_options_data(
      Json::array({"x", option(""), option(""), option("")}), ctx(100));
  EXPECT_EQ(shifted[0]["id"], "option_b");
  EXPECT_EQ(shifted[2]["id"], "option_d");

  // Subline roles and merge chapters.
  Json with_sublines = option("s");
  // Roles are trimmed and lower-cased. "main" is not accepted for a subline and becomes "sub", a
  // chapter given as digits is converted, and "x" and -3 both end at 0.
  with_sublines["sublines"] =
      Json::array({Json{{"role", " DARK"}, {"merge_chapter", "12"}},
                   Json{{"role", "main"}, {"merge_chapter", "x"}},
                   Json{{"title", "旧名"}, {"merge_chapter", -3}, {"target_chapter", 9}}});
  // The list step is called directly because a single option would be refused by the full
  // normalisation.
  const Json subs = normalize_option_list(Json::array({with_sublines}))[0]["sublines"];
  EXPECT_EQ(subs[0]["role"], "dark");
  EXPECT_EQ(subs[0]["merge_chapter"], 12);
  EXPECT_EQ(subs[0]["id"], "subline_1");
  EXPECT_EQ(subs[1]["role"], "sub");
  EXPECT_EQ(subs[1]["merge_chapter"], 0);
  EXPECT_EQ(subs[2]["name"], "旧名");
  EXPECT_EQ(subs[2]["merge_chapter"], 0);  // -3 is set, so the target chapter is not consulted
}

TEST(MainPlotOptionsTest, CompletionFollowsTheAxisAndTheTarget) {
  struct Case {
    Json target;
    Json axis;
    std::vector<std::pair<std::string, int>> sublines;  // id, merge chapter per place
  };
  const Json promise = Json{{"core_promise", "真相"}};
  // Without an axis the merge chapter is a quarter of the target, rounded down and at least 5: 100
  // gives 25, 30 gives 7, and 10 would give 2 but is raised to 5. With a core promise each place
  // gets its own subline and its own chapter.
  const std::vector<Case> cases = {
      {100,
       Json::object(),
       {{"subline_cost_chain", 25}, {"subline_cost_chain", 25}, {"subline_cost_chain", 25}}},
      {30,
       Json::object(),
       {{"subline_cost_chain", 7}, {"subline_cost_chain", 7}, {"subline_cost_chain", 7}}},
      {10,
       Json::object(),
       {{"subline_cost_chain", 5}, {"subline_cost_chain", 5}, {"subline_cost_chain", 5}}},
      {30,
       promise,
       {{"subline_evidence_cost", 6},
        {"subline_black_box_chain", 9},
        {"subline_false_mystery", 8}}},
      // A target that spells no whole number reads as the default 100.
      {"一百",
       Json::object(),
       {{"subline_cost_chain", 25}, {"subline_cost_chain", 25}, {"subline_cost_chain", 25}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.dump() + c.axis.dump());
    // The options carry no sublines, so what is checked below comes entirely from the completion.
    const Json options = normalize_main_plot_options_data(
        Json::array({option("a"), option("b"), option("c")}), ctx(c.target, c.axis));
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(options[i]["sublines"][0]["id"], c.sublines[i].first);
      EXPECT_EQ(options[i]["sublines"][0]["merge_chapter"], c.sublines[i].second);
    }
  }
  const Json generic = normalize_main_plot_options_data(
      Json::array({option("a"), option("b"), option("c")}), ctx(100));
  EXPECT_EQ(generic[0]["main_axis"], "第一主线围绕「冲突a」持续推进，所有支线都必须回到这个承诺。");
  EXPECT_EQ(generic[0]["forbidden_drift"],
            "不得让新谜团、新支线或回忆说明连续抢走主角的现实行动目标。");
  // Three taboos are given and two appear in the text below; the blank competitor is dropped and
  // leaves no stray separator.
  const Json axis = Json{{"core_promise", "真相"},
                         {"central_conflict", "对抗"},
                         {"false_mystery", "假象"},
                         {"true_mystery", "真相之谜"},
                         {"taboos", Json::array({"甲", "乙", "丙"})},
                         {"forbidden_mainline_competitors", Json::array({"恋爱", " "})}};
  const Json locked = normalize_main_plot_options_data(
      Json::array({option("a"), option("b"), option("c")}), ctx(100, axis));
  // With an axis, the sentence is built from the axis and the option's place, and no longer quotes
  // the option's own conflict.
  EXPECT_EQ(locked[1]["main_axis"],
            "黑箱揭露线必须服务融合题材主轴锁。 核心承诺：真相 中心冲突：对抗");
  EXPECT_EQ(locked[0]["forbidden_drift"],
            "不得抬成第一主线：恋爱 融合禁忌：甲；乙 "
            "表层谜团「假象」只能误导或铺证，必须回收至真实谜团「真相之谜」。");
}

TEST(MainPlotOptionsTest, RefusalsCarryTheContractTexts) {
  // In raw text, two options get the same message as text that is not JSON at all. The parsed form
  // of the same shortage is reported differently further down.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {R"({"plot_options": [{"id": "a"}, {"id": "b"}]})", kOptionsUnparsable},
      {"不是 JSON", kOptionsUnparsable},
      {R"({"plot_options": "三条"})", kOptionsUnparsable},
  };
  for (const auto& [raw, message] : texts) {
    SCOPED_TRACE(raw);
    try {
      normalize_main_plot_options(raw, ctx(100));
      // Reaching this line means nothing was thrown; the failure is recorded and the remaining
      // rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const MainPlotSuggestionContractError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
  EXPECT_THROW(
      {
        try {
          normalize_main_plot_options_data(
              Json{{"plot_options", Json::array({option("a"), option("b")})}}, ctx(100));
        } catch (const MainPlotSuggestionContractError& error) {
          EXPECT_EQ(std::string(error.what()), kTooFewOptions);
          // Rethrown so that the outer check sees the exception too: the inner catch compares the
          // message, the outer one the type.
          throw;
        }
      },
      MainPlotSuggestionContractError);
  EXPECT_THROW(normalize_main_plot_options_data(Json{{"plot_options", "x"}}, ctx(100)),
               MainPlotSuggestionContractError);
}

TEST(MainPlotOptionsTest, StreamedOptionsAreCutOffTheBufferUnderAnySplit) {
  // The traps are escaped quotes and braces inside a title, a space before a comma, a line break
  // between options, and a nested object with an id of its own that must not come out as an
  // option.
  const std::string answer =
      R"({"plot_options": [{"id": "a", "title": "含\"引号\"与{括号}"}, {"id": "b"} ,
 {"id": "c", "sublines": [{"id": "s"}]}]})";
  // The fixed seed makes the splits the same on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::string buffer;
    std::vector<std::string> ids;
    std::vector<std::string> streamed;
    PlotOptionStreamExtractor extractor;
    std::size_t at = 0;
    while (at < answer.size()) {
      // Pieces are 1 to 9 bytes long and may end inside a multi-byte character or between a
      // backslash and its quote.
      const std::size_t piece = 1 + random() % 9;
      buffer += answer.substr(at, piece);
      // The extractor is given just the new piece, while the buffer above holds everything not yet
      // consumed.
      for (const auto& object : extractor.feed(answer.substr(at, piece)))
        streamed.push_back(object["id"]);
      at += piece;
      while (auto next = try_extract_next_plot_option(buffer)) {
        ids.push_back(next->first["id"]);
        // The rest must replace the buffer, or the same option would be found again and the loop
        // would not end.
        buffer = next->second;
      }
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(streamed, ids);
  }
  // A broken object stops extraction and leaves the buffer as it was.
  const std::string broken = R"({"plot_options": [{"id": 'a'}, {"id": "b"}]})";
  // The single quotes make the first object invalid. The valid second one is not returned either,
  // so an option cannot be skipped unnoticed.
  EXPECT_FALSE(try_extract_next_plot_option(broken));
  PlotOptionStreamExtractor stuck;
  EXPECT_TRUE(stuck.feed(broken).empty());
  // Objects in a list under another key are not options.
  EXPECT_FALSE(try_extract_next_plot_option(R"({"other": [{"id": "a"}]})"));
}

}  // namespace
