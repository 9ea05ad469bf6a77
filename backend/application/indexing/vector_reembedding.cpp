/*
 * Rebuilds the store's collections one at a time with a new embedder. For each one the points are
 * read, their source texts recovered from the payloads, all texts embedded in batches, and only
 * then the collection is deleted, created and filled. An exception inside one collection is
 * counted and the loop moves on, while a failure to list the collections or to flush reaches the
 * caller.
 */
#include "application/indexing/vector_reembedding.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text/whole_message.h"
#include "domain/ports/embedding_service.h"
#include "domain/ports/vector_store.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

auto& reembedding_log() {
  static auto instance = logging::get_logger("application.indexing.reembed");
  return instance;
}

// A missing key and a value that is not a string both read as empty, which lets the caller fall
// through to its next candidate.
std::string member_text(const nlohmann::ordered_json& payload, const char* key) {
  const auto found = payload.find(key);
  return found != payload.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The text the point was indexed by; empty when the payload keeps none.
std::string indexed_text(const nlohmann::ordered_json& payload) {
  if (!payload.is_object()) return "";
  if (std::string text = member_text(payload, "text"); !text.empty()) return text;
  if (std::string summary = member_text(payload, "summary"); !summary.empty()) return summary;
  const std::string name = member_text(payload, "name");
  const std::string description = member_text(payload, "description");
  // Both halves are required: a name "Lin" with no description yields an empty text, so the point
  // is dropped, not embedded as "Lin: ".
  return name.empty() || description.empty() ? std::string() : name + ": " + description;
}

}  // namespace

ReembedReport reembed_collections(domain::VectorStore& store,
                                  domain::EmbeddingService& embeddings) {
  ReembedReport report;
  for (const std::string& collection : store.list_collections()) {
    try {
      const auto points = store.list_points(collection);
      if (!points) continue;  // the store cannot list it: nothing to carry over
      std::vector<domain::VectorPoint> rebuilt;
      std::vector<std::string> texts;
      std::size_t dropped = 0;
      for (const auto& point : *points) {
        std::string text = indexed_text(point.payload);
        if (text.empty()) {
          ++dropped;
          continue;
        }
        // The vector stays empty for now. Points and texts are appended together, so index i means
        // the same point in both lists even after some were skipped.
        rebuilt.push_back(domain::VectorPoint{point.id, {}, point.payload});
        texts.push_back(std::move(text));
      }
      // Embedded before the collection is touched: a failing embedder leaves
      // the old index searchable rather than an empty one.
      for (std::size_t start = 0; start < texts.size(); start += domain::kEmbedBatch) {
        // The last batch may be short: 5 texts in batches of 2 would give the ranges 0-2, 2-4 and
        // 4-5.
        const std::size_t end = std::min(texts.size(), start + domain::kEmbedBatch);
        auto vectors = embeddings.embed_batch(
            std::vector<std::string>(texts.begin() + start, texts.begin() + end));
        // Vectors are matched to points by position alone, so a short answer would make the loop
        // below read past its end.
        if (vectors.size() != end - start)
          throw std::runtime_error("嵌入服务返回的向量数与请求的文本数不一致");
        for (std::size_t i = start; i < end; ++i) rebuilt[i].vector = std::move(vectors[i - start]);
      }
      store.delete_collection(collection);
      store.create_collection(collection, embeddings.get_dimension());
      if (!rebuilt.empty()) store.insert_batch(collection, rebuilt);
      // The counters move only after the writes have returned, so a collection that throws adds to
      // the failures and to nothing else.
      ++report.collections;
      report.points += rebuilt.size();
      report.dropped += dropped;
    } catch (const std::exception& error) {
      ++report.failed;
      VLOG_WARN(reembedding_log(), "向量集合 {} 重建失败，保留原索引: {}", collection,
                text::error_text(error));
    }
  }
  store.flush();
  return report;
}

}  // namespace vellumor::application
