#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vellumor::domain {
class EmbeddingService;
class VectorStore;
}  // namespace vellumor::domain

namespace vellumor::application {

// Keeps the embedding of each chapter summary (and of bible snippets a
// caller wants recalled) in the novel's collection "novel_{novel_id}_chunks"
// (an id that cannot name a folder is encoded, see vectors::novel_collection_name),
// under ids that carry the chapter number, so the vector store can renumber
// them after a chapter delete.
//
// Invalid input raises std::invalid_argument before anything is embedded or
// written; store and embedding failures pass on unchanged.
//
// Thread safe: holds no mutable state.
class ChapterIndexingService {
 public:
  // Reads the embedding dimension once, here.
  ChapterIndexingService(std::shared_ptr<domain::VectorStore> store,
                         std::shared_ptr<domain::EmbeddingService> embeddings);

  static std::string collection_name(const std::string& novel_id);

  // Creates the collection (with the service's dimension) when the store
  // does not list it.
  void ensure_collection(const std::string& novel_id);
  // Point "{novel_id}_ch{n}_summary"; a second call for the chapter replaces it.
  void index_chapter_summary(const std::string& novel_id, int chapter_number,
                             const std::string& summary);
  // Point "{novel_id}_ch{n}_bible_{snippet_id}", or "{novel_id}_ch{n}_bible".
  void index_bible_snippet(const std::string& novel_id, int chapter_number,
                           const std::string& snippet,
                           const std::optional<std::string>& snippet_id = std::nullopt);

 private:
  void index_text(const std::string& novel_id, int chapter_number, const std::string& text,
                  const char* blank_error, const std::string& point_id, const char* kind);

  std::shared_ptr<domain::VectorStore> store_;
  std::shared_ptr<domain::EmbeddingService> embeddings_;
  int dimension_ = 0;
};

}  // namespace vellumor::application
