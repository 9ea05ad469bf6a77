/*
 * Fetches a spec by operation and node key, refuses an answer that belongs to another pair, and
 * puts the request's policy in place of the default.
 */
#include "application/ai/invocation/invocation_spec_service.h"

namespace vellumor::application::invocation {

InvocationSpecNotFoundError::InvocationSpecNotFoundError(const std::string& operation, const std::string& node_key)
    : std::runtime_error("AI 调用能力未发布: operation=" + operation + ", node_key=" + node_key) {}

InvocationSpecService::InvocationSpecService(domain::InvocationSpecRepository& repository)
    : repository_(repository) {}

domain::InvocationSpec InvocationSpecService::load(const domain::InvocationRequest& request) {
  auto spec = repository_.get(request.operation, request.node_key);
  if (!spec) throw InvocationSpecNotFoundError(request.operation, request.node_key);
  // A difference in either part is enough to throw, so a spec of a neighbouring node is not
  // returned.
  if (spec->operation != request.operation || spec->node_key != request.node_key) {
    throw std::invalid_argument(kSpecMismatchMessage);
  }
  // A request without a policy leaves the spec's default in force.
  if (request.policy) spec->default_policy = *request.policy;
  return *spec;
}

}  // namespace vellumor::application::invocation
