#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/runtime/resources/cache_resource.h"
#include "infrastructure/runtime/resources/managed_resource.h"
#include "infrastructure/runtime/resources/thread_pool_resource.h"

namespace vellumor::runtime {

// Registering after shutdown: "ResourceManager has been shutdown".
class ResourceManagerShutdownError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One owner for the long-lived in-process resources (thread pools, caches,
// stop-flag sets): it reports on them and closes them in registration order.
// The process's manager is closed by the backend's stop sequence.
//
// Thread safety: every operation from any thread. Resources are closed and
// hooks run outside the registry lock, except by cleanup_idle().
class ResourceManager {
 public:
  static constexpr double kDefaultShutdownTimeout = 10.0;
  static constexpr double kDefaultIdleSeconds = 300.0;
  using Clock = std::function<double()>;  // seconds since the epoch

  explicit ResourceManager(Clock clock = nullptr);
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // Replaces a resource of the same id (with a warning). Answers the id.
  // Throws ResourceManagerShutdownError after shutdown.
  std::string register_resource(std::shared_ptr<ManagedResource> resource);
  bool unregister(std::string_view resource_id);
  std::shared_ptr<ManagedResource> get(std::string_view resource_id) const;
  std::shared_ptr<ThreadPoolResource> get_thread_pool(std::string_view name) const;
  std::shared_ptr<CacheResource> get_cache(std::string_view name) const;

  // Closes every resource, each with an equal share of `timeout_seconds`,
  // then runs the hooks (unless nothing was registered). Once only.
  void shutdown(double timeout_seconds = kDefaultShutdownTimeout);
  bool is_shut_down() const;
  void add_shutdown_hook(std::function<void()> hook);
  // `total_resources`, `healthy`, `unhealthy`, `details`.
  nlohmann::ordered_json health_check() const;
  // Closes and removes resources last used more than `idle_seconds` ago.
  std::size_t cleanup_idle(double idle_seconds = kDefaultIdleSeconds);
  nlohmann::ordered_json get_all_metrics() const;

 private:
  const Clock clock_;

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<ManagedResource>>>
      registry_;                              // Guarded by mu_.
  std::vector<std::function<void()>> hooks_;  // Guarded by mu_.
  bool shut_down_ = false;                    // Guarded by mu_.
};

// The process's manager, created on first use.
ResourceManager& get_resource_manager();

// Create a resource and register it with the process's manager.
std::shared_ptr<ThreadPoolResource> create_thread_pool(std::string name, int workers = 12,
                                                       std::string thread_name_prefix = {});
std::shared_ptr<CacheResource> create_cache(std::string name, double ttl_seconds = 60.0,
                                            std::size_t max_size = 10000);

}  // namespace vellumor::runtime
