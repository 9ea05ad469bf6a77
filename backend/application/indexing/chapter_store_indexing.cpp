/*
 * Two indexers that turn text into vectors and hand them to a shared vector store. Chapters pass
 * through the summarizer first, so summaries are embedded and searched, never the full text;
 * characters are embedded from name and description. Point ids are rebuilt from the caller's
 * arguments on delete, so insert and delete must form them alike. The character indexer also keeps
 * each vector in memory, which lets a later similarity search skip the embedding call.
 */
#include "application/indexing/chapter_store_indexing.h"

#include <algorithm>

#include "application/indexing/indexing_checks.h"
#include "domain/bible/bible_entries.h"
#include "domain/ports/chapter_summarizer.h"
#include "domain/ports/embedding_service.h"

namespace vellumor::application {

IndexingService::IndexingService(std::shared_ptr<domain::VectorStore> store,
                                 std::shared_ptr<domain::EmbeddingService> embeddings,
                                 std::shared_ptr<domain::ChapterSummarizer> summarizer)
    : store_(std::move(store)),
      embeddings_(std::move(embeddings)),
      summarizer_(std::move(summarizer)) {}

void IndexingService::index_chapter(const std::string& novel_id, int chapter_number,
                                    const std::string& chapter_text) {
  const std::string summary = summarizer_->summarize(chapter_text);
  nlohmann::ordered_json payload;
  payload["novel_id"] = novel_id;
  payload["chapter_number"] = chapter_number;
  payload["summary"] = summary;
  // The id joins novel and chapter, so novel "n1" with chapter 3 gives "n1_3"; delete_chapter must
  // build the same string or the point stays behind.
  store_->insert(kCollection, novel_id + "_" + std::to_string(chapter_number),
                 embeddings_->embed(summary), payload);
}

std::vector<domain::VectorSearchHit> IndexingService::search_chapters(const std::string& query,
                                                                      int limit) {
  return store_->search(kCollection, embeddings_->embed(query), limit);
}

void IndexingService::delete_chapter(const std::string& novel_id, int chapter_number) {
  store_->delete_(kCollection, novel_id + "_" + std::to_string(chapter_number));
}

CharacterIndexer::CharacterIndexer(std::shared_ptr<domain::VectorStore> store,
                                   std::shared_ptr<domain::EmbeddingService> embeddings,
                                   std::string collection)
    : store_(std::move(store)),
      embeddings_(std::move(embeddings)),
      collection_(std::move(collection)) {}

void CharacterIndexer::initialize_collection() {
  store_->create_collection(collection_, embeddings_->get_dimension());
}

void CharacterIndexer::index_character(const domain::bible::Character& character) {
  // Checked before the embedding call, so a blank description costs nothing and leaves an earlier
  // vector of the character untouched.
  indexing::require_text(character.description, "角色描述为空，无法编入索引；请先填写角色描述");
  const std::string& id = character.character_id().value();
  auto vector = embeddings_->embed(character.name + ": " + character.description);
  nlohmann::ordered_json payload;
  payload["name"] = character.name;
  payload["description"] = character.description;
  store_->insert(collection_, id, vector, payload);
  // Comes after the insert for two reasons: the insert still needs the vector that is moved away
  // here, and a refused insert must not leave a remembered vector.
  remembered_[id] = std::move(vector);
}

void CharacterIndexer::batch_index_characters(
    const std::vector<const domain::bible::Character*>& characters) {
  // Stops at the first character that throws; those before it stay indexed. The pointers are
  // dereferenced unchecked, so none may be null.
  for (const auto* character : characters) index_character(*character);
}

std::vector<domain::VectorSearchHit> CharacterIndexer::search_by_description(
    const std::string& query, int limit) {
  indexing::require_text(query, "检索内容为空，请输入要查找的内容后再试");
  return store_->search(collection_, embeddings_->embed(query), limit);
}

std::vector<domain::VectorSearchHit> CharacterIndexer::find_similar_characters(
    const std::string& character_id, int limit) {
  // A character this object has not indexed is searched by the embedding of its id text, for
  // example "character_c7", not of its description.
  auto found = remembered_.find(character_id);
  const auto vector =
      found != remembered_.end() ? found->second : embeddings_->embed("character_" + character_id);
  auto hits = store_->search(collection_, vector, limit);
  // The character's own point counts towards the limit: 10 hits that include it come back as 9.
  hits.erase(std::remove_if(hits.begin(), hits.end(),
                            [&](const auto& hit) { return hit.id == character_id; }),
             hits.end());
  return hits;
}

void CharacterIndexer::delete_character(const std::string& character_id) {
  store_->delete_(collection_, character_id);
  remembered_.erase(character_id);
}

}  // namespace vellumor::application
