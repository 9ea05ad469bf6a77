#pragma once

#include <memory>
#include <string>

// The long-lived infrastructure objects, all held by the process's container
// (interfaces/container/app_container.h), and the embedding service.
namespace vellumor::domain {
class EmbeddingService;
class LLMService;
class VectorStore;
}  // namespace vellumor::domain
namespace vellumor::application {
class LLMControlService;
}
namespace vellumor::llm {
class LLMProviderFactory;
}
namespace vellumor::persistence {
class DatabaseConnection;
class FileStorage;
}  // namespace vellumor::persistence

namespace vellumor::interfaces::providers {

// The process's database handle (persistence::get_database), opened on the
// first call; throws what opening throws.
persistence::DatabaseConnection& get_database();
// The database file of the data folder.
std::string get_db_path();

// The file storage of the data folder.
std::shared_ptr<persistence::FileStorage> get_storage();

// The model services, one set per container: the dynamic service reads the
// active profile on every call, so configuration changes need no restart.
std::shared_ptr<application::LLMControlService> get_llm_control_service();
std::shared_ptr<llm::LLMProviderFactory> get_llm_provider_factory();
std::shared_ptr<domain::LLMService> get_llm_service();

// Whether model calls go to the mock provider now: no active profile can be
// resolved, or the active one lacks a non-blank API key or model name.
bool llm_runtime_is_mock();

// The vector store, or null. While none is held and no creation has failed,
// every call reads the environment afresh (so switching the store on takes
// effect); a created store is kept; after a failed creation no further
// attempt is made until the container is reset.
std::shared_ptr<domain::VectorStore> get_vector_store();

// A new embedding service from the stored embedding configuration (the
// environment when it cannot be read), or null when vector features are off
// or the configuration is incomplete (each logged). Not cached: every call
// reads the configuration again. The API key is never logged.
std::shared_ptr<domain::EmbeddingService> get_embedding_service();

}  // namespace vellumor::interfaces::providers
