/*
 * Keeps a list of shared resources, reports on them and closes them. Registration appends to a
 * vector, so look-ups are linear scans and shutdown follows the order of registration. One mutex
 * guards the list, the hooks and the shut-down flag. Health checks, metrics and idle clean-up call
 * into the resources while holding it, so a resource must not call back into the manager from
 * those; shutdown() works on copies instead. The create functions build a resource and register it
 * with the process's manager.
 */
#include "infrastructure/runtime/resources/resource_manager.h"

#include <algorithm>
#include <chrono>

#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::runtime {

namespace {

auto resource_manager_log() {
  static auto log = logging::get_logger("infrastructure.runtime.resources");
  return log;
}

}  // namespace

// An empty clock falls back to wall time. A clock passed in must count on the same scale as the
// resources' `last_used_at`, since cleanup_idle() subtracts one from the other.
ResourceManager::ResourceManager(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return timestamps::epoch_seconds(); })) {}

std::string ResourceManager::register_resource(std::shared_ptr<ManagedResource> resource) {
  auto id = resource->resource_id();
  std::lock_guard lock(mu_);
  // Tested under the lock that shutdown() holds while it sets the flag and copies the registry, so
  // a resource is either in that copy or refused here.
  if (shut_down_) throw ResourceManagerShutdownError("ResourceManager has been shutdown");
  auto it = std::find_if(registry_.begin(), registry_.end(),
                         [&](const auto& entry) { return entry.first == id; });
  if (it != registry_.end()) {
    VLOG_WARN(resource_manager_log(), "[ResourceManager] 资源 {} 已存在，将覆盖", id);
    // The new resource takes over the old one's place in the closing order. The manager drops its
    // reference to the old one without calling shutdown() on it.
    it->second = std::move(resource);
  } else {
    registry_.emplace_back(id, std::move(resource));
  }
  VLOG_DEBUG(resource_manager_log(), "[ResourceManager] 已注册资源: {}", id);
  return id;
}

bool ResourceManager::unregister(std::string_view resource_id) {
  std::lock_guard lock(mu_);
  // Ids are unique because registering replaces, so this removes one entry or none. The resource
  // is only forgotten here, not told to shut down.
  auto removed =
      std::erase_if(registry_, [&](const auto& entry) { return entry.first == resource_id; });
  if (removed > 0)
    VLOG_DEBUG(resource_manager_log(), "[ResourceManager] 已注销资源: {}", resource_id);
  return removed > 0;
}

std::shared_ptr<ManagedResource> ResourceManager::get(std::string_view resource_id) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, resource] : registry_) {
    // The caller shares ownership, so the resource outlives its removal from the registry, though
    // it may have been closed by then.
    if (id == resource_id) return resource;
  }
  return nullptr;
}

std::shared_ptr<ThreadPoolResource> ResourceManager::get_thread_pool(std::string_view name) const {
  // The prefix must match ThreadPoolResource::resource_id(), which writes "threadpool:" while
  // to_text() writes "thread_pool". The result is null when the id is missing or belongs to
  // another type.
  return std::dynamic_pointer_cast<ThreadPoolResource>(get("threadpool:" + std::string(name)));
}

std::shared_ptr<CacheResource> ResourceManager::get_cache(std::string_view name) const {
  return std::dynamic_pointer_cast<CacheResource>(get("cache:" + std::string(name)));
}

bool ResourceManager::is_shut_down() const {
  std::lock_guard lock(mu_);
  return shut_down_;
}

void ResourceManager::add_shutdown_hook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

void ResourceManager::shutdown(double timeout_seconds) {
  std::vector<std::pair<std::string, std::shared_ptr<ManagedResource>>> resources;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    // A second caller returns here at once, possibly while the first is still closing resources.
    if (shut_down_) return;
    shut_down_ = true;
    // With copies, resources and hooks can call the manager without deadlocking on its
    // non-recursive mutex, and the shared pointers keep each resource alive until the loop is
    // done.
    resources = registry_;
    hooks = hooks_;
  }
  VLOG_INFO(resource_manager_log(), "[ResourceManager] 开始关闭所有资源 (timeout={}s)",
            timeout_seconds);
  if (resources.empty()) {
    VLOG_INFO(resource_manager_log(), "[ResourceManager] 无资源需要关闭");
    return;
  }
  // The early return above keeps the divisor above zero. With 10 s and 4 resources each gets 2.5
  // s; time that a quick one leaves over is not passed on to the next.
  double share = timeout_seconds / static_cast<double>(resources.size());
  for (const auto& [id, resource] : resources) {
    auto started = std::chrono::steady_clock::now();
    try {
      if (resource->shutdown(share)) {
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        VLOG_INFO(resource_manager_log(), "[ResourceManager] 资源 {} 已关闭 ({:.2f}s)", id,
                  elapsed);
      } else {
        VLOG_WARN(resource_manager_log(), "[ResourceManager] 资源 {} 关闭失败", id);
      }
    } catch (const std::exception& e) {
      VLOG_ERROR(resource_manager_log(), "[ResourceManager] 关闭资源 {} 时发生错误: {}", id,
                 e.what());
    }
  }
  // Hooks run in the order they were added, after each resource has had its try at closing. One
  // that throws a std::exception is logged and the next still runs.
  for (const auto& hook : hooks) {
    try {
      hook();
    } catch (const std::exception& e) {
      VLOG_ERROR(resource_manager_log(), "[ResourceManager] 关闭钩子执行失败: {}", e.what());
    }
  }
  {
    // Emptied only now, so get() still finds the resources while they close and while the hooks
    // run.
    std::lock_guard lock(mu_);
    registry_.clear();
  }
  VLOG_INFO(resource_manager_log(), "[ResourceManager] 所有资源已关闭");
}

