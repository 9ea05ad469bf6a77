// The beat bridge through a recording helper invoker: what it sends, how it
// reads the answer, and that every failure gives no bridge.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "application/chapter_craft/services/beat_bridge.h"
#include "common/text/code_points.h"
#include "infrastructure/logging/logger.h"
#include "support/logging/log_capture.h"

namespace vellumor::application::chapter_craft {
namespace {

// Stands in for the helper model: it keeps each request and returns one fixed answer, or throws
// when that answer is the <fail> marker.
class RecordingInvoker final : public ports::AutopilotHelperInvoker {
 public:
  explicit RecordingInvoker(std::string answer) : answer_(std::move(answer)) {}
  std::string invoke_text(const ports::AutopilotHelperRequest& request) override {
    // Stored before the failure check, so a call that throws is recorded too.
    requests.push_back(request);
    if (answer_ == "<fail>")
      throw std::runtime_error("Autopilot helper invocation did not complete");
    return answer_;
  }
  std::vector<ports::AutopilotHelperRequest> requests;

 private:
  std::string answer_;
};

// Lets the bridge's debug lines reach the capture for one test.
class BridgeDebugLog {
 public:
  BridgeDebugLog()
      : logger_(logging::get_logger("application.engine.services.beat_bridge")),
        level_(logger_->level()) {
    logger_->set_level(spdlog::level::debug);
  }
  // The logger is fetched by name and outlives this object, so its former level is put back for
  // the tests that follow.
  ~BridgeDebugLog() { logger_->set_level(level_); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_;
};

// Keeps the invoker next to the result, so a test can inspect the requests after the bridge is
// computed.
struct BridgeRun {
  std::optional<BeatBridge> bridge;
  std::shared_ptr<RecordingInvoker> invoker;
};

BridgeRun bridge_for(const std::string& answer, const std::string& prev = "林羽收伞，望向江面。",
                     const std::string& intent = "黑衣人现身") {
  auto invoker = std::make_shared<RecordingInvoker>(answer);
  BeatBridgeOptions options;
  options.chapter_outline = "渡口夜雨";
  // The factory hands out the invoker the test already holds and ignores the service passed to it,
  // so no real model is needed.
  options.invoker_factory = [invoker](std::shared_ptr<domain::LLMService>) { return invoker; };
  return {compute_beat_bridge(prev, intent, options), invoker};
}

TEST(BeatBridgeTest, RequestCarriesTheTailIntentAndSettings) {
  std::string prev;
  // 300 times two characters plus the two of the ending make 602, more than the 500 that are sent.
  // The tail is measured in code points, not bytes, and the spaces put round the text are gone
  // before the end is taken.
  for (int i = 0; i < 300; ++i) prev += "前文";
  prev += "结尾";
  const auto run = bridge_for(R"({"risk": "不要重复上文"})", "  " + prev + "  ");
  ASSERT_EQ(run.invoker->requests.size(), 1u);
  const auto& request = run.invoker->requests[0];
  // No novel id is set in the options, so the request falls back to this general one.
  EXPECT_EQ(request.novel_id, "global");
  EXPECT_EQ(request.stage, "writing");
  EXPECT_EQ(request.operation, "autopilot.beat.bridge");
  EXPECT_EQ(request.node_key, "beat-cot-bridge");
  const std::string tail = request.explicit_variables["prev_beat_tail"];
  EXPECT_EQ(text::code_point_length(tail), 500u);
  EXPECT_TRUE(tail.ends_with("前文结尾"));
  EXPECT_EQ(request.explicit_variables["next_beat_intent"], "黑衣人现身");
  EXPECT_EQ(request.explicit_variables["chapter_outline"], "渡口夜雨");
  EXPECT_EQ(request.metadata, (nlohmann::ordered_json{{"source", "beat_cot_bridge"}}));
  EXPECT_EQ(request.config["max_tokens"], 400);
  EXPECT_EQ(request.config["temperature"], 0.25);
  ASSERT_TRUE(run.bridge.has_value());
  // Risk only: the heading and one line.
  EXPECT_EQ(run.bridge->to_prompt_block(),
            "【叙事衔接指令（承接上一节拍）】\n刻意规避：不要重复上文");
  // The answer names no transition, so the default type applies.
  EXPECT_EQ(run.bridge->transition.type, "emotion_continue");
}

TEST(BeatBridgeTest, FencedAnswerGivesEveryLine) {
  // The JSON sits in a fence after a greeting, and the location is padded with spaces; neither may
  // reach the prompt block.
  const auto run = bridge_for(
      "好的：\n```json\n{\"active_scene\": {\"location\": \" 渡口 \", \"characters_present\": "
      "[\"林羽（警觉）\", \"黑衣人\"], "
      "\"atmosphere\": \"雨夜\"}, \"narrative_momentum\": \"来者是谁\", \"transition\": {\"type\": "
      "\"action_cut\", "
      "\"opening_line\": \"雾里传来一声轻笑。\", \"carry_forward\": \"林羽握刀的手\"}, \"risk\": "
      "\"别让黑衣人自报家门\"}\n```");
  ASSERT_TRUE(run.bridge.has_value());
  EXPECT_EQ(run.bridge->transition.type, "action_cut");
  EXPECT_EQ(run.bridge->opening_line(), "雾里传来一声轻笑。");
  // The block has its own fixed order. The element to carry forward comes before the opening line,
  // although the answer gives them the other way round.
  EXPECT_EQ(run.bridge->to_prompt_block(),
            "【叙事衔接指令（承接上一节拍）】\n当前场景：地点：渡口 | "
            "氛围：雨夜\n人物状态：林羽（警觉）；黑衣人\n"
            "读者此刻关注：来者是谁\n必须延续：林羽握刀的手\n你的第一句话（直接写入正文）：\n「雾里"
            "传来一声轻笑。」\n"
            "刻意规避：别让黑衣人自报家门");
}

TEST(BeatBridgeTest, OneTextOfCharactersIsOneName) {
  // A characters_present given as one text used to be taken character by
  // character: 「林羽」 became 「林」「羽」.
  const auto bridge = parse_beat_bridge(
      R"({"active_scene": {"location": "渡口", "characters_present": " 林羽 "}})");
  ASSERT_TRUE(bridge.has_value());
  EXPECT_EQ(bridge->active_scene.characters_present, std::vector<std::string>{"林羽"});
  // The scene has no atmosphere and the answer no other fields, so their labels are left out
  // instead of being printed empty.
  EXPECT_EQ(bridge->to_prompt_block(),
            "【叙事衔接指令（承接上一节拍）】\n当前场景：地点：渡口\n人物状态：林羽");
}

TEST(BeatBridgeTest, EveryFailureGivesNoBridge) {
  // Without a previous text or without an intent the model is not asked at all, which the zero
  // requests show.
  EXPECT_EQ(bridge_for("{}", "", "意图").invoker->requests.size(), 0u);
  EXPECT_EQ(bridge_for("{}", "前文", "").invoker->requests.size(), 0u);
  // From here the model does answer, but with nothing usable: no text, no JSON, a list instead of
  // an object, and an object that cannot be repaired.
  EXPECT_FALSE(bridge_for("").bridge.has_value());
  EXPECT_FALSE(bridge_for("没有 JSON").bridge.has_value());
  EXPECT_FALSE(bridge_for("[1, 2]").bridge.has_value());
  EXPECT_FALSE(bridge_for("{坏掉的}").bridge.has_value());
  // The failure is logged at debug level only, so the level has to be lowered before the call for
  // the capture to see it.
  const BridgeDebugLog debug;
  LogCapture log;
  EXPECT_FALSE(bridge_for("<fail>").bridge.has_value());
  EXPECT_TRUE(log.contains(
      "[BeatCoTBridge] LLM 调用失败（不影响主流程）: Autopilot helper invocation did not complete"))
      << log.dump();
}

TEST(BeatBridgeTest, WithoutAFactoryThereIsNoBridge) {
  const BridgeDebugLog debug;
  LogCapture log;
  // The installed factory is shared by all calls that bring none of their own, so it is cleared
  // here to start from a known state.
  install_beat_bridge_invoker_factory(nullptr);
  // A missing factory takes the same path as a failed call: no exception reaches the caller, just
  // an empty result and a log line.
  EXPECT_EQ(compute_beat_bridge("前文", "意图"), std::nullopt);
  EXPECT_TRUE(log.contains("[BeatCoTBridge] LLM 调用失败（不影响主流程）: ")) << log.dump();

  auto invoker = std::make_shared<RecordingInvoker>(R"({"risk": "慢"})");
  install_beat_bridge_invoker_factory(
      [invoker](std::shared_ptr<domain::LLMService>) { return invoker; });
  // These calls pass no options, so the answer can only have come through the installed factory.
  EXPECT_EQ(compute_beat_bridge("前文", "意图")->risk, "慢");
  // Removes the factory again, so later tests do not reach this test's invoker.
  install_beat_bridge_invoker_factory(nullptr);
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
