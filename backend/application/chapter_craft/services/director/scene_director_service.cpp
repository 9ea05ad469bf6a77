/*
 * Has the language model read a chapter outline and turns its reply into a structured analysis.
 * analyze renders the prompt, sets up the trace, makes one model call and hands the text to
 * parse_scene_director_reply, which extracts a JSON object and passes it to
 * coerce_scene_director_reply for field-by-field conversion. Replies of the wrong shape degrade to
 * an empty or partial analysis, while exceptions from the prompt or the model reach the caller.
 * coerce_scene_director stands apart from that path and reduces the accepted input forms to an
 * optional JSON map.
 */
#include "application/chapter_craft/services/director/scene_director_service.h"

#include <stdexcept>

#include "common/schema/validation.h"
#include "common/text/unicode.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/config/model_environment.h"
#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/llm_json/llm_json_parse.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/registry/prompt_utils.h"

namespace vellumor::application::chapter_craft {

namespace {

using Json = nlohmann::ordered_json;

auto& scene_director_log() {
  // Created on first use, so it does not depend on the initialisation order of globals in other
  // translation units.
  static auto log = logging::get_logger("application.engine.director");
  return log;
}

// dump would keep the JSON quotes around a string, so strings are taken directly; a number 3
// becomes "3" and an object its JSON text.
std::string director_item_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Missing or null: empty; a list: its non-null items as text; any other
// value: a one-item list of its text.
std::vector<std::string> director_text_list(const Json& reply, const char* key) {
  std::vector<std::string> out;
  const auto found = reply.find(key);
  if (found == reply.end() || found->is_null()) return out;
  if (!found->is_array()) {
    out.push_back(director_item_text(*found));
    return out;
  }
  for (const auto& item : *found) {
    if (!item.is_null()) out.push_back(director_item_text(item));
  }
  return out;
}

std::optional<ActionTransitionGraphPayload> director_graph(const Json& reply) {
  for (const char* key : {"atg", "action_transition_graph"}) {
    const auto found = reply.find(key);
    // An absent or non-object value under the first key lets the loop try the second.
    if (found == reply.end() || !found->is_object()) continue;
    const schema::Outcome outcome = schema::validate(action_transition_graph_schema(), *found);
    if (!outcome.ok()) {
      std::string reasons;
      for (const auto& issue : outcome.issues) {
        reasons += (reasons.empty() ? "" : "; ") + schema::dotted(issue.loc) + ": " + issue.message;
      }
      VLOG_WARN(scene_director_log(), "scene director ATG validation failed: {}", reasons);
      // An object that fails validation ends the search: the second key is not tried after a bad
      // graph under the first.
      return std::nullopt;
    }
    // Built from the validator's output value rather than from the raw reply object.
    return ActionTransitionGraphPayload::from_json(outcome.value);
  }
  return std::nullopt;
}

}  // namespace

// With an empty name the environment is read once, here, so a later change to it does not affect
// an existing service.
SceneDirectorService::SceneDirectorService(std::shared_ptr<domain::LLMService> llm,
                                           std::string model,
                                           infrastructure::prompts::PromptRegistry* registry)
    : llm_(std::move(llm)),
      model_(model.empty() ? config::LLMEnvironmentSettings::from_env().system_model
                           : std::move(model)),
      registry_(registry) {}

SceneDirectorAnalysis SceneDirectorService::analyze(int chapter_number,
                                                    const std::string& outline) {
  // The chapter number travels inside the outline variable: chapter 3 with outline " abc " is sent
  // as "Chapter 3", a line break and "abc".
  const Json variables = {
      {"outline", "Chapter " + std::to_string(chapter_number) + "\n" + text::strip(outline)}};
  const domain::Prompt prompt =
      infrastructure::prompts::render_required_prompt(kSceneDirectorNode, variables, registry_);
  llm::TraceContext::Options trace;
  trace.stage = kSceneDirectorStage;
  trace.stage_label = "场景导演";
  // Done before generate so that the stage and its label are in place when the model call runs.
  llm::ensure_trace(trace);
  const domain::GenerationResult result =
      llm_->generate(prompt, domain::GenerationConfig(model_, kMaxTokens, kTemperature));
  return parse_scene_director_reply(result.content);
}

SceneDirectorAnalysis parse_scene_director_reply(const std::string& raw) {
  const llm_json::LlmJsonParse parsed = llm_json::parse_llm_json_to_dict(raw);
  // A reply that parses to a list or a lone value fails here too, since the field lookups that
  // follow need an object.
  if (!parsed.value || !parsed.value->is_object()) {
    VLOG_WARN(scene_director_log(), "scene director JSON parse failed: {}",
              text::join(parsed.errors, "; "));
    return {};
  }
  return coerce_scene_director_reply(*parsed.value);
}

SceneDirectorAnalysis coerce_scene_director_reply(const Json& reply) {
  SceneDirectorAnalysis analysis;
  analysis.characters = director_text_list(reply, "characters");
  analysis.locations = director_text_list(reply, "locations");
  analysis.action_types = director_text_list(reply, "action_types");
  analysis.trigger_keywords = director_text_list(reply, "trigger_keywords");
  // A missing or null mood keeps the field's default instead of turning into the text "null".
  if (const auto mood = reply.find("emotional_state"); mood != reply.end() && !mood->is_null()) {
    analysis.emotional_state = text::strip(director_item_text(*mood));
  }
  if (const auto pov = reply.find("pov"); pov != reply.end() && !pov->is_null()) {
    std::string value = text::strip(director_item_text(*pov));
    // Blank text leaves the point of view unset, so callers need not tell blank from absent.
    if (!value.empty()) analysis.pov = std::move(value);
  }
  // Unlike the other lists, this field is left untouched when the key is missing or null, while an
  // empty list in the reply is assigned as an empty list.
  if (const auto notes = reply.find("performance_notes");
      notes != reply.end() && !notes->is_null()) {
    analysis.performance_notes = director_text_list(reply, "performance_notes");
  }
  analysis.action_transition_graph = director_graph(reply);
  return analysis;
}

std::optional<Json> coerce_scene_director(const SceneDirectorInput& input) {
  if (std::holds_alternative<std::monostate>(input)) return std::nullopt;
  if (const auto* analysis = std::get_if<SceneDirectorAnalysis>(&input)) return analysis->to_json();
  // The other two alternatives have already returned, so this get cannot throw.
  const Json& value = std::get<Json>(input);
  if (value.is_null()) return std::nullopt;
  if (value.is_object()) return value;
  // Reached by lists, strings, numbers and booleans; the message names the kind that was given.
  throw std::invalid_argument("scene_director 须为 SceneDirectorAnalysis、字典或 None，实际是 " +
                              llm_json::json_kind_name(value));
}

}  // namespace vellumor::application::chapter_craft
