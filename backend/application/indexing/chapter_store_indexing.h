#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/ports/vector_store.h"

namespace vellumor::domain {
class ChapterSummarizer;
class EmbeddingService;
namespace bible {
class Character;
}
}  // namespace vellumor::domain

// Two more indexers over the same pattern, ready for callers that want them:
// whole chapters by their summary in the shared collection "chapters", and
// bible characters by their description. No component of the program builds
// them yet.
namespace vellumor::application {

// Point "{novel_id}_{chapter_number}" in "chapters" with the novel id, the
// chapter number and the chapter's summary (made by the summarizer). Nothing
// creates the collection: the caller does, or the store refuses the insert.
//
// Thread safe: holds no mutable state.
class IndexingService {
 public:
  static constexpr const char* kCollection = "chapters";

  IndexingService(std::shared_ptr<domain::VectorStore> store,
                  std::shared_ptr<domain::EmbeddingService> embeddings,
                  std::shared_ptr<domain::ChapterSummarizer> summarizer);

  void index_chapter(const std::string& novel_id, int chapter_number,
                     const std::string& chapter_text);
  std::vector<domain::VectorSearchHit> search_chapters(const std::string& query, int limit = 5);
  void delete_chapter(const std::string& novel_id, int chapter_number);

 private:
  std::shared_ptr<domain::VectorStore> store_;
  std::shared_ptr<domain::EmbeddingService> embeddings_;
  std::shared_ptr<domain::ChapterSummarizer> summarizer_;
};

// Characters embedded as "{name}: {description}" under their id, with the
// name and description as payload. Remembers, for its own lifetime, the
// vector of every character it indexed.
//
// Not thread safe (the vector memory): one caller at a time.
class CharacterIndexer {
 public:
  CharacterIndexer(std::shared_ptr<domain::VectorStore> store,
                   std::shared_ptr<domain::EmbeddingService> embeddings,
                   std::string collection = "characters");

  void initialize_collection();
  // Blank description: std::invalid_argument "角色描述为空，无法编入索引；请先填写角色描述".
  void index_character(const domain::bible::Character& character);
  void batch_index_characters(const std::vector<const domain::bible::Character*>& characters);
  // Blank query: std::invalid_argument "检索内容为空，请输入要查找的内容后再试".
  std::vector<domain::VectorSearchHit> search_by_description(const std::string& query,
                                                             int limit = 10);
  // Asks for `limit` hits and drops the character's own.
  std::vector<domain::VectorSearchHit> find_similar_characters(const std::string& character_id,
                                                               int limit = 10);
  void delete_character(const std::string& character_id);

 private:
  std::shared_ptr<domain::VectorStore> store_;
  std::shared_ptr<domain::EmbeddingService> embeddings_;
  std::string collection_;
  std::unordered_map<std::string, domain::EmbeddingVector> remembered_;
};

}  // namespace vellumor::application
