/*
 * Produces a new book's first knowledge with one model call and merges it into the store. The
 * prompt is rendered from title and summary, the answer is checked against the contract, and the
 * fact ids get the novel's prefix. Each fact is then filled out with defaults and the list goes to
 * the knowledge service in one merge. A rejected answer throws before that merge, so it leaves the
 * store untouched.
 */
#include "application/knowledge/auto_knowledge_generator.h"

#include <vector>

#include "application/ai/initial_knowledge_contract.h"
#include "application/ai/stage_trace.h"
#include "application/knowledge/knowledge_service.h"
#include "common/text/unicode.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/registry/prompt_utils.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;

constexpr const char* kNodeKey = "knowledge-initial";

auto auto_knowledge_generator_log() { return logging::get_logger("knowledge.auto"); }

// Pads to at least three digits: 7 becomes "007", while 1234 stays as it is. The size test matters
// because the subtraction is unsigned and would wrap around for four digits or more.
std::string three_digits(std::size_t position) {
  std::string digits = std::to_string(position);
  return std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits;
}

// An explicit null counts as absent. Any other value is passed through with its type unchanged, so
// a number under a text key stays a number.
ordered_json text_or(const ordered_json& map, const char* key, const ordered_json& fallback) {
  auto it = map.find(key);
  return it == map.end() || it->is_null() ? fallback : *it;
}

// One fact of the knowledge update, every key with its default.
ordered_json update_fact(const ordered_json& fact, std::size_t position) {
  ordered_json out = ordered_json::object();
  // The position is counted from 1 by the caller, so the seventh fact without an id would become
  // "fact-007".
  out["id"] = text_or(fact, "id", "fact-" + three_digits(position));
  out["subject"] = text_or(fact, "subject", "");
  out["predicate"] = text_or(fact, "predicate", "");
  out["object"] = text_or(fact, "object", "");
  out["chapter_id"] = text_or(fact, "chapter_id", nullptr);
  out["note"] = text_or(fact, "note", "");
  for (const char* key :
       {"entity_type", "importance", "location_type", "description", "first_appearance"}) {
    out[key] = text_or(fact, key, nullptr);
  }
  for (const char* key : {"related_chapters", "tags"})
    out[key] = text_or(fact, key, ordered_json::array());
  out["attributes"] = text_or(fact, "attributes", ordered_json::object());
  out["confidence"] = text_or(fact, "confidence", nullptr);
  out["source_type"] = text_or(fact, "source_type", "ai_generated");
  out["subject_entity_id"] = text_or(fact, "subject_entity_id", nullptr);
  out["object_entity_id"] = text_or(fact, "object_entity_id", nullptr);
  return out;
}

}  // namespace

// The colon belongs to the compared prefix, so novel "n1" does not mistake "n10:f1" for one of its
// own ids. Applying the function twice gives the same result as once.
std::string namespaced_fact_id(const std::string& novel_id, const std::string& fact_id) {
  const std::string prefix = novel_id + ":";
  return text::starts_with(fact_id, prefix) ? fact_id : prefix + fact_id;
}

ordered_json AutoKnowledgeGenerator::generate_and_save(const std::string& novel_id,
                                                       const std::string& title,
                                                       const std::string& bible_summary,
                                                       PremiseLockWrite premise_lock) {
  VLOG_INFO(auto_knowledge_generator_log(),
            "AutoKnowledgeGenerator: generating knowledge for novel '{}' ({})", title, novel_id);
  // Needs to be a named local: it then lives until the function returns and spans the model call,
  // whereas a temporary would be gone by the next statement.
  const llm::CallTraceScope call_trace(ai::stage_trace(novel_id, "world.knowledge.extract"));
  const domain::Prompt prompt = infrastructure::prompts::render_required_prompt(
      kNodeKey, ordered_json{{"title", title}, {"bible_summary", bible_summary}}, registry_);
  const domain::GenerationResult result =
      llm_service_.generate(prompt, domain::GenerationConfig("", kMaxTokens, kTemperature));

  auto parsed = ai::parse_initial_knowledge_llm_response(result.content);
  if (!parsed.payload) {
    // The error list may be empty even though no payload came back; the placeholder keeps the log
    // line from ending in nothing.
    std::string message = text::join(parsed.errors, "; ");
    if (message.empty()) message = "unknown";
    VLOG_ERROR(auto_knowledge_generator_log(), "AutoKnowledgeGenerator: LLM 输出未通过契约校验: {}",
               message);
    // The validator's own wording stays in the log: the author reads what
    // was wrong with the answer and what to do.
    throw AutoKnowledgeGenerationError(
        "初始知识生成失败：模型的回答不符合要求的结构（缺少要求的字段或多出了不认识的字段），请重试"
        "或换用其他模型");
  }
  ordered_json generated = ai::to_knowledge_service_update_dict(*parsed.payload);
  // The ids are rewritten inside the map that is returned, so the caller sees the same ids that
  // are handed to the merge.
  for (auto& fact : generated["facts"]) {
    fact["id"] = namespaced_fact_id(novel_id, fact["id"].get<std::string>());
  }

  // Only the generated rows are written: the author's summaries and other
  // facts are never read back and saved whole, so a confirm or a summary
  // written meanwhile survives. The premise lock is the author's contract for
  // the book: a bible generation never overwrites one that is there.
  std::vector<nlohmann::json> facts;
  std::size_t position = 0;
  // The defaults go only into the copies sent to the merge; the returned facts keep the keys the
  // conversion gave them.
  for (const auto& fact : generated["facts"])
    facts.push_back(nlohmann::json(update_fact(fact, ++position)));
  // The merge answers with the lock that is stored afterwards, which replaces the generated one
  // here. If the novel keeps its earlier lock, the caller gets that text and not the model's.
  generated["premise_lock"] =
      knowledge_service_.merge_generated(novel_id, text_or(generated, "premise_lock", ""),
                                         premise_lock == PremiseLockWrite::kReplace, facts);
  VLOG_INFO(auto_knowledge_generator_log(), "Knowledge generated for {}: facts={}", novel_id,
            generated["facts"].size());
  return generated;
}

}  // namespace vellumor::application
