#include "interfaces/container/providers/provider_support.h"

#include <mutex>
#include <set>
#include <string>

#include "infrastructure/logging/logger.h"
#include "interfaces/container/providers/infrastructure_providers.h"

namespace vellumor::interfaces::providers {

namespace {

auto& provider_support_log() {
  static auto instance = logging::get_logger("interfaces.providers");
  return instance;
}

// The providers already warned about. Held by the container: a provider asked
// on every request warns once, not per request.
struct UnavailableLog {
  std::mutex mu;
  std::set<std::string, std::less<>> warned;  // guarded by mu
};

}  // namespace

void warn_unavailable(std::string_view provider, std::string_view reason) {
  auto log = cached<UnavailableLog>("providers.unavailable_log",
                                    [] { return std::make_shared<UnavailableLog>(); });
  {
    std::lock_guard lock(log->mu);
    if (!log->warned.emplace(provider).second) return;
  }
  VLOG_WARN(provider_support_log(), "{} 不可用：{}，调用方将在没有该服务的情况下继续", provider,
            reason);
}

void log_model_notice(std::string_view purpose) {
  if (llm_runtime_is_mock()) {
    VLOG_WARN(provider_support_log(), "No API key found, using MockProvider for {}", purpose);
  } else {
    VLOG_INFO(provider_support_log(), "Using DynamicLLMService for {}", purpose);
  }
}

}  // namespace vellumor::interfaces::providers
