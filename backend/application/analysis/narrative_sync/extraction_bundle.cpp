#include "application/analysis/narrative_sync/extraction_bundle.h"

#include "application/ai/structured_output.h"
#include "application/analysis/tension_scoring_service.h"
#include "common/json/json_fields.h"
#include "common/text/unicode.h"
#include "infrastructure/prompts/registry/prompt_keys.h"
#include "infrastructure/prompts/registry/prompt_utils.h"

namespace vellumor::application::narrative {

namespace {

constexpr double kExtractionTemperature = 0.45;
constexpr int kExtractionMaxTokens = 4096;

// The first non-empty list of the keys, as a list; missing, null or not a
// list reads as empty.
Json bundle_list(const Json& reply, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto found = reply.find(key);
    if (found != reply.end() && found->is_array() && !found->empty()) return *found;
  }
  return Json::array();
}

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

}  // namespace

Json build_extraction_bundle(const Json& reply_value) {
  const Json reply = reply_value.is_object() ? reply_value : Json::object();
  Json consumed = Json::array();
  for (const auto& item : first_items(bundle_list(reply, {"consumed_foreshadows", "consumed"}), 5, false)) {
    std::string text = item.is_null() ? std::string() : text::strip(json_fields::value_text(item));
    if (!text.empty()) consumed.push_back(std::move(text));
  }
  return Json{
      {"summary", bundle_text(reply, "summary")},
      {"key_events", bundle_text(reply, "key_events")},
      {"open_threads", bundle_text(reply, "open_threads")},
      {"relation_triples", first_items(bundle_list(reply, {"relation_triples", "triples"}), 8, true)},
      {"foreshadow_hints", first_items(bundle_list(reply, {"foreshadow_hints", "foreshadows"}), 4, true)},
      {"consumed_foreshadows", std::move(consumed)},
      {"storyline_progress", first_items(bundle_list(reply, {"storyline_progress"}), 5, false)},
      {"dialogues", first_items(bundle_list(reply, {"dialogues"}), 10, false)},
      {"timeline_events", first_items(bundle_list(reply, {"timeline_events"}), 5, false)},
      {"causal_edges", first_items(bundle_list(reply, {"causal_edges"}), 3, true)},
      {"character_mutations", first_items(bundle_list(reply, {"character_mutations"}), 3, true)},
      {"character_states", first_items(bundle_list(reply, {"character_states"}), 5, false)},
      {"_meta", {{"extract_version", "v9"}, {"extraction_method", "llm"}, {"needs_human_review", true}}},
  };
}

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
  for (std::size_t index = 0; index < pending.size() && index < kMaxPendingInPrompt; ++index) {
    block += "  - " + pending[index] + "\n";
  }
  block +=
      "\n请判断本章是否呼应/回收了上述伏笔。如果章节内容明确揭示或回应了某个伏笔的悬念，则在 consumed_foreshadows "
      "中列出该伏笔的原描述（需与清单中的描述高度匹配）。";
  return block;
}

ExtractionOutcome llm_chapter_extract_bundle(domain::LLMService& llm, const std::string& chapter_content,
                                             int chapter_number, const std::vector<std::string>& pending_foreshadows,
                                             infrastructure::prompts::PromptRegistry* registry) {
  (void)chapter_number;  // the caller's bookkeeping; the prompt does not carry it
  const domain::Prompt prompt = infrastructure::prompts::render_required_prompt(
      std::string(infrastructure::prompts::prompt_keys::CHAPTER_NARRATIVE_SYNC),
      Json{{"content", tension_scoring_content(chapter_content)},
           {"foreshadow_context", foreshadow_context_block(pending_foreshadows)}},
      registry);
  const auto answer =
      llm.generate(prompt, domain::GenerationConfig("", kExtractionMaxTokens, kExtractionTemperature));
  const std::string cleaned = ai::sanitize_llm_output(answer.content);
  if (cleaned.empty()) return {build_extraction_bundle(Json::object()), false};
  const auto parsed = ai::parse_and_repair_json(cleaned);
  if (!parsed.value || !parsed.value->is_object()) throw std::runtime_error("Unable to parse chapter bundle JSON");
  return {build_extraction_bundle(*parsed.value), true};
}

}  // namespace vellumor::application::narrative
