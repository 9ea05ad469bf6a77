// Create: publish the operation's contract, pre-materialise setup variables,
// run the gateway as far as the policy lets it, write the resolved inputs
// back into the Variable Hub, save and answer.

#include <map>
#include <typeinfo>

#include "application/ai/invocation/ai_invocation_gateway.h"
#include "application/ai/invocation/binding_rules.h"
#include "application/ai/invocation/context_key.h"
#include "application/ai/invocation/contracts/invocation_contract_registry.h"
#include "application/ai/invocation/input_materialization.h"
#include "application/ai/invocation/invocation_definition_service.h"
#include "application/ai/invocation/prompt_assembler.h"
#include "application/ai/invocation/variable_hub_port.h"
#include "application/ai/variables/variable_literal.h"
#include "common/schema/validation.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "domain/ports/llm_service.h"
#include "interfaces/api/ai_invocations/ai_invocation_handlers.h"
#include "interfaces/api/ai_invocations/autopilot_publication.h"
#include "interfaces/container/app_container.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces::ai_invocations {
namespace {

namespace invocation = application::invocation;
using domain::JsonMap;

constexpr char kChapterContextNovelRequired[] =
    "这个 AI 调用属于某一章，请求的 context 需要给出 novel_id";
constexpr char kChapterContextChapterRequired[] =
    "这个 AI 调用属于某一章，请求的 context 需要给出 chapter_number";

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Publishing keeps the definition pinned to the node's active version. An
// operation no publisher knows goes on with whatever definition is stored;
// the registry's own run-time failures (node missing, no active version,
// nothing readable after publishing) are conflicts; other failures (store,
// Hub) are server errors.
void publish_contract(const std::string& operation, const std::string& node_key) {
  try {
    invocation::ensure_invocation_contract(operation, node_key);
  } catch (const invocation::VariableHubUnavailableError&) {
    throw;
  } catch (const std::invalid_argument& error) {
    // Not a contract of the registry: go on with the stored definition.
    if (!starts_with(vellumor::text::error_text(error), "Unsupported invocation contract:")) throw;
  } catch (const std::runtime_error& error) {
    // The registry's own failures are plain runtime errors, or ones that keep
    // the node key whole; subclasses are other parts' failures.
    if (typeid(error) == typeid(std::runtime_error) ||
        typeid(error) == typeid(vellumor::text::RuntimeError)) {
      throw http::HttpError(409, vellumor::text::error_text(error));
    }
    throw;
  }
}

// The names by which a request variable reaches a binding: its alias and
// variable key, and for "novel." / "novel.setup." keys the shorter forms.
std::vector<std::string> accepted_aliases(const domain::VariableBinding& binding) {
  std::vector<std::string> names;
  for (const std::string& base : {text::strip(binding.alias), text::strip(binding.variable_key)}) {
    names.push_back(base);
    if (starts_with(base, "novel.setup."))
      names.push_back(base.substr(std::string("novel.setup.").size()));
    if (starts_with(base, "novel.")) {
      const std::string rest = base.substr(std::string("novel.").size());
      names.push_back(rest);
      names.push_back("novel_" + rest);
    }
  }
  return names;
}

// Writes the request's setup variables into the Hub before the call, so the
// prompt resolves them from the novel's stored values; returns the write
// records and takes the written names out of `variables`.
Json pre_materialize_request_variables(InvocationRepositories& repositories, const Json& body,
                                       Json& variables) {
  Json written = Json::array();
  const std::string operation = text_member(body, "operation");
  const std::string node_key = text_member(body, "node_key");
  const auto definition = repositories.spec.get(operation, node_key);
  if (!definition || variables.empty()) return written;
  std::map<std::string, domain::VariableBinding> claimed;
  for (const auto& binding : repositories.variable_hub.get_bindings(
           definition->input_binding_set_id, definition->node_key, invocation::kInputDirection)) {
    if (!binding.enabled || binding.variable_key.empty()) continue;
    for (const auto& name : accepted_aliases(binding)) {
      if (!name.empty()) claimed.emplace(name, binding);
    }
  }
  if (claimed.empty()) return written;
  const Json& metadata = body["metadata"];
  std::string trace_id = text_member(metadata, "trace_id");
  if (trace_id.empty()) trace_id = "request:" + operation + ":" + node_key;
  const JsonMap context(body["context"]);
  Json remaining = Json::object();
  for (const auto& [name, value] : variables.items()) {
    const auto found = claimed.find(name);
    const auto context_key = found == claimed.end()
                                 ? std::nullopt
                                 : invocation::bound_context_key(context, found->second.scope);
    if (starts_with(name, "genre_") || !context_key ||
        invocation::is_runtime_only_binding(found->second)) {
      remaining[name] = value;
      continue;
    }
    const domain::VariableBinding& binding = found->second;
    invocation::HubValueWrite write;
    write.key = binding.variable_key;
    write.value = JsonMap(application::parse_variable_literal(value));
    write.context_key = *context_key;
    write.source_trace_id = trace_id;
    write.source_node_key = node_key;
    write.lineage = JsonMap{{"alias", name},
                            {"binding_set_id", definition->input_binding_set_id},
                            {"operation", operation},
                            {"phase", "pre_invocation_materialized"}};
    write.value_type = binding.value_type;
    write.display_name = binding.display_name;
    write.scope = binding.scope;
    write.stage = binding.stage;
    const auto version = repositories.variable_hub.set_value(write);
    Json record = Json::object();
    record["alias"] = name;
    record["variable_key"] = binding.variable_key;
    record["context_key"] = write.context_key;
    record["version_number"] = version.value_or(1);
    written.push_back(std::move(record));
  }
  variables = std::move(remaining);
  return written;
}

// An operation whose bound variables live in one chapter (or scene, or
// beat) must name that chapter: without it, its values would be read from
// and written to a wider context, where other books and chapters see them.
void require_chapter_context(InvocationRepositories& repositories, const std::string& operation,
                             const std::string& node_key, const Json& context) {
  const auto definition = repositories.spec.get(operation, node_key);
  if (!definition) return;
  bool chapter_bound = false;
  const std::pair<const std::string&, const char*> sets[] = {
      {definition->input_binding_set_id, invocation::kInputDirection},
      {definition->output_binding_set_id, invocation::kOutputDirection}};
  for (const auto& [set_id, direction] : sets) {
    if (set_id.empty() || chapter_bound) continue;
    for (const auto& binding :
         repositories.variable_hub.get_bindings(set_id, definition->node_key, direction)) {
      if (binding.enabled && !binding.variable_key.empty() &&
          !invocation::is_runtime_only_binding(binding) &&
          invocation::is_chapter_scope(binding.scope)) {
        chapter_bound = true;
        break;
      }
    }
  }
  if (!chapter_bound) return;
  std::vector<schema::Issue> issues;
  for (const auto& [member, message] :
       {std::pair{"novel_id", kChapterContextNovelRequired},
        std::pair{"chapter_number", kChapterContextChapterRequired}}) {
    const auto found = context.find(member);
    if (found == context.end() || found->is_null() || text::strip(text::str(*found)).empty()) {
      issues.push_back(schema::Issue{{"body", "context", member}, message, "missing"});
    }
  }
  if (!issues.empty()) throw http::RequestValidationError(std::move(issues));
}

domain::InvocationRequest gateway_request(const Json& body, const Json& variables) {
  domain::InvocationRequest request;
  request.operation = text_member(body, "operation");
  request.node_key = text_member(body, "node_key");
  request.variables = JsonMap(variables);
  request.context = JsonMap(body["context"]);
  request.metadata = JsonMap(body["metadata"]);
  if (body["policy"].is_string())
    request.policy = domain::invocation_policy_from_text(body["policy"].get<std::string>());
  if (!body["config"].empty()) request.config = build_generation_config(body["config"]);
  return request;
}

domain::InvocationResult run_gateway(InvocationRepositories& repositories,
                                     const domain::InvocationRequest& request) {
  invocation::InvocationDefinitionService definitions(repositories.spec);
  invocation::LibraryPromptAssembler assembler(repositories.variable_hub);
  const std::shared_ptr<domain::LLMService> llm = get_container()->get_llm_service();
  invocation::AIInvocationGateway gateway({.definition_service = &definitions,
                                           .hub = &repositories.variable_hub,
                                           .prompt_assembler = &assembler,
                                           .llm_service = llm.get()});
  try {
    return gateway.invoke(request);
  } catch (const invocation::InvocationDefinitionNotFoundError& error) {
    throw http::HttpError(404, vellumor::text::error_text(error));
  } catch (const invocation::PromptAssemblyError& error) {
    throw http::HttpError(409, vellumor::text::error_text(error));
  } catch (const std::invalid_argument& error) {
    throw http::HttpError(400, vellumor::text::error_text(error));
  }
}

}  // namespace

