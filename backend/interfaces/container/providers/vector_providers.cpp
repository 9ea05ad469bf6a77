#include "interfaces/container/providers/vector_providers.h"

#include "application/indexing/chapter_indexing_service.h"
#include "application/indexing/indexing_services.h"
#include "application/indexing/triple_indexing_service.h"
#include "domain/ports/embedding_service.h"
#include "domain/ports/vector_store.h"
#include "interfaces/container/providers/infrastructure_providers.h"

namespace vellumor::interfaces::providers {

// Both collaborators are asked every time, so the embedding configuration is
// read (and its source logged) on each call.
std::shared_ptr<application::ChapterIndexingService> get_chapter_indexing_service() {
  return application::make_chapter_indexing_service(get_vector_store(), get_embedding_service());
}

std::shared_ptr<application::TripleIndexingService> get_triple_indexing_service() {
  return application::make_triple_indexing_service(get_vector_store(), get_embedding_service());
}

}  // namespace vellumor::interfaces::providers
