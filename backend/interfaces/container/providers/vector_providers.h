#pragma once

#include <memory>

// The vector retrieval subsystem's indexing services. Both are null when the
// vector store or the embedding service is absent (vector features off), and
// otherwise null with a warning until the subsystem is part of the build.
namespace vellumor::application {
class TripleSemanticSearch;
namespace ports {
class ChapterIndexingService;
}
}  // namespace vellumor::application

namespace vellumor::interfaces::providers {

std::shared_ptr<application::ports::ChapterIndexingService> get_chapter_indexing_service();
// The triple index, which is the knowledge search's semantic pass.
std::shared_ptr<application::TripleSemanticSearch> get_triple_indexing_service();

}  // namespace vellumor::interfaces::providers
