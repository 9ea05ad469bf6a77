#pragma once

#include <string>
#include <string_view>
#include <vector>

// Payloads travel back to callers as they were stored, so hits hold a real
// JSON value.
#include <nlohmann/json.hpp>

#include "domain/ports/embedding_service.h"

namespace vellumor::domain {

// One result of a similarity search.
struct VectorSearchHit {
  std::string id;
  double score = 0.0;                 // higher is more similar
  nlohmann::ordered_json payload;     // the metadata map stored with the vector
};

// Port to a store of vectors grouped in named collections. Calls block the
// calling thread.
class VectorStore {
 public:
  virtual ~VectorStore() = default;

  // Stores one vector with its id and a metadata map in `collection`.
  virtual void insert(std::string_view collection, std::string_view id,
                      const EmbeddingVector& vector, const nlohmann::ordered_json& payload) = 0;

  // At most `limit` of the stored vectors most similar to `query_vector`,
  // most similar first.
  virtual std::vector<VectorSearchHit> search(std::string_view collection,
                                              const EmbeddingVector& query_vector, int limit) = 0;

  // Removes one vector.
  virtual void delete_(std::string_view collection, std::string_view id) = 0;

  // Creates a collection for vectors of length `dimension`.
  virtual void create_collection(std::string_view collection, int dimension) = 0;

  // Removes a whole collection.
  virtual void delete_collection(std::string_view collection) = 0;

  // Names of all collections.
  virtual std::vector<std::string> list_collections() = 0;
};

}  // namespace vellumor::domain
