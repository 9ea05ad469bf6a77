/*
 * Checks the protocol object that get_chapter_generation_protocol() picks for a model name. It
 * builds the system and user prompts from a ChapterPromptInput, supplies generation parameters and
 * a chunk scanner, and can answer a critical scan result with a corrective directive. The model
 * name decides the differences: Claude gets a tagged system prompt, OpenAI the bias config, and
 * DeepSeek a smaller scan chunk. Protocol objects are shared between callers, so concurrent builds
 * must not mix their statistics.
 */
#include "application/chapter_craft/rules/chapter_generation_protocol.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/chapter_craft/rules/chunked_buffer_scanner.h"
#include "application/chapter_craft/rules/rule_parser.h"
#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft::rules {
namespace {

bool protocol_has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

std::string protocol_chars(int count, const char* piece) {
  std::string text;
  for (int index = 0; index < count; ++index) text += piece;
  return text;
}

TEST(ChapterGenerationProtocolTest, SystemPromptJoinsItsPartsInOrder) {
  const auto protocol = get_chapter_generation_protocol("gpt-4o");
  ChapterPromptInput input;
  // This name has no voice data behind it, so the prompt must hold the same behaviour block as the
  // one built below from the placeholder text and the default scene.
  input.character_names = {"没有向量的人"};
  input.planning_section = "【规划】";
  input.context = "【前情】";
  input.outline = "林羽出城。";
  const ChapterPrompt prompt = protocol->build_prompt(input);
  const std::string protocol_block =
      get_rule_parser().build_behavior_protocol_block("由角色背景决定", "default");
  // The whole prompt is compared, so the runs of newlines between parts are fixed too. Planning
  // comes before the behaviour block and the context after it.
  EXPECT_EQ(prompt.system,
            "写作姿态：把自己当成亲历者，回忆并讲述这段事；避免写成交差用的说明文。\n\n\n\n"
            "你是这本小说世界里唯一知道全部真相的叙述者。别用助手腔；你就是坐在老街边上、端着凉茶的"
            "说书人，用平实的语言讲最揪心的故事。\n\n\n\n"
            "【规划】\n\n" +
                protocol_block + "\n\n\n\n【前情】");
  // Without a fact lock its heading must be absent as well, not left standing over nothing.
  EXPECT_FALSE(protocol_has(prompt.system, "━━━ 记忆引擎铁律 ━━━"));
  EXPECT_EQ(prompt.user,
            "「本章你要讲的这段故事」\n\n林羽出城。\n\n━━ 写的时候记住 ━━\n\n"
            "• 别平均使力。冲突爆发的地方多写两百字也值得，过渡的地方一笔带过就行。\n"
            "• 场景里的人不能是纸片人。哪怕配角，也要有一个小动作或者眼神，让他活过来。\n"
            "• 结尾别收干净。留一根刺——一个问题没回答、一个人转身走了、一句话说到一半停了。\n"
            "• 情绪通过动作和感官细节传递——不写'他感到愤怒'，写'他端起杯子又放下了'。\n\n讲吧。");

  input.fact_lock = "林羽左手有伤。";
  input.beat_section = "【节拍】";
  const ChapterPrompt with_facts = protocol->build_prompt(input);
  // The fact lock goes last in the system prompt, behind the context.
  EXPECT_TRUE(
      text::ends_with(with_facts.system, "【前情】\n\n\n━━━ 记忆引擎铁律 ━━━\n林羽左手有伤。"));
  // The beat section goes between the last reminder and the closing "讲吧。", which stays the final
  // line.
  EXPECT_TRUE(text::ends_with(
      with_facts.user,
      "有一个小动作或者眼神，让他活过来。\n"
      "• 结尾别收干净。留一根刺——一个问题没回答、一个人转身走了、一句话说到一半停了。\n"
      "• 情绪通过动作和感官细节传递——不写'他感到愤怒'，写'他端起杯子又放下了'。\n"
      "【节拍】\n\n讲吧。"));
}

TEST(ChapterGenerationProtocolTest, ClaudeWrapsTheSystemPromptAndSceneTypesAddTheAllowList) {
  ChapterPromptInput input;
  input.scene_type = "battle";
  const ChapterPrompt prompt =
      get_chapter_generation_protocol("claude-3-5-sonnet")->build_prompt(input);
  EXPECT_TRUE(text::starts_with(prompt.system, "<anti_ai_protocol>\n写作姿态："));
  // The scene's allow-list is the last part inside the wrapper, so the closing tag follows its
  // density line.
  EXPECT_TRUE(
      text::ends_with(prompt.system, "同一模式每1000字最多出现1.0次。\n\n\n</anti_ai_protocol>"));
}

TEST(ChapterGenerationProtocolTest, ConcurrentBuildsKeepTheirOwnQuota) {
  // With one shared compressor, a build's quota statistics could hold the
  // layers another build loaded at the same moment.
  const auto protocol = get_chapter_generation_protocol("gpt-4o");
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so the counters
  // need no lock.
  std::vector<int> mismatches(2, 0);
  for (int thread_idx = 0; thread_idx < 2; ++thread_idx) {
    // thread_idx is captured by value because the loop changes it while the threads run; the rest
    // is shared by reference.
    threads.emplace_back([&, thread_idx] {
      ChapterPromptInput input;
      // The two inputs differ widely in length, so statistics taken from the other thread's build
      // can't match by chance.
      input.context = protocol_chars(thread_idx == 0 ? 100 : 2900, "前");
      input.outline = protocol_chars(thread_idx == 0 ? 10 : 1000, "纲");
      for (int round = 0; round < 100; ++round) {
        const ChapterPrompt prompt = protocol->build_prompt(input);
        const auto& layers = prompt.quota_stats["layers"];
        // T2 holds the context at its exact length. T3 counts one more than the outline: 10
        // characters give 11, and 1000 give 1001.
        if (layers["T2"]["chars"] != (thread_idx == 0 ? 100 : 2900) ||
            layers["T3"]["chars"] != (thread_idx == 0 ? 11 : 1001)) {
          ++mismatches[thread_idx];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0}));
}

TEST(ChapterGenerationProtocolTest, ParametersCarryTheBiasConfigForOpenAIOnly) {
  const auto params = get_chapter_generation_protocol("gpt-4o")->build_generation_params();
  // logit_bias itself stays an empty object; the twelve weighted words travel separately in
  // logit_bias_config.
  EXPECT_EQ(params["logit_bias"], nlohmann::ordered_json::object());
  EXPECT_EQ(params["temperature"], 0.85);
  ASSERT_EQ(params["logit_bias_config"].size(), 12u);
  EXPECT_EQ(params["logit_bias_config"]["Furthermore"], -10.0);
  // The caller's max_tokens is kept and comes first, then the default temperature is added.
  // Comparing the dump also proves that neither bias key is present.
  const auto claude = get_chapter_generation_protocol("claude-3-5-sonnet")
                          ->build_generation_params(nlohmann::ordered_json{{"max_tokens", 4000}});
  EXPECT_EQ(claude.dump(), R"({"max_tokens":4000,"temperature":0.85})");
}

TEST(ChapterGenerationProtocolTest, ChunkScannersAndRefreshes) {
  EXPECT_EQ(
      get_chapter_generation_protocol("deepseek-chat")->create_chunked_scanner()->chunk_size(),
      150);
  EXPECT_EQ(get_chapter_generation_protocol("gpt-4o")->create_chunked_scanner()->chunk_size(), 200);
  // Two calls with the same model name must return the same object, not two equal ones.
  EXPECT_EQ(get_chapter_generation_protocol("deepseek-chat"),
            get_chapter_generation_protocol("deepseek-chat"));

  const auto protocol = get_chapter_generation_protocol("gpt-4o");
  // One critical match is enough for a directive. Its first line names the category and its last
  // line the pattern, while a chunk without results gives none.
  ChunkResult chunk;
  StreamScanResult critical;
  critical.matched = true;
  critical.pattern_name = "指尖泛白";
  critical.category = "微表情";
  critical.severity = "critical";
  chunk.scan_results.push_back(critical);
  const auto directive = protocol->handle_mid_generation_refresh(chunk);
  ASSERT_TRUE(directive.has_value());
  EXPECT_TRUE(text::starts_with(*directive, "检测到微表情偏移\n"));
  EXPECT_TRUE(text::ends_with(*directive, "\n\n具体被禁止的模式：指尖泛白"));
  EXPECT_FALSE(protocol->handle_mid_generation_refresh(ChunkResult{}).has_value());

  // The JSON form has neither matched nor category, yet a critical severity alone still yields a
  // directive.
  const nlohmann::json as_map = {
      {"scan_results", {{{"pattern_name", "死死"}, {"severity", "critical"}}}}};
  EXPECT_TRUE(protocol->handle_mid_generation_refresh(as_map).has_value());
  // A plain list of results in place of a chunk result yields none.
  EXPECT_FALSE(protocol->handle_mid_generation_refresh(as_map["scan_results"]).has_value());
  // A value that is not an object at all is ignored rather than raising an error.
  EXPECT_FALSE(protocol->handle_mid_generation_refresh(nlohmann::json("chunk")).has_value());
}

}  // namespace
}  // namespace vellumor::application::chapter_craft::rules
