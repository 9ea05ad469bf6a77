#pragma once

#include <cstddef>
#include <string>

namespace vellumor::domain {
class EmbeddingService;
class VectorStore;
}  // namespace vellumor::domain

namespace vellumor::application {

// What one re-embedding did.
struct ReembedReport {
  std::size_t collections = 0;  // collections rebuilt
  std::size_t points = 0;       // points embedded again
  std::size_t dropped = 0;      // points without a text to embed, left out
  std::size_t failed = 0;       // collections left as they were after an error
};

// Rebuilds every collection of `store` with the vectors of `embeddings`: the
// vectors of another embedder mean nothing to a query embedded by this one
// (and may not even have its length). Each point keeps its id and payload
// and is embedded again from the text it was indexed by (its "text", else
// its "summary", else "name: description"); a point without one is left out.
// A collection that fails (the embedder refuses) is left as it was and
// counted; the others go on. Blocks: call it off any request's thread.
ReembedReport reembed_collections(domain::VectorStore& store, domain::EmbeddingService& embeddings);

}  // namespace vellumor::application
