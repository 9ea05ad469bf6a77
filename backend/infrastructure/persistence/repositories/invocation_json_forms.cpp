/*
 * Converts invocation records to JSON objects and back. The writers build objects with a fixed set
 * of keys, and an absent optional record becomes an empty object. The readers fetch each member
 * through small helpers that replace a missing or wrongly typed value with an empty one, so a
 * damaged member costs only itself. Where a record cannot exist without some part, such as a
 * snapshot without its prompt, the reader returns nullopt instead. Nested records go through the
 * same functions, so a key changed in a writer must be changed in its reader too.
 */
#include "infrastructure/persistence/repositories/invocation_json_forms.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/text/value_text.h"
#include "infrastructure/persistence/repositories/invocation_storage_support.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;

// Returns a copy, because callers pass temporaries as the fallback and a reference to one would
// dangle. The fallback covers only a missing key or data that is no object: a stored null comes
// back as null, so callers still check the type.
json member_or(const json& data, const char* key, const json& fallback) {
  if (!data.is_object()) return fallback;
  const auto found = data.find(key);
  return found == data.end() ? fallback : *found;
}

json object_member(const json& data, const char* key) {
  json value = member_or(data, key, json::object());
  return value.is_object() ? value : json::object();
}

// Items that are no strings are turned into text rather than dropped, so the list keeps its length
// and order: ["a", 7] gives two texts. A member that is no array gives an empty list.
std::vector<std::string> texts_member(const json& data, const char* key) {
  std::vector<std::string> texts;
  const json value = member_or(data, key, json::array());
  if (!value.is_array()) return texts;
  for (const json& item : value)
    texts.push_back(item.is_string() ? item.get<std::string>() : text::str(item));
  return texts;
}

// Unlike texts_member, this drops items of the wrong type, since a number or text has no object
// form: [{"x": 1}, 5] gives one object.
std::vector<json> objects_member(const json& data, const char* key) {
  std::vector<json> objects;
  const json value = member_or(data, key, json::array());
  if (!value.is_array()) return objects;
  for (const json& item : value) {
    if (item.is_object()) objects.push_back(item);
  }
  return objects;
}

json texts_array(const std::vector<std::string>& texts) { return json(texts); }

// The empty object written for an absent prompt has neither text, so prompt_from_dict reads it
// back as absent.
json optional_prompt_dict(const std::optional<domain::Prompt>& prompt) {
  return prompt ? prompt_to_dict(*prompt) : json::object();
}

