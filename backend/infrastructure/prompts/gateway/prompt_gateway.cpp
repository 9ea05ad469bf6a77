/*
 * Turns a contract and a set of variables into a checked system and user prompt. render()
 * validates the variables, has the registry render the node, refuses missing variables or blank
 * texts, and only then builds the result, recording an error span before it reports a failure.
 * Spans pass through record(), which adds the contract's identity and the variables' origins and
 * swallows exceptions. The process-wide gateway writes to a forwarding recorder, so the real
 * target can be set without rebuilding the gateway. validate_output() is the counterpart for a
 * model's answer.
 */
#include "infrastructure/prompts/gateway/prompt_gateway.h"

#include <algorithm>
#include <atomic>
#include <set>

#include "common/schema/validation.h"
#include "common/text/error_kind.h"
#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "infrastructure/prompts/variables/variable_registry.h"

namespace vellumor::infrastructure::prompts {

using OrderedJson = nlohmann::ordered_json;

namespace {

// Caps the length of an error text: of 12 issues the first 10 are listed and the other 2 are
// dropped without a note.
constexpr std::size_t kReportedIssues = 10;

std::shared_ptr<spdlog::logger> prompt_gateway_log() {
  static auto logger = logging::get_logger("infrastructure.prompts.gateway");
  return logger;
}

// An issue reads "path: message", with the parts of a nested path joined by "/".
std::string issue_messages(const std::vector<schema::Issue>& issues) {
  std::vector<std::string> parts;
  for (std::size_t index = 0; index < issues.size() && index < kReportedIssues; ++index) {
    parts.push_back(text::join(issues[index].loc, "/") + ": " + issues[index].message);
  }
  return text::join(parts, "; ");
}

// Forwards to the recorder set for the process-wide gateway, if any.
class ForwardingRecorder final : public GatewaySpanRecorder {
 public:
  void ensure_trace(const OrderedJson& raw_variables) noexcept override {
    // The pointer is loaded once, so the null check and the call use the same one even if another
    // thread stores a new target in between.
    if (auto* target = target_.load()) target->ensure_trace(raw_variables);
  }
  void record(const GatewaySpan& span) noexcept override {
    if (auto* target = target_.load()) target->record(span);
  }
  // Not owned. A running call may still use a pointer it loaded before a change, so a replaced
  // recorder must outlive such calls.
  std::atomic<GatewaySpanRecorder*> target_{nullptr};
};

ForwardingRecorder& forwarding_recorder() {
  static ForwardingRecorder recorder;
  return recorder;
}

}  // namespace

std::string PromptGatewayRenderResult::as_text() const {
  return "[System]\n" + prompt.system() + "\n\n[User]\n" + prompt.user();
}

OrderedJson context_injection(const OrderedJson& variables) {
  OrderedJson entries = OrderedJson::array();
  if (!variables.is_object()) return entries;
  for (const auto& [name, value] : variables.items()) {
    const std::string lower = text::to_lower(name);
    auto has = [&](const char* word) { return lower.find(word) != std::string::npos; };
    const char* source = nullptr;
    // The first match wins and gives a name at most one entry: "genre_rules" contains both "genre"
    // and "rule" and is reported as GenrePack only.
    if (has("genre")) {
      source = "GenrePack";
    } else if (has("policy") || has("rule")) {
      source = "PolicyPack";
    } else if (has("context") || has("memory") || has("outline")) {
      source = "Context";
    }
    if (source != nullptr) entries.push_back(OrderedJson{{"name", name}, {"source", source}});
  }
  return entries;
}

// Null registries are kept as null and looked up at each use, so building a gateway does not touch
// the process-wide ones.
PromptGateway::PromptGateway(PromptRegistry* registry, VariableRegistry* variables,
                             GatewaySpanRecorder* recorder)
    : registry_(registry), variables_(variables), recorder_(recorder) {}

// Describes the names that were passed, not those the registry knows: a registered variable absent
// from the call gets no entry.
OrderedJson PromptGateway::variable_sources(const std::string& node_key,
                                            const OrderedJson& variables) const {
  SchemaMap schemas;
  try {
    schemas = (variables_ != nullptr ? *variables_ : get_variable_registry())
                  .get_schemas_for_node(node_key);
  } catch (const std::exception& error) {
    // schemas is still empty here, so each name below falls back to the "runtime" entry and the
    // span is written with less detail.
    VLOG_DEBUG(prompt_gateway_log(), "variable sources unavailable for {}: {}", node_key,
               error.what());
  }
  std::set<std::string> names;
  if (variables.is_object()) {
    for (const auto& [name, value] : variables.items()) names.insert(name);
  }
  OrderedJson sources = OrderedJson::array();
  for (const auto& name : names) {
    auto found = std::find_if(schemas.begin(), schemas.end(),
                              [&](const auto& pair) { return pair.first == name; });
    if (found == schemas.end()) {
      // An unknown name has no scope or type to report, so a reader of the trace must allow for
      // entries without those keys.
      sources.push_back(OrderedJson{{"name", name}, {"source", "runtime"}, {"required", false}});
    } else {
      sources.push_back(OrderedJson{{"name", name},
                                    {"source", found->second.source},
                                    {"required", found->second.required},
                                    {"scope", to_text(found->second.scope)},
                                    {"type", to_text(found->second.type)}});
    }
  }
  return sources;
}

// Takes the span by value to fill in the fields its callers leave open. The null check comes
// first, which spares a gateway without a recorder the schema lookup.
void PromptGateway::record(GatewaySpan span, const PromptContract& contract) const noexcept {
  if (recorder_ == nullptr) return;
  try {
    span.node_key = contract.node_key;
    span.contract_version = contract.version;
    span.variable_sources = variable_sources(contract.node_key, span.variables);
    recorder_->record(span);
  } catch (const std::exception& error) {
    VLOG_DEBUG(prompt_gateway_log(), "gateway span not recorded: {}", error.what());
  } catch (...) {
    // Tracing never fails the render it watches.
  }
}

void PromptGateway::record_error(const PromptContract& contract, const OrderedJson& variables,
                                 const std::string& stage, const std::string& error,
                                 const std::string& error_type) const noexcept {
  // The span is built inside the try because copying strings and JSON can throw, and an exception
  // leaving a noexcept function would end the program.
  try {
    GatewaySpan span;
    span.phase = "error";
    span.source = "library";
    span.variables = variables;
    span.metadata = OrderedJson{{"stage", stage}, {"error", error}, {"error_type", error_type}};
    record(std::move(span), contract);
  } catch (...) {
    // Tracing never fails the render it watches; the render's own error goes on.
  }
}

PromptGatewayRenderResult PromptGateway::render(const PromptContract& contract,
                                                const OrderedJson& variables) const {
  // Anything but an object, such as null or an array, counts as no variables at all.
  const OrderedJson raw = variables.is_object() ? variables : OrderedJson::object();
  // Has to come before validation, so that a validation error already has an open trace to go to.
  if (recorder_ != nullptr) recorder_->ensure_trace(raw);

  OrderedJson validated = raw;
  if (contract.variables_schema) {
    auto outcome = schema::validate(*contract.variables_schema, raw);
    if (!outcome.ok()) {
      const std::string message = "Node " + contract.node_key +
                                  " input validation failed: " + issue_messages(outcome.issues);
      record_error(contract, raw, "variables_validation", message, "PromptGatewayValidationError");
      throw PromptGatewayValidationError(message);
    }
    // From here on the schema's value replaces the caller's input, and the registry, the spans and
    // the result all see the same one.
    validated = outcome.value;
  }
  {
    GatewaySpan span;
    span.phase = "variables_validated";
    span.source = "config";
    span.variables = validated;
    span.carries_full_variables = true;
    const std::string schema_name = contract.variables_schema_name();
    span.metadata =
        OrderedJson{{"variables_schema",
                     schema_name.empty() ? OrderedJson(nullptr) : OrderedJson(schema_name)}};
    record(std::move(span), contract);
  }

  std::optional<RenderResult> rendered;
  try {
    rendered = (registry_ != nullptr ? *registry_ : get_prompt_registry())
                   .render(contract.node_key, validated);
  } catch (const std::exception& error) {
    record_error(contract, validated, "registry_render", error.what(), text::error_kind(error));
    // The bare throw keeps the registry's own exception type, which a copy of std::exception would
    // lose. record_error deals with its own exceptions inside, so the one rethrown here is still
    // the registry's.
    throw;
  }
  if (!rendered) {
    const std::string message =
        "Prompt node '" + contract.node_key + "' is not published in Vellumor; invocation blocked.";
    record_error(contract, validated, "prompt_lookup", message, "PromptGatewayNodeMissingError");
    throw PromptGatewayNodeMissingError(message);
  }

  // The set sorts the names and drops repeats: b, a, b is reported as "a, b".
  std::set<std::string> missing(rendered->missing_variables.begin(),
                                rendered->missing_variables.end());
  // Missing variables are reported ahead of blank texts, and one blank side is enough to refuse
  // the prompt, even if the other is filled.
  std::string failure;
  if (!missing.empty()) {
    failure = "Node " + contract.node_key + " rendered prompt still has missing variables: " +
              text::join(std::vector<std::string>(missing.begin(), missing.end()), ", ");
  } else if (text::is_blank(rendered->system) || text::is_blank(rendered->user)) {
    failure = "Node " + contract.node_key + " rendered prompt is empty";
  }
  if (!failure.empty()) {
    record_error(contract, validated, "registry_render_validation", failure,
                 "PromptGatewayValidationError");
    throw PromptGatewayValidationError(failure);
  }

  // The values go in by position and must follow the order of the struct's fields. validated is
  // copied, not moved, because the span below still reads it.
  PromptGatewayRenderResult result{
      domain::Prompt(text::strip(rendered->system), text::strip(rendered->user)), contract.node_key,
      contract.version, "registry", validated};
  GatewaySpan span;
  span.phase = "prompt_rendered";
  span.source = "library";
  span.variables = validated;
  span.carries_full_variables = true;
  span.prompt = OrderedJson{{"system", result.prompt.system()}, {"user", result.prompt.user()}};
  span.metadata = OrderedJson{{"prompt_source", result.source},
                              {"registry_error", ""},
                              {"context_injection", context_injection(validated)}};
  record(std::move(span), contract);
  return result;
}

// A failure here throws without recording a span, unlike one in render().
OrderedJson PromptGateway::validate_output(const PromptContract& contract,
                                           const OrderedJson& payload) const {
  if (!contract.output_schema) return payload;
  auto outcome = schema::validate(*contract.output_schema, payload);
  if (!outcome.ok()) {
    throw PromptGatewayValidationError("Node " + contract.node_key + " output validation failed: " +
                                       issue_messages(outcome.issues));
  }
  return outcome.value;
}

// Affects only the gateway from get_prompt_gateway(), not one built with its own recorder. Null
// stops the forwarding.
void set_prompt_gateway_recorder(GatewaySpanRecorder* recorder) {
  forwarding_recorder().target_.store(recorder);
}

PromptGateway& get_prompt_gateway() {
  // The recorder is built before the gateway is complete, and statics are destroyed in reverse
  // order, so the gateway never outlives it.
  static PromptGateway gateway(nullptr, nullptr, &forwarding_recorder());
  return gateway;
}

}  // namespace vellumor::infrastructure::prompts
