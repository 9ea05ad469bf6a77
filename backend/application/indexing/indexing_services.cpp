/*
 * Builds the indexing services only when both the store and the embedding service are present.
 */
#include "application/indexing/indexing_services.h"

#include "application/indexing/chapter_indexing_service.h"
#include "application/indexing/triple_indexing_service.h"

namespace vellumor::application {

std::shared_ptr<ChapterIndexingService> make_chapter_indexing_service(
    std::shared_ptr<domain::VectorStore> store,
    std::shared_ptr<domain::EmbeddingService> embeddings) {
  if (!store || !embeddings) return nullptr;
  return std::make_shared<ChapterIndexingService>(std::move(store), std::move(embeddings));
}

std::shared_ptr<TripleIndexingService> make_triple_indexing_service(
    std::shared_ptr<domain::VectorStore> store,
    std::shared_ptr<domain::EmbeddingService> embeddings) {
  // Must precede the construction: the TripleIndexingService constructor asks the embedding
  // service for its dimension at once, which a null pointer would crash.
  if (!store || !embeddings) return nullptr;
  return std::make_shared<TripleIndexingService>(std::move(store), std::move(embeddings));
}

}  // namespace vellumor::application
