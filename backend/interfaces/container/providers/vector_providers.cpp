#include "interfaces/container/providers/vector_providers.h"

#include <nlohmann/json.hpp>

#include "application/knowledge/triple_semantic_search.h"
#include "application/ports/vector_indexing_services.h"
#include "domain/ports/embedding_service.h"
#include "domain/ports/vector_store.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/provider_support.h"

namespace vellumor::interfaces::providers {

namespace {

constexpr const char* kVectorLater = "向量检索子系统的索引服务";

// The two collaborators of an indexing service; both asked every time, so
// the embedding configuration is read (and its source logged) on each call.
struct IndexingCollaborators {
  std::shared_ptr<domain::VectorStore> store = get_vector_store();
  std::shared_ptr<domain::EmbeddingService> embedding = get_embedding_service();
  bool complete() const { return store != nullptr && embedding != nullptr; }
};

}  // namespace

std::shared_ptr<application::ports::ChapterIndexingService> get_chapter_indexing_service() {
  IndexingCollaborators collaborators;
  if (!collaborators.complete()) return nullptr;
  // Built here over collaborators.store and collaborators.embedding.
  return unavailable<application::ports::ChapterIndexingService>("get_chapter_indexing_service", kVectorLater);
}

std::shared_ptr<application::TripleSemanticSearch> get_triple_indexing_service() {
  IndexingCollaborators collaborators;
  if (!collaborators.complete()) return nullptr;
  // Built here over collaborators.store and collaborators.embedding.
  return unavailable<application::TripleSemanticSearch>("get_triple_indexing_service", kVectorLater);
}

}  // namespace vellumor::interfaces::providers
