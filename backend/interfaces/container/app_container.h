#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "interfaces/settings.h"

namespace vellumor::domain {
class LLMService;
class VectorStore;
}
namespace vellumor::application {
class LLMControlService;
}
namespace vellumor::llm {
class LLMProviderFactory;
}
namespace vellumor::persistence {
class FileStorage;
}
namespace vellumor::engine {
class SqliteTraceStore;
}

// The composition root of one backend process's long-lived infrastructure
// objects. Each object is created on first request and then handed out
// again for the life of the container; callers only borrow them.
//
// Thread safety: every operation may be called from any thread; concurrent
// first requests create exactly one instance.
namespace vellumor::interfaces {

class AppContainer {
 public:
  // Creates the store the settings choose, or throws when it cannot.
  using VectorStoreFactory =
      std::function<std::unique_ptr<domain::VectorStore>(const VectorStoreSettings& settings)>;

  explicit AppContainer(BackendSettings settings = get_backend_settings());
  ~AppContainer();
  AppContainer(const AppContainer&) = delete;
  AppContainer& operator=(const AppContainer&) = delete;

  BackendSettings settings() const;
  // Replaces the settings with a record read from the environment now.
  void reload_settings();

  // The file storage rooted at the data folder.
  persistence::FileStorage& get_storage();

  // The model services of the process: profiles, provider factory and the
  // dynamic service that follows the active profile on every call.
  application::LLMControlService& get_llm_control_service();
  llm::LLMProviderFactory& get_llm_provider_factory();
  domain::LLMService& get_llm_service();

  // The vector store, or nullptr: when the settings disable it (tested again
  // on every call), when no store kind is part of this build, or after a
  // failed creation (final until reset_vector_store).
  domain::VectorStore* get_vector_store();
  void reset_vector_store();
  bool vector_store_init_failed() const;

  // Installs how stores are created (the model-services layer does).
  void set_vector_store_factory(VectorStoreFactory factory);

  // The store of AI call spans and engine records over the process's
  // database, made on first request.
  std::shared_ptr<engine::SqliteTraceStore> get_trace_store();

 private:
  mutable std::mutex mu_;
  BackendSettings settings_;                             // guarded by mu_
  std::unique_ptr<persistence::FileStorage> storage_;    // guarded by mu_
  std::unique_ptr<domain::VectorStore> vector_store_;    // guarded by mu_
  bool vector_store_init_failed_ = false;                // guarded by mu_
  VectorStoreFactory vector_store_factory_;              // guarded by mu_
  std::shared_ptr<engine::SqliteTraceStore> trace_store_;  // guarded by mu_
};

// The process's container, created on first use.
AppContainer& get_container();
// Has the process-wide trace recorder write to the container's trace store;
// each process (backend and worker) calls it once at start-up.
void install_trace_store();
// Replaces the process's container with a fresh one (settings read anew,
// nothing created) and returns it. Objects of the old one are dropped.
AppContainer& reset_container();

}  // namespace vellumor::interfaces
