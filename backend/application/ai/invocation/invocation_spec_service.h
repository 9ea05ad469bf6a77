#pragma once

#include <stdexcept>
#include <string>

#include "domain/invocation/invocation_records.h"
#include "domain/invocation/invocation_spec_repository.h"

namespace vellumor::application::invocation {

// No spec is published for the request's operation and node key.
class InvocationSpecNotFoundError : public std::runtime_error {
 public:
  // "AI 调用能力未发布: operation=<operation>, node_key=<node key>"
  InvocationSpecNotFoundError(const std::string& operation, const std::string& node_key);
};

// "InvocationSpec 与请求不匹配": the repository answered a spec of another pair.
inline constexpr char kSpecMismatchMessage[] = "InvocationSpec 与请求不匹配";

// Loads the published spec of a request.
class InvocationSpecService {
 public:
  // `repository` must outlive the service.
  explicit InvocationSpecService(domain::InvocationSpecRepository& repository);

  // The spec for the request's pair, with the request's policy (when given)
  // as its default policy. Throws InvocationSpecNotFoundError, or
  // std::invalid_argument kSpecMismatchMessage.
  domain::InvocationSpec load(const domain::InvocationRequest& request);

 private:
  domain::InvocationSpecRepository& repository_;
};

}  // namespace vellumor::application::invocation
