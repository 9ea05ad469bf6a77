/*
 * Keeps one provider function for the process behind a mutex and asks it for the index on each
 * call, so a replaced provider takes effect at the next call.
 */
#include "application/knowledge_graph/triple_indexing_port.h"

#include <mutex>

#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

std::mutex& provider_mutex() {
  static std::mutex mu;
  return mu;
}

TripleIndexingProvider& provider_slot() {
  static TripleIndexingProvider provider;
  return provider;
}

}  // namespace

void install_triple_indexing_provider(TripleIndexingProvider provider) {
  std::lock_guard<std::mutex> lock(provider_mutex());
  provider_slot() = std::move(provider);
}

std::shared_ptr<TripleSemanticSearch> get_triple_indexing_service() {
  TripleIndexingProvider provider;
  {
    // Only the copy is made under the lock. The provider runs outside it, so a slow one does not
    // block installing another.
    std::lock_guard<std::mutex> lock(provider_mutex());
    provider = provider_slot();
  }
  std::shared_ptr<TripleSemanticSearch> service = provider ? provider() : nullptr;
  if (!service) {
    VLOG_WARN(logging::get_logger("knowledge_graph"),
              "Triple indexing unavailable: no vector index of triples in this process");
  }
  return service;
}

}  // namespace vellumor::application
