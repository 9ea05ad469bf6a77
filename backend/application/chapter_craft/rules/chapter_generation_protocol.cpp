/*
 * Turns one chapter's inputs into a system prompt, a user prompt and quota statistics, and
 * supplies the parameters, stream scanner and refresh text that go with the generation. The rule
 * blocks come from the parser, and the finished system text and the parameters pass through the
 * adapter chosen by model name at construction. Chunk results from the scanner can be handed back
 * to the refresh handler, which answers with an instruction or nothing. No call changes the
 * instance, so the calls share no state through it and need no fixed order.
 */
#include "application/chapter_craft/rules/chapter_generation_protocol.h"

#include <string_view>

#include "application/chapter_craft/rules/character_state_vector_manager.h"
#include "application/chapter_craft/rules/chunked_buffer_scanner.h"
#include "application/chapter_craft/rules/dynamic_state_compressor.h"
#include "application/chapter_craft/rules/mid_generation_refresh.h"
#include "application/chapter_craft/rules/model_adapter.h"
#include "application/chapter_craft/rules/per_model_cache.h"
#include "application/chapter_craft/rules/rule_parser.h"
#include "application/chapter_craft/rules/stream_ac_scanner.h"
#include "application/chapter_craft/rules/token_guard.h"
#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft::rules {

namespace {

constexpr char kPersonaPosture[] =
    "写作姿态：把自己当成亲历者，回忆并讲述这段事；避免写成交差用的说明文。";
constexpr char kPersonaNarrator[] =
    "你是这本小说世界里唯一知道全部真相的叙述者。别用助手腔；你就是坐在老街边上、端着凉茶的说书人，"
    "用平实的语言讲最揪心的故事。";

// A result read from a map; missing fields keep their defaults.
StreamScanResult protocol_result_of(const nlohmann::json& item) {
  StreamScanResult result;
  if (!item.is_object()) return result;
  // The type is tested before the read because get() throws on a mismatch; a field of the wrong
  // type keeps its default and does not abort the whole chunk.
  const auto text_field = [&](const char* key, std::string& target) {
    const auto found = item.find(key);
    if (found != item.end() && found->is_string()) target = found->get<std::string>();
  };
  const auto matched = item.find("matched");
  if (matched != item.end() && matched->is_boolean()) result.matched = matched->get<bool>();
  text_field("pattern_name", result.pattern_name);
  text_field("matched_text", result.matched_text);
  text_field("severity", result.severity);
  text_field("category", result.category);
  text_field("action", result.action);
  // Only integers count: 12 is taken, while 12.0 is a float in JSON terms and leaves the default
  // position.
  const auto position = item.find("position");
  if (position != item.end() && position->is_number_integer())
    result.position = position->get<int>();
  return result;
}

}  // namespace

// Apart from the adapter, which is co-owned, the members are references, so the objects returned
// by these getters must outlive the instance.
ChapterGenerationProtocol::ChapterGenerationProtocol(const std::string& model_name)
    : parser_(get_rule_parser()),
      state_vectors_(get_character_state_vector_manager()),
      adapter_(get_model_adapter(model_name)),
      refresh_(get_mid_generation_refresh()),
      bias_builder_(get_logit_bias_builder()) {}

