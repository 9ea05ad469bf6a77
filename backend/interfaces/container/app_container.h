#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "interfaces/settings.h"

namespace vellumor::domain {
class LLMService;
class VectorStore;
}  // namespace vellumor::domain
namespace vellumor::application {
class LLMControlService;
class ModelServices;
}  // namespace vellumor::application
namespace vellumor::llm {
class LLMProviderFactory;
}
namespace vellumor::persistence {
class FileStorage;
}
namespace vellumor::engine {
class SqliteTraceStore;
}
namespace vellumor::runtime {
class TaskPool;
}

// The composition root of one backend process's long-lived infrastructure
// objects. Each object is created on first request and then handed out
// again for the life of the container. Everything is handed out under
// shared ownership: a reset (of the store or of the whole container) drops
// the container's own reference only, so nothing a caller holds can dangle;
// the next request gets a fresh object.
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
  std::shared_ptr<persistence::FileStorage> get_storage();

  // The model services of the process: profiles, provider factory and the
  // dynamic service that follows the active profile on every call. The three
  // share one lifetime.
  std::shared_ptr<application::LLMControlService> get_llm_control_service();
  std::shared_ptr<llm::LLMProviderFactory> get_llm_provider_factory();
  std::shared_ptr<domain::LLMService> get_llm_service();
  // Closes the model service's connections when one was made. Never throws.
  void close_llm_service();

  // The vector store, or nullptr: when the settings disable it (tested again
  // on every call), when no store kind is part of this build, or after a
  // failed creation (final until reset_vector_store).
  std::shared_ptr<domain::VectorStore> get_vector_store();
  void reset_vector_store();
  bool vector_store_init_failed() const;

  // Installs how stores are created (the model-services layer does).
  void set_vector_store_factory(VectorStoreFactory factory);
  // Whether the build can create a vector store at all.
  bool has_vector_store_kind() const;

  // The store of AI call spans and engine records over the process's
  // database, made on first request.
  std::shared_ptr<engine::SqliteTraceStore> get_trace_store();

  // The object that `key` names, built by `build` on the first request and
  // then kept for the life of the container: the providers' once-per-process
  // services. Concurrent first requests build exactly once; a build that
  // throws keeps nothing, so the next request builds again. `build` runs
  // without the container's lock, so it may ask the container for other
  // objects, but never for `key` itself.
  std::shared_ptr<void> get_or_build(std::string_view key,
                                     const std::function<std::shared_ptr<void>()>& build);
  // The pool of work scheduled after an answer (the background attempts of
  // AI sessions), started on first use. After shutdown_task_pool() it
  // refuses new work for the rest of the container's life.
  std::shared_ptr<runtime::TaskPool> get_task_pool();
  // The pool of short store work a request waits for (the foreshadow
  // ledger's bodies, run under a time limit). Apart from the task pool, whose
  // threads may all wait on model calls, so such a request never queues
  // behind one. Started on first use; shut down with the task pool.
  std::shared_ptr<runtime::TaskPool> get_store_pool();
  // The pool that digests saved chapters (each book's after-chapter runs in
  // order), started on first use. A single worker while requests are being
  // answered: a crowd of authors saving faster than chapters are digested
  // leaves one waiting run per chapter (ids only), while a digest at work
  // holds a chapter's text, its reader and what the pipeline builds from it;
  // digests side by side multiplied that and the allocator's free pages
  // between them. Once the requests pause, a few digests run side by side;
  // a worker with nothing to do closes its connection.
  std::shared_ptr<runtime::TaskPool> get_digest_pool();
  // Asks running tasks of the pools to stop, waits for them up to
  // `drain_limit_ms` and drops queued ones. Never throws.
  void shutdown_task_pool(int drain_limit_ms = 3000);

 private:
  struct BuiltSlot {
    std::once_flag once;
    std::shared_ptr<void> value;
  };
  std::shared_ptr<application::ModelServices> model_services();

  mutable std::mutex mu_;
  BackendSettings settings_;                                              // guarded by mu_
  std::shared_ptr<persistence::FileStorage> storage_;                     // guarded by mu_
  std::shared_ptr<application::ModelServices> model_services_;            // guarded by mu_
  std::shared_ptr<domain::VectorStore> vector_store_;                     // guarded by mu_
  bool vector_store_init_failed_ = false;                                 // guarded by mu_
  VectorStoreFactory vector_store_factory_;                               // guarded by mu_
  std::shared_ptr<engine::SqliteTraceStore> trace_store_;                 // guarded by mu_
  std::map<std::string, std::shared_ptr<BuiltSlot>, std::less<>> built_;  // guarded by mu_
  std::shared_ptr<runtime::TaskPool> task_pool_;                          // guarded by mu_
  std::shared_ptr<runtime::TaskPool> store_pool_;                         // guarded by mu_
  std::shared_ptr<runtime::TaskPool> digest_pool_;                        // guarded by mu_
};

// The process's container, created on first use.
std::shared_ptr<AppContainer> get_container();
// Has the process-wide trace recorder write to the container's trace store;
// each process (backend and worker) calls it once at start-up.
void install_trace_store();
// Replaces the process's container with a fresh one (settings read anew,
// nothing created) and returns it. Holders of the old one, or of anything it
// handed out, keep what they hold.
std::shared_ptr<AppContainer> reset_container();

}  // namespace vellumor::interfaces