Json create_invocation_answer(const Json& body) {
  InvocationRepositories repositories;
  const std::string operation = text_member(body, "operation");
  const std::string node_key = text_member(body, "node_key");
  publish_contract(operation, node_key);
  require_chapter_context(repositories, operation, node_key, body["context"]);

  Json variables = body["variables"];
  Json pre_written = Json::array();
  if (starts_with(operation, "setup.") || starts_with(operation, "bible.setup.")) {
    pre_written = pre_materialize_request_variables(repositories, body, variables);
  }
  domain::InvocationResult result = run_gateway(repositories, gateway_request(body, variables));

  if (const auto definition =
          repositories.spec.get(result.session.operation, result.session.node_key)) {
    invocation::materialize_input_variables(repositories.variable_hub, result.session, *definition,
                                            result.variable_plan, {}, "create_invocation");
  }
  if (!pre_written.empty()) {
    result.session.metadata["pre_invocation_materialization"] =
        JsonMap{{"written", JsonMap(pre_written)}};
  }
  save_invocation_result(repositories, result);
  publish_autopilot_session_state(result.session);

  Json answer = Json::object();
  answer["session"] = session_payload(repositories, result.session);
  answer["attempt"] = attempt_payload(result.attempt);
  answer["decision"] = decision_payload(result.decision);
  answer["commit"] = commit_payload(result.commit);
  answer["next_action"] = next_action(result.session.status);
  return answer;
}

}  // namespace vellumor::interfaces::ai_invocations
