#pragma once

#include <string>
#include <vector>

#include "domain/ports/embedding_service.h"

namespace vellumor::llm {

// The local embedder: built into the program, no model files, no network.
// A text becomes the signed feature-hashing of its character 1- to 3-grams
// (case-folded, white space collapsed), L2-normalised, in a fixed dimension,
// so texts that share wording land near each other. The same text gives the
// same vector in every process and on every platform.
//
// Thread safe (stateless after construction).
class LocalEmbeddingService final : public domain::EmbeddingService {
 public:
  // `model_name` only names the embedder in logs (EMBEDDING_MODEL_PATH when
  // empty); `use_gpu` has no effect: the embedder runs on the calling thread.
  explicit LocalEmbeddingService(std::string model_name = "", bool use_gpu = true);

  // A blank text gives the zero vector.
  domain::EmbeddingVector embed(std::string_view text) override;
  std::vector<domain::EmbeddingVector> embed_batch(const std::vector<std::string>& texts) override;
  int get_dimension() const override { return kDimension; }

  const std::string& model_name() const { return model_name_; }

  static constexpr int kDimension = 384;

 private:
  std::string model_name_;
};

}  // namespace vellumor::llm
