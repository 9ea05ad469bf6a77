#include "interfaces/container/app_container.h"

#include "application/llm_control/model_services.h"
#include "common/text/whole_message.h"
#include "domain/ports/vector_store.h"
#include "engine/infrastructure/sqlite_trace_store.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/llm/trace/trace_recorder.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/file_storage.h"
#include "infrastructure/runtime/tasks/task_pool.h"
#include "infrastructure/vectors/vector_store_factory.h"
#include "interfaces/http/request_activity.h"

namespace vellumor::interfaces {

namespace {

std::mutex g_container_mu;
std::shared_ptr<AppContainer> g_container;  // guarded by g_container_mu

// Digests run one at a time while requests are being answered, and side by
// side once the requests have paused this long: a crowd of authors then
// finds one digest's memory beside theirs, and the backlog they leave is
// done in a fraction of the time (a digest spends much of its time waiting
// for the writer's answers, so one alone leaves most of the machine idle).
// Six: the 5,000 digests a minute of 200 saving authors leaves were done
// 49–65 s after it, against 83 s with four, for no more CPU in all.
constexpr std::size_t kDigestWorkers = 6;
constexpr std::chrono::milliseconds kDigestWidenQuiet{2000};

}  // namespace

namespace {

// The stores this build carries: the embedded file-backed store, or Qdrant
// over its REST API when the settings ask for it.
std::unique_ptr<domain::VectorStore> make_builtin_vector_store(
    const VectorStoreSettings& settings) {
  config::VectorStoreEnvironmentSettings choice;
  choice.enabled = settings.enabled;
  choice.store_type = settings.store_type;
  choice.persist_directory = settings.persist_directory;
  choice.legacy_qdrant_enabled = settings.legacy_qdrant_enabled;
  choice.qdrant_host = settings.qdrant_host;
  choice.qdrant_port = settings.qdrant_port;
  choice.qdrant_api_key = settings.qdrant_api_key;
  return vectors::make_vector_store(choice);
}

}  // namespace

AppContainer::AppContainer(BackendSettings settings)
    : settings_(std::move(settings)), vector_store_factory_(make_builtin_vector_store) {}

AppContainer::~AppContainer() = default;

BackendSettings AppContainer::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void AppContainer::reload_settings() {
  BackendSettings fresh = get_backend_settings();
  std::lock_guard lock(mu_);
  settings_ = std::move(fresh);
}

std::shared_ptr<persistence::FileStorage> AppContainer::get_storage() {
  std::lock_guard lock(mu_);
  if (!storage_) storage_ = std::make_shared<persistence::FileStorage>(paths::data_dir());
  return storage_;
}

std::shared_ptr<application::ModelServices> AppContainer::model_services() {
  std::lock_guard lock(mu_);
  if (!model_services_) model_services_ = std::make_shared<application::ModelServices>();
  return model_services_;
}

// Each hand-out shares the ownership of the whole set: the factory and the
// dynamic service refer to the control service beside them.
std::shared_ptr<application::LLMControlService> AppContainer::get_llm_control_service() {
  auto services = model_services();
  return {services, &services->control()};
}

std::shared_ptr<llm::LLMProviderFactory> AppContainer::get_llm_provider_factory() {
  auto services = model_services();
  return {services, &services->factory()};
}

std::shared_ptr<domain::LLMService> AppContainer::get_llm_service() {
  auto services = model_services();
  return {services, &services->llm()};
}

void AppContainer::close_llm_service() {
  std::shared_ptr<application::ModelServices> services;
  {
    std::lock_guard lock(mu_);
    services = model_services_;
  }
  if (services) services->close();  // nothing to close when no model call was ever made
}

std::shared_ptr<domain::VectorStore> AppContainer::get_vector_store() {
  std::lock_guard lock(mu_);
  if (vector_store_) return vector_store_;
  if (vector_store_init_failed_) return nullptr;
  const VectorStoreSettings& store_settings = settings_.vector_store;
  if (!store_settings.enabled) return nullptr;
  if (!vector_store_factory_) return nullptr;
  auto log = logging::get_logger("interfaces.container");
  try {
    vector_store_ = vector_store_factory_(store_settings);
    if (store_settings.use_qdrant()) {
      // The API key is never logged: only where the store lives.
      VLOG_INFO(log, "Qdrant 向量存储初始化成功: {}:{}", store_settings.qdrant_host,
                store_settings.qdrant_port);
    } else {
      VLOG_INFO(log, "本地向量存储初始化成功: {}", store_settings.persist_directory);
    }
    return vector_store_;
  } catch (const std::exception& failure) {
    vector_store_init_failed_ = true;
    VLOG_WARN(log,
              "向量存储初始化失败，已禁用向量检索（可检查本地向量存储目录是否可写，或将 "
              "VECTOR_STORE_TYPE "
              "设为 qdrant 并配置 Qdrant 服务）: {}",
              vellumor::text::error_text(failure));
    return nullptr;
  }
}

std::shared_ptr<engine::SqliteTraceStore> AppContainer::get_trace_store() {
  std::lock_guard lock(mu_);
  if (!trace_store_) trace_store_ = engine::make_process_trace_store();
  return trace_store_;
}

std::shared_ptr<void> AppContainer::get_or_build(
    std::string_view key, const std::function<std::shared_ptr<void>()>& build) {
  std::shared_ptr<BuiltSlot> slot;
  {
    std::lock_guard lock(mu_);
    auto found = built_.find(key);
    if (found == built_.end())
      found = built_.emplace(std::string(key), std::make_shared<BuiltSlot>()).first;
    slot = found->second;
  }
  // call_once leaves the flag unset when `build` throws: nothing is cached.
  std::call_once(slot->once, [&] { slot->value = build(); });
  return slot->value;
}

std::shared_ptr<runtime::TaskPool> AppContainer::get_task_pool() {
  std::lock_guard lock(mu_);
  // A thread left without work hands its database reader back, to be closed
  // once unused for a while, rather than keeping it for the next burst.
  if (!task_pool_)
    task_pool_ = std::make_shared<runtime::TaskPool>(4, persistence::release_thread_connections);
  return task_pool_;
}

std::shared_ptr<runtime::TaskPool> AppContainer::get_store_pool() {
  std::lock_guard lock(mu_);
  if (!store_pool_) store_pool_ = std::make_shared<runtime::TaskPool>(4);
  return store_pool_;
}

std::shared_ptr<runtime::TaskPool> AppContainer::get_digest_pool() {
  std::lock_guard lock(mu_);
  if (!digest_pool_) {
    digest_pool_ = std::make_shared<runtime::TaskPool>(
        kDigestWorkers, persistence::close_thread_connections,
        [] { return http::requests_quiet_for(kDigestWidenQuiet); });
  }
  return digest_pool_;
}

void AppContainer::shutdown_task_pool(int drain_limit_ms) {
  std::shared_ptr<runtime::TaskPool> pool;
  std::shared_ptr<runtime::TaskPool> store_pool;
  std::shared_ptr<runtime::TaskPool> digest_pool;
  {
    std::lock_guard lock(mu_);
    pool = task_pool_;
    store_pool = store_pool_;
    digest_pool = digest_pool_;
  }
  // Outside mu_: running tasks may ask the container for services.
  if (pool) pool->shutdown(std::chrono::milliseconds(drain_limit_ms));
  if (store_pool) store_pool->shutdown(std::chrono::milliseconds(drain_limit_ms));
  if (digest_pool) digest_pool->shutdown(std::chrono::milliseconds(drain_limit_ms));
}

void install_trace_store() { llm::set_trace_store_for_process(get_container()->get_trace_store()); }

void AppContainer::reset_vector_store() {
  std::lock_guard lock(mu_);
  vector_store_.reset();
  vector_store_init_failed_ = false;
}

bool AppContainer::vector_store_init_failed() const {
  std::lock_guard lock(mu_);
  return vector_store_init_failed_;
}

void AppContainer::set_vector_store_factory(VectorStoreFactory factory) {
  std::lock_guard lock(mu_);
  vector_store_factory_ = std::move(factory);
}

bool AppContainer::has_vector_store_kind() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(vector_store_factory_);
}

std::shared_ptr<AppContainer> get_container() {
  std::lock_guard lock(g_container_mu);
  if (!g_container) g_container = std::make_shared<AppContainer>();
  return g_container;
}

std::shared_ptr<AppContainer> reset_container() {
  std::lock_guard lock(g_container_mu);
  g_container = std::make_shared<AppContainer>();
  return g_container;
}

}  // namespace vellumor::interfaces
