#pragma once

#include <memory>

// The vector retrieval subsystem's indexing services. Both are null when the
// vector store or the embedding service is absent (vector features off);
// callers then skip indexing and search by text.
namespace vellumor::application {
class ChapterIndexingService;
class TripleIndexingService;
}  // namespace vellumor::application

namespace vellumor::interfaces::providers {

std::shared_ptr<application::ChapterIndexingService> get_chapter_indexing_service();
// The triple index, which is also the knowledge search's semantic pass.
std::shared_ptr<application::TripleIndexingService> get_triple_indexing_service();

}  // namespace vellumor::interfaces::providers
