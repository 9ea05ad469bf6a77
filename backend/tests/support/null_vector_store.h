#pragma once

#include <nlohmann/json.hpp>

#include "domain/ports/vector_store.h"

namespace vellumor {

// A vector store that keeps nothing: for tests of who makes and hands out a
// store, not of what it stores.
class NullVectorStore final : public domain::VectorStore {
 public:
  void insert(std::string_view, std::string_view, const domain::EmbeddingVector&,
              const nlohmann::ordered_json&) override {}
  std::vector<domain::VectorSearchHit> search(std::string_view, const domain::EmbeddingVector&,
                                              int) override {
    return {};
  }
  void delete_(std::string_view, std::string_view) override {}
  void create_collection(std::string_view, int) override {}
  void delete_collection(std::string_view) override {}
  std::vector<std::string> list_collections() override { return {}; }
  std::optional<std::size_t> count(std::string_view) override { return std::nullopt; }
};

}  // namespace vellumor