// A prompt whose two texts are both present; nullopt otherwise. Blank texts
// count as missing: a model call cannot be made with them.
std::optional<domain::Prompt> prompt_from_dict(const json& data) {
  if (!data.is_object()) return std::nullopt;
  std::string system = text_member(data, "system");
  std::string user = text_member(data, "user");
  if (system.empty() || user.empty()) return std::nullopt;
  // The Prompt constructor may still refuse texts that are not empty. Its exception becomes
  // nullopt here, so a bad draft or template prompt does not stop the rest of the snapshot from
  // being read.
  try {
    return domain::Prompt(std::move(system), std::move(user));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace

json continuation_to_dict(const std::optional<domain::ContinuationRef>& continuation) {
  if (!continuation) return json::object();
  return json{
      {"handler_key", continuation->handler_key},
      {"payload", continuation->payload.is_object() ? continuation->payload : json::object()}};
}

std::optional<domain::ContinuationRef> continuation_from_dict(const json& data) {
  std::string handler_key = text_member(data, "handler_key");
  if (handler_key.empty()) return std::nullopt;
  return domain::ContinuationRef{std::move(handler_key), object_member(data, "payload")};
}

json prompt_to_dict(const domain::Prompt& prompt) {
  return json{{"system", prompt.system()}, {"user", prompt.user()}};
}

json prompt_snapshot_to_dict(const std::optional<domain::PromptSnapshot>& snapshot) {
  if (!snapshot) return json::object();
  return json{
      {"prompt", prompt_to_dict(snapshot->prompt)},
      {"template_prompt", optional_prompt_dict(snapshot->template_prompt)},
      {"draft_prompt", optional_prompt_dict(snapshot->draft_prompt)},
      {"node_key", snapshot->node_key},
      {"node_version_id", snapshot->node_version_id},
      {"asset_link_set_id", snapshot->asset_link_set_id},
      {"input_binding_set_id", snapshot->input_binding_set_id},
      {"output_binding_set_id", snapshot->output_binding_set_id},
      {"variable_snapshot_hash", snapshot->variable_snapshot_hash},
      {"template_hash", snapshot->template_hash},
      {"composition_hash", snapshot->composition_hash},
      {"rendered_prompt_hash", snapshot->rendered_prompt_hash},
      {"missing_variables", texts_array(snapshot->missing_variables)},
      {"diagnostics", texts_array(snapshot->diagnostics)},
      {"asset_version_ids", texts_array(snapshot->asset_version_ids)},
  };
}

// The main prompt decides whether there is a snapshot at all; everything else may be missing. A
// snapshot trimmed by the retention code has no "prompt" member and so reads as absent here, even
// though its hashes are still stored.
std::optional<domain::PromptSnapshot> prompt_snapshot_from_dict(const json& data) {
  auto prompt = prompt_from_dict(member_or(data, "prompt", nullptr));
  if (!prompt) return std::nullopt;
  // Designated initializers must follow the order in which the struct declares its fields, which
  // is why the two optional prompts come last here but near the front in the writer.
  return domain::PromptSnapshot{
      .prompt = std::move(*prompt),
      .node_key = text_member(data, "node_key"),
      .node_version_id = text_member(data, "node_version_id"),
      .asset_link_set_id = text_member(data, "asset_link_set_id"),
      .input_binding_set_id = text_member(data, "input_binding_set_id"),
      .output_binding_set_id = text_member(data, "output_binding_set_id"),
      .variable_snapshot_hash = text_member(data, "variable_snapshot_hash"),
      .template_hash = text_member(data, "template_hash"),
      .composition_hash = text_member(data, "composition_hash"),
      .rendered_prompt_hash = text_member(data, "rendered_prompt_hash"),
      .missing_variables = texts_member(data, "missing_variables"),
      .diagnostics = texts_member(data, "diagnostics"),
      .asset_version_ids = texts_member(data, "asset_version_ids"),
      .template_prompt = prompt_from_dict(member_or(data, "template_prompt", nullptr)),
      .draft_prompt = prompt_from_dict(member_or(data, "draft_prompt", nullptr)),
  };
}

// An unset default is written as null, and the reader takes null as unset. A default that is
// itself a JSON null therefore comes back as unset.
json variable_binding_to_dict(const domain::VariableBinding& binding) {
  return json{
      {"alias", binding.alias},
      {"variable_key", binding.variable_key},
      {"required", binding.required},
      {"default", binding.default_value.value_or(nullptr)},
      {"source", binding.source},
      {"enabled", binding.enabled},
      {"value_type", binding.value_type},
      {"scope", binding.scope},
      {"stage", binding.stage},
      {"display_name", binding.display_name},
      {"source_path", binding.source_path},
      {"projection_key", binding.projection_key},
      {"render_mode", binding.render_mode},
      {"preview_source", binding.preview_source},
  };
}

domain::VariableBinding variable_binding_from_dict(const json& data) {
  domain::VariableBinding binding;
  binding.alias = text_member(data, "alias");
  binding.variable_key = text_member(data, "variable_key");
  binding.required = text::is_truthy(member_or(data, "required", false));
  const json fallback_default = member_or(data, "default", nullptr);
  if (!fallback_default.is_null()) binding.default_value = fallback_default;
  binding.source = text_member(data, "source");
  // The tests run left to right, so contains and at are reached only for an object, and at only
  // when the key exists; at would throw otherwise.
  binding.enabled =
      !data.is_object() || !data.contains("enabled") || text::is_truthy(data.at("enabled"));
  // Looks at the text after reading it, so a stored "" gets the fallback just as a missing key
  // does. Fields read with plain text_member stay empty instead.
  const auto text_or = [&data](const char* key, const char* fallback) {
    std::string value = text_member(data, key);
    return value.empty() ? std::string(fallback) : value;
  };
  binding.value_type = text_or("value_type", "string");
  binding.scope = text_or("scope", "runtime");
  binding.stage = text_or("stage", "runtime");
  binding.display_name = text_member(data, "display_name");
  binding.source_path = text_member(data, "source_path");
  binding.projection_key = text_member(data, "projection_key");
  binding.render_mode = text_or("render_mode", "raw");
  binding.preview_source = text_member(data, "preview_source");
  return binding;
}

// A plan that is present but holds nothing still writes all its keys, so it reads back as an empty
// plan and stays distinct from an absent one, which is {}.
json variable_plan_to_dict(const std::optional<domain::VariablePlan>& plan) {
  if (!plan) return json::object();
  // Starts as an array, as lineage starts as an object, so that a plan without entries writes []
  // and {} rather than null.
  json bindings = json::array();
  for (const auto& binding : plan->bindings) bindings.push_back(variable_binding_to_dict(binding));
  json lineage = json::object();
  for (const auto& [alias, source] : plan->lineage) lineage[alias] = source;
  return json{
      {"aliases", plan->aliases.is_object() ? plan->aliases : json::object()},
      {"raw_aliases", plan->raw_aliases.is_object() ? plan->raw_aliases : json::object()},
      {"bindings", std::move(bindings)},
      {"resolution_items", json(plan->resolution_items)},
      {"required_missing", texts_array(plan->required_missing)},
      {"diagnostics", texts_array(plan->diagnostics)},
      {"lineage", std::move(lineage)},
      {"snapshot_items", json(plan->snapshot_items)},
      {"snapshot_groups", json(plan->snapshot_groups)},
      {"snapshot_hash", plan->snapshot_hash},
  };
}

// Any member at all makes a plan. One trimmed by the retention code therefore still reads as
// present, with no bindings or aliases but with the hash and diagnostics it kept.
std::optional<domain::VariablePlan> variable_plan_from_dict(const json& data) {
  if (!data.is_object() || data.empty()) return std::nullopt;
  domain::VariablePlan plan;
  plan.aliases = object_member(data, "aliases");
  plan.raw_aliases = object_member(data, "raw_aliases");
  for (const json& item : objects_member(data, "bindings"))
    plan.bindings.push_back(variable_binding_from_dict(item));
  plan.resolution_items = objects_member(data, "resolution_items");
  plan.required_missing = texts_member(data, "required_missing");
  plan.diagnostics = texts_member(data, "diagnostics");
  // Held in a named variable because items() only refers to the object it walks; a temporary in
  // the loop header could be destroyed before the first pass.
  const json lineage = object_member(data, "lineage");
  for (const auto& [alias, source] : lineage.items()) {
    plan.lineage[alias] = source.is_string() ? source.get<std::string>() : text::str(source);
  }
  plan.snapshot_items = objects_member(data, "snapshot_items");
  plan.snapshot_groups = objects_member(data, "snapshot_groups");
  plan.snapshot_hash = text_member(data, "snapshot_hash");
  return plan;
}

json token_usage_to_dict(const std::optional<domain::TokenUsage>& usage) {
  if (!usage) return json::object();
  return json{{"input_tokens", usage->input_tokens()},
              {"output_tokens", usage->output_tokens()},
              {"total_tokens", usage->total_tokens()}};
}

std::optional<domain::TokenUsage> token_usage_from_dict(const json& data) {
  if (!data.is_object() || data.empty()) return std::nullopt;
  // Fractions are cut toward zero and anything that is no number counts as 0: 12.9 gives 12, while
  // the text "12" gives 0.
  const auto count = [&data](const char* key) -> std::int64_t {
    const json value = member_or(data, key, nullptr);
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number()) return static_cast<std::int64_t>(value.get<double>());
    return 0;
  };
  try {
    // The stored total is not read, so a wrong one cannot disagree with the two counts:
    // {"output_tokens": 30, "total_tokens": 99} is built from 0 and 30.
    return domain::TokenUsage(count("input_tokens"), count("output_tokens"));
  } catch (const std::invalid_argument&) {
    return std::nullopt;  // negative counts were never written by this store
  }
}

}  // namespace vellumor::persistence
