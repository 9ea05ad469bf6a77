#pragma once

#include <stdexcept>
#include <string>

#include "domain/invocation/invocation_definition_repository.h"
#include "domain/invocation/invocation_records.h"

namespace vellumor::application::invocation {

// No definition is published for the request's operation and node key.
class InvocationDefinitionNotFoundError : public std::runtime_error {
 public:
  // "AI 调用能力未发布: operation=<operation>, node_key=<node key>"
  InvocationDefinitionNotFoundError(const std::string& operation, const std::string& node_key);
};

// "InvocationSpec 与请求不匹配": the repository answered a definition of another pair.
inline constexpr char kDefinitionMismatchMessage[] = "InvocationSpec 与请求不匹配";

// Loads the published definition of a request.
class InvocationDefinitionService {
 public:
  // `repository` must outlive the service.
  explicit InvocationDefinitionService(domain::InvocationDefinitionRepository& repository);

  // The definition for the request's pair, with the request's policy (when given)
  // as its default policy. Throws InvocationDefinitionNotFoundError, or
  // std::invalid_argument kDefinitionMismatchMessage.
  domain::InvocationDefinition load(const domain::InvocationRequest& request);

 private:
  domain::InvocationDefinitionRepository& repository_;
};

}  // namespace vellumor::application::invocation
