#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vellumor::runtime {

enum class ResourceType { kThreadPool, kConnection, kCache, kQueue, kSharedState, kStopSignal };
// "thread_pool", "connection", "cache", "queue", "shared_state", "stop_signal".
std::string_view to_text(ResourceType type);

struct ResourceMetrics {
  ResourceType resource_type = ResourceType::kThreadPool;
  std::string resource_id;
  double created_at = 0.0;    // seconds since the epoch
  double last_used_at = 0.0;  // seconds since the epoch
  long long usage_count = 0;
  long long size_bytes = 0;  // caches and stop-flag sets: their number of entries
  bool is_active = true;

  nlohmann::ordered_json to_json() const;
};

// A long-lived in-process resource the resource manager owns: it can say what
// it is, close itself within a time-out, check its health and report metrics.
class ManagedResource {
 public:
  static constexpr double kDefaultShutdownTimeout = 5.0;

  virtual ~ManagedResource() = default;

  virtual ResourceType resource_type() const = 0;
  // The registry key: the kind's prefix, ":" and the resource's name.
  virtual std::string resource_id() const = 0;
  // True when the resource is closed.
  virtual bool shutdown(double timeout_seconds = kDefaultShutdownTimeout) = 0;
  virtual bool health_check() = 0;
  virtual ResourceMetrics get_metrics() = 0;
};

}  // namespace vellumor::runtime
