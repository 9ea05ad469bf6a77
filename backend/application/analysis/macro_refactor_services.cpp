/*
 * Has the model propose a rewrite of one event, and applies chosen mutations to a stored event.
 * The two halves do not call each other: a proposal is only returned, and the event stays as it is
 * until mutations are passed to the applier. The applier reads the event, works on copies of its
 * summary and tags, and writes both back in one update at the end.
 */
#include "application/analysis/macro_refactor_services.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "application/ai/structured_output.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "domain/memory/narrative_events.h"
#include "domain/ports/llm_service.h"
#include "domain/shared/errors.h"
#include "infrastructure/config/model_environment.h"
#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/registry/prompt_keys.h"
#include "infrastructure/prompts/registry/prompt_utils.h"

namespace vellumor::application {

namespace {

using PlainJson = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

auto& macro_refactor_log() {
  static auto logger = logging::get_logger("application.analysis.macro_refactor");
  return logger;
}

// Only a missing or null member takes the fallback; a value of another type than the fallback's is
// passed on as the model gave it.
OrderedJson member_or_fallback(const OrderedJson& object, const char* key, OrderedJson fallback) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null() ? fallback : *found;
}

std::string tag_of(const PlainJson& mutation, const char* key) {
  const auto found = mutation.find(key);
  return found != mutation.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

MacroRefactorProposalServiceImpl::MacroRefactorProposalServiceImpl(
    std::shared_ptr<domain::LLMService> llm, std::string model,
    infrastructure::prompts::PromptRegistry* prompts)
    : llm_(std::move(llm)),
      model_(model.empty() ? config::LLMEnvironmentSettings::from_env().system_model
                           : std::move(model)),
      prompts_(prompts) {}

OrderedJson MacroRefactorProposalServiceImpl::generate_proposal(
    const ports::RefactorProposalRequest& request) {
  // Rendered outside the try, so a prompt failure reaches the caller as its own exception and not
  // as a failed generation.
  const domain::Prompt prompt = infrastructure::prompts::render_required_prompt(
      std::string(infrastructure::prompts::prompt_keys::REFACTOR_PROPOSAL_MACRO),
      OrderedJson{{"event_data", request.current_event_summary}, {"intent", request.author_intent}},
      prompts_);
  std::string answer;
  try {
    llm::TraceContext::Options trace;
    trace.stage = "audit.macro.refactor";
    trace.stage_label = "宏观重构";
    llm::ensure_trace(trace);
    answer = llm_->generate(prompt, domain::GenerationConfig(
                                        model_, domain::kDefaultMaxOutputTokens, kTemperature))
                 .content;
  } catch (const std::exception& error) {
    // The cause goes to the log only; the caller gets a fixed message.
    VLOG_ERROR(macro_refactor_log(), "Error generating proposal: {}", error.what());
    throw ports::MacroRefactorProposalError("LLM 重构提案生成失败，流程已阻塞");
  }
  const auto parsed = ai::parse_and_repair_json(ai::sanitize_llm_output(answer));
  // Any reported parse error refuses the answer, even when a value came with it, and so does an
  // empty value. A reply with at least one member passes, and its gaps are filled below.
  if (!parsed.errors.empty() || !parsed.value || parsed.value->empty()) {
    throw ports::MacroRefactorProposalError("LLM 重构提案响应无法解析: " +
                                            text::repr(PlainJson(parsed.errors)));
  }
  const OrderedJson& reply = *parsed.value;
  return {
      {"natural_language_suggestion", member_or_fallback(reply, "natural_language_suggestion", "")},
      {"suggested_mutations",
       member_or_fallback(reply, "suggested_mutations", OrderedJson::array())},
      {"suggested_tags", member_or_fallback(reply, "suggested_tags", OrderedJson::array())},
      {"reasoning", member_or_fallback(reply, "reasoning", "")}};
}

MutationApplierImpl::MutationApplierImpl(domain::memory::NarrativeEventRepository& events)
    : events_(events) {}

PlainJson MutationApplierImpl::apply_mutations(const std::string& novel_id,
                                               const std::string& event_id,
                                               const std::vector<PlainJson>& mutations,
                                               const std::optional<std::string>& reason) {
  auto event = events_.get_event(novel_id, event_id);
  if (!event) throw ports::EventNotFound(domain::not_found_message("Event", event_id));
  if (reason)
    VLOG_INFO(macro_refactor_log(), "Applying mutations to event {}, reason: {}", event_id,
              *reason);

  std::vector<std::string> tags;
  if (const auto stored = event->find("tags"); stored != event->end() && stored->is_array()) {
    for (const PlainJson& tag : *stored) tags.push_back(text::str(tag));
  }
  std::string summary = event->value("event_summary", std::string());
  PlainJson applied = PlainJson::array();
  // A skipped mutation is left out of applied_mutations, but a remove_tag is listed even if the
  // tag was absent. Tags [a, b] with add a, add c, remove z end as [a, b, c], with add c and
  // remove z listed.
  for (const PlainJson& mutation : mutations) {
    // A mutation that is no object, or has no string type, reads as an empty type and falls
    // through to the warning branch.
    const std::string type = mutation.is_object() ? tag_of(mutation, "type") : std::string();
    if (type == "add_tag") {
      const std::string tag = tag_of(mutation, "tag");
      if (tag.empty() || std::find(tags.begin(), tags.end(), tag) != tags.end()) continue;
      tags.push_back(tag);
    } else if (type == "remove_tag") {
      const auto found = std::find(tags.begin(), tags.end(), tag_of(mutation, "tag"));
      if (found != tags.end()) tags.erase(found);
    } else if (type == "replace_summary") {
      const std::string new_summary = tag_of(mutation, "new_summary");
      if (new_summary.empty()) continue;
      summary = new_summary;
    } else {
      VLOG_WARN(macro_refactor_log(), "Unknown mutation type '{}', skipping", type);
      continue;
    }
    applied.push_back(mutation);
  }
  // A single write after the loop carries the final summary and tags. The event read at the start
  // is then patched to match, so the answer shows the new values without a second read.
  events_.update_event(novel_id, event_id, summary, tags);
  (*event)["event_summary"] = summary;
  (*event)["tags"] = tags;
  return {{"success", true}, {"updated_event", *event}, {"applied_mutations", applied}};
}

}  // namespace vellumor::application
