#include "interfaces/container/app_container.h"

#include "application/llm_control/model_services.h"
#include "domain/ports/vector_store.h"
#include "engine/infrastructure/sqlite_trace_store.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/llm/trace/trace_recorder.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/file_storage.h"

namespace vellumor::interfaces {

namespace {

std::mutex g_container_mu;
std::unique_ptr<AppContainer> g_container;  // guarded by g_container_mu

}  // namespace

AppContainer::AppContainer(BackendSettings settings) : settings_(std::move(settings)) {}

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

persistence::FileStorage& AppContainer::get_storage() {
  std::lock_guard lock(mu_);
  if (!storage_) storage_ = std::make_unique<persistence::FileStorage>(paths::data_dir());
  return *storage_;
}

// The model services keep one instance per process already (the worker builds
// its own); the container hands those out rather than a second set.
application::LLMControlService& AppContainer::get_llm_control_service() {
  return application::get_llm_control_service();
}

llm::LLMProviderFactory& AppContainer::get_llm_provider_factory() { return application::get_llm_provider_factory(); }

domain::LLMService& AppContainer::get_llm_service() { return application::get_llm_service(); }

domain::VectorStore* AppContainer::get_vector_store() {
  std::lock_guard lock(mu_);
  if (vector_store_) return vector_store_.get();
  if (vector_store_init_failed_) return nullptr;
  const VectorStoreSettings& store_settings = settings_.vector_store;
  if (!store_settings.enabled) return nullptr;
  if (!vector_store_factory_) return nullptr;
  auto log = logging::get_logger("interfaces.container");
  try {
    vector_store_ = vector_store_factory_(store_settings);
    if (store_settings.use_qdrant()) {
      // The API key is never logged: only where the store lives.
      VLOG_INFO(log, "Qdrant 向量存储初始化成功: {}:{}", store_settings.qdrant_host, store_settings.qdrant_port);
    } else {
      VLOG_INFO(log, "本地向量存储初始化成功: {}", store_settings.persist_directory);
    }
    return vector_store_.get();
  } catch (const std::exception& failure) {
    vector_store_init_failed_ = true;
    VLOG_WARN(log,
              "向量存储初始化失败，已禁用向量检索（可检查本地向量存储目录是否可写，或将 VECTOR_STORE_TYPE "
              "设为 qdrant 并配置 Qdrant 服务）: {}",
              failure.what());
    return nullptr;
  }
}

std::shared_ptr<engine::SqliteTraceStore> AppContainer::get_trace_store() {
  std::lock_guard lock(mu_);
  if (!trace_store_) trace_store_ = engine::make_process_trace_store();
  return trace_store_;
}

void install_trace_store() { llm::set_trace_store_for_process(get_container().get_trace_store()); }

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

AppContainer& get_container() {
  std::lock_guard lock(g_container_mu);
  if (!g_container) g_container = std::make_unique<AppContainer>();
  return *g_container;
}

AppContainer& reset_container() {
  std::lock_guard lock(g_container_mu);
  g_container = std::make_unique<AppContainer>();
  return *g_container;
}

}  // namespace vellumor::interfaces
