#pragma once

#include <memory>
#include <optional>
#include <string>

#include "domain/ports/vector_store.h"

namespace vellumor::llm {
class HttpClient;
}

// The vector store over a Qdrant server's REST API, for an author who runs
// one: one Qdrant collection per collection name, cosine distance. Point ids
// are the UUID v5 of the caller's id in the URL namespace; the payload keeps
// the caller's id under "_vector_id", and hits give it back as their `id`.
// Scores are the server's cosine similarity.
//
// Errors are std::runtime_error texts "Qdrant <what> failed: ..." with the
// server's answer; the API key (sent as the "api-key" header) never appears
// in them. The store cannot renumber chapters.
//
// Thread safe.
namespace vellumor::vectors {

class QdrantVectorStore final : public domain::VectorStore {
 public:
  QdrantVectorStore(std::string host = "localhost", int port = 6333,
                    std::optional<std::string> api_key = std::nullopt);
  ~QdrantVectorStore() override;

  // An existing collection is kept whatever its size.
  void create_collection(std::string_view collection, int dimension) override;
  void insert(std::string_view collection, std::string_view id,
              const domain::EmbeddingVector& vector,
              const nlohmann::ordered_json& payload) override;
  // One upsert request for the batch.
  void insert_batch(std::string_view collection,
                    const std::vector<domain::VectorPoint>& points) override;
  std::vector<domain::VectorSearchHit> search(std::string_view collection,
                                              const domain::EmbeddingVector& query_vector,
                                              int limit) override;
  void delete_(std::string_view collection, std::string_view id) override;
  void delete_collection(std::string_view collection) override;
  std::vector<std::string> list_collections() override;
  std::optional<std::size_t> count(std::string_view collection) override;

  // The point id of a caller's id.
  static std::string point_id(std::string_view id);

  const std::string& base_url() const { return base_url_; }

 private:
  nlohmann::json call(const char* what, const std::string& method, const std::string& path,
                      const nlohmann::json* body);

  std::string base_url_;
  std::optional<std::string> api_key_;
  std::unique_ptr<llm::HttpClient> client_;
};

}  // namespace vellumor::vectors
