#pragma once

#include <memory>

namespace vellumor::domain {
class EmbeddingService;
class VectorStore;
}  // namespace vellumor::domain

namespace vellumor::application {

class ChapterIndexingService;
class TripleIndexingService;

// A new service over the process's vector store and an embedding service,
// or nullptr when either is missing (vector features off): callers then
// skip indexing and search by text.
std::shared_ptr<ChapterIndexingService> make_chapter_indexing_service(
    std::shared_ptr<domain::VectorStore> store,
    std::shared_ptr<domain::EmbeddingService> embeddings);
std::shared_ptr<TripleIndexingService> make_triple_indexing_service(
    std::shared_ptr<domain::VectorStore> store,
    std::shared_ptr<domain::EmbeddingService> embeddings);

}  // namespace vellumor::application
