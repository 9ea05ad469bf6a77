#pragma once

// The vector retrieval subsystem's indexing services. Both need a vector
// store and an embedding service; the triple index is the knowledge search's
// semantic pass (application::TripleSemanticSearch).
namespace vellumor::application::ports {

// Indexes a novel's chapters into the vector store and searches them.
class ChapterIndexingService {
 public:
  virtual ~ChapterIndexingService() = default;
};

}  // namespace vellumor::application::ports
