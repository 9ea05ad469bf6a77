#include "interfaces/container/providers/infrastructure_providers.h"

#include <mutex>

#include "application/llm_control/embedding_service_provider.h"
#include "application/llm_control/llm_control_service.h"
#include "domain/ports/embedding_service.h"
#include "domain/ports/vector_store.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "interfaces/container/providers/provider_support.h"

namespace vellumor::interfaces::providers {

namespace {

// The provider's own view of the vector store: what it last handed out and
// whether the container's creation failed.
struct VectorStoreState {
  std::mutex mu;
  std::shared_ptr<domain::VectorStore> store;  // guarded by mu
  bool init_failed = false;                    // guarded by mu
};

}  // namespace

persistence::DatabaseConnection& get_database() { return persistence::get_database(); }

std::string get_db_path() { return paths::get_db_path(); }

std::shared_ptr<persistence::FileStorage> get_storage() { return get_container()->get_storage(); }

std::shared_ptr<application::LLMControlService> get_llm_control_service() {
  return get_container()->get_llm_control_service();
}

std::shared_ptr<llm::LLMProviderFactory> get_llm_provider_factory() {
  return get_container()->get_llm_provider_factory();
}

std::shared_ptr<domain::LLMService> get_llm_service() { return get_container()->get_llm_service(); }

bool llm_runtime_is_mock() { return get_llm_control_service()->get_runtime_summary().using_mock; }

std::shared_ptr<domain::VectorStore> get_vector_store() {
  auto container = get_container();
  auto state = cached<VectorStoreState>("providers.vector_store",
                                        [] { return std::make_shared<VectorStoreState>(); });
  std::lock_guard lock(state->mu);
  if (!state->store && !state->init_failed) {
    // Nothing held and nothing failed: read the environment again and drop
    // whatever the container kept meanwhile, so the current setting decides.
    container->reload_settings();
    container->reset_vector_store();
  }
  state->store = container->get_vector_store();
  state->init_failed = container->vector_store_init_failed();
  return state->store;
}

std::shared_ptr<domain::EmbeddingService> get_embedding_service() {
  return application::make_embedding_service();
}

}  // namespace vellumor::interfaces::providers
