/*
 * Tests chapter bridges: the hook, emotional residue, scene and intensity that carry one chapter's
 * end into the next one's opening. The heuristic and the cut point are called as plain functions
 * on text. The service tests hand it an invoker that replays scripted replies and keeps the
 * requests, so one test controls what comes back and sees what was asked. The store tests use a
 * real database and no model, so their rows come from the heuristic. Between them they fix the
 * order of fallbacks: model reply, then heuristic, with a missing prompt contract as the one
 * failure let through.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/analysis/analysis_fixture.h"
#include "application/analysis/chapter_bridge_service.h"
#include "common/text/code_points.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/prompts/registry/prompt_utils.h"
#include "support/logging/log_capture.h"

namespace vellumor::application {
namespace {

// Answers the bridge calls from a script (a reply, or "<throw>" to fail),
// noting each request.
class ScriptedBridgeInvoker final : public ports::AutopilotHelperInvoker {
 public:
  // Replies are used up in call order, whatever the operation, so a test that makes several calls
  // lists them in that order.
  explicit ScriptedBridgeInvoker(std::vector<std::string> replies) : replies_(std::move(replies)) {}
  std::string invoke_text(const ports::AutopilotHelperRequest& request) override {
    requests.push_back(request);
    // The request is pushed first, so the size is already the one-based number of this call: call
    // 1 reads replies_[0]. Past the script the answer is an empty string, not an exception, so a
    // test that cares about extra calls has to check the request count.
    const std::string reply =
        requests.size() <= replies_.size() ? replies_[requests.size() - 1] : "";
    // Thrown after the request was recorded, so failed calls still show up in requests.
    if (reply == "<throw>") throw std::runtime_error("model down");
    // A separate marker because the service treats this exception type differently: a
    // runtime_error is absorbed, this one reaches the caller.
    if (reply == "<contract>")
      throw infrastructure::prompts::PromptTemplateUnavailable("contract missing");
    return reply;
  }
  std::vector<ports::AutopilotHelperRequest> requests;

 private:
  std::vector<std::string> replies_;
};

// Keeps the invoker next to the service that shares it, so a test can read the recorded requests
// after the call.
struct Bridging {
  std::shared_ptr<ScriptedBridgeInvoker> invoker;
  ChapterBridgeService service;
};

// Builds a service whose invoker factory ignores its argument and hands out the one scripted
// invoker. With db left null nothing is stored.
Bridging bridging(std::vector<std::string> replies, persistence::DatabaseConnection* db = nullptr) {
  auto invoker = std::make_shared<ScriptedBridgeInvoker>(std::move(replies));
  // The model has to be there, since without one only the heuristic runs. Its script is empty, so
  // a direct generate() call would throw "script exhausted" and could not pass as a bridge reply.
  auto model = std::make_shared<ScriptedAnalysisModel>(std::vector<std::string>{});
  return Bridging{invoker,
                  ChapterBridgeService(model, db, {}, [invoker](auto) { return invoker; })};
}

// A bridge with hook, residue and an intensity of 8 but no scene or tail. Tests rely on the gap:
// the texts built from it must have no scene part.
ChapterBridge hooked_bridge() {
  ChapterBridge bridge;
  bridge.chapter_number = 4;
  bridge.suspense_hook = "门后是谁";
  bridge.emotional_residue = "不安";
  bridge.emotional_intensity = 8;
  return bridge;
}

// Each tail gives the expected hook, residue and scene, with an empty string where nothing is
// found. The second row shows that the hook need not be the last sentence and loses its "！", while
// the first keeps its "……". The third holds two feelings, 不安 and 期待, and only the first is taken.
// Scene words are joined as time, then place.
TEST(ChapterBridgeHeuristicTest, FindsHookResidueAndScene) {
  struct Case {
    std::string tail;
    std::string hook, residue, scene;
  };
  const std::vector<Case> cases = {
      {"他推开门。屋里空无一人。可桌上的茶却还是热的……", "可桌上的茶却还是热的……", "", ""},
      {"她笑了。但是他没有笑！夜晚的街道很安静。", "但是他没有笑", "", "夜晚，街道"},
      {"清晨，他走进茶馆，心里一阵不安，又有些期待。", "", "不安", "清晨，茶馆"},
      {"傍晚的医院里，他感到恐惧。", "", "恐惧", "傍晚，医院"},
      {"深夜。", "", "", "深夜"},
      {"一切如常。", "", "", ""},
  };
  for (const auto& c : cases) {
    ChapterBridge bridge;
    extract_bridge_heuristic(c.tail, bridge);
    EXPECT_EQ(bridge.suspense_hook, c.hook) << c.tail;
    EXPECT_EQ(bridge.emotional_residue, c.residue) << c.tail;
    EXPECT_EQ(bridge.scene_state, c.scene) << c.tail;
    // The heuristic never judges strength: the default of 5 stays in every row.
    EXPECT_EQ(bridge.emotional_intensity, 5) << c.tail;
  }
}

// The tail is one long sentence of 151 characters at three bytes each. A limit of 100 counted in
// bytes would keep 33 characters and split the next one, which the UTF-8 check would catch.
TEST(ChapterBridgeHeuristicTest, HookIsCutInCodePoints) {
  std::string tail = "却";
  for (int i = 0; i < 150; ++i) tail += "夜";
  ChapterBridge bridge;
  extract_bridge_heuristic(tail, bridge);
  EXPECT_EQ(text::code_point_length(bridge.suspense_hook), 100u);
  EXPECT_TRUE(text::is_valid_utf8(bridge.suspense_hook));
}

TEST(ChapterBridgeCutTest, OpeningEndsAtASentenceNearThreeHundred) {
  // Places the mark at index `before`. The cut falls just after the mark, so a mark at 320 gives
  // 321.
  const auto text_of = [](std::size_t before, const std::u32string& mark, std::size_t after) {
    return std::u32string(before, U'字') + mark + std::u32string(after, U'字');
  };
  // Forward from 300 first, then back, else at 300; a short text whole.
  EXPECT_EQ(opening_cut_point(text_of(320, U"。", 100)), 321u);
  // No mark follows index 300, so the search turns back and finds the one at 250.
  EXPECT_EQ(opening_cut_point(text_of(250, U"！", 300)), 251u);
  // An empty mark leaves 500 characters without a sentence end, hence the plain cut at 300.
  EXPECT_EQ(opening_cut_point(text_of(500, U"", 0)), 300u);
  EXPECT_EQ(opening_cut_point(text_of(120, U"", 0)), 120u);
  // A line break ends a sentence just as punctuation does.
  EXPECT_EQ(opening_cut_point(text_of(260, U"\n", 400)), 261u);
  // Beyond 399 forward and below 201 backward do not count.
  EXPECT_EQ(opening_cut_point(text_of(400, U"。", 100)), 300u);
  EXPECT_EQ(opening_cut_point(text_of(200, U"。", 300)), 300u);
}

// Runs one extraction per reply and checks both what was read from it and the exact request sent.
TEST(ChapterBridgeServiceTest, ModelExtractionTakesTheReplysDimensions) {
  struct Case {
    std::string reply;
    int intensity;
    std::string hook;
  };
  // Text values are trimmed. An intensity of 0 counts as not given and becomes 5, like a missing
  // key. Fractions are cut off, so 6.9 gives 6, and 1e300 stops at the largest int, where a bare
  // conversion would be undefined. The range is not limited to ten: -3 passes through unchanged.
  const std::vector<Case> cases = {
      {R"({"suspense_hook": " 谁在敲门 ", "emotional_residue": "紧张", "emotional_intensity": 7})",
       7, "谁在敲门"},
      {R"({"suspense_hook": "钩", "emotional_intensity": 0})", 5, "钩"},
      {R"({"suspense_hook": "钩"})", 5, "钩"},
      {R"({"suspense_hook": "钩", "emotional_intensity": 6.9})", 6, "钩"},
      {R"({"suspense_hook": "钩", "emotional_intensity": 1e300})", 2147483647, "钩"},
      {R"({"suspense_hook": "钩", "emotional_intensity": -3})", -3, "钩"},
      {"没有 JSON", 5, ""},
  };
  for (const auto& c : cases) {
    auto b = bridging({c.reply});
    const auto bridge = b.service.extract_bridge("n1", 3, "他听见门外有声音。");
    EXPECT_EQ(bridge.emotional_intensity, c.intensity) << c.reply;
    EXPECT_EQ(bridge.suspense_hook, c.hook) << c.reply;
    EXPECT_EQ(bridge.chapter_number, 3);
    // One request per extraction, also for the reply without JSON: an unreadable answer is not
    // asked for again.
    ASSERT_EQ(b.invoker->requests.size(), 1u);
    const auto& request = b.invoker->requests[0];
    EXPECT_EQ(request.operation, "autopilot.bridge.extract");
    EXPECT_EQ(request.node_key, "chapter-bridge-extract");
    EXPECT_EQ(request.stage, "writing");
    EXPECT_EQ(request.config, (nlohmann::ordered_json{{"max_tokens", 512}, {"temperature", 0.3}}));
    EXPECT_EQ(request.metadata, (nlohmann::ordered_json{{"source", "chapter_bridge_service"}}));
  }
}

// The text holds a feeling, a time and a place, so a fallback is visible in the result: neither
// scripted reply could supply those values.
TEST(ChapterBridgeServiceTest, FailuresFallBackToTheHeuristicButAMissingContractIsRaised) {
  const std::string text = "清晨的茶馆里，他心中不安。可她却没有来……";
  // Two ways to fail: the call itself throws, or the reply is valid JSON whose intensity is text
  // and not a number.
  for (const std::string reply : {"<throw>", R"({"emotional_intensity": "很强"})"}) {
    // A new capture in each round, so the message from the first failure cannot satisfy the check
    // for the second.
    LogCapture log;
    auto b = bridging({reply});
    const auto bridge = b.service.extract_bridge("n1", 2, text);
    EXPECT_EQ(bridge.emotional_residue, "不安") << reply;
    EXPECT_EQ(bridge.scene_state, "清晨，茶馆") << reply;
    EXPECT_TRUE(log.contains("LLM 桥段提取失败（降级启发式）ch=2")) << log.dump();
  }
  // This one must not degrade to the heuristic, or a missing prompt would look like an ordinary
  // weak result.
  auto b = bridging({"<contract>"});
  EXPECT_THROW(b.service.extract_bridge("n1", 2, text),
               infrastructure::prompts::PromptTemplateUnavailable);
}

TEST(ChapterBridgeServiceTest, WithoutModelOrInvokerOnlyTheHeuristicRuns) {
  ChapterBridgeService no_model(nullptr, nullptr);
  EXPECT_EQ(no_model.extract_bridge("n1", 1, "深夜，他很愤怒。").emotional_residue, "愤怒");
  auto model = std::make_shared<ScriptedAnalysisModel>(std::vector<std::string>{});
  // A model is present but the factory yields no invoker. Extraction has to test the returned
  // pointer too, not just the model.
  ChapterBridgeService no_invoker(model, nullptr, {}, [](auto) { return nullptr; });
  EXPECT_EQ(no_invoker.extract_bridge("n1", 1, "深夜，他很愤怒。").scene_state, "深夜");
  const auto check = no_invoker.check_continuity("n1", 2, "正文", hooked_bridge());
  // With no invoker the check answers a full score and counts as evaluated, unlike a check that
  // was tried and failed, which gives 0.7 and evaluated false.
  EXPECT_EQ(check.score, 1.0);
  EXPECT_TRUE(check.evaluated);
}

TEST(ChapterBridgeServiceTest, CheckScoresAreClampedAndAnUnreadableCheckIsMarked) {
  struct Case {
    std::string reply;
    double score;
    bool evaluated;
    std::size_t issues;
  };
  // Scores are held to 0 through 1, so 1.7 becomes 1.0 and -0.2 becomes 0.0. Issues that are not a
  // list count as none. A readable reply without a score gets 0.7 and is still evaluated; the last
  // two rows get the same 0.7, so only the evaluated flag tells them apart.
  const std::vector<Case> cases = {
      {R"({"score": 1.7, "issues": ["a"]})", 1.0, true, 1},
      {R"({"score": -0.2, "issues": "不是列表"})", 0.0, true, 0},
      {R"({"issues": ["a", "b"]})", 0.7, true, 2},
      {"没有 JSON", 0.7, false, 0},
      {"<throw>", 0.7, false, 0},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto b = bridging({c.reply});
    const auto result = b.service.check_continuity("n1", 5, "  开篇第一句。", hooked_bridge());
    EXPECT_DOUBLE_EQ(result.score, c.score) << c.reply;
    EXPECT_EQ(result.evaluated, c.evaluated) << c.reply;
    EXPECT_EQ(result.issues.size(), c.issues) << c.reply;
    // The log line must appear exactly when the check was not evaluated, so both directions are
    // tested in one comparison.
    EXPECT_EQ(log.contains("衔接度自检失败 ch=5"), !c.evaluated) << log.dump();
    ASSERT_EQ(b.invoker->requests.size(), 1u);
    // Only filled fields become lines: the bridge has no scene, so none is sent.
    EXPECT_EQ(b.invoker->requests[0].explicit_variables["bridge_data"],
              "悬念钩子：门后是谁\n情感余韵：不安（8/10）");
    EXPECT_EQ(b.invoker->requests[0].explicit_variables["chapter_opening"], "开篇第一句。");
  }
  // Without a previous bridge or text there is nothing to check.
  auto b = bridging({});
  EXPECT_EQ(b.service.check_continuity("n1", 5, "正文", std::nullopt).score, 1.0);
  // Two spaces trim to nothing and count as no text.
  EXPECT_EQ(b.service.check_continuity("n1", 5, "  ", hooked_bridge()).score, 1.0);
  EXPECT_TRUE(b.invoker->requests.empty());
  // The default limit is 0.6 and exclusive. A failed check's 0.7 lies above it, so by score alone
  // it does not ask for attention.
  EXPECT_TRUE(b.service.policy().needs_attention(0.59));
  EXPECT_FALSE(b.service.policy().needs_attention(0.6));
}

// With 120 characters and no sentence end the head is the whole text, so an accepted rewrite is
// the entire result and can be compared directly.
TEST(ChapterBridgeServiceTest, OpeningFixRewritesTheHeadOnceOrKeepsTheText) {
  std::string content;
  for (int i = 0; i < 120; ++i) content += "字";  // no sentence end: the whole text is the head
  std::string long_rewrite;
  for (int i = 0; i < 60; ++i) long_rewrite += "新";
  std::string short_rewrite;
  for (int i = 0; i < 49; ++i) short_rewrite += "短";

  ContinuityCheckResult low;
  low.score = 0.3;
  // Three calls use the three replies in turn: 60 characters are accepted, 49 are too few and
  // leave the content as it was, and a throwing call does the same.
  auto b = bridging({long_rewrite, short_rewrite, "<throw>"});
  EXPECT_EQ(b.service.auto_fix_opening("n1", 2, content, hooked_bridge(), low), long_rewrite);
  // The check result carries no issues, so a standard sentence stands in for the list in the
  // prompt.
  EXPECT_EQ(b.invoker->requests[0].explicit_variables["issues"], "首段与前章衔接不紧密");
  EXPECT_EQ(b.invoker->requests[0].config["temperature"], 0.4);
  EXPECT_EQ(b.service.auto_fix_opening("n1", 2, content, hooked_bridge(), low), content);
  EXPECT_EQ(b.service.auto_fix_opening("n1", 2, content, hooked_bridge(), low), content);

  ContinuityCheckResult edge;
  // A score of 0.4 is already good enough: the limit is exclusive, and no request is made although
  // a usable rewrite is waiting.
  edge.score = 0.4;
  auto none = bridging({long_rewrite});
  EXPECT_EQ(none.service.auto_fix_opening("n1", 2, content, hooked_bridge(), edge), content);
  EXPECT_TRUE(none.invoker->requests.empty());
}

TEST(ChapterBridgeServiceTest, BeatSeamScores) {
  ChapterBridgeService service(nullptr, nullptr);
  struct Case {
    std::string prior, next;
    double score;
  };
  // The same question ends the first two priors. Followed by scenery it loses 0.3, followed by a
  // spoken answer it loses nothing. If either side is empty there is no seam to judge and the
  // score is 1.0.
  const std::vector<Case> cases = {
      {"他说：“你到底是谁？”", "窗外下起了雨，街上行人稀少，路灯一盏盏亮起。", 0.7},
      {"他说：“你到底是谁？”", "“我是你的影子。”她答。", 1.0},
      {"", "随便", 1.0},
      {"随便", "", 1.0},
  };
  for (const auto& c : cases) {
    const auto [score, diagnosis] = service.check_beat_continuity("n1", 1, 1, c.prior, c.next);
    // Compared with a tolerance, since the score may come from floating-point subtraction.
    EXPECT_NEAR(score, c.score, 1e-9) << c.prior << " | " << c.next << " | " << diagnosis;
  }
}

class ChapterBridgeStoreTest : public QueuedWriteTest {};

// Without a model the heuristic fills the bridge, so the stored values can be foretold from the
// text.
TEST_F(ChapterBridgeStoreTest, ExtractionUpsertsOneRowAndReadsBackForTheNextChapter) {
  ChapterBridgeService service(nullptr, db_.get());
  // Blank text still returns a bridge with its chapter number but writes no row, so it cannot
  // replace an earlier one.
  EXPECT_EQ(service.extract_bridge("n1", 3, "   ").chapter_number, 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_bridges"), 0);

  service.extract_bridge("n1", 3, "深夜，他很愤怒。");
  // A second extraction for the same chapter must overwrite the first: 愤怒 gives way to 释然, and one
  // row remains.
  service.extract_bridge("n1", 3, "清晨的老街上，她感到释然。");
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM chapter_bridges WHERE novel_id = 'n1' AND chapter_number = 3"),
      1);
  const auto stored = service.get_prev_chapter_bridge("n1", 4);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->emotional_residue, "释然");
  EXPECT_EQ(stored->scene_state, "清晨，老街");
  EXPECT_EQ(stored->chapter_number, 3);
  // The time is taken at the moment of the run, so only the length of its format can be compared.
  EXPECT_EQ(stored->created_at.size(), std::string("2026-01-01T00:00:00+00:00").size())
      << stored->created_at;
  // Another book's chapter 3 is its own.
  EXPECT_FALSE(service.get_bridge("n2", 3).has_value());
  // Chapter 1 has no chapter before it.
  EXPECT_FALSE(service.get_prev_chapter_bridge("n1", 1).has_value());

  // The reader takes the number of the chapter that has ended, not the one about to be written: 3
  // finds the row that get_prev_chapter_bridge finds with 4.
  StoredChapterBridgeReader reader(*db_);
  const auto fields = reader.bridge_after("n1", 3);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->emotional_residue, "释然");
  EXPECT_FALSE(reader.bridge_after("n1", 4).has_value());

  // The tail is read from the chapter's row rather than stored twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chapter_bridges WHERE bridge_data LIKE '%释然%' "
                  "AND json_extract(bridge_data, '$.tail_text') = ''"),
            1);
  // No chapter row exists yet, so there is no content to take a tail from.
  EXPECT_EQ(stored->tail_text, "");
  std::string night;
  // Each 夜 is three bytes in UTF-8, hence 800 * 3 in the comparison. The trailing line break has
  // to be trimmed before the last 800 characters are counted, or the tail would end in it with
  // only 799 of them.
  for (int i = 0; i < 900; ++i) night += "夜";
  add_novel("n1");
  db_->execute_and_wait(
      "INSERT INTO chapters (id, novel_id, number, content) VALUES ('c3', 'n1', 3, ?)",
      nlohmann::json::array({"  前文。" + night + "\n"}));
  EXPECT_EQ(service.get_bridge("n1", 3)->tail_text, night.substr(0, 800 * 3))
      << "the last 800 characters";

  // A row that is not a JSON object reads as none.
  db_->execute_and_wait("INSERT INTO chapter_bridges VALUES ('n1', 9, '[1]', 'x')",
                        nlohmann::json::array());
  EXPECT_FALSE(service.get_bridge("n1", 9).has_value());
}

TEST(ChapterBridgeTextTest, DirectiveAndSummaryOfABridge) {
  ChapterBridgeService service(nullptr, nullptr);
  EXPECT_EQ(service.build_opening_directive(std::nullopt), "");
  // A chapter number alone is not content: both texts stay empty, so no heading appears with
  // nothing under it.
  ChapterBridge empty;
  empty.chapter_number = 2;
  EXPECT_EQ(service.build_opening_directive(empty), "");
  EXPECT_EQ(service.build_bridge_summary_for_context(empty), "");
  EXPECT_EQ(service.build_bridge_summary_for_context(hooked_bridge()),
            "【前章桥段】第4章末：悬念：门后是谁；情绪：不安（8/10）");
  const std::string directive = service.build_opening_directive(hooked_bridge());
  // rfind with position 0 matches only at the very start, so this tests the prefix and leaves the
  // rest of the wording open.
  EXPECT_EQ(
      directive.rfind(
          "【前章桥段（参考信息，非强制约束）】\n上一章（第 4 章）结束时：\n\n悬念：门后是谁\n", 0),
      0u)
      << directive;
  // An intensity of 8 is given both as a word, 强烈, and as a number.
  EXPECT_NE(directive.find("情感余韵：不安（强烈，8/10）"), std::string::npos);
  EXPECT_NE(directive.find("━━━ 衔接建议 ━━━"), std::string::npos);
}

TEST(ChapterBridgeTextTest, StoredObjectRoundTrips) {
  ChapterBridge bridge = hooked_bridge();
  bridge.tail_text = "尾";
  bridge.created_at = "2026-12-16T20:00:00+00:00";
  // The 99 is a fallback for an object without a chapter number, as the 7 below is for an empty
  // one.
  const auto back = bridge_from_json(nlohmann::json::parse(bridge_to_json(bridge).dump()), 99);
  EXPECT_EQ(bridge_to_json(back), bridge_to_json(bridge));
  EXPECT_EQ(bridge_from_json(nlohmann::json::object(), 7).chapter_number, 7);
  EXPECT_EQ(bridge_to_json(bridge).dump().find("\\u"), std::string::npos);
}

}  // namespace
}  // namespace vellumor::application
