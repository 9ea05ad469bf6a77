/*
 * Turns chapter summaries and bible snippets into vectors and stores them in one collection per
 * novel. The two entry points differ only in point id, kind and blank-text message; both hand over
 * to a shared routine that checks the input, makes sure the collection exists, embeds the text and
 * inserts it with its payload.
 */
#include "application/indexing/chapter_indexing_service.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "application/indexing/indexing_checks.h"
#include "domain/ports/vector_store.h"
#include "infrastructure/vectors/collection_names.h"

namespace vellumor::application {

// `embeddings` must not be null, as its dimension is read here, once. The read goes through the
// member because the parameter has already been moved from, so the class must declare embeddings_
// before dimension_.
ChapterIndexingService::ChapterIndexingService(std::shared_ptr<domain::VectorStore> store,
                                               std::shared_ptr<domain::EmbeddingService> embeddings)
    : store_(std::move(store)),
      embeddings_(std::move(embeddings)),
      dimension_(embeddings_->get_dimension()) {}

std::string ChapterIndexingService::collection_name(const std::string& novel_id) {
  return vectors::novel_collection_name(novel_id, "chunks");
}

void ChapterIndexingService::ensure_collection(const std::string& novel_id) {
  indexing::require_novel_id(novel_id);
  const std::string name = collection_name(novel_id);
  if (!store_->has_collection(name)) store_->create_collection(name, dimension_);
}

void ChapterIndexingService::index_text(const std::string& novel_id, int chapter_number,
                                        const std::string& text, const char* blank_error,
                                        const std::string& point_id, const char* kind) {
  // The checks come before the collection is touched or the text embedded.
  indexing::require_novel_id(novel_id);
  indexing::require_chapter_number(chapter_number);
  indexing::require_text(text, blank_error);
  ensure_collection(novel_id);
  // Embedded as given: the stored text is what the author wrote.
  const auto vector = embeddings_->embed(text);
  nlohmann::ordered_json payload;
  payload["chapter_number"] = chapter_number;
  payload["text"] = text;
  payload["kind"] = kind;
  payload["novel_id"] = novel_id;
  store_->insert(collection_name(novel_id), point_id, vector, payload);
}

void ChapterIndexingService::index_chapter_summary(const std::string& novel_id, int chapter_number,
                                                   const std::string& summary) {
  // The id depends on novel and chapter alone: "n1" and 3 give "n1_ch3_summary" each time the
  // chapter is indexed.
  index_text(novel_id, chapter_number, summary,
             "章节摘要为空，无法编入索引；请先生成或填写本章摘要",
             novel_id + "_ch" + std::to_string(chapter_number) + "_summary", "chapter_summary");
}

void ChapterIndexingService::index_bible_snippet(const std::string& novel_id, int chapter_number,
                                                 const std::string& snippet,
                                                 const std::optional<std::string>& snippet_id) {
  std::string point_id = novel_id + "_ch" + std::to_string(chapter_number) + "_bible";
  // A missing and an empty snippet id both leave "n1_ch3_bible"; "a" gives "n1_ch3_bible_a".
  // Several snippets of one chapter therefore need distinct ids to get separate point ids.
  if (snippet_id && !snippet_id->empty()) point_id += "_" + *snippet_id;
  index_text(novel_id, chapter_number, snippet, "设定片段为空，无法编入索引；请先填写设定内容",
             point_id, "bible_snippet");
}

}  // namespace vellumor::application
