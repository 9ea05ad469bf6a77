#pragma once

#include <memory>
#include <string>
#include <vector>

#include "domain/ports/embedding_service.h"
#include "domain/ports/vector_store.h"

namespace vellumor::vectors {

// Recall by text for callers that hold a store and an embedding service:
// embeds the query and searches one collection. Errors pass on.
class VectorRetrievalFacade {
 public:
  VectorRetrievalFacade(std::shared_ptr<domain::VectorStore> vector_store,
                        std::shared_ptr<domain::EmbeddingService> embedding_service)
      : vector_store_(std::move(vector_store)), embedding_service_(std::move(embedding_service)) {}

  std::vector<domain::VectorSearchHit> sync_search(const std::string& collection,
                                                   const std::string& query_text,
                                                   int limit = 5) const {
    return vector_store_->search(collection, embedding_service_->embed(query_text), limit);
  }

  const std::shared_ptr<domain::VectorStore>& vector_store() const { return vector_store_; }
  const std::shared_ptr<domain::EmbeddingService>& embedding_service() const {
    return embedding_service_;
  }

 private:
  std::shared_ptr<domain::VectorStore> vector_store_;
  std::shared_ptr<domain::EmbeddingService> embedding_service_;
};

}  // namespace vellumor::vectors