nlohmann::ordered_json ResourceManager::health_check() const {
  std::lock_guard lock(mu_);
  int healthy = 0;
  int unhealthy = 0;
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  for (const auto& [id, resource] : registry_) {
    try {
      bool ok = resource->health_check();
      details[id] = {{"healthy", ok}, {"metrics", resource->get_metrics().to_json()}};
      // Counted only after the metrics were read as well: if get_metrics() throws, the catch
      // counts the resource once, as unhealthy, and the two counts still add up to the total.
      ++(ok ? healthy : unhealthy);
    } catch (const std::exception& e) {
      details[id] = {{"healthy", false}, {"error", e.what()}};
      ++unhealthy;
    }
  }
  return {{"total_resources", registry_.size()},
          {"healthy", healthy},
          {"unhealthy", unhealthy},
          {"details", details}};
}

std::size_t ResourceManager::cleanup_idle(double idle_seconds) {
  std::lock_guard lock(mu_);
  double now = clock_();
  std::vector<std::string> idle;
  for (const auto& [id, resource] : registry_) {
    try {
      // The comparison is strict: with 300 s allowed and now at 1000, a last use at 700 stays and
      // one at 699 goes. Ids are collected first because erasing inside this loop would invalidate
      // its iterators.
      if (now - resource->get_metrics().last_used_at > idle_seconds) idle.push_back(id);
    } catch (const std::exception&) {
      // A resource that cannot report is not judged idle.
    }
  }
  std::size_t removed = 0;
  for (const auto& id : idle) {
    // Looked up afresh for each id, since an earlier erase shifts the vector's elements. The lock
    // has been held since the ids were collected, so the entry is still there.
    auto it = std::find_if(registry_.begin(), registry_.end(),
                           [&](const auto& entry) { return entry.first == id; });
    try {
      // Runs with the base class's default time-out of 5 s and under the registry lock, so other
      // calls to the manager wait meanwhile. The answer is not looked at; only an exception leaves
      // the entry registered.
      it->second->shutdown();
      registry_.erase(it);
      ++removed;
      VLOG_INFO(resource_manager_log(), "[ResourceManager] 已清理空闲资源: {}", id);
    } catch (const std::exception& e) {
      VLOG_WARN(resource_manager_log(), "[ResourceManager] 清理资源 {} 失败: {}", id, e.what());
    }
  }
  return removed;
}

nlohmann::ordered_json ResourceManager::get_all_metrics() const {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const auto& [id, resource] : registry_) {
    try {
      all[id] = resource->get_metrics().to_json();
    } catch (const std::exception& e) {
      // A resource that fails to report gets an error entry in place of its metrics, and the
      // others are still listed.
      all[id] = {{"error", e.what()}};
    }
  }
  return all;
}

ResourceManager& get_resource_manager() {
  // Initialising a function-local static is thread-safe, so the lambda runs once even when several
  // threads make the first call together.
  static ResourceManager* manager = [] {
    // Never destroyed: resources must be closed by the stop sequence, not by
    // static destruction at exit, when the threads they wait for may be gone.
    auto* created = new ResourceManager();
    VLOG_INFO(resource_manager_log(), "[ResourceManager] 统一资源管理器已初始化");
    return created;
  }();
  return *manager;
}

std::shared_ptr<ThreadPoolResource> create_thread_pool(std::string name, int workers,
                                                       std::string thread_name_prefix) {
  auto pool =
      std::make_shared<ThreadPoolResource>(std::move(name), workers, std::move(thread_name_prefix));
  // The pool's threads are already running at this point. If the manager has been shut down,
  // registering throws, and destroying the local pointer shuts the new pool down again.
  get_resource_manager().register_resource(pool);
  return pool;
}

std::shared_ptr<CacheResource> create_cache(std::string name, double ttl_seconds,
                                            std::size_t max_size) {
  auto cache = std::make_shared<CacheResource>(std::move(name), ttl_seconds, max_size);
  get_resource_manager().register_resource(cache);
  return cache;
}

}  // namespace vellumor::runtime
