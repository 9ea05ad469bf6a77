#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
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
  double score = 0.0;              // higher is more similar
  nlohmann::ordered_json payload;  // the metadata map stored with the vector
};

// One vector to store, with its id and metadata map.
struct VectorPoint {
  std::string id;
  EmbeddingVector vector;
  nlohmann::ordered_json payload;
};

struct ChapterRenumberSpec;

// Port to a store of vectors grouped in named collections. Calls block the
// calling thread.
class VectorStore {
 public:
  virtual ~VectorStore() = default;

  // Stores one vector with its id and a metadata map in `collection`; an
  // existing id is replaced.
  virtual void insert(std::string_view collection, std::string_view id,
                      const EmbeddingVector& vector, const nlohmann::ordered_json& payload) = 0;

  // Stores several points as `insert` would, in order. A store that writes
  // files writes them once for the whole batch.
  virtual void insert_batch(std::string_view collection, const std::vector<VectorPoint>& points) {
    for (const auto& point : points) insert(collection, point.id, point.vector, point.payload);
  }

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

  // Whether `collection` exists. A store that can tell one collection
  // without listing all of them says so more cheaply: the indexers ask
  // before every write, and a long shelf has a collection per book.
  virtual bool has_collection(std::string_view collection) {
    const auto names = list_collections();
    return std::find(names.begin(), names.end(), collection) != names.end();
  }

  // How many vectors `collection` holds; nullopt when it does not exist.
  virtual std::optional<std::size_t> count(std::string_view collection) = 0;

  // Every point of `collection` with its payload (score 0), in store order;
  // nullopt when the collection does not exist or the store cannot list.
  virtual std::optional<std::vector<VectorSearchHit>> list_points(std::string_view collection) {
    return std::nullopt;
  }

  // The cosine similarity of two unit vectors whose search score is
  // `score`: stores that score by another measure convert it.
  virtual double cosine_similarity(double score) const { return score; }

  // Writes changes the store still holds in memory; a no-op for stores that
  // write at once.
  virtual void flush() {}

  // Moves the chapter numbers (and the chapter-bound ids) of the novel's
  // points in `collections` after a chapter delete; the number of points
  // changed, or nullopt for a store that cannot renumber.
  virtual std::optional<int> renumber_chapter_metadata_for_novel(
      const ChapterRenumberSpec& spec, const std::vector<std::string>& collections) {
    return std::nullopt;
  }
};

}  // namespace vellumor::domain
