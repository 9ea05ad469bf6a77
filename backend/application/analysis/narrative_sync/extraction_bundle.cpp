/*
 * Asks the model to extract a chapter's narrative data and brings the answer into one fixed shape.
 * The prompt is rendered from the chapter and the pending foreshadows; the answer is checked for a
 * cut-off, cleaned and parsed, and reply_object finds the object in it or throws.
 * build_extraction_bundle then picks each field, by an alternate key where it has one, and caps
 * the lists, so its result has the same keys whatever the model left out.
 */
#include "application/analysis/narrative_sync/extraction_bundle.h"

#include "application/ai/model_failure.h"
#include "application/ai/structured_output.h"
#include "application/analysis/tension_scoring_service.h"
#include "common/json/json_fields.h"
#include "common/text/unicode.h"
#include "infrastructure/llm/answer_end.h"
#include "infrastructure/llm_json/expected_shape.h"
#include "infrastructure/llm_json/llm_json_parse.h"
#include "infrastructure/prompts/registry/prompt_keys.h"
#include "infrastructure/prompts/registry/prompt_utils.h"

namespace vellumor::application::narrative {

namespace {

constexpr double kExtractionTemperature = 0.45;
constexpr int kExtractionMaxTokens = 4096;

// The first non-empty list of the keys, as a list; missing, null or not a
// list reads as empty.
Json bundle_list(const Json& reply, std::initializer_list<const char*> keys) {
  // An empty list under the first key does not hide a filled one under the second, so
  // {"relation_triples": [], "triples": [x]} yields [x].
  for (const char* key : keys) {
    const auto found = reply.find(key);
    if (found != reply.end() && found->is_array() && !found->empty()) return *found;
  }
  return Json::array();
}

// Keeps the first `cap` items in the model's order. With `wrapped`, an item x becomes {"data": x,
// "status": "pending"}; otherwise it is taken unchanged.
Json first_items(const Json& list, std::size_t cap, bool wrapped) {
  Json out = Json::array();
  for (const auto& item : list) {
    if (out.size() >= cap) break;
    out.push_back(wrapped ? Json{{"data", item}, {"status", "pending"}} : item);
  }
  return out;
}

std::string bundle_text(const Json& reply, const char* key) {
  const auto found = reply.find(key);
  if (found == reply.end() || found->is_null()) return {};
  return text::strip(json_fields::value_text(*found));
}

[[noreturn]] void refuse_reply(const std::string& what) {
  throw ModelFailureError({ModelFailureKind::kUnusableAnswer, "MODEL_ANSWER_UNUSABLE",
                           "叙事提取失败：模型的回答" + what +
                               "，本章摘要、伏笔、时间线未写入。请检查模型设置后重新保存本章"});
}

// The reply object the prompt asked for. A single wrapper key around it, or a
// list holding it alone, loses nothing and is read through; an object without
// any of the asked-for fields is no extraction, however well it parses.
Json reply_object(const std::string& cleaned) {
  Json value;
  // Only an answer that opens as a list is read as one: a bracket in a
  // preamble is no list.
  if (const std::string trimmed = text::strip(cleaned);
      !trimmed.empty() && trimmed.front() == '[') {
    if (auto any = llm_json::parse_llm_json_to_any(trimmed); any.value && any.value->is_array())
      value = *any.value;
  }
  // The value is still null, and so no array, when the answer did not open with a bracket or did
  // not parse as a list; the object parse then has its turn. A parsed list skips it and is judged
  // by expected_object_or_sole_item.
  if (!value.is_array()) {
    auto parsed = ai::parse_and_repair_json(cleaned);
    if (!parsed.value || !parsed.value->is_object()) refuse_reply("不是可读的 JSON");
    value = std::move(*parsed.value);
  }
  // The alternate names that build_extraction_bundle accepts are listed as well; a key added there
  // but not here would have a reply holding only that key refused.
  auto reply = llm_json::expected_object_or_sole_item(
      value,
      {"summary", "key_events", "open_threads", "relation_triples", "triples", "foreshadow_hints",
       "foreshadows", "consumed_foreshadows", "consumed", "storyline_progress", "dialogues",
       "timeline_events", "causal_edges", "character_mutations", "character_states"});
  if (reply) return std::move(*reply);
  refuse_reply(value.is_array() ? "是一个列表而不是一个对象"
                                : "里没有要求的字段（summary、key_events 等）");
}

}  // namespace

Json build_extraction_bundle(const Json& reply_value) {
  // Anything but an object is read as an empty one, which gives the full set of keys with empty
  // values.
  const Json reply = reply_value.is_object() ? reply_value : Json::object();
  // The cap of 5 counts items before blanks are dropped: six items whose second is blank give four
  // texts, and the sixth is not pulled up.
  Json consumed = Json::array();
  for (const auto& item :
       first_items(bundle_list(reply, {"consumed_foreshadows", "consumed"}), 5, false)) {
    std::string text = item.is_null() ? std::string() : text::strip(json_fields::value_text(item));
    if (!text.empty()) consumed.push_back(std::move(text));
  }
  return Json{
      {"summary", bundle_text(reply, "summary")},
      {"key_events", bundle_text(reply, "key_events")},
      {"open_threads", bundle_text(reply, "open_threads")},
      {"relation_triples",
       first_items(bundle_list(reply, {"relation_triples", "triples"}), 8, true)},
      {"foreshadow_hints",
       first_items(bundle_list(reply, {"foreshadow_hints", "foreshadows"}), 4, true)},
      {"consumed_foreshadows", std::move(consumed)},
      {"storyline_progress", first_items(bundle_list(reply, {"storyline_progress"}), 5, false)},
      {"dialogues", first_items(bundle_list(reply, {"dialogues"}), 10, false)},
      {"timeline_events", first_items(bundle_list(reply, {"timeline_events"}), 5, false)},
      {"causal_edges", first_items(bundle_list(reply, {"causal_edges"}), 3, true)},
      {"character_mutations", first_items(bundle_list(reply, {"character_mutations"}), 3, true)},
      {"character_states", first_items(bundle_list(reply, {"character_states"}), 5, false)},
      {"_meta",
       {{"extract_version", "v9"}, {"extraction_method", "llm"}, {"needs_human_review", true}}},
  };
}

// Carries only five keys, without the other lists and the _meta that build_extraction_bundle
// writes, so readers must allow for their absence.
Json empty_extraction_bundle() {
  return Json{{"summary", ""},
              {"key_events", ""},
              {"open_threads", ""},
              {"relation_triples", Json::array()},
              {"foreshadow_hints", Json::array()}};
}

std::string foreshadow_context_block(const std::vector<std::string>& pending) {
  if (pending.empty()) return {};
  std::string block = "\n【待回收伏笔清单】\n";
  // Entries past kMaxPendingInPrompt are left out without a mark, so the order of `pending`
  // decides which ones the model sees.
  for (std::size_t index = 0; index < pending.size() && index < kMaxPendingInPrompt; ++index) {
    block += "  - " + pending[index] + "\n";
  }
  block +=
      "\n请判断本章是否呼应/回收了上述伏笔。如果章节内容明确揭示或回应了某个伏笔的悬念，则在 "
      "consumed_foreshadows "
      "中列出该伏笔的原描述（需与清单中的描述高度匹配）。";
  return block;
}

ExtractionOutcome llm_chapter_extract_bundle(domain::LLMService& llm,
                                             const std::string& chapter_content, int chapter_number,
                                             const std::vector<std::string>& pending_foreshadows,
                                             infrastructure::prompts::PromptRegistry* registry) {
  (void)chapter_number;  // the caller's bookkeeping; the prompt does not carry it
  const domain::Prompt prompt = infrastructure::prompts::render_required_prompt(
      std::string(infrastructure::prompts::prompt_keys::CHAPTER_NARRATIVE_SYNC),
      Json{{"content", tension_scoring_content(chapter_content)},
           {"foreshadow_context", foreshadow_context_block(pending_foreshadows)}},
      registry);
  const auto answer = llm.generate(
      prompt, domain::GenerationConfig("", kExtractionMaxTokens, kExtractionTemperature));
  // A bundle cut at the token limit lost its later lists, however it repairs.
  llm::require_not_cut_off(answer.finish_reason, answer.content);
  const std::string cleaned = ai::sanitize_llm_output(answer.content);
  // The flag tells an empty answer from an extracted one: false comes with an all-empty bundle
  // that still has its _meta. An unreadable answer gets neither, since reply_object throws
  // ModelFailureError before a bundle exists.
  if (cleaned.empty()) return {build_extraction_bundle(Json::object()), false};
  return {build_extraction_bundle(reply_object(cleaned)), true};
}

}  // namespace vellumor::application::narrative
