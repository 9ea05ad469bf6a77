/*
 * Looks up a definition by operation and node key, checks that the answer is for that very pair,
 * and lets the request's policy replace the default one.
 */
#include "application/ai/invocation/invocation_definition_service.h"
#include "common/text/whole_message.h"

namespace vellumor::application::invocation {

InvocationDefinitionNotFoundError::InvocationDefinitionNotFoundError(const std::string& operation,
                                                                     const std::string& node_key)
    : std::runtime_error("AI 调用能力未发布: operation=" + operation + ", node_key=" + node_key) {}

InvocationDefinitionService::InvocationDefinitionService(
    domain::InvocationDefinitionRepository& repository)
    : repository_(repository) {}

domain::InvocationDefinition InvocationDefinitionService::load(
    const domain::InvocationRequest& request) {
  auto definition = repository_.get(request.operation, request.node_key);
  if (!definition) throw InvocationDefinitionNotFoundError(request.operation, request.node_key);
  // Both parts must match exactly, so an answer for the same operation but another node is refused
  // before its policy is touched.
  if (definition->operation != request.operation || definition->node_key != request.node_key) {
    throw vellumor::text::InvalidArgument(kDefinitionMismatchMessage);
  }
  // Without a policy in the request, the definition keeps its own default.
  if (request.policy) definition->default_policy = *request.policy;
  return *definition;
}

}  // namespace vellumor::application::invocation
