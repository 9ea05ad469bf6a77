#pragma once

#include <memory>
#include <string_view>

#include "interfaces/container/app_container.h"

// What every provider file shares: the once-per-process cache (held by the
// container, so a container reset drops it with everything else) and the
// warning of a provider that could not build its service.
namespace vellumor::interfaces::providers {

// The container's object named `key`, built by `build` (returning
// std::shared_ptr<T>) on the first request of the process. A build that
// throws caches nothing; concurrent first requests build once.
template <typename T, typename Build>
std::shared_ptr<T> cached(std::string_view key, Build&& build) {
  return std::static_pointer_cast<T>(
      get_container()->get_or_build(key, [&]() -> std::shared_ptr<void> { return build(); }));
}

// Logs, once per container, the warning that `provider` has no service and
// why (`reason`, in Chinese).
void warn_unavailable(std::string_view provider, std::string_view reason);

// The "unavailable" answer of such a provider: the warning, then null.
template <typename T>
std::shared_ptr<T> unavailable(std::string_view provider, std::string_view reason) {
  warn_unavailable(provider, reason);
  return nullptr;
}

// The model notice of a service that calls the shared model service:
// "No API key found, using MockProvider for {purpose}" (warning) while model
// calls go to the mock provider, else "Using DynamicLLMService for {purpose}".
void log_model_notice(std::string_view purpose);

}  // namespace vellumor::interfaces::providers
