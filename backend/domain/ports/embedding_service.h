#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellumor::domain {

// One embedding vector.
using EmbeddingVector = std::vector<double>;

// Texts per embed_batch() call of callers that embed many: a remote service
// limits a request's inputs.
inline constexpr std::size_t kEmbedBatch = 256;

// Port to a text-embedding service. Calls block the calling thread.
class EmbeddingService {
 public:
  virtual ~EmbeddingService() = default;

  // The vector of `text`. Throws std::invalid_argument for an empty text and
  // std::runtime_error when embedding fails.
  virtual EmbeddingVector embed(std::string_view text) = 0;

  // One vector per text, in input order. Throws std::invalid_argument for an
  // empty list or an empty text in it, std::runtime_error on failure.
  virtual std::vector<EmbeddingVector> embed_batch(const std::vector<std::string>& texts) = 0;

  // Length of the vectors this service produces.
  virtual int get_dimension() const = 0;
};

}  // namespace vellumor::domain