ChapterPrompt ChapterGenerationProtocol::build_prompt(const ChapterPromptInput& input) const {
  const AntiAIBlocks blocks =
      parser_.build_full_anti_ai_block("", input.character_names, input.scene_type);

  // A quota of this build's own: the shared compressor would hold whichever
  // build loaded it last. The prompts use the uncompressed texts.
  DynamicStateCompressor quota;
  // Feeds the statistics only. The planning section, voice block and fact lock are not loaded, so
  // the quota figures are smaller than the prompt really sent.
  quota.set_content(0, blocks.behavior_protocol);
  quota.set_content(1, blocks.character_state_lock);
  quota.set_content(2, input.context);
  quota.set_content(3, input.outline + "\n" + input.beat_section);

  // The parts joined by "\n\n", appended in place: the context alone can be
  // tens of thousands of characters, so it is copied once.
  std::string system;
  // The spare 1024 bytes are for the persona texts, separators and fact heading; exceeding them
  // would only cost a reallocation.
  system.reserve(blocks.behavior_protocol.size() + blocks.character_state_lock.size() +
                 input.context.size() + input.planning_section.size() + input.voice_block.size() +
                 input.fact_lock.size() + 1024);
  const auto add_part = [&system](std::string_view part) {
    if (!system.empty()) system += "\n\n";
    system += part;
  };
  add_part(kPersonaPosture);
  // The next add_part writes its own separator too, so four newlines stand between the two persona
  // texts.
  system += "\n\n";  // an empty part
  add_part(kPersonaNarrator);
  system += "\n\n";  // an empty part
  if (!input.planning_section.empty()) add_part(input.planning_section);
  if (!input.voice_block.empty()) add_part(input.voice_block);
  // These two blocks are added without an empty test, so an empty one still leaves its separator
  // in the prompt.
  add_part(blocks.behavior_protocol);
  add_part(blocks.character_state_lock);
  if (!input.context.empty()) add_part(input.context);
  // The joined temporary lives until the call returns, which is long enough for the string_view
  // parameter.
  if (!input.fact_lock.empty()) add_part("\n━━━ 记忆引擎铁律 ━━━\n" + input.fact_lock);

  std::vector<std::string> user_lines = {
      "「本章你要讲的这段故事」",
      "",
      input.outline,
      "",
      "━━ 写的时候记住 ━━",
      "",
      "• 别平均使力。冲突爆发的地方多写两百字也值得，过渡的地方一笔带过就行。",
      "• 场景里的人不能是纸片人。哪怕配角，也要有一个小动作或者眼神，让他活过来。",
      "• 结尾别收干净。留一根刺——一个问题没回答、一个人转身走了、一句话说到一半停了。",
      "• 情绪通过动作和感官细节传递——不写'他感到愤怒'，写'他端起杯子又放下了'。",
  };
  // The beat section follows the writing hints directly and stays ahead of the closing line, which
  // must remain last.
  if (!input.beat_section.empty()) user_lines.push_back(input.beat_section);
  user_lines.push_back("");
  user_lines.push_back("讲吧。");

  ChapterPrompt prompt;
  // The system text is given away here and must not be read afterwards; the quota was loaded from
  // the separate parts.
  prompt.system = adapter_->adapt_system_prompt(std::move(system));
  prompt.user = text::join(user_lines, "\n");
  prompt.quota_stats = quota.get_stats();
  return prompt;
}

nlohmann::ordered_json ChapterGenerationProtocol::build_generation_params(
    const std::optional<nlohmann::ordered_json>& base_params) const {
  nlohmann::ordered_json params = adapter_->adapt_generation_params(
      base_params ? *base_params : nlohmann::ordered_json::object());
  if (adapter_->is_openai()) {
    const LogitBiasMap biases = bias_builder_.build_logit_bias(adapter_->model_name());
    // Replaces a "logit_bias_config" that the base parameters may already carry; with an empty map
    // that entry is left as the adapter returned it.
    if (!biases.empty()) params["logit_bias_config"] = logit_bias_json(biases);
  }
  return params;
}

std::unique_ptr<ChunkedBufferScanner> ChapterGenerationProtocol::create_chunked_scanner() const {
  // Each call makes a new object because the scanner buffers the text of one generation. The 3 is
  // the retry limit, which it merely stores for the caller.
  return std::make_unique<ChunkedBufferScanner>(adapter_->get_recommended_chunk_size(), 3,
                                                get_stream_ac_scanner());
}

std::optional<std::string> ChapterGenerationProtocol::handle_mid_generation_refresh(
    const ChunkResult& chunk) const {
  if (!refresh_.should_refresh(chunk.scan_results)) return std::nullopt;
  return refresh_.build_refresh_directive(chunk.scan_results);
}

std::optional<std::string> ChapterGenerationProtocol::handle_mid_generation_refresh(
    const nlohmann::json& chunk) const {
  ChunkResult result;
  if (chunk.is_object()) {
    const auto found = chunk.find("scan_results");
    if (found != chunk.end() && found->is_array()) {
      // An item that is not a map still adds a default result, so the number of results seen by
      // the refresh check equals the list's length.
      for (const auto& item : *found) result.scan_results.push_back(protocol_result_of(item));
    }
  }
  return handle_mid_generation_refresh(result);
}

std::shared_ptr<const ChapterGenerationProtocol> get_chapter_generation_protocol(
    const std::string& model_name) {
  return one_per_model_name<ChapterGenerationProtocol>(model_name);
}

}  // namespace vellumor::application::chapter_craft::rules
